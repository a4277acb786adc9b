/*
 * Reads and writes the console's settings, which are kept as name/value rows in the PARAM table of
 * the settings database. SettingsStore::access gives each read or write a short attachment of its
 * own. While a Batch exists, calls share the batch's single attachment instead, with a commit
 * after each one; loadSettings holds a Batch across its many reads. The free functions turn stored
 * text into typed settings, replacing empty or unusable values with defaults. Some of those
 * defaults are written back, and some bad values are reported through postEvent. COM port
 * parameters are packed into one string by formatComParam and unpacked by parseComParam.
 */
#include "storage/Settings.h"

#include "storage/Schema.h"

#include <algorithm>

namespace kelcon {

namespace {

// Shared by read, which takes the first matching row, and by remoteNodes, which takes every row
// named adr_disp.
const QString kSelectParam = QStringLiteral("select * from PARAM where NameParam=:NParam");

// Any attach failure is rethrown as SettingsUnavailable, so callers see a single error type for an
// unreachable settings file.
void attach(DbConnection& db, const QString& file) {
    try {
        db.open(file);
    } catch (const DbError& e) {
        throw SettingsUnavailable(e.text());
    }
}

} // namespace

// Only the outermost Batch opens an attachment. A nested Batch finds batch_ already set, keeps db_
// empty, and therefore leaves batch_ alone in its destructor.
SettingsStore::Batch::Batch(SettingsStore& store) : store_(store) {
    if (store_.batch_)
        return;
    db_ = std::make_unique<DbConnection>();
    attach(*db_, store_.file_);
    store_.batch_ = db_.get();
}

SettingsStore::Batch::~Batch() {
    if (db_)
        store_.batch_ = nullptr;
}

// Each access has the file only for its own duration (or the batch's), so nothing else finds it
// locked for long.
template <class F> auto SettingsStore::access(F&& f) {
    // Within a batch the attachment stays open, but each call still commits its own work, so one
    // failing call does not undo the earlier ones.
    if (batch_) {
        auto result = f(*batch_);
        batch_->commit();
        return result;
    }
    DbConnection db;
    attach(db, file_);
    auto result = f(db);
    db.close();
    return result;
}

// A missing name gets an empty row inserted and returns an empty string. write only updates
// existing rows, so a value is stored once read has created its row.
QString SettingsStore::read(const QString& name) {
    return access([&](DbConnection& db) {
        const DbRows rows = db.query(kSelectParam, {{QStringLiteral("NParam"), name}});
        if (!rows.empty())
            return rows.front().toString(QStringLiteral("ZNPARAM"));
        db.execute(QStringLiteral("insert into PARAM (NameParam,ZnParam)\nvalues (:NParam,:ZParam)"),
                   {{QStringLiteral("NParam"), name}, {QStringLiteral("ZParam"), QString()}});
        return QString();
    });
}

void SettingsStore::write(const QString& name, const QString& value) {
    access([&](DbConnection& db) {
        return db.execute(QStringLiteral("update PARAM set ZNPARAM=:ZParam where NameParam=:NParam"),
                          {{QStringLiteral("ZParam"), value}, {QStringLiteral("NParam"), name}});
    });
}

// Deletes every adr_disp row, then inserts one row per node as "address#description". On a
// failure, the rollback undoes the deletion as well, so the stored list is not left half replaced.
void SettingsStore::replaceRemoteNodes(const QList<RemoteNode>& nodes) {
    access([&](DbConnection& db) {
        try {
            db.execute(QStringLiteral("delete from PARAM where NameParam=:NParam"),
                       {{QStringLiteral("NParam"), QStringLiteral("adr_disp")}});
            for (const RemoteNode& n : nodes)
                db.execute(QStringLiteral("insert into PARAM (NameParam,ZnParam)\nvalues (:NParam,:ZParam)"),
                           {{QStringLiteral("NParam"), QStringLiteral("adr_disp")},
                            {QStringLiteral("ZParam"), n.address + u'#' + n.description}});
        } catch (const DbError&) {
            db.rollback();
            throw;
        }
        // access stores f's result in an auto variable, which cannot hold void, so a value is
        // returned even though it is discarded.
        return 0;
    });
}

QList<SettingsStore::RemoteNode> SettingsStore::remoteNodes() {
    return access([&](DbConnection& db) {
        QList<RemoteNode> nodes;
        db.forEach(kSelectParam, {{QStringLiteral("NParam"), QStringLiteral("adr_disp")}},
                   [&](const DbRow& r) {
                       const QString value = r.toString(QStringLiteral("ZNPARAM")).trimmed();
                       // The value is split at the first '#': "host1#Hall" gives address "host1"
                       // and description "Hall". A value without '#' gives an empty address and
                       // the whole text as the description.
                       const qsizetype hash = value.indexOf(u'#');
                       if (hash < 0)
                           nodes.append({QString(), value});
                       else
                           nodes.append({value.left(hash), value.mid(hash + 1)});
                       return true;
                   });
        return nodes;
    });
}

// Gives an empty string when any index is outside its range or the port is 0. Otherwise it packs
// the fields as on-flag, one hex digit per index, then the decimal port: on, baud 11, data 3, stop
// 0, parity 0 and port 4001 give "1B3004001", provided 11 is within the baud range.
QString formatComParam(const ComPortParams& p) {
    const auto inList = [](int i, int first, int last) { return i >= first && i <= last; };
    if (!inList(p.baudIndex, kMinBaudIndex, kMaxBaudIndex) ||
        !inList(p.dataBitsIndex, 0, kMaxDataBitsIndex) || !inList(p.stopBitsIndex, 0, kMaxStopBitsIndex) ||
        !inList(p.parityIndex, 0, kMaxParityIndex) || p.port == 0)
        return {};
    const auto digit = [](int i) { return QString::number(i, 16).toUpper(); };
    return QString(p.on ? u'1' : u'0') + digit(p.baudIndex) + digit(p.dataBitsIndex) +
           digit(p.stopBitsIndex) + digit(p.parityIndex) + QString::number(p.port);
}

ComPortParams parseComParam(const QString& stored, quint16 defaultPort, QString* error) {
    QString value = stored;
    // Only trailing whitespace is removed; a leading blank shifts every field and leaves the port
    // off.
    while (!value.isEmpty() && value.back().isSpace())
        value.chop(1);
    ComPortParams p;
    p.on = value.startsWith(u'1');
    p.port = defaultPort;
    QStringList bad;
    // Baud indexes 10-15 come as one hex digit so that the later fields keep their places. An index
    // outside its list would reach the serial port as a setting it cannot take (baud rate 0).
    const auto field = [&](qsizetype pos, int base, int first, int last, int& out, const char* what) {
        bool ok = false;
        // A position past the end of the text yields ok false, so a short value marks that field
        // as bad.
        const int v = pos < value.size() ? QString(value[pos]).toInt(&ok, base) : 0;
        if (ok && v >= first && v <= last)
            out = v;
        else
            bad << QString::fromUtf8(what);
    };
    // Each field is checked on its own; a bad one keeps ComPortParams' default and adds its name
    // to the error list.
    field(1, 16, kMinBaudIndex, kMaxBaudIndex, p.baudIndex, "скорость");
    field(2, 10, 0, kMaxDataBitsIndex, p.dataBitsIndex, "биты данных");
    field(3, 10, 0, kMaxStopBitsIndex, p.stopBitsIndex, "стоповые биты");
    field(4, 10, 0, kMaxParityIndex, p.parityIndex, "четность");
    // Digits only: the number reader would take a sign or blanks around the number.
    const QString digits = value.mid(5);
    bool ok = !digits.isEmpty() &&
              std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    // "1B300 4001" fails the digit check, so the port stays at defaultPort and "порт" is reported.
    const uint port = ok ? digits.toUInt(&ok, 10) : 0;
    if (ok && port >= 1 && port <= 65535)
        p.port = quint16(port);
    else
        bad << QStringLiteral("порт");
    // The error text is left empty when every field was accepted.
    if (error)
        *error = bad.join(QStringLiteral(", "));
    return p;
}

namespace {

// Matches only the exact text "true", so callers trim first where blanks may surround it.
bool isTrue(const QString& value) {
    return value == QStringLiteral("true");
}

// A positive whole number; anything else is replaced by the default, which is written back.
int minutesSetting(SettingsStore& store, const QString& name, int fallback) {
    bool ok = false;
    const int v = store.read(name).trimmed().toInt(&ok);
    // A negative count would make every controller inactive at once; it is as unusable as text.
    if (ok && v > 0)
        return v;
    // A stored "abc" for neact02 is replaced in the file by "5", and 5 is returned.
    store.write(name, QString::number(fallback));
    return fallback;
}

std::optional<ComPortParams> comSetting(SettingsStore& store, const QString& name, quint16 defaultPort,
                                        const EventSink& postEvent) {
    // An empty value stores the formatted default with defaultPort. A value not starting with '1'
    // returns nullopt, as does one saved by formatComParam with on false. Anything else is parsed,
    // and bad fields are reported.
    const QString value = store.read(name);
    if (value.trimmed().isEmpty()) {
        ComPortParams p;
        p.port = defaultPort;
        store.write(name, formatComParam(p));
        return p;
    }
    if (!value.startsWith(u'1'))
        return std::nullopt;
    QString error;
    ComPortParams p = parseComParam(value, defaultPort, &error);
    if (!error.isEmpty() && postEvent)
        postEvent(QStringLiteral("Параметр %1 = \"%2\": неверно указано (%3), взято значение по умолчанию")
                      .arg(name, value, error));
    return p;
}

} // namespace

MqttSettings readMqttSettings(SettingsStore& store) {
    MqttSettings m;
    m.host = store.read(QStringLiteral("mqtt_host")).trimmed();
    m.port = store.read(QStringLiteral("mqtt_port")).trimmed();
    m.tls = isTrue(store.read(QStringLiteral("mqtt_tls")).trimmed());
    m.ca = store.read(QStringLiteral("mqtt_ca")).trimmed();
    m.user = store.read(QStringLiteral("mqtt_user")).trimmed();
    m.pass = store.read(QStringLiteral("mqtt_pass"));
    m.topic = store.read(QStringLiteral("mqtt_topic")).trimmed();
    m.id = store.read(QStringLiteral("mqtt_id")).trimmed();
    m.discovery = isTrue(store.read(QStringLiteral("mqtt_disc")).trimmed());
    return m;
}

void writeMqttSettings(SettingsStore& store, const MqttSettings& m) {
    store.write(QStringLiteral("mqtt_host"), m.host.trimmed());
    store.write(QStringLiteral("mqtt_port"), m.port.trimmed());
    store.write(QStringLiteral("mqtt_tls"), m.tls ? QStringLiteral("true") : QString());
    store.write(QStringLiteral("mqtt_ca"), m.ca.trimmed());
    store.write(QStringLiteral("mqtt_user"), m.user.trimmed());
    store.write(QStringLiteral("mqtt_pass"), m.pass);
    store.write(QStringLiteral("mqtt_topic"), m.topic.trimmed());
    store.write(QStringLiteral("mqtt_id"), m.id.trimmed());
    store.write(QStringLiteral("mqtt_disc"), m.discovery ? QStringLiteral("true") : QString());
}

int bridgeIdleSeconds(const QString& stored, bool* ok) {
    const QString text = stored.trimmed();
    bool number = false;
    const uint seconds = text.toUInt(&number);
    // "" gives 0 with ok true; "90" gives 90; "90000" or "-5" give 0 with ok false.
    const bool good = text.isEmpty() || (number && seconds <= 86400);
    if (ok)
        *ok = good;
    return good ? int(seconds) : 0;
}

ConsoleSettings loadSettings(SettingsStore& store, const EventSink& postEvent) {
    // The batch keeps one attachment open for all the reads below instead of attaching once per
    // setting.
    SettingsStore::Batch batch(store);
    ConsoleSettings s;

    // Compared without trimming, so only a stored value of exactly "true" turns the network
    // password on.
    if (isTrue(store.read(QStringLiteral("passw_vkl")))) {
        s.networkPassword = store.read(QStringLiteral("passw_upr")).trimmed();
        s.changesOverNetwork = true;
    }

    s.logon = store.read(QStringLiteral("logon_vkl"));
    s.nodeName = store.read(QStringLiteral("name_serv"));

    s.updateHost = store.read(QStringLiteral("hostupdate"));
    const QString host = s.updateHost.trimmed();
    if (host.isEmpty() || host == kRetiredUpdateHost1 || host == kRetiredUpdateHost2) {
        s.updateHost = kUpdateHost;
        store.write(QStringLiteral("hostupdate"), kUpdateHost);
    }

    const QString port = store.read(QStringLiteral("portremot"));
    // An empty port is replaced in the file by the default port, and s.remotePort keeps its
    // initial value. An invalid port is reported but not rewritten.
    if (port.isEmpty()) {
        store.write(QStringLiteral("portremot"), QString::number(kDefaultRemotePort));
    } else {
        bool ok = false;
        const uint n = port.trimmed().toUInt(&ok);
        if (ok && n >= 1 && n <= 65535) {
            s.remotePort = quint16(n);
        } else if (postEvent) {
            postEvent(QStringLiteral("Параметр portremot = \"%1\": неверный номер порта, взят порт %2")
                          .arg(port)
                          .arg(kDefaultRemotePort));
        }
    }

    QString autoUpdate = store.read(QStringLiteral("autoupdate"));
    // An empty value turns automatic update on and is stored as "true".
    if (autoUpdate.isEmpty()) {
        autoUpdate = QStringLiteral("true");
        store.write(QStringLiteral("autoupdate"), autoUpdate);
    }
    s.autoUpdate = isTrue(autoUpdate);

    s.neact02 = minutesSetting(store, QStringLiteral("neact02"), 5);
    s.neact06 = minutesSetting(store, QStringLiteral("neact06"), 60);

    s.ipAlert = store.read(QStringLiteral("ip_alert")).trimmed();
    s.forwardAlarms = !s.ipAlert.isEmpty();

    s.remoteControlOnly = isTrue(store.read(QStringLiteral("only_remot")));
    s.timeSync = isTrue(store.read(QStringLiteral("time_sync")));
    s.bindIp = store.read(QStringLiteral("bind_ip")).trimmed();
    s.allowIp = store.read(QStringLiteral("allow_ip")).trimmed();
    // These counts fall back to the values ConsoleSettings starts with, and a non-positive stored
    // count is overwritten by that value.
    s.maxConnections = minutesSetting(store, QStringLiteral("maxconn"), s.maxConnections);
    s.maxConnectionsPerAddress =
        minutesSetting(store, QStringLiteral("maxconnip"), s.maxConnectionsPerAddress);
    s.maxRegistrationsPerMinute =
        minutesSetting(store, QStringLiteral("maxregmin"), s.maxRegistrationsPerMinute);
    s.maxRegistrations = minutesSetting(store, QStringLiteral("maxreg"), s.maxRegistrations);
    s.maxRegistrationsPerAddress =
        minutesSetting(store, QStringLiteral("maxregip"), s.maxRegistrationsPerAddress);
    s.nodeFramesPerSecond = minutesSetting(store, QStringLiteral("nodefps"), s.nodeFramesPerSecond);

    s.com1 = comSetting(store, QStringLiteral("com1_param"), kDefaultCom1Port, postEvent);
    s.com2 = comSetting(store, QStringLiteral("com2_param"), kDefaultCom2Port, postEvent);

    s.sendMail = isTrue(store.read(QStringLiteral("send_mail")).trimmed());

    // An empty stored value leaves the field's initial value in place, and nothing is written
    // back.
    const auto taken = [&](const QString& name, QString& field) {
        const QString v = store.read(name);
        if (!v.isEmpty())
            field = v;
    };
    taken(QStringLiteral("smtp_port"), s.smtpPort);
    taken(QStringLiteral("smtp_addr"), s.smtpAddr);
    taken(QStringLiteral("from_mail"), s.fromMail);
    taken(QStringLiteral("to_mail"), s.toMail);
    taken(QStringLiteral("log_mail"), s.logMail);
    taken(QStringLiteral("pass_mail"), s.passMail);
    taken(QStringLiteral("subj_mail"), s.subjMail);

    s.sslMail = isTrue(store.read(QStringLiteral("ssl_mail")).trimmed());

    s.trailDays = store.read(QStringLiteral("trail_days")).trimmed();
    s.bridgeIdle = bridgeIdleSeconds(store.read(QStringLiteral("idle_com")));

    MqttSettings& m = s.mqtt;
    m = readMqttSettings(store);
    // A broker that cannot be reached as configured is left off, and the operator is told which
    // value is wrong; nothing else of the console depends on it. Its queued alarms wait for the
    // mended values.
    if (const QString error = mqttSettingsError(m); !error.isEmpty()) {
        if (postEvent)
            postEvent(QStringLiteral("MQTT отключен, неверный параметр ") + error);
        m = MqttSettings{};
        m.held = true;
    }
    return s;
}

} // namespace kelcon
