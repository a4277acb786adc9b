#include "system/SettingsService.h"

#include "alarms/Sendmail.h"
#include "serial/SerialBridge.h"
#include "system/Console.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <optional>
#include <tuple>

namespace kelcon {

namespace {

bool isPort(const QString& text) {
    bool ok = false;
    const uint n = text.trimmed().toUInt(&ok);
    return ok && n >= 1 && n <= 65535;
}

// A tunnel port of the node table: empty or 0 for none.
bool isTunnelPort(const QString& text, uint* value) {
    bool ok = true;
    *value = text.trimmed().isEmpty() ? 0 : text.trimmed().toUInt(&ok);
    return ok && *value <= 65535;
}

QString at(const QStringList& row, int column) {
    return row.value(column);
}

bool rowEmpty(const QStringList& row) {
    for (const QString& cell : row) {
        if (!cell.trimmed().isEmpty())
            return false;
    }
    return true;
}

QString flag(bool on) {
    return on ? QStringLiteral("true") : QString();
}

} // namespace

QString cleanAddressText(QString text) {
    for (QChar c : {u'#', u'(', u')'})
        text.replace(c, u'/');
    return text;
}

SettingsService::SettingsService(Console& console, std::array<SerialBridge*, 2> bridges, AlarmMail* mail)
    : console_(console), bridges_(bridges), mail_(mail) {}

SettingsEdit SettingsService::current() {
    SettingsEdit e;
    SettingsStore& store = console_.settings();
    const ConsoleSettings& state = console_.state().settings();
    {
        SettingsStore::Batch batch(store);
        e.nodeName = store.read(QStringLiteral("name_serv"));
        e.ipAlert = store.read(QStringLiteral("ip_alert"));
        e.updateHost = store.read(QStringLiteral("hostupdate"));
        e.remotePort = store.read(QStringLiteral("portremot"));
        e.autoUpdate = store.read(QStringLiteral("autoupdate")) == QStringLiteral("true");
        e.neact02 = store.read(QStringLiteral("neact02"));
        e.neact06 = store.read(QStringLiteral("neact06"));
        e.remoteControlOnly = store.read(QStringLiteral("only_remot")) == QStringLiteral("true");
        e.timeSync = store.read(QStringLiteral("time_sync")) == QStringLiteral("true");
        if (store.read(QStringLiteral("passw_vkl")) == QStringLiteral("true")) {
            e.password = store.read(QStringLiteral("passw_upr")).trimmed();
            e.changesOverNetwork = true;
        }
        e.bindIp = store.read(QStringLiteral("bind_ip"));
        e.allowIp = store.read(QStringLiteral("allow_ip"));
        e.trailDays = store.read(QStringLiteral("trail_days"));
        e.bridgeIdle = store.read(QStringLiteral("idle_com")).trimmed();
        e.mqtt = readMqttSettings(store);
        if (!selfUpdateOff_.isEmpty())
            e.autoUpdate = false;
        for (int n = 0; n < 2; ++n) {
            const QString stored = store.read(QStringLiteral("com%1_param").arg(n + 1));
            const quint16 defaultPort = n == 0 ? kDefaultCom1Port : kDefaultCom2Port;
            ComPortParams p;
            if (SerialBridge* bridge = bridges_[std::size_t(n)]) {
                // What the bridge runs with: the state's parameters on the port it has.
                const auto& loaded = n == 0 ? state.com1 : state.com2;
                p = loaded ? *loaded : ComPortParams{};
                p.port = bridge->tcpPort() ? bridge->tcpPort() : defaultPort;
            } else {
                p = parseComParam(stored, defaultPort);
            }
            p.on = stored.startsWith(u'1');
            e.com[std::size_t(n)] = {p, QString::number(p.port)};
        }
    }
    for (const auto& node : store.remoteNodes())
        e.addresses << QStringList{node.address.trimmed(), node.description.trimmed()};
    console_.eventDb().forEach(
        QStringLiteral("select UzelIdent, NAMEUZEL, PORTCOM1, PORTCOM2, PORT485 from SPISUZEL"), {},
        [&](const DbRow& row) {
            QStringList cells;
            for (int c = 0; c < 5; ++c) {
                const DbValue& v = row.at(c);
                cells << (v.isNull()   ? QString()
                          : v.isText() ? v.toString().trimmed()
                                       : QString::number(v.toInt64()));
            }
            e.nodeTable << cells;
            return true;
        });

    e.mail.sendMail = state.sendMail;
    e.mail.smtpAddr = state.smtpAddr;
    e.mail.smtpPort = state.smtpPort;
    e.mail.logMail = state.logMail;
    e.mail.passMail = state.passMail;
    e.mail.toMail = state.toMail;
    e.mail.fromMail = state.fromMail;
    e.mail.subjMail = state.subjMail;
    e.mail.sslMail = state.sslMail;
    return e;
}

QString SettingsService::validate(const SettingsEdit& e) const {
    const auto quoted = [](const QString& field) {
        return QStringLiteral("\"") + field + QStringLiteral("\"");
    };
    if (e.has("trail_days") && !e.trailDays.trimmed().isEmpty() && e.trailDays.trimmed().toUInt() == 0)
        return QStringLiteral("Срок хранения журнала команд должен быть целым числом дней больше нуля");
    bool idleOk = true;
    if (e.has("idle_com"))
        bridgeIdleSeconds(e.bridgeIdle, &idleOk);
    if (!idleOk)
        return QStringLiteral(
            "Время молчания клиента COM-порта должно быть целым числом секунд от 0 до 86400");
    if (e.has("mqtt")) {
        if (const QString error = mqttSettingsError(e.mqtt); !error.isEmpty())
            return QStringLiteral("MQTT: ") + error;
    }
    if (e.has("portremot") && !isPort(e.remotePort))
        return QStringLiteral("Неверный номер порта в поле ") +
               quoted(QStringLiteral("номер порта удаленной связи")) +
               QStringLiteral(": допустимы числа от 1 до 65535");
    for (const auto& [key, text, label] :
         {std::tuple{"neact02", e.neact02, QStringLiteral("KEL-02, KEL-04, KEL-08")},
          std::tuple{"neact06", e.neact06, QStringLiteral("KEL-06")}}) {
        bool ok = false;
        text.trimmed().toUInt(&ok);
        if (e.has(key) && !ok)
            return QStringLiteral("Время неактивности ") + quoted(label) +
                   QStringLiteral(" должно быть целым числом минут");
    }
    for (int n = 1; n <= 2; ++n) {
        if (e.changed.contains(QStringLiteral("com%1").arg(n)) && !isPort(e.com[std::size_t(n - 1)].portText))
            return QStringLiteral("Неверный номер порта в поле \"порт\" COM%1: допустимы числа от 1 до 65535")
                .arg(n);
    }
    if (e.has("smtp_port") && !e.mail.smtpPort.trimmed().isEmpty() && !isPort(e.mail.smtpPort))
        return QStringLiteral("Неверный номер порта в поле ") + quoted(QStringLiteral("порт:")) +
               QStringLiteral(" почтового сервера: допустимы числа от 1 до 65535");
    if (e.has("bind_ip") && !e.bindIp.trimmed().isEmpty() && QHostAddress(e.bindIp.trimmed()).isNull())
        return QStringLiteral("Неверный адрес в поле ") + quoted(QStringLiteral("адрес приема:"));
    if (e.has("allow_ip")) {
        const QStringList parts =
            e.allowIp.split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts);
        for (const QString& part : parts) {
            if (QHostAddress(part).isNull() && QHostAddress::parseSubnet(part).first.isNull())
                return QStringLiteral("Неверный адрес или сеть \"%1\" в поле ").arg(part) +
                       quoted(QStringLiteral("разрешенные адреса:"));
        }
    }
    if (e.has("adr_disp")) {
        for (int r = 0; r < e.addresses.size(); ++r) {
            if (!rowEmpty(e.addresses[r]) && at(e.addresses[r], 0).trimmed().isEmpty())
                return QStringLiteral("В строке %1 списка адресов для подключения не указан адрес")
                    .arg(r + 1);
        }
    }
    if (e.has("spisuzel")) {
        QSet<qint64> ids;
        QSet<uint> bridgePorts;
        for (const SettingsEdit::Com& c : e.com)
            bridgePorts.insert(c.portText.trimmed().toUInt());
        const QStringList names = {QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("RS485")};
        for (int r = 0; r < e.nodeTable.size(); ++r) {
            const QStringList& row = e.nodeTable[r];
            if (rowEmpty(row))
                continue;
            bool ok = false;
            const qint64 id = at(row, 0).trimmed().toInt(&ok);
            if (!ok)
                return QStringLiteral("Передача данных через удаленные узлы, строка %1: идентификатор узла "
                                      "\"%2\" не является числом")
                    .arg(r + 1)
                    .arg(at(row, 0));
            if (ids.contains(id))
                return QStringLiteral("Передача данных через удаленные узлы: узел %1 указан дважды").arg(id);
            ids.insert(id);
            for (int c = 2; c <= 4; ++c) {
                uint port = 0;
                if (!isTunnelPort(at(row, c), &port))
                    return QStringLiteral(
                               "Передача данных через удаленные узлы, строка %1: порт %2 \"%3\" не "
                               "является номером порта")
                        .arg(r + 1)
                        .arg(names[c - 2], at(row, c));
                if (port != 0 && bridgePorts.contains(port))
                    return QStringLiteral(
                               "Передача данных через удаленные узлы, строка %1: порт %2 = %3 уже занят "
                               "COM-портом компьютера")
                        .arg(r + 1)
                        .arg(names[c - 2])
                        .arg(port);
            }
        }
    }
    return {};
}

