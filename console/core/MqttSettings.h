#pragma once

#include <QString>

namespace kelcon {

constexpr quint16 kDefaultMqttPort = 1883;
constexpr quint16 kDefaultMqttTlsPort = 8883;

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
    QString topic;          // prefix; empty: "kelcon/" and the node's name
    QString id;             // client id; empty: "kelcon-" and this installation's own random id
    bool discovery = false; // mqtt_disc: Home Assistant's discovery configs
    // Stored values that cannot be used: no connection, but the alarms for the broker stay queued
    // until the values are mended. Only an empty host drops them.
    bool held = false;

    bool enabled() const { return !host.trimmed().isEmpty(); }
    bool operator==(const MqttSettings&) const = default;
};

// The first value that cannot be used, as "<key>: <why>" for an event line or the dialog's message;
// empty when every value is fine. Settings with no host are always fine: nothing is used.
QString mqttSettingsError(const MqttSettings& s);

// 1883, 8883 with TLS, when empty.
quint16 mqttPort(const MqttSettings& s);
// "kelcon/" and the node's name made a safe topic level (topicLevel), or the configured prefix
// without a trailing "/".
QString mqttTopicPrefix(const MqttSettings& s, const QString& nodeName);
// A name as one topic level: the wildcards, the level separator and control characters as "_",
// and a leading "$" (the broker's own topics) as "_".
QString topicLevel(const QString& name);
// The configured id, or "kelcon-" and the installation's id: ASCII, and two consoles with the same
// node name do not take each other's session.
QString mqttClientId(const MqttSettings& s, const QString& installationId);

} // namespace kelcon
