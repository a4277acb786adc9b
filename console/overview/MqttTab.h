#pragma once

#include "core/MqttSettings.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QWidget>

#include <functional>

namespace kelcon {

// The settings dialog's "MQTT" tab: the broker the console publishes its alarms and plant state
// to. It reads and writes its own PARAM rows; the dialog decides when.
struct MqttTab {
    QWidget* page = nullptr;
    QLineEdit *host = nullptr, *port = nullptr, *ca = nullptr, *user = nullptr, *pass = nullptr,
              *topic = nullptr, *id = nullptr;
    QCheckBox *tls = nullptr, *discovery = nullptr;

    void setValues(const MqttSettings& s);
    MqttSettings typed() const;
    // Any field edited.
    void onEdited(QObject* context, const std::function<void()>& edited) const;
    // The first bad value as the operator's message, naming the field; empty when all are fine.
    QString problem() const;
};

MqttTab buildMqttTab();

} // namespace kelcon
