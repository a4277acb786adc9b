#include "core/MqttSettings.h"

#include <QFileInfo>

namespace kelcon {

namespace {

bool hasWildcard(const QString& text) {
    return text.contains(u'+') || text.contains(u'#');
}

} // namespace

quint16 mqttPort(const MqttSettings& s) {
    const QString p = s.port.trimmed();
    return p.isEmpty() ? kDefaultMqttPort : quint16(p.toUInt());
}

QString mqttSettingsError(const MqttSettings& s) {
    if (!s.enabled())
        return {};
    const QString host = s.host.trimmed();
    for (QChar c : host) {
        if (c.isSpace() || c == u'/' || c == u'#' || c == u'?')
            return QStringLiteral("mqtt_host: \"%1\" не является именем или адресом").arg(host);
    }
    const QString port = s.port.trimmed();
    if (!port.isEmpty()) {
        bool ok = false;
        const uint n = port.toUInt(&ok);
        if (!ok || n < 1 || n > 65535)
            return QStringLiteral("mqtt_port: \"%1\": допустимы числа от 1 до 65535").arg(port);
    }
    const QString ca = s.ca.trimmed();
    if (!ca.isEmpty() && !QFileInfo(ca).isReadable())
        return QStringLiteral("mqtt_ca: файл \"%1\" не найден или не читается").arg(ca);
    const QString topic = s.topic.trimmed();
    if (hasWildcard(topic) || topic.startsWith(u'/') || topic.contains(QStringLiteral("//")))
        return QStringLiteral("mqtt_topic: \"%1\": без символов + и #, без пустых уровней").arg(topic);
    if (hasWildcard(s.id) || s.id.trimmed() != s.id)
        return QStringLiteral("mqtt_id: \"%1\": без символов + и # и пробелов по краям").arg(s.id);
    if (!s.pass.isEmpty() && s.user.trimmed().isEmpty())
        return QStringLiteral("mqtt_user: пароль задан без имени пользователя");
    return {};
}

QString mqttTopicPrefix(const MqttSettings& s, const QString& nodeName) {
    QString topic = s.topic.trimmed();
    while (topic.endsWith(u'/'))
        topic.chop(1);
    if (!topic.isEmpty())
        return topic;
    QString name = nodeName.trimmed();
    for (QChar c : {u'+', u'#', u'/'})
        name.replace(c, u'_');
    return QStringLiteral("kelcon/") + (name.isEmpty() ? QStringLiteral("kelcon") : name);
}

QString mqttClientId(const MqttSettings& s, const QString& prefix) {
    if (!s.id.isEmpty())
        return s.id;
    QString id = prefix;
    id.replace(u'/', u'-');
    return id;
}

} // namespace kelcon
