#pragma once

#include "core/MqttSettings.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QWidget>

namespace kelcon {

// The settings dialog's "MQTT" tab: the broker the console publishes its alarms and plant state
// to. The dialog binds its controls to the mqtt_* keys.
struct MqttTab {
    QWidget* page = nullptr;
    QLineEdit *host = nullptr, *port = nullptr, *ca = nullptr, *user = nullptr, *pass = nullptr,
              *topic = nullptr, *id = nullptr;
    QCheckBox *tls = nullptr, *discovery = nullptr;
};

MqttTab buildMqttTab();

// The first bad value of the typed settings as the operator's message, naming the tab's field;
// empty when all are fine.
QString mqttFieldProblem(const MqttSettings& typed);

} // namespace kelcon
