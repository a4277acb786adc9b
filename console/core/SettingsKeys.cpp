/*
 * Describes every PARAM row the console uses in one table, kKeys. Each entry ties a key to how its
 * stored text is loaded into ConsoleSettings, how the dialog's text is saved, how the current
 * value is shown, how typed text is checked, and which services a change restarts. settingKey
 * looks a row up by name, and restartsBetween compares two settings through each row's value
 * function. mqttSettingsOf reuses the MQTT rows' loaders on typed texts. The COM helpers read and
 * write a fixed-position text: a switch digit, four one-digit indexes, and the port from position
 * five on.
 */
#include "core/SettingsKeys.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <string>

namespace kelcon {

namespace {

// Only the exact text "true" counts; "True", "1" and " true" all read as false. For that reason
// some loaders trim the text before calling this.
bool isTrue(const QString& value) {
    return value == QStringLiteral("true");
}

// Off is written as the empty text, not "false". isTrue reads that back as false, and a value
// function using flag shows off as empty.
QString flag(bool on) {
    return on ? QStringLiteral("true") : QString();
}

// This is used where the saved text must say "false" outright. passw_vkl and autoupdate use it,
// and for autoupdate this matters because an empty text would fail notEmpty at the next loading.
QString trueOrFalse(bool on) {
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

// Blanks around the number are allowed. "0", "65536" and text that is no number all fail.
bool isPort(const QString& text) {
    bool ok = false;
    const uint n = text.trimmed().toUInt(&ok);
    return ok && n >= 1 && n <= 65535;
}

// A positive whole number; anything else is replaced by the default, which is written back. A
// negative count would make every controller inactive at once; it is as unusable as text.
bool positive(const QString& stored) {
    bool ok = false;
    const int v = stored.trimmed().toInt(&ok);
    // toInt accepts a sign, so "-5" parses and is then refused by the test v > 0. Both "0" and
    // "abc" fail as well.
    return ok && v > 0;
}

bool notEmpty(const QString& stored) {
    return !stored.isEmpty();
}

// A text made only of blanks passes notEmpty but fails notBlank.
bool notBlank(const QString& stored) {
    return !stored.trimmed().isEmpty();
}

QString quoted(const QString& field) {
    return QStringLiteral("\"") + field + QStringLiteral("\"");
}

QString typedText(const SettingTexts& typed, const char* key) {
    // A key the dialog did not supply comes back as the empty text.
    return typed.value(QString::fromLatin1(key));
}

QString portMessage(const QString& field, const QString& after = {}) {
    // The optional after text goes between the quoted field name and the allowed range. This lets
    // the SMTP message add the server to the field name.
    return QStringLiteral("Неверный номер порта в поле ") + quoted(field) + after +
           QStringLiteral(": допустимы числа от 1 до 65535");
}

// Zero minutes would count every controller of the type inactive at once, and the next start
// would replace it by the default: refused here as loading refuses it.
QString minutesMessage(const SettingTexts& typed, const char* key, const QString& label) {
    bool ok = false;
    // ok separates text that is no number from zero. For example, "0" gets the at-least-one-minute
    // message, while "abc" or an empty field gets the whole-number message.
    const uint minutes = typedText(typed, key).trimmed().toUInt(&ok);
    if (ok && minutes > 0)
        return {};
    return QStringLiteral("Время неактивности ") + quoted(label) +
           (ok ? QStringLiteral(" должно быть не меньше одной минуты")
               : QStringLiteral(" должно быть целым числом минут"));
}

QString comMessage(const SettingTexts& typed, const char* key, int n) {
    // mid(5) skips the switch and the four index digits, so only the port part is checked. For
    // "073005000", that part is "5000".
    if (isPort(typedText(typed, key).mid(5)))
        return {};
    return QStringLiteral("Неверный номер порта в поле \"порт\" COM%1: допустимы числа от 1 до 65535").arg(n);
}

QString loadCom(std::optional<ComPortParams>& com, const char* key, quint16 defaultPort,
                const QString& stored, bool fresh) {
    // Not "1" and not the default just written: the port is left as it is.
    if (!fresh && !stored.startsWith(u'1')) {
        // An empty optional is what comValue shows as "-". The stored text itself stays as it is.
        com.reset();
        return {};
    }
    QString error;
    // parseComParam lists the names of the bad fields, and each bad field keeps its default (the
    // port takes defaultPort). Loading therefore goes on with a usable port, and the message names
    // what was wrong.
    com = parseComParam(stored, defaultPort, &error);
    if (error.isEmpty())
        return {};
    return QStringLiteral("Параметр %1 = \"%2\": неверно указано (%3), взято значение по умолчанию")
        .arg(QLatin1String(key), stored, error);
}

// The dialog's text: the switch and the indexes, the port as typed.
QString saveCom(std::optional<ComPortParams>& com, const QString& typed) {
    // The indexes come from the typed text, and the parsed port is then replaced by the typed
    // digits. A port part that is no number becomes 0, and formatComParam returns the empty text
    // for it.
    ComPortParams p = parseComParam(typed, 1);
    p.port = quint16(typed.mid(5).trimmed().toUInt());
    com = p;
    return formatComParam(p);
}

QString comValue(const std::optional<ComPortParams>& com) {
    // This builds the text with comParamText rather than formatComParam, so it is never empty
    // while a port is configured, even with an index out of range.
    return com ? comParamText(*com, QString::number(com->port)) : QStringLiteral("-");
}

QString minutesValue(int n) {
    // This is also used for the node-link limit rows, which hold counts rather than minutes.
    return QString::number(n);
}

// The rows in the order they are loaded and checked: the dialog's first wrong value is named in
// this order, and loading reports a wrong port before a wrong bridge.
constexpr SettingKey kKeys[] = {
    {"passw_vkl",
     "passw",
     nullptr,
     nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // Not trimmed: only an exact "true" allows changes over the network.
         s.changesOverNetwork = isTrue(v);
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         // Saving writes "true" or "false", while the value function shows "true" or empty.
         s.changesOverNetwork = isTrue(t);
         return trueOrFalse(s.changesOverNetwork);
     },
     [](const ConsoleSettings& s) { return flag(s.changesOverNetwork); },
     nullptr,
     {}},
    // After passw_vkl: the password is stored only with changes over the network allowed.
    {"passw_upr",
     "passw",
     nullptr,
     nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // The password is loaded even when changes over the network are off; only saving clears
         // it.
         s.networkPassword = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         // With changes over the network off, the saved text is empty whatever was typed.
         s.networkPassword = s.changesOverNetwork ? t.trimmed() : QString();
         return s.networkPassword;
     },
     [](const ConsoleSettings& s) { return s.networkPassword; },
     nullptr,
     {},
     [](const ConsoleSettings&, const QString& v) { return v.trimmed(); },
     "passw_vkl"},
    {"logon_vkl",
     nullptr,
     nullptr,
     nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // This row has no group and no save function, so it is only loaded and shown, untrimmed.
         s.logon = v;
         return QString();
     },
     nullptr,
     [](const ConsoleSettings& s) { return s.logon; },
     nullptr,
     {}},
    {"name_serv", "name_serv", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // The name is loaded untrimmed but saved trimmed. A change restarts the MQTT connection
         // because the default topic prefix is built from the node name (mqttTopicPrefix).
         s.nodeName = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.nodeName = t.trimmed();
         return s.nodeName;
     },
     [](const ConsoleSettings& s) { return s.nodeName; }, nullptr, Restart::Title | Restart::Mqtt},
    {"hostupdate", "hostupdate", kUpdateHostName,
     [](const QString& v) {
         const QString host = v.trimmed();
         // A blank host or either retired host fails this check, so kUpdateHostName, the row's
         // default, takes its place.
         return !host.isEmpty() && host != kRetiredUpdateHost1 && host != kRetiredUpdateHost2;
     },
     [](ConsoleSettings& s, const QString& v, bool) {
         s.updateHost = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.updateHost = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.updateHost; }, nullptr, Restart::Update},
    {"autoupdate", "autoupdate", "true", notEmpty,
     [](ConsoleSettings& s, const QString& v, bool) {
         // A missing or empty stored text fails notEmpty and gets the default "true", so
         // auto-update stays on until it is saved off.
         s.autoUpdate = isTrue(v);
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.autoUpdate = isTrue(t);
         return trueOrFalse(s.autoUpdate);
     },
     [](const ConsoleSettings& s) { return flag(s.autoUpdate); }, nullptr, Restart::Update},
    {"ip_alert",
     "alert",
     nullptr,
     nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.ipAlert = v.trimmed();
         // Forwarding follows the address: a blank address turns it off. forwardAlarms has no row
         // of its own.
         s.forwardAlarms = !s.ipAlert.isEmpty();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.ipAlert = t.trimmed();
         s.forwardAlarms = !s.ipAlert.isEmpty();
         // The text is returned as typed, untrimmed, while the setting holds the trimmed address.
         return t;
     },
     [](const ConsoleSettings& s) { return s.ipAlert; },
     nullptr,
     {}},
    {"only_remot",
     "only_remot",
     nullptr,
     nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.remoteControlOnly = isTrue(v);
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         // flag saves off as the empty text, unlike passw_vkl, which saves "false".
         s.remoteControlOnly = isTrue(t);
         return flag(s.remoteControlOnly);
     },
     [](const ConsoleSettings& s) { return flag(s.remoteControlOnly); },
     nullptr,
     {}},
    {"time_sync",
     "time_sync",
     nullptr,
     nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.timeSync = isTrue(v);
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         // As with only_remot, off is saved as the empty text.
         s.timeSync = isTrue(t);
         return flag(s.timeSync);
     },
     [](const ConsoleSettings& s) { return flag(s.timeSync); },
     nullptr,
     {}},
    // What one peer of the node link may cost.
    {"maxconn", nullptr, "256", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         // positive has already vetted the text, so toInt gives a number above zero. The six limit
         // rows have no group, no save function and no dialog check. A change to any of them
         // touches only Restart::NodeLimits.
         s.maxConnections = v.trimmed().toInt();
         return QString();
     },
     nullptr, [](const ConsoleSettings& s) { return minutesValue(s.maxConnections); }, nullptr,
     Restart::NodeLimits},
    {"maxconnip", nullptr, "32", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.maxConnectionsPerAddress = v.trimmed().toInt();
         return QString();
     },
     nullptr, [](const ConsoleSettings& s) { return minutesValue(s.maxConnectionsPerAddress); }, nullptr,
     Restart::NodeLimits},
    {"maxregmin", nullptr, "10", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.maxRegistrationsPerMinute = v.trimmed().toInt();
         return QString();
     },
     nullptr, [](const ConsoleSettings& s) { return minutesValue(s.maxRegistrationsPerMinute); }, nullptr,
     Restart::NodeLimits},
    {"maxreg", nullptr, "1000", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.maxRegistrations = v.trimmed().toInt();
         return QString();
     },
     nullptr, [](const ConsoleSettings& s) { return minutesValue(s.maxRegistrations); }, nullptr,
     Restart::NodeLimits},
    {"maxregip", nullptr, "3", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.maxRegistrationsPerAddress = v.trimmed().toInt();
         return QString();
     },
     nullptr, [](const ConsoleSettings& s) { return minutesValue(s.maxRegistrationsPerAddress); }, nullptr,
     Restart::NodeLimits},
    {"nodefps", nullptr, "20000", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.nodeFramesPerSecond = v.trimmed().toInt();
         return QString();
     },
     nullptr, [](const ConsoleSettings& s) { return minutesValue(s.nodeFramesPerSecond); }, nullptr,
     Restart::NodeLimits},
    {"trail_days", "trail_days", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // The days are kept as text. An empty value passes the dialog check as well.
         s.trailDays = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.trailDays = t.trimmed();
         return s.trailDays;
     },
     [](const ConsoleSettings& s) { return s.trailDays; },
     [](const SettingTexts& typed) {
         const QString days = typedText(typed, "trail_days").trimmed();
         // days.toUInt() is 0 both for "0" and for text that is no number, so both get the
         // message. For example, "0" and "abc" fail, while "" and "30" pass.
         if (!days.isEmpty() && days.toUInt() == 0)
             return QStringLiteral("Срок хранения журнала команд должен быть целым числом дней больше нуля");
         return QString();
     },
     Restart::Trail},
    {"idle_com", "idle_com", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // A stored text that is not good reads as 0 seconds, because bridgeIdleSeconds returns 0
         // when the text fails.
         s.bridgeIdle = bridgeIdleSeconds(v);
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.bridgeIdle = bridgeIdleSeconds(t);
         return t.trimmed();
     },
     [](const ConsoleSettings& s) { return QString::number(s.bridgeIdle); },
     [](const SettingTexts& typed) {
         bool ok = true;
         // Only the ok flag matters here; the seconds returned are discarded.
         bridgeIdleSeconds(typedText(typed, "idle_com"), &ok);
         if (ok)
             return QString();
         return QStringLiteral(
             "Время молчания клиента COM-порта должно быть целым числом секунд от 0 до 86400");
     },
     Restart::Bridges, [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    // The broker's rows are checked together, as the broker takes them, by the first; loading
    // checks them together after the last (loadSettings).
    {"mqtt_host", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // Every MQTT row except mqtt_pass trims at both load and save.
         s.mqtt.host = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.host = t.trimmed();
         s.mqtt.held = false; // values the operator saved are checked: nothing is held any more
         return s.mqtt.host;
     },
     [](const ConsoleSettings& s) { return s.mqtt.host; },
     [](const SettingTexts& typed) {
         // The typed texts of all MQTT rows are loaded together into a fresh settings value and
         // checked as one. An empty host therefore passes every broker field, and a message is
         // prefixed "MQTT: " to name the broker.
         const QString error = mqttSettingsError(mqttSettingsOf(typed));
         return error.isEmpty() ? QString() : QStringLiteral("MQTT: ") + error;
     },
     Restart::Mqtt, [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    {"mqtt_port", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.mqtt.port = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.port = t.trimmed();
         return s.mqtt.port;
     },
     [](const ConsoleSettings& s) { return s.mqtt.port; }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    {"mqtt_tls", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // The text is trimmed first, so " true" turns TLS on. Rows that call isTrue on the raw
         // text would read that as off.
         s.mqtt.tls = isTrue(v.trimmed());
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.tls = isTrue(t.trimmed());
         return flag(s.mqtt.tls);
     },
     [](const ConsoleSettings& s) { return flag(s.mqtt.tls); }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return flag(isTrue(v.trimmed())); }},
    {"mqtt_ca", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.mqtt.ca = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.ca = t.trimmed();
         return s.mqtt.ca;
     },
     [](const ConsoleSettings& s) { return s.mqtt.ca; }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    {"mqtt_user", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.mqtt.user = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.user = t.trimmed();
         return s.mqtt.user;
     },
     [](const ConsoleSettings& s) { return s.mqtt.user; }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    {"mqtt_pass", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // The password is kept exactly, blanks included. It is the only MQTT row with no trimming
         // function at the end.
         s.mqtt.pass = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.pass = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mqtt.pass; }, nullptr, Restart::Mqtt},
    {"mqtt_topic", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.mqtt.topic = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.topic = t.trimmed();
         return s.mqtt.topic;
     },
     [](const ConsoleSettings& s) { return s.mqtt.topic; }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    {"mqtt_id", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.mqtt.id = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.id = t.trimmed();
         return s.mqtt.id;
     },
     [](const ConsoleSettings& s) { return s.mqtt.id; }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return v.trimmed(); }},
    {"mqtt_disc", "mqtt", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // Like mqtt_tls, this row trims before isTrue and saves off as the empty text.
         s.mqtt.discovery = isTrue(v.trimmed());
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mqtt.discovery = isTrue(t.trimmed());
         return flag(s.mqtt.discovery);
     },
     [](const ConsoleSettings& s) { return flag(s.mqtt.discovery); }, nullptr, Restart::Mqtt,
     [](const ConsoleSettings&, const QString& v) { return flag(isTrue(v.trimmed())); }},
    {"portremot", "portremot", "4462", notEmpty, // kDefaultRemotePort
     [](ConsoleSettings& s, const QString& v, bool) {
         bool ok = false;
         const uint n = v.trimmed().toUInt(&ok);
         // An unusable stored port does not set remotePort from the text. The returned message
         // reports that kDefaultRemotePort was taken.
         if (ok && n >= 1 && n <= 65535) {
             s.remotePort = quint16(n);
             return QString();
         }
         return QStringLiteral("Параметр portremot = \"%1\": неверный номер порта, взят порт %2")
             .arg(v)
             .arg(kDefaultRemotePort);
     },
     [](ConsoleSettings& s, const QString& t) {
         // The client takes the port at its next connection; an open one keeps its own.
         s.remotePort = quint16(t.trimmed().toUInt());
         return t.trimmed();
     },
     [](const ConsoleSettings& s) { return QString::number(s.remotePort); },
     [](const SettingTexts& typed) {
         // isPort allows blanks around the number, and the save function stores the trimmed text.
         return isPort(typedText(typed, "portremot"))
                    ? QString()
                    : portMessage(QStringLiteral("номер порта удаленной связи"));
     },
     Restart::NodeServer},
    {"neact02", "neact02", "5", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         // positive refuses zero and negatives at loading, and the dialog check asks for at least
         // one minute, so neact02 is above zero by both paths.
         s.neact02 = v.trimmed().toInt();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.neact02 = int(t.trimmed().toUInt());
         return t.trimmed();
     },
     [](const ConsoleSettings& s) { return minutesValue(s.neact02); },
     [](const SettingTexts& typed) {
         return minutesMessage(typed, "neact02", QStringLiteral("KEL-02, KEL-04, KEL-08"));
     },
     Restart::Mqtt},
    {"neact06", "neact06", "60", positive,
     [](ConsoleSettings& s, const QString& v, bool) {
         // This works the same way as neact02, with a default of 60 minutes.
         s.neact06 = v.trimmed().toInt();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.neact06 = int(t.trimmed().toUInt());
         return t.trimmed();
     },
     [](const ConsoleSettings& s) { return minutesValue(s.neact06); },
     [](const SettingTexts& typed) { return minutesMessage(typed, "neact06", QStringLiteral("KEL-06")); },
     Restart::Mqtt},
    // The bridges' rows: the dialog's text is the stored layout with the port as typed; what it
    // shows is what the bridge runs with (SettingsService::current).
    {"com1_param", "com1", "073005000", notBlank, // off, 9600 8N1, kDefaultCom1Port
     [](ConsoleSettings& s, const QString& v, bool fresh) {
         // fresh tells loadCom that the default was just written. The default starts with "0", and
         // without this it would be treated as an off port and left unparsed.
         return loadCom(s.com1, "com1_param", kDefaultCom1Port, v, fresh);
     },
     [](ConsoleSettings& s, const QString& t) { return saveCom(s.com1, t); },
     [](const ConsoleSettings& s) { return comValue(s.com1); },
     [](const SettingTexts& typed) { return comMessage(typed, "com1_param", 1); }, Restart::Bridges},
    {"com2_param", "com2", "073005001", notBlank, // off, 9600 8N1, kDefaultCom2Port
     [](ConsoleSettings& s, const QString& v, bool fresh) {
         // This works the same as com1_param, with the second port's default.
         return loadCom(s.com2, "com2_param", kDefaultCom2Port, v, fresh);
     },
     [](ConsoleSettings& s, const QString& t) { return saveCom(s.com2, t); },
     [](const ConsoleSettings& s) { return comValue(s.com2); },
     [](const SettingTexts& typed) { return comMessage(typed, "com2_param", 2); }, Restart::Bridges},
    // The mail's rows: an empty text keeps the default at loading; the dialog shows what mail uses.
    {"send_mail", "send_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // The text is trimmed at loading but not at saving. On save, isTrue on the typed text
         // needs exactly "true".
         s.mail.sendMail = isTrue(v.trimmed());
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.sendMail = isTrue(t);
         return flag(s.mail.sendMail);
     },
     [](const ConsoleSettings& s) { return flag(s.mail.sendMail); }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return flag(s.mail.sendMail); }},
    {"smtp_port", "smtp_port", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         if (!v.isEmpty())
             s.mail.smtpPort = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         // An empty typed port is stored empty, and the next loading then keeps the MailSettings
         // default "25".
         s.mail.smtpPort = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.smtpPort; },
     [](const SettingTexts& typed) {
         const QString port = typedText(typed, "smtp_port");
         // A blank port passes because loading then falls back to "25". Otherwise the same 1 to
         // 65535 rule applies as for portremot.
         if (port.trimmed().isEmpty() || isPort(port))
             return QString();
         return portMessage(QStringLiteral("порт:"), QStringLiteral(" почтового сервера"));
     },
     Restart::Mail, [](const ConsoleSettings& s, const QString&) { return s.mail.smtpPort; }},
    {"smtp_addr", "smtp_addr", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // An empty stored address keeps the MailSettings default, which is the empty text.
         if (!v.isEmpty())
             s.mail.smtpAddr = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.smtpAddr = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.smtpAddr; }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return s.mail.smtpAddr; }},
    {"from_mail", "from_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         if (!v.isEmpty())
             s.mail.fromMail = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.fromMail = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.fromMail; }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return s.mail.fromMail; }},
    {"to_mail", "to_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         if (!v.isEmpty())
             s.mail.toMail = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.toMail = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.toMail; }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return s.mail.toMail; }},
    {"log_mail", "log_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         if (!v.isEmpty())
             s.mail.logMail = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.logMail = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.logMail; }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return s.mail.logMail; }},
    {"pass_mail", "pass_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         if (!v.isEmpty())
             s.mail.passMail = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.passMail = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.passMail; }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return s.mail.passMail; }},
    {"subj_mail", "subj_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // An empty stored subject keeps the MailSettings default subject. Saving an empty one
         // brings that default back at the next loading.
         if (!v.isEmpty())
             s.mail.subjMail = v;
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.subjMail = t;
         return t;
     },
     [](const ConsoleSettings& s) { return s.mail.subjMail; }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return s.mail.subjMail; }},
    {"ssl_mail", "ssl_mail", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // Like send_mail, the text is trimmed at loading but isTrue is applied to the raw text at
         // saving.
         s.mail.sslMail = isTrue(v.trimmed());
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.mail.sslMail = isTrue(t);
         return flag(s.mail.sslMail);
     },
     [](const ConsoleSettings& s) { return flag(s.mail.sslMail); }, nullptr, Restart::Mail,
     [](const ConsoleSettings& s, const QString&) { return flag(s.mail.sslMail); }},
    // The bridges listen where the node link does.
    {"bind_ip", "bind_ip", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         // One address for both the node-link server and the bridges, which is why a change
         // restarts both.
         s.bindIp = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.bindIp = t.trimmed();
         return s.bindIp;
     },
     [](const ConsoleSettings& s) { return s.bindIp; },
     [](const SettingTexts& typed) {
         const QString address = typedText(typed, "bind_ip").trimmed();
         if (address.isEmpty() || !QHostAddress(address).isNull())
             return QString();
         return QStringLiteral("Неверный адрес в поле ") + quoted(QStringLiteral("адрес приема:"));
     },
     Restart::NodeServer | Restart::Bridges},
    {"allow_ip", "allow_ip", nullptr, nullptr,
     [](ConsoleSettings& s, const QString& v, bool) {
         s.allowIp = v.trimmed();
         return QString();
     },
     [](ConsoleSettings& s, const QString& t) {
         s.allowIp = t.trimmed();
         return s.allowIp;
     },
     [](const ConsoleSettings& s) { return s.allowIp; },
     [](const SettingTexts& typed) {
         // Entries may be separated by ";", "," or whitespace in any mix. Empty pieces are
         // dropped, so "a;;b" gives two entries.
         const QStringList parts =
             typedText(typed, "allow_ip")
                 .split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts);
         for (const QString& part : parts) {
             if (QHostAddress(part).isNull() && QHostAddress::parseSubnet(part).first.isNull())
                 return QStringLiteral("Неверный адрес или сеть \"%1\" в поле ").arg(part) +
                        quoted(QStringLiteral("разрешенные адреса:"));
         }
         return QString();
     },
     Restart::NodeServer},
};

