/*
 * Checks and derives the MQTT broker values. mqttSettingsError walks the fields in a fixed order
 * and returns the first unusable one as a message that starts with its key. mqttPort,
 * mqttTopicPrefix and mqttClientId turn the stored texts into what a connection uses, filling in
 * defaults when a text is empty. topicLevel is what mqttTopicPrefix uses to turn the node name
 * into one safe level. No state is kept: every function works only on the values passed in.
 */
#include "core/MqttSettings.h"

#include <QFileInfo>

#include <utility>

namespace kelcon {

namespace {

// These are the two MQTT wildcards, which neither a published topic nor a client id may hold.
bool hasWildcard(const QString& text) {
    return text.contains(u'+') || text.contains(u'#');
}

// Other_Format is refused as well as Other_Control, so invisible format characters such as
// zero-width marks are caught along with C0 and C1 controls.
bool hasControl(const QString& text) {
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    }
    return false;
}

} // namespace

// For a port text that is not a number, toUInt gives 0. mqttSettingsError is where such a text is
// refused.
quint16 mqttPort(const MqttSettings& s) {
    const QString p = s.port.trimmed();
    if (p.isEmpty())
        return s.tls ? kDefaultMqttTlsPort : kDefaultMqttPort;
    return quint16(p.toUInt());
}

QString mqttSettingsError(const MqttSettings& s) {
    if (!s.enabled())
        return {};
    const QString host = s.host.trimmed();
    // Only characters that cannot be part of a host name or address are refused here. Whether the
    // name resolves is not checked.
    for (QChar c : host) {
        if (c.isSpace() || c == u'/' || c == u'#' || c == u'?' || c.category() == QChar::Other_Control)
            return QStringLiteral("mqtt_host: \"%1\" не является именем или адресом").arg(host);
    }
    const QString port = s.port.trimmed();
    if (!port.isEmpty()) {
        bool ok = false;
        const uint n = port.toUInt(&ok);
        // An out-of-range number such as "0" or "70000" and a text that is no number get the same
        // message.
        if (!ok || n < 1 || n > 65535)
            return QStringLiteral("mqtt_port: \"%1\": допустимы числа от 1 до 65535").arg(port);
    }
    // Each pair ties the key named in the message to the field it checks. The first field holding
    // a control character, in this order, is the one reported.
    for (const auto& [key, value] :
         {std::pair{"mqtt_ca", &s.ca}, std::pair{"mqtt_user", &s.user}, std::pair{"mqtt_pass", &s.pass},
          std::pair{"mqtt_topic", &s.topic}, std::pair{"mqtt_id", &s.id}}) {
        if (hasControl(*value))
            return QStringLiteral("%1: управляющие символы недопустимы").arg(QLatin1String(key));
    }
    const QString ca = s.ca.trimmed();
    if (!ca.isEmpty() && !QFileInfo(ca).isReadable())
        return QStringLiteral("mqtt_ca: файл \"%1\" не найден или не читается").arg(ca);
    const QString topic = s.topic.trimmed();
    // Examples of empty levels are "/plant" and "a//b". A trailing "/" passes here, because
    // mqttTopicPrefix chops it off.
    if (hasWildcard(topic) || topic.startsWith(u'/') || topic.contains(QStringLiteral("//")))
        return QStringLiteral("mqtt_topic: \"%1\": без символов + и #, без пустых уровней").arg(topic);
    // Topics from "$" are the broker's own: a subscriber to "#" never sees them.
    if (topic.startsWith(u'$'))
        return QStringLiteral("mqtt_topic: \"%1\": не может начинаться с $").arg(topic);
    // The id is compared with its trimmed self, so " x" is refused. The topic, by contrast, is
    // trimmed before it is checked.
    if (hasWildcard(s.id) || s.id.trimmed() != s.id)
        return QStringLiteral("mqtt_id: \"%1\": без символов + и # и пробелов по краям").arg(s.id);
    if (s.id.startsWith(u'$'))
        return QStringLiteral("mqtt_id: \"%1\": не может начинаться с $").arg(s.id);
    if (!s.pass.isEmpty() && s.user.trimmed().isEmpty())
        return QStringLiteral("mqtt_user: пароль задан без имени пользователя");
    return {};
}

QString mqttTopicPrefix(const MqttSettings& s, const QString& nodeName) {
    QString topic = s.topic.trimmed();
    // Every trailing slash is dropped, so "site/" and "site//" both give "site".
    while (topic.endsWith(u'/'))
        topic.chop(1);
    if (!topic.isEmpty())
        return topic;
    // A node name that is blank after trimming gives "kelcon/kelcon".
    const QString name = topicLevel(nodeName.trimmed());
    return QStringLiteral("kelcon/") + (name.isEmpty() ? QStringLiteral("kelcon") : name);
}

QString topicLevel(const QString& name) {
    QString level = name;
    for (QChar& c : level) {
        if (c == u'+' || c == u'#' || c == u'/' || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_Format)
            c = u'_';
    }
    // Only the first character matters here, because "$" marks the broker's own topics only at the
    // start of the first level.
    if (level.startsWith(u'$'))
        level[0] = u'_';
    return level;
}

QString mqttClientId(const MqttSettings& s, const QString& installationId) {
    // The id is returned exactly as configured. Surrounding blanks are refused by
    // mqttSettingsError, not removed here.
    if (!s.id.isEmpty())
        return s.id;
    return QStringLiteral("kelcon-") + installationId;
}

} // namespace kelcon
