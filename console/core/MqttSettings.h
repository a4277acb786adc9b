#pragma once

#include <QString>

namespace kelcon {

constexpr quint16 kDefaultMqttPort = 1883;

// The broker the console publishes its alarms and plant state to, as the PARAM rows hold it
// (mqtt_host, mqtt_port, mqtt_tls, mqtt_ca, mqtt_user, mqtt_pass, mqtt_topic, mqtt_id). Texts as
// stored, so that a bad value can be named as the operator typed it.
struct MqttSettings {
    QString host; // empty: no broker
    QString port; // empty: 1883
    bool tls = false;
    QString ca; // CA file; empty with tls: the system's CAs
    QString user;
    QString pass;
    QString topic; // prefix; empty: "kelcon/" and the node's name
    QString id;    // client id; empty: from the prefix

    bool enabled() const { return !host.trimmed().isEmpty(); }
    bool operator==(const MqttSettings&) const = default;
};

// The first value that cannot be used, as "<key>: <why>" for an event line or the dialog's message;
// empty when every value is fine. Settings with no host are always fine: nothing is used.
QString mqttSettingsError(const MqttSettings& s);

quint16 mqttPort(const MqttSettings& s);
// "kelcon/" and the node's name with the wildcards and the level separator turned into "_", or
// the configured prefix without a trailing "/".
QString mqttTopicPrefix(const MqttSettings& s, const QString& nodeName);
QString mqttClientId(const MqttSettings& s, const QString& prefix);

} // namespace kelcon