// This is constexpr so that the static_assert can run it at compile time over the whole table.
constexpr bool namesFit() {
    for (const SettingKey& key : kKeys) {
        // A key longer than ten characters makes namesFit false, which stops the build.
        if (std::char_traits<char>::length(key.name) > 10)
            return false;
    }
    return true;
}
static_assert(namesFit(), "a key of PARAM holds ten characters at most");

} // namespace

std::span<const SettingKey> settingKeys() {
    return kKeys;
}

const SettingKey* settingKey(const QString& name) {
    // A linear, case-sensitive search that returns the first row with that name; an unknown name
    // gives nullptr.
    for (const SettingKey& key : kKeys) {
        if (name == QLatin1String(key.name))
            return &key;
    }
    return nullptr;
}

Restarts restartsBetween(const ConsoleSettings& before, const ConsoleSettings& after) {
    Restarts restarts;
    // The shown values are compared, not the fields. Each row whose text differs adds its
    // restarts.
    for (const SettingKey& key : kKeys) {
        // Rows with empty restarts, such as passw_vkl or ip_alert, add nothing even when they
        // change.
        if (key.value(before) != key.value(after))
            restarts |= key.restarts;
    }
    // A broker left off for a bad value and one off for no host differ in what happens to its queue.
    if (before.mqtt.held != after.mqtt.held)
        restarts |= Restart::Mqtt;
    return restarts;
}