void SettingsService::writeNodeTable(const SettingsEdit& e) {
    DbConnection& db = console_.eventDb();
    db.execute(QStringLiteral("delete from SPISUZEL where UzelIdent<>0"));
    for (const QStringList& row : e.nodeTable) {
        if (rowEmpty(row) || at(row, 0).trimmed().toInt() == 0)
            continue;
        const auto port = [&](int c) {
            uint p = 0;
            isTunnelPort(at(row, c), &p);
            return int(p);
        };
        db.execute(QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485)\n"
                                  "values (:Uzel_ID,:NamUzel,:NomCOM1,:NomCOM2,:Nom485)"),
                   {{QStringLiteral("Uzel_ID"), at(row, 0).trimmed().toInt()},
                    {QStringLiteral("NamUzel"), at(row, 1).trimmed()},
                    {QStringLiteral("NomCOM1"), port(2)},
                    {QStringLiteral("NomCOM2"), port(3)},
                    {QStringLiteral("Nom485"), port(4)}});
    }
}

QString SettingsService::save(SettingsEdit& e) {
    if (const QString problem = validate(e); !problem.isEmpty())
        return problem;
    SettingsStore& store = console_.settings();
    DbConnection& db = console_.eventDb();
    ConsoleSettings s = console_.state().settings();
    std::optional<QList<SettingsStore::RemoteNode>> savedNodes;

    // Whatever the event database holds uncommitted (the frame log) is its own; the node table
    // goes whole or not at all, and only once the settings file took every value.
    db.commit();
    try {
        if (e.has("spisuzel"))
            writeNodeTable(e);

        SettingsStore::Batch batch(store);
        if (e.has("passw")) {
            const QString password = e.changesOverNetwork ? e.password.trimmed() : QString();
            store.write(QStringLiteral("passw_vkl"),
                        e.changesOverNetwork ? QStringLiteral("true") : QStringLiteral("false"));
            store.write(QStringLiteral("passw_upr"), password);
            s.networkPassword = password;
            s.changesOverNetwork = e.changesOverNetwork;
        }
        if (e.has("alert")) {
            store.write(QStringLiteral("ip_alert"), e.ipAlert);
            s.ipAlert = e.ipAlert.trimmed();
            s.forwardAlarms = !s.ipAlert.isEmpty();
        }
        if (e.has("hostupdate")) {
            s.updateHost = e.updateHost;
            store.write(QStringLiteral("hostupdate"), e.updateHost);
        }
        if (e.has("name_serv")) {
            s.nodeName = e.nodeName.trimmed();
            store.write(QStringLiteral("name_serv"), s.nodeName);
        }
        if (e.has("portremot")) {
            // The client takes the port at its next connection; an open one keeps its own.
            s.remotePort = quint16(e.remotePort.trimmed().toUInt());
            store.write(QStringLiteral("portremot"), e.remotePort.trimmed());
        }
        if (e.has("autoupdate")) {
            s.autoUpdate = e.autoUpdate;
            store.write(QStringLiteral("autoupdate"),
                        s.autoUpdate ? QStringLiteral("true") : QStringLiteral("false"));
        }
        if (e.has("only_remot")) {
            s.remoteControlOnly = e.remoteControlOnly;
            store.write(QStringLiteral("only_remot"), flag(s.remoteControlOnly));
        }
        if (e.has("time_sync")) {
            s.timeSync = e.timeSync;
            store.write(QStringLiteral("time_sync"), flag(s.timeSync));
        }
        if (e.has("neact02")) {
            store.write(QStringLiteral("neact02"), e.neact02.trimmed());
            s.neact02 = int(e.neact02.trimmed().toUInt());
        }
        if (e.has("neact06")) {
            store.write(QStringLiteral("neact06"), e.neact06.trimmed());
            s.neact06 = int(e.neact06.trimmed().toUInt());
        }
        if (e.has("bind_ip")) {
            s.bindIp = e.bindIp.trimmed();
            store.write(QStringLiteral("bind_ip"), s.bindIp);
        }
        if (e.has("allow_ip")) {
            s.allowIp = e.allowIp.trimmed();
            store.write(QStringLiteral("allow_ip"), s.allowIp);
        }
        if (e.has("adr_disp")) {
            QList<SettingsStore::RemoteNode> nodes;
            for (QStringList& row : e.addresses) {
                if (rowEmpty(row))
                    continue;
                while (row.size() < 2)
                    row << QString();
                row[0] = cleanAddressText(row[0]);
                row[1] = cleanAddressText(row[1]);
                nodes.append({row[0].trimmed(), row[1].trimmed()});
            }
            store.replaceRemoteNodes(nodes);
            savedNodes = nodes;
        }
        for (int n = 1; n <= 2; ++n) {
            if (!e.changed.contains(QStringLiteral("com%1").arg(n)))
                continue;
            ComPortParams p = e.com[std::size_t(n - 1)].param;
            p.port = quint16(e.com[std::size_t(n - 1)].portText.trimmed().toUInt());
            (n == 1 ? s.com1 : s.com2) = p;
            store.write(QStringLiteral("com%1_param").arg(n), formatComParam(p));
        }
        if (e.has("send_mail")) {
            s.sendMail = e.mail.sendMail;
            store.write(QStringLiteral("send_mail"), flag(s.sendMail));
        }
        const struct {
            const char* key;
            const QString& value;
            QString* target;
        } mail[] = {{"smtp_port", e.mail.smtpPort, &s.smtpPort}, {"smtp_addr", e.mail.smtpAddr, &s.smtpAddr},
                    {"from_mail", e.mail.fromMail, &s.fromMail}, {"to_mail", e.mail.toMail, &s.toMail},
                    {"log_mail", e.mail.logMail, &s.logMail},    {"pass_mail", e.mail.passMail, &s.passMail},
                    {"subj_mail", e.mail.subjMail, &s.subjMail}};
        for (const auto& m : mail) {
            if (!e.has(m.key))
                continue;
            store.write(QString::fromLatin1(m.key), m.value);
            *m.target = m.value;
        }
        if (e.has("ssl_mail")) {
            s.sslMail = e.mail.sslMail;
            store.write(QStringLiteral("ssl_mail"), flag(s.sslMail));
        }
        if (e.has("idle_com")) {
            s.bridgeIdle = bridgeIdleSeconds(e.bridgeIdle);
            store.write(QStringLiteral("idle_com"), e.bridgeIdle.trimmed());
        }
        if (e.has("trail_days")) {
            s.trailDays = e.trailDays.trimmed();
            store.write(QStringLiteral("trail_days"), s.trailDays);
        }
        if (e.has("mqtt")) {
            writeMqttSettings(store, e.mqtt);
            s.mqtt = e.mqtt;
        }
        db.commit();
    } catch (const DbError& error) {
        db.rollback();
        console_.log().PostEvent(error.text());
        throw;
    }
    if (savedNodes)
        console_.setRemoteNodes(*savedNodes);
    console_.changeSettings(s);
    return {};
}

void SettingsService::reload() {
    try {
        console_.setRemoteNodes(console_.settings().remoteNodes());
    } catch (const DbError& error) {
        console_.log().PostEvent(error.text());
    }
    console_.changeSettings(
        loadSettings(console_.settings(), [this](const QString& text) { console_.log().PostEvent(text); }));
}

void SettingsService::sendTestLetter(const MailSettings& typed) {
    if (mail_)
        mail_->sendTestLetter(typed);
}

} // namespace kelcon