QString comParamText(const ComPortParams& p, const QString& port) {
    // Each index is written as one uppercase hex digit, so baud index 10 becomes "A" and the port
    // always starts at position 5. For example, on with indexes 7, 3, 0, 0 and port 5000 gives
    // "173005000".
    const auto digit = [](int i) { return QString::number(i, 16).toUpper(); };
    return QString(p.on ? u'1' : u'0') + digit(p.baudIndex) + digit(p.dataBitsIndex) +
           digit(p.stopBitsIndex) + digit(p.parityIndex) + port;
}

QString formatComParam(const ComPortParams& p) {
    const auto inList = [](int i, int first, int last) { return i >= first && i <= last; };
    // Any index out of its list, or port 0, gives the empty text instead of a layout that
    // parseComParam would refuse.
    if (!inList(p.baudIndex, kMinBaudIndex, kMaxBaudIndex) ||
        !inList(p.dataBitsIndex, 0, kMaxDataBitsIndex) || !inList(p.stopBitsIndex, 0, kMaxStopBitsIndex) ||
        !inList(p.parityIndex, 0, kMaxParityIndex) || p.port == 0)
        return {};
    return comParamText(p, QString::number(p.port));
}

ComPortParams parseComParam(const QString& stored, quint16 defaultPort, QString* error) {
    QString value = stored;
    // Only trailing blanks are cut. A leading blank shifts every field by one place, which makes
    // them fail.
    while (!value.isEmpty() && value.back().isSpace())
        value.chop(1);
    ComPortParams p;
    // Any first character other than "1", including an empty text, means off.
    p.on = value.startsWith(u'1');
    p.port = defaultPort;
    QStringList bad;
    // Baud indexes 10-15 come as one hex digit so that the later fields keep their places. An index
    // outside its list would reach the serial port as a setting it cannot take (baud rate 0).
    const auto field = [&](qsizetype pos, int base, int first, int last, int& out, const char* what) {
        bool ok = false;
        // A position past the end reads as not ok, so a short text marks every missing field bad.
        // For example, "17" leaves data bits, stop bits, parity and the port listed as bad.
        const int v = pos < value.size() ? QString(value[pos]).toInt(&ok, base) : 0;
        if (ok && v >= first && v <= last)
            out = v;
        else
            bad << QString::fromUtf8(what);
    };
    // Only the baud digit is read in base 16. The later fields are decimal, so an "A" in them is
    // bad.
    field(1, 16, kMinBaudIndex, kMaxBaudIndex, p.baudIndex, "скорость");
    field(2, 10, 0, kMaxDataBitsIndex, p.dataBitsIndex, "биты данных");
    field(3, 10, 0, kMaxStopBitsIndex, p.stopBitsIndex, "стоповые биты");
    field(4, 10, 0, kMaxParityIndex, p.parityIndex, "четность");
    // Digits only: the number reader would take a sign or blanks around the number.
    const QString digits = value.mid(5);
    // For "173005000" the port part is "5000". "17300" has no port part, so it keeps defaultPort
    // and lists the port as bad.
    bool ok = !digits.isEmpty() &&
              std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const uint port = ok ? digits.toUInt(&ok, 10) : 0;
    // Both "0" and a number above 65535 are bad here and leave defaultPort in place.
    if (ok && port >= 1 && port <= 65535)
        p.port = quint16(port);
    else
        bad << QStringLiteral("порт");
    if (error)
        *error = bad.join(QStringLiteral(", "));
    // The result is returned even when fields are bad, with each bad field holding its default.
    return p;
}

int bridgeIdleSeconds(const QString& stored, bool* ok) {
    const QString text = stored.trimmed();
    bool number = false;
    const uint seconds = text.toUInt(&number);
    // An empty text counts as good and gives 0 seconds, the same as "0". "86401" or "-1" is not
    // good: it also gives 0, but with ok false.
    const bool good = text.isEmpty() || (number && seconds <= 86400);
    if (ok)
        *ok = good;
    return good ? int(seconds) : 0;
}

MqttSettings mqttSettingsOf(const SettingTexts& texts) {
    // This starts from a default ConsoleSettings. An MQTT key missing from texts loads as the
    // empty text, so its field ends up empty, or off for TLS and discovery.
    ConsoleSettings s;
    for (const SettingKey& key : kKeys) {
        // Rows with no group have a null group and are skipped before the comparison. Only rows
        // grouped "mqtt" are loaded, with fresh false.
        if (key.group && QLatin1String(key.group) == QLatin1String("mqtt"))
            key.load(s, texts.value(QString::fromLatin1(key.name)), false);
    }
    return s.mqtt;
}

} // namespace kelcon
