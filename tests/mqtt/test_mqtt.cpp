// The console against a real mosquitto: alarms through the outbox while the broker and the console
// stop and start, a refused login and TLS named once, and the settings dialog moving the client to
// another broker.
#include "Broker.h"
#include "support/ConsoleFiles.h"
#include "support/FreePort.h"
#include "support/HeadlessEnv.h"

#include "core/MqttSettings.h"
#include "mqtt/MqttPublisher.h"
#include "overview/SettingsDialog.h"
#include "system/KelconSystem.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>

#include <csignal>

#include <gtest/gtest.h>

using namespace kelcon;
using namespace mqtt_test;

namespace {

// The topic prefix the console should get when mqtt_topic is unset and name_serv is "Котельная":
// "kelcon/" plus the name as one level, the same rule the first settings test checks with
// mqttTopicPrefix.
const QString kPrefix = QStringLiteral("kelcon/Котельная");
// Tests match this by substring, so the broker's reason code that follows it in the event line
// (0x87 below) does not stop a match.
const QString kRefusedLine = QStringLiteral("MQTT: брокер не принял аварию");

// Builds an alarm from a controller frame for device number 5 of type 8, which the publisher turns
// into type "KEL-08", number 5, node 0. Only the text carries n, so the tests can check arrival
// order by text.
Alarm pumpAlarm(int n) {
    Alarm a;
    a.source = AlarmSource::Frame;
    a.text = QStringLiteral("Авария насоса %1").arg(n);
    a.time = QDateTime::currentDateTime();
    a.frame.ident = makeDeviceKey(5, 8) | kAlarmReport;
    a.frame.len = 4;
    return a;
}

// Invalid or empty bytes give a null document, and its object() is empty, so an emptied retained
// topic reads as an empty object and not as a failure.
QJsonObject json(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// Each test gets its own temporary folder for the console's settings and a free broker port. The
// console is built only in startConsole, so a test can preset settings first and restart the
// console to make new presets take effect.
class Mqtt : public ::testing::Test {
protected:
    // A failed assertion here stops SetUp, so no test body runs without a usable folder.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        fake::reset();
        folder = dir.filePath(QStringLiteral("console"));
        QDir().mkpath(folder);
        // The broker port is drawn first and also written as mqtt_port, so the console reaches the
        // broker that the test starts on `port`.
        port = freePort();
        preset(QStringLiteral("portremot"), QString::number(freePort()));
        preset(QStringLiteral("name_serv"), QStringLiteral("Котельная"));
        preset(QStringLiteral("mqtt_host"), QStringLiteral("127.0.0.1"));
        preset(QStringLiteral("mqtt_port"), QString::number(port));
        // These credentials match the "user kelcon" rules written by acl() for the brokers that
        // use an ACL.
        preset(QStringLiteral("mqtt_user"), QStringLiteral("kelcon"));
        preset(QStringLiteral("mqtt_pass"), QStringLiteral("secret"));
    }
    // Tests that already shut the console down and reset it leave system null, so the check avoids
    // a second shutDown.
    void TearDown() override {
        if (system)
            system->shutDown();
    }
    // Writes into the console folder. The running console does not pick this up; only the next
    // startConsole reads it.
    void preset(const QString& name, const QString& value) { presetSetting(folder, name, value); }
    // A new RecordingViews for each start makes event counts start from zero for each run. The
    // environment refers to clock and *views, so both must outlive system.
    void startConsole() {
        views = std::make_unique<RecordingViews>();
        system = std::make_unique<KelconSystem>(headlessEnv(folder, clock, *views), KelconSystem::Options{});
        // On failure the events recorded so far are printed, which usually names the cause.
        ASSERT_TRUE(system->start()) << report().toStdString();
    }
    // QStringList::filter matches substrings, so a prefix such as "MQTT: нет связи" counts every
    // failure line whatever follows it.
    int eventsWith(const QString& text) const { return int(views->texts().filter(text).size()); }
    // Both conditions are needed. The line shows the connection was announced for this port, and
    // isConnected shows it is still up when the wait ends.
    bool connectedTo(quint16 p, int ms = 15000) {
        const QString line = QStringLiteral("MQTT: подключено к 127.0.0.1:%1").arg(p);
        return waitFor([&] { return eventsWith(line) > 0 && system->mqtt().client().isConnected(); }, ms);
    }
    // Decodes every message seen on prefix/alarm in arrival order. Repeats are kept, so callers
    // can detect a second delivery of the same alarm.
    std::vector<QJsonObject> alarms(Subscriber& sub) {
        std::vector<QJsonObject> out;
        for (const Message& m : sub.on(kPrefix + QStringLiteral("/alarm")))
            out.push_back(json(m.payload));
        return out;
    }
    // Returns empty before the first startConsole, so failure messages never dereference a null
    // views.
    QString report() const { return views ? views->texts().join('\n') : QString(); }

    // Root for the console folder and the brokers' folders. It is declared first, so it is
    // destroyed last, after the console that uses it.
    QTemporaryDir dir;
    QString folder;
    quint16 port = 0;
    // A real clock; tests that need to step time build a ManualClock of their own.
    SystemClock clock;
    std::unique_ptr<RecordingViews> views;
    // Declared after views so it is destroyed first, while the views it reports to still exist.
    std::unique_ptr<KelconSystem> system;
};

// Settings from key and value pairs; "tls" is on when given.
MqttSettings settings(std::initializer_list<std::pair<const char*, const char*>> values) {
    // Keys missing from the list keep their defaults, and unknown keys are ignored silently. For
    // "tls" the value is not read: any pair with that key turns TLS on.
    MqttSettings s;
    for (const auto& [key, value] : values) {
        const QString v = QString::fromUtf8(value);
        const QByteArray k(key);
        if (k == "host")
            s.host = v;
        else if (k == "port")
            s.port = v;
        else if (k == "tls")
            s.tls = true;
        else if (k == "ca")
            s.ca = v;
        else if (k == "user")
            s.user = v;
        else if (k == "pass")
            s.pass = v;
        else if (k == "topic")
            s.topic = v;
        else if (k == "id")
            s.id = v;
    }
    return s;
}

// Each case either must pass mqttSettingsError or must fail with a message that starts with the
// offending setting's name and ": ".
TEST(MqttSettingsCheck, BadValuesAreNamedByTheirKey) {
    // An empty key means the settings are expected to be accepted.
    const struct {
        MqttSettings s;
        QString key; // empty: fine
    } cases[] = {
        {{}, {}},
        {settings({{"host", "broker.local"}}), {}},
        {settings({{"host", "broker.local"},
                   {"port", "8883"},
                   {"tls", "true"},
                   {"user", "u"},
                   {"pass", "p"},
                   {"topic", "site/a/"}}),
         {}},
        {settings({{"host", "broker local"}}), "mqtt_host"},
        {settings({{"host", "h"}, {"port", "0"}}), "mqtt_port"},
        {settings({{"host", "h"}, {"port", "65536"}}), "mqtt_port"},
        {settings({{"host", "h"}, {"port", "18x3"}}), "mqtt_port"},
        {settings({{"host", "h"}, {"ca", "/nonexistent/ca.pem"}}), "mqtt_ca"},
        {settings({{"host", "h"}, {"topic", "site/+/x"}}), "mqtt_topic"},
        {settings({{"host", "h"}, {"topic", "a//b"}}), "mqtt_topic"},
        {settings({{"host", "h"}, {"id", "id#1"}}), "mqtt_id"},
        {settings({{"host", "h"}, {"pass", "p"}}), "mqtt_user"},
        {settings({{"port", "junk"}}), {}}, // off: nothing of it is used
        // Control characters break the library's strings; "$" topics are the broker's own.
        {settings({{"host", "h\x01"}}), "mqtt_host"},
        {settings({{"host", "h"}, {"topic", "site\ta"}}), "mqtt_topic"},
        {settings({{"host", "h"}, {"topic", "$SYS/kelcon"}}), "mqtt_topic"},
        {settings({{"host", "h"}, {"id", "id\x7f"}}), "mqtt_id"},
        {settings({{"host", "h"}, {"id", "$id"}}), "mqtt_id"},
        {settings({{"host", "h"}, {"user", "u\nroot"}}), "mqtt_user"},
        {settings({{"host", "h"}, {"ca", "/tmp/ca\x1b.pem"}}), "mqtt_ca"},
    };
    // The failure message prints the expected key next to the actual error, which tells the cases
    // apart.
    for (const auto& c : cases) {
        const QString error = mqttSettingsError(c.s);
        if (c.key.isEmpty())
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        else
            EXPECT_TRUE(error.startsWith(c.key + QStringLiteral(": ")))
                << c.key.toStdString() << " / " << error.toStdString();
    }
    // With no topic set, the name becomes one level: '#', '/' and '+' each become '_' while the
    // space stays, so "Котельная #1/2+" gives "kelcon/Котельная _1_2_".
    EXPECT_EQ(mqttTopicPrefix({}, QStringLiteral("Котельная #1/2+")),
              QStringLiteral("kelcon/Котельная _1_2_"));
    // A configured topic replaces the name completely, and its trailing '/' is dropped.
    EXPECT_EQ(mqttTopicPrefix(settings({{"topic", "site/a/"}}), QStringLiteral("x")),
              QStringLiteral("site/a"));
    // A name becomes one safe topic level.
    EXPECT_EQ(mqttTopicPrefix({}, QStringLiteral("$SYS\tКотельная\u200b")),
              QStringLiteral("kelcon/_SYS_Котельная_"));
    // Worked trace: '/', '+', '#' and the control character \x01 are each replaced by '_', while
    // letters pass unchanged.
    EXPECT_EQ(topicLevel(QStringLiteral("a/b+c#d\x01")), QStringLiteral("a_b_c_d_"));

    // Default port without TLS is 1883 and with TLS 8883; an explicit port wins over both.
    EXPECT_EQ(mqttPort(settings({{"host", "h"}})), 1883);
    EXPECT_EQ(mqttPort(settings({{"host", "h"}, {"tls", "true"}})), 8883);
    EXPECT_EQ(mqttPort(settings({{"host", "h"}, {"tls", "true"}, {"port", "1884"}})), 1884);
}

// The default client id is ASCII and this installation's own, kept across runs.
TEST(MqttSettingsCheck, ClientIdsAreTheInstallationsOwn) {
    // The id is kept under the given folder. The same folder gives the same id, and a different
    // folder gives a different one.
    QTemporaryDir a, b;
    const QString first = mqttInstallationId(a.path());
    EXPECT_EQ(mqttInstallationId(a.path()), first);
    EXPECT_NE(mqttInstallationId(b.path()), first);
    // With no id configured the client id is derived from the installation id. Every character is
    // checked to be below 0x80.
    const QString id = mqttClientId({}, first);
    EXPECT_TRUE(id.startsWith(QStringLiteral("kelcon-")));
    for (QChar c : id)
        EXPECT_LT(c.unicode(), 0x80) << id.toStdString();
    // An explicit id is used as given.
    EXPECT_EQ(mqttClientId(settings({{"id", "plant-7"}}), first), QStringLiteral("plant-7"));

    // A +3 hour offset (3 * 3600 seconds) and 250 ms must come out as ".250+03:00": isoTime keeps
    // milliseconds and the value's own offset.
    const QDateTime t(QDate(2030, 1, 14), QTime(12, 0, 0, 250), QTimeZone(3 * 3600));
    EXPECT_EQ(isoTime(t), QStringLiteral("2030-01-14T12:00:00.250+03:00"));
}

// An alarm leaves the outbox on the broker's acknowledgement only: raised while the broker is down
// it arrives after the broker is back, and raised before the console stops it arrives from the
// next run; every one with its own id, in order.
TEST_F(Mqtt, EveryAlarmArrivesAfterTheBrokerAndTheConsoleWereDown) {
    // The test owns the broker, so it can stop and restart it while the console keeps running.
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    // The watcher subscribes before the console starts, so it sees every alarm from the first.
    Subscriber sub(port, QStringLiteral("kelcon/#"));
    ASSERT_TRUE(sub.waitSubscribed());
    startConsole();
    ASSERT_TRUE(connectedTo(port)) << report().toStdString();
    // Waiting for "online" on the status topic makes sure the console has finished its connect
    // sequence before the first alarm.
    ASSERT_TRUE(waitFor([&] { return sub.last(kPrefix + QStringLiteral("/status")) == "online"; }, 5000));

    system->console().alarms().raise(pumpAlarm(1));
    ASSERT_TRUE(waitFor([&] { return alarms(sub).size() == 1; }, 5000));
    // Each field of the payload is checked against what pumpAlarm put into the frame and text.
    const QJsonObject first = alarms(sub)[0];
    EXPECT_EQ(first[QStringLiteral("text")].toString(), QStringLiteral("Авария насоса 1"));
    EXPECT_EQ(first[QStringLiteral("type")].toString(), QStringLiteral("KEL-08"));
    EXPECT_EQ(first[QStringLiteral("number")].toInt(), 5);
    EXPECT_EQ(first[QStringLiteral("node")].toInt(), 0);
    EXPECT_EQ(first[QStringLiteral("device")].toString(), QStringLiteral("0/KEL-08/5"));
    EXPECT_EQ(first[QStringLiteral("source")].toString(), QStringLiteral("controller"));
    EXPECT_FALSE(first[QStringLiteral("id")].toString().isEmpty());
    EXPECT_TRUE(QDateTime::fromString(first[QStringLiteral("time")].toString(), Qt::ISODate).isValid());
    // The outbox empties only after the broker acknowledges the alarm.
    EXPECT_TRUE(waitFor([&] { return system->outbox().waiting() == 0; }, 5000));

    broker.stop();
    // Waiting for the disconnect makes the next alarms be raised while offline, not while a
    // publish is still in flight.
    ASSERT_TRUE(waitFor([&] { return !system->mqtt().client().isConnected(); }, 5000));
    for (int n = 2; n <= 4; ++n)
        system->console().alarms().raise(pumpAlarm(n));
    // Checked right after raise: all three are held in the outbox at once.
    EXPECT_EQ(system->outbox().waiting(), 3);
    ASSERT_TRUE(broker.start());
    // Uses ">=" because a copy may be delivered again after reconnecting. Copies keep their id and
    // are filtered at the end.
    ASSERT_TRUE(waitFor([&] { return alarms(sub).size() >= 4; }, 20000)) << report().toStdString();
    ASSERT_TRUE(waitFor([&] { return system->outbox().waiting() == 0; }, 5000));

    // Down again, and the console stops before the broker is back.
    broker.stop();
    ASSERT_TRUE(waitFor([&] { return !system->mqtt().client().isConnected(); }, 5000));
    for (int n = 5; n <= 6; ++n)
        system->console().alarms().raise(pumpAlarm(n));
    // The console goes away before the broker returns, so alarms 5 and 6 can only arrive from what
    // the next run finds in the outbox.
    system->shutDown();
    system.reset();
    ASSERT_TRUE(broker.start());
    // Same folder as before, so the new console reads the stored outbox and settings.
    startConsole();
    ASSERT_TRUE(waitFor([&] { return alarms(sub).size() >= 6; }, 20000)) << report().toStdString();
    EXPECT_TRUE(waitFor([&] { return system->outbox().waiting() == 0; }, 5000));

    // A repeated delivery shares its alarm's id, so exactly six distinct ids means each alarm got
    // its own id. Texts are collected in first-arrival order to check ordering.
    QSet<QString> ids;
    QStringList texts;
    for (const QJsonObject& a : alarms(sub)) {
        ids.insert(a[QStringLiteral("id")].toString());
        if (!texts.contains(a[QStringLiteral("text")].toString()))
            texts << a[QStringLiteral("text")].toString();
    }
    EXPECT_EQ(ids.size(), 6);
    QStringList expected;
    for (int n = 1; n <= 6; ++n)
        expected << QStringLiteral("Авария насоса %1").arg(n);
    EXPECT_EQ(texts, expected);
}

TEST_F(Mqtt, AWrongPasswordIsNamedOnce) {
    // Overrides the "secret" preset from SetUp before the console reads its settings.
    preset(QStringLiteral("mqtt_pass"), QStringLiteral("wrong"));
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    startConsole();
    // Attempts at 0, 1 and 3 seconds; the cause is named at the first.
    waitFor([] { return false; }, 4500);
    // The exact line, including the cause, appears once.
    EXPECT_EQ(eventsWith(QStringLiteral(
                             "MQTT: нет связи с 127.0.0.1:%1 (отказано в доступе: пользователь или пароль)")
                             .arg(port)),
              1)
        << report().toStdString();
    // Counts every failure line for any cause: the later attempts add none.
    EXPECT_EQ(eventsWith(QStringLiteral("MQTT: нет связи")), 1) << report().toStdString();
    EXPECT_FALSE(system->mqtt().client().isConnected());
}

TEST_F(Mqtt, TlsWithTheSitesCa) {
    const QString brokerDir = dir.filePath(QStringLiteral("broker"));
    QDir().mkpath(brokerDir);
    // Writes a test CA into the broker folder; its ca.pem is used below by the console and the
    // watcher.
    ASSERT_TRUE(makeTestCa(brokerDir));
    Broker broker(brokerDir, port, true);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    preset(QStringLiteral("mqtt_host"), QStringLiteral("localhost"));
    preset(QStringLiteral("mqtt_tls"), QStringLiteral("true"));

    // The system's CAs do not know the test CA: the failure is named once.
    startConsole();
    // Runs the event loop for 2.5 s so the console can retry against the broker it cannot verify.
    waitFor([] { return false; }, 2500);
    EXPECT_EQ(eventsWith(QStringLiteral("MQTT: нет связи с localhost:%1 (ошибка TLS)").arg(port)), 1)
        << report().toStdString();
    EXPECT_EQ(eventsWith(QStringLiteral("MQTT: нет связи")), 1) << report().toStdString();
    // mqtt_ca is read at start, so the console is stopped and a new one is built after the preset.
    system->shutDown();
    system.reset();

    preset(QStringLiteral("mqtt_ca"), QDir(brokerDir).filePath(QStringLiteral("ca.pem")));
    // The watcher trusts the same CA and has its own client id so it does not collide with the
    // console.
    Subscriber sub(port, QStringLiteral("kelcon/#"), QStringLiteral("tls-watcher"),
                   QDir(brokerDir).filePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(sub.waitSubscribed());
    startConsole();
    // Exactly one connect line, so the connection holds without reconnecting.
    EXPECT_TRUE(waitFor(
        [&] { return eventsWith(QStringLiteral("MQTT: подключено к localhost:%1").arg(port)) == 1; }, 10000))
        << report().toStdString();
    EXPECT_TRUE(waitFor([&] { return sub.last(kPrefix + QStringLiteral("/status")) == "online"; }, 5000));
}

// Saved in the dialog: the old broker hears "offline", the new one "online".
TEST_F(Mqtt, TheDialogMovesTheClientToAnotherBroker) {
    // Two brokers run at once, so the old one is still there to receive "offline" when the client
    // leaves.
    Broker first(dir.filePath(QStringLiteral("broker1")), port);
    const quint16 otherPort = freePort();
    Broker second(dir.filePath(QStringLiteral("broker2")), otherPort);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    // Distinct client ids for the two watchers.
    Subscriber atFirst(port, QStringLiteral("kelcon/#"), QStringLiteral("w1"));
    Subscriber atSecond(otherPort, QStringLiteral("kelcon/#"), QStringLiteral("w2"));
    ASSERT_TRUE(atFirst.waitSubscribed());
    ASSERT_TRUE(atSecond.waitSubscribed());
    startConsole();
    ASSERT_TRUE(connectedTo(port)) << report().toStdString();

    // The dialog works on the running console's settings service and reports through its prompt,
    // which the views record as infos.
    SettingsDialog dialog(system->settingsService(), system->console().prompt());
    // 70000 is above the port range, so save must refuse and leave the client where it is.
    dialog.mqtt.port->setText(QStringLiteral("70000"));
    EXPECT_FALSE(dialog.save());
    ASSERT_FALSE(views->infos.isEmpty());
    // The refusal names the field by its label in quotes.
    EXPECT_TRUE(views->infos.last().contains(QStringLiteral("\"порт:\"")))
        << views->infos.last().toStdString();

    dialog.mqtt.port->setText(QString::number(otherPort));
    // A valid port saves and moves the client with the console still running.
    ASSERT_TRUE(dialog.save());
    EXPECT_TRUE(connectedTo(otherPort)) << report().toStdString();
    EXPECT_TRUE(
        waitFor([&] { return atSecond.last(kPrefix + QStringLiteral("/status")) == "online"; }, 5000));
    // Read once "online" has arrived at the second broker, with no wait: "offline" must have
    // reached the first broker before the move.
    EXPECT_EQ(atFirst.last(kPrefix + QStringLiteral("/status")), "offline");
    // The new port is also stored in the console's settings.
    EXPECT_EQ(system->console().settings().read(QStringLiteral("mqtt_port")), QString::number(otherPort));
}

// A broker that stopped reading: publishing never waits for it, the library's backlog stays
// bounded, and skipping device states is said once.
TEST(MqttBacklog, ABrokerThatDoesNotReadNeverBlocks) {
    QTemporaryDir dir;
    const quint16 port = freePort();
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    SystemClock clock;
    QStringList events;
    // The publisher is driven without a console: a clock and a sink that collects event lines.
    MqttPublisher publisher(MqttPublisher::Deps{clock, [&](const QString& e) { events << e; }});
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = QString::number(port);
    s.user = QStringLiteral("kelcon");
    s.pass = QStringLiteral("secret");
    publisher.apply(s, QStringLiteral("backlog"), 5, 60);
    ASSERT_TRUE(waitFor([&] { return publisher.client().isConnected(); }, 10000))
        << events.join('\n').toStdString();
    // Becomes true once the broker process is frozen. Before that, no skip line is allowed.
    bool stopped = false;

    // 4,000 controllers whose state changes every second, over two megabytes a second: nothing a
    // broker that reads would fall behind on; this one fills the socket's buffers and then the
    // library's.
    qint64 slowest = 0;
    QElapsedTimer took;
    // One pass is one second of traffic. The loop ends early once the skip line appears, and at
    // most after 60 passes.
    for (int second = 0; second < 60 && events.filter(QStringLiteral("пропущены")).isEmpty(); ++second) {
        took.start();
        // 2 nodes × 4 types × 500 numbers = 4,000 frames a pass.
        for (int node = 0; node < 2; ++node) {
            for (int type : {2, 4, 8, 6}) {
                for (int number = 0; number < 500; ++number) {
                    TCanFrame f;
                    f.ident = makeDeviceKey(number, type) | kParameterReport;
                    f.len = 8;
                    // The second and the device number are written into the data, so every frame
                    // differs from the device's previous state and from other devices.
                    f.data = {0x20, std::uint8_t(second), 0x21, 40, 0x40, 62, 0x41, std::uint8_t(number)};
                    publisher.frame(f, UzelIdent(node));
                }
            }
        }
        // Called once a pass, as a timer would be.
        publisher.housekeeping();
        // Only frame handling and housekeeping are timed, not the idle second after them.
        slowest = std::max(slowest, took.elapsed());
        if (!stopped) {
            EXPECT_TRUE(events.filter(QStringLiteral("пропущены")).isEmpty())
                << "a broker that reads, second " << second;
        }
        // One second of event loop lets the client write to the socket.
        waitFor([] { return false; }, 1000);
        // After passes 0 and 1 the broker has read everything. SIGSTOP freezes its process with
        // the socket still open, so later writes pile up unread.
        if (second == 1 && !stopped) {
            // The broker read everything so far; from now on it reads nothing.
            ASSERT_EQ(publisher.client().pendingBytes(), 0);
            ASSERT_EQ(::kill(pid_t(broker.processId()), SIGSTOP), 0);
            stopped = true;
        }
    }
    // The skip is reported exactly once, however many passes hit the limit.
    EXPECT_EQ(
        events.filter(QStringLiteral("MQTT: брокер не успевает принимать, состояния устройств пропущены"))
            .size(),
        1)
        << events.join('\n').toStdString();
    // Pending bytes may exceed the limit by less than the limit itself.
    EXPECT_LT(publisher.client().pendingBytes(), 2 * MqttPublisher::kDeviceBacklogLimit);
    // No pass blocked on the frozen broker: each stayed under two seconds.
    EXPECT_LT(slowest, 2000) << "a second's frames and publishing took " << slowest << " ms";
    // Moving to another broker does not wait for this one to take "offline".
    QElapsedTimer applying;
    applying.start();
    MqttSettings moved = s;
    // A fresh free port, so apply has to leave the frozen broker without it taking "offline".
    moved.port = QString::number(freePort());
    publisher.apply(moved, QStringLiteral("backlog"), 5, 60);
    EXPECT_LT(applying.elapsed(), 200);
    ::kill(pid_t(broker.processId()), SIGCONT);
}

// Mosquitto's rights for the tests: the console may write everything but (when `alarms` is false)
// its alarm topic; the watcher reads all.
QString acl(bool alarms) {
    // In mosquitto's ACL "+" matches one level, so the deny covers kelcon/<any name>/alarm
    // whatever the console's name is.
    QString text = QStringLiteral("user kelcon\n");
    if (!alarms)
        text += QStringLiteral("topic deny kelcon/+/alarm\n");
    // The watcher user may read every topic.
    text +=
        QStringLiteral("topic write kelcon/#\ntopic write homeassistant/#\n\nuser watcher\ntopic read #\n");
    return text;
}

// An ACL refuses the alarm topic (PUBACK 0x87): the alarm stays queued, the refusal is named
// once, and once the ACL allows it the alarm arrives, once, with its id.
TEST_F(Mqtt, ARefusedAlarmStaysQueuedUntilTheBrokerTakesIt) {
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    // The ACL is in place before the broker starts, so the first alarm is refused.
    ASSERT_TRUE(broker.setAcl(acl(false)));
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(port, QStringLiteral("kelcon/#"));
    ASSERT_TRUE(sub.waitSubscribed());
    startConsole();
    ASSERT_TRUE(connectedTo(port)) << report().toStdString();

    system->console().alarms().raise(pumpAlarm(1));
    // Waits for the first refusal event.
    ASSERT_TRUE(waitFor([&] { return eventsWith(kRefusedLine) > 0; }, 5000)) << report().toStdString();
    // Offered again and refused again meanwhile: said once.
    waitFor([] { return false; }, 4000);
    EXPECT_EQ(eventsWith(kRefusedLine), 1) << report().toStdString();
    // The broker's reason code is part of the line.
    EXPECT_TRUE(views->texts().filter(kRefusedLine).join("").contains(QStringLiteral("0x87")))
        << report().toStdString();
    // Both the console's outbox and the publisher still hold the refused alarm.
    EXPECT_EQ(system->outbox().waiting(), 1);
    EXPECT_EQ(system->mqtt().alarmsWaiting(), 1);
    EXPECT_TRUE(alarms(sub).empty());

    // The ACL is reloaded on the running broker, so the client stays connected and the alarm goes
    // out on a later offer.
    ASSERT_TRUE(broker.setAcl(acl(true)));
    ASSERT_TRUE(broker.reload());
    // The wait is long enough for the next offer of the alarm.
    ASSERT_TRUE(waitFor([&] { return alarms(sub).size() == 1; }, 70000)) << report().toStdString();
    EXPECT_TRUE(waitFor([&] { return system->outbox().waiting() == 0; }, 5000));
    // An extra 1.5 s catches a second delivery before the count is checked.
    waitFor([] { return false; }, 1500);
    ASSERT_EQ(alarms(sub).size(), 1u);
    EXPECT_FALSE(alarms(sub)[0][QStringLiteral("id")].toString().isEmpty());
    EXPECT_EQ(alarms(sub)[0][QStringLiteral("text")].toString(), QStringLiteral("Авария насоса 1"));
}

// The library counts message ids round after 65,535: an alarm the broker refuses meanwhile is
// never taken for acknowledged by another message under its old id.
TEST(MqttRefusal, ARefusedAlarmOutlivesTheMessageIdsWrappingRound) {
    QTemporaryDir dir;
    const quint16 port = freePort();
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.setAcl(acl(false)));
    ASSERT_TRUE(broker.start());
    SystemClock clock;
    QStringList events;
    MqttPublisher publisher(MqttPublisher::Deps{clock, [&](const QString& e) { events << e; }});
    // Settings for a plain connection to the ACL broker as user "kelcon".
    MqttSettings s = settings({{"host", "127.0.0.1"}, {"user", "kelcon"}, {"pass", "secret"}});
    s.port = QString::number(port);
    publisher.apply(s, QStringLiteral("Котельная"), 5, 60);
    ASSERT_TRUE(waitFor([&] { return publisher.client().isConnected(); }, 10000))
        << events.join('\n').toStdString();

    // Published straight to the publisher, so no outbox is involved.
    publisher.publishAlarm(pumpAlarm(1));
    ASSERT_TRUE(waitFor([&] { return !events.filter(kRefusedLine).isEmpty(); }, 5000))
        << events.join('\n').toStdString();
    // 70,000 publishes is more than 65,535, so message ids wrap. Nodes 1 and 2 alternate, and each
    // node's flag flips on every call for it (i = 0, 1 true; 2, 3 false), so every call is a
    // change.
    for (int i = 0; i < 70'000; ++i) {
        publisher.nodeState(UzelIdent(1 + i % 2), QStringLiteral("Узел"), QStringLiteral("10.0.0.1"),
                            (i / 2) % 2 == 0);
        // Letting the event loop run every 2,000 publishes lets the client drain its socket during
        // the burst.
        if (i % 2000 == 0)
            QCoreApplication::processEvents();
    }
    // All of the burst has been written out before the alarm is checked.
    ASSERT_TRUE(waitFor([&] { return publisher.client().pendingBytes() == 0; }, 60000));
    // Still waiting: no acknowledgement for a reused id was taken as the alarm's.
    EXPECT_EQ(publisher.alarmsWaiting(), 1);
    // The refusal is still named only once.
    EXPECT_EQ(events.filter(kRefusedLine).size(), 1) << events.join('\n').toStdString();
}

// Stored settings that fail (an unreadable CA) keep the broker's alarms queued across starts;
// mended, the alarm arrives.
TEST_F(Mqtt, AnUnreadableCaKeepsTheAlarmsUntilItIsMended) {
    const QString brokerDir = dir.filePath(QStringLiteral("broker"));
    QDir().mkpath(brokerDir);
    ASSERT_TRUE(makeTestCa(brokerDir));
    Broker broker(brokerDir, port, true);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    // The CA file is named in the settings but does not exist yet.
    const QString ca = dir.filePath(QStringLiteral("site-ca.pem"));
    preset(QStringLiteral("mqtt_host"), QStringLiteral("localhost"));
    preset(QStringLiteral("mqtt_tls"), QStringLiteral("true"));
    preset(QStringLiteral("mqtt_ca"), ca);

    startConsole();
    // No wait is needed: the bad setting is named during start.
    EXPECT_EQ(eventsWith(QStringLiteral("MQTT отключен, неверный параметр mqtt_ca")), 1)
        << report().toStdString();
    system->console().alarms().raise(pumpAlarm(1));
    // The alarm stays queued while MQTT is off because of the bad setting.
    EXPECT_TRUE(waitFor([&] { return system->outbox().waiting() == 1; }, 2000));
    system->shutDown();
    system.reset();

    // Another start with the same failing settings drops nothing.
    startConsole();
    // A restart with the same failing settings keeps the alarm and reports nothing dropped.
    EXPECT_EQ(system->outbox().waiting(), 1);
    EXPECT_EQ(eventsWith(QStringLiteral("из очереди удалено")), 0) << report().toStdString();
    system->shutDown();
    system.reset();

    // Putting the CA at the configured path mends the settings without changing them.
    ASSERT_TRUE(QFile::copy(QDir(brokerDir).filePath(QStringLiteral("ca.pem")), ca));
    Subscriber sub(port, QStringLiteral("kelcon/#"), QStringLiteral("tls-watcher"),
                   QDir(brokerDir).filePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(sub.waitSubscribed());
    // The new console reads the CA and sends the alarm left from earlier runs.
    startConsole();
    ASSERT_TRUE(waitFor([&] { return alarms(sub).size() == 1; }, 15000)) << report().toStdString();
    EXPECT_TRUE(waitFor([&] { return system->outbox().waiting() == 0; }, 5000));

    // Switched off on purpose: what waits is dropped with one line.
    broker.stop();
    ASSERT_TRUE(waitFor([&] { return !system->mqtt().client().isConnected(); }, 5000));
    system->console().alarms().raise(pumpAlarm(2));
    system->console().alarms().raise(pumpAlarm(3));
    // Default settings have no host, which turns MQTT off.
    MqttSettings off;
    // Called on the running console's publisher, the same path a deliberate switch-off takes.
    system->mqtt().apply(off, QStringLiteral("Котельная"), 5, 60);
    // The line gives the number of dropped alarms, 2.
    EXPECT_EQ(eventsWith(QStringLiteral("MQTT отключен: из очереди удалено аварий: 2")), 1)
        << report().toStdString();
    EXPECT_EQ(system->outbox().waiting(), 0);
}

// A broker of MQTT 3.1.1 only, refusing the protocol version or closing on it: the client falls
// back at once, without a failure line, and the alarm arrives.
TEST_F(Mqtt, ABrokerOf311Only) {
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, QStringLiteral("kelcon/#"));
    ASSERT_TRUE(sub.waitSubscribed());
    // Two brokers that do not take MQTT 5: one answers with a refusing CONNACK, the other closes
    // the connection.
    for (bool answers : {true, false}) {
        // Names the failing round in the output.
        SCOPED_TRACE(answers ? "CONNACK 0x01" : "closed");
        Only311 front(port, answers);
        // The console connects to the front, not to the broker.
        preset(QStringLiteral("mqtt_port"), QString::number(front.port()));
        startConsole();
        // The alarm below must still reach the watcher on the real broker.
        ASSERT_TRUE(connectedTo(front.port())) << report().toStdString();
        // The front saw at least one refused newer-protocol attempt before the fallback.
        EXPECT_GE(front.refused(), 1);
        // Falling back does not count as a failure, so no failure line appears.
        EXPECT_EQ(eventsWith(QStringLiteral("MQTT: нет связи")), 0) << report().toStdString();
        // The watcher persists across both rounds, so only the new alarm is counted.
        const std::size_t before = alarms(sub).size();
        system->console().alarms().raise(pumpAlarm(1));
        EXPECT_TRUE(waitFor([&] { return alarms(sub).size() == before + 1; }, 5000))
            << report().toStdString();
        EXPECT_TRUE(waitFor([&] { return system->outbox().waiting() == 0; }, 5000));
        // Stopped and reset before the next round, so the next front's port is read at the next
        // start.
        system->shutDown();
        system.reset();
    }
}

// Two consoles named alike keep their own sessions; two given the same id take it from each
// other, which is named once and slows down instead of flapping.
TEST_F(Mqtt, ClientIdsOfTwoConsoles) {
    // '$', the tab and '+' each become '_': "$Котельная\t+1" gives the prefix below.
    preset(QStringLiteral("name_serv"), QStringLiteral("$Котельная\t+1"));
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, QStringLiteral("kelcon/#"));
    ASSERT_TRUE(sub.waitSubscribed());
    startConsole();
    const QString prefix = QStringLiteral("kelcon/_Котельная__1");
    EXPECT_EQ(system->mqtt().prefix(), prefix);
    QStringList otherEvents;
    SystemClock otherClock;
    // A separate folder gives another installation id, so the other publisher's default client id
    // differs though its name is the same.
    QTemporaryDir otherFolder;
    MqttPublisher other(MqttPublisher::Deps{otherClock, [&](const QString& e) { otherEvents << e; }});
    other.setInstallationId(mqttInstallationId(otherFolder.path()));
    MqttSettings s = settings({{"host", "127.0.0.1"}, {"user", "kelcon"}, {"pass", "secret"}});
    s.port = QString::number(port);
    // Same name and therefore the same prefix as the console.
    other.apply(s, QStringLiteral("$Котельная\t+1"), 5, 60);
    ASSERT_TRUE(connectedTo(port)) << report().toStdString();
    ASSERT_TRUE(waitFor([&] { return other.client().isConnected(); }, 10000));
    // Runs the event loop for 4 s: with different ids neither takes the other's session.
    waitFor([] { return false; }, 4000);
    EXPECT_TRUE(system->mqtt().client().isConnected());
    EXPECT_TRUE(other.client().isConnected());
    // One connect line each, so no reconnects happened.
    EXPECT_EQ(eventsWith(QStringLiteral("MQTT: подключено")), 1) << report().toStdString();
    EXPECT_EQ(otherEvents.filter(QStringLiteral("MQTT: подключено")).size(), 1);
    EXPECT_EQ(sub.last(prefix + QStringLiteral("/status")), "online");

    // The same id on purpose.
    s.id = mqttClientId({}, mqttInstallationId(folder));
    // A different name gives the other publisher its own prefix; only the id is shared.
    other.apply(s, QStringLiteral("другая"), 5, 60);
    // Runs the event loop for 9 s while the two take the session from each other.
    waitFor([] { return false; }, 9000);
    // Each side names its loss once (as the takeover, 0x8E, when the broker's DISCONNECT is read
    // before its close) and comes back at a slowing pace instead of flapping every second.
    const QString lost = QStringLiteral("MQTT: нет связи");
    const auto otherLines = [&](const QString& text) { return int(otherEvents.filter(text).size()); };
    const std::string both = report().toStdString() + "\n--\n" + otherEvents.join('\n').toStdString();
    // At least one side saw a loss, but each names it at most once.
    EXPECT_GE(eventsWith(lost) + otherLines(lost), 1) << both;
    EXPECT_LE(eventsWith(lost), 1) << both;
    EXPECT_LE(otherLines(lost), 1) << both;
    // Reconnects are capped, which shows the pace slows down.
    EXPECT_LE(eventsWith(QStringLiteral("MQTT: подключено")), 2) << both;
    EXPECT_LE(otherLines(QStringLiteral("MQTT: подключено")), 3) << both;
    // Shuts the other publisher down explicitly before the test ends.
    other.shutDown();
}

// The wall clock stepped back an hour: device states keep coming, at most once a second.
TEST(MqttClock, DeviceStatesOutliveAClockSteppedBack) {
    QTemporaryDir dir;
    const quint16 port = freePort();
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, QStringLiteral("kelcon/#"), QStringLiteral("clock-watcher"));
    ASSERT_TRUE(sub.waitSubscribed());
    // A manual clock lets the test step time back without touching the system clock.
    ManualClock clock(QDateTime(QDate(2030, 1, 14), QTime(12, 0)));
    QStringList events;
    MqttPublisher publisher(MqttPublisher::Deps{clock, [&](const QString& e) { events << e; }});
    MqttSettings s = settings({{"host", "127.0.0.1"}, {"user", "kelcon"}, {"pass", "secret"}});
    s.port = QString::number(port);
    publisher.apply(s, QStringLiteral("Котельная"), 5, 60);
    ASSERT_TRUE(waitFor([&] { return publisher.client().isConnected(); }, 10000));
    const QString topic = kPrefix + QStringLiteral("/device/0/KEL-08/5");
    // Sends an outside temperature for device 5 of type 8; the temperature goes in the first data
    // byte.
    auto send = [&](int temperature) {
        TCanFrame f;
        f.ident = makeDeviceKey(5, 8) | kOutsideTempBroadcast;
        f.len = 2;
        f.data = {std::uint8_t(temperature), 0}; // building 0
        publisher.frame(f, 0);
    };
    send(50);
    // The first state is published before the clock moves.
    ASSERT_TRUE(waitFor([&] { return sub.on(topic).size() == 1; }, 5000));
    // Steps the clock back one hour.
    clock.set(clock.now().addSecs(-3600));
    // Four changes about 1.1 s apart, so each change may be published once the one-second spacing
    // has passed.
    for (int t = 51; t <= 54; ++t) {
        send(t);
        waitFor([] { return false; }, 1100);
    }
    // The last change may still wait out its second behind the one before it.
    EXPECT_TRUE(waitFor(
        [&] { return json(sub.last(topic))[QStringLiteral("outsideTemperature")].toInt() == 54; }, 5000))
        << sub.last(topic).toStdString();
    // The first state plus at least three of the four changes.
    EXPECT_GE(sub.on(topic).size(), 4u);
    const QJsonObject last = json(sub.last(topic));
    // The manual clock does not advance by itself, so lastHeard shows the stepped-back time, 11:00
    // after the 12:00 start.
    EXPECT_TRUE(last[QStringLiteral("lastHeard")].toString().startsWith(QStringLiteral("2030-01-14T11:00:0")))
        << sub.last(topic).toStdString();
}

// A GSM node's pressure readings reach the records of its controllers: of its own building or of
// every building, and also a controller first heard after them.
TEST(MqttSensors, ANodesReadingsReachItsControllers) {
    QTemporaryDir dir;
    const quint16 port = freePort();
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, QStringLiteral("kelcon/#"), QStringLiteral("sensor-watcher"));
    ASSERT_TRUE(sub.waitSubscribed());
    SystemClock clock;
    QStringList events;
    // Controller 2 stands in building 3, the others in building 2 (their register rows).
    MqttPublisher publisher(MqttPublisher::Deps{clock,
                                                [&](const QString& e) { events << e; },
                                                {},
                                                [](TUstr& u) { u.NomZdan = u.NomerUstr == 2 ? 3 : 2; }});
    MqttSettings s = settings({{"host", "127.0.0.1"}, {"user", "kelcon"}, {"pass", "secret"}});
    s.port = QString::number(port);
    publisher.apply(s, QStringLiteral("Котельная"), 5, 60);
    ASSERT_TRUE(waitFor([&] { return publisher.client().isConnected(); }, 10000));
    // Reports an outside-temperature frame for controller `number` of type 8 on a given node, with
    // building 2 in the second byte.
    auto hear = [&](int number, UzelIdent node) {
        TCanFrame f;
        f.ident = makeDeviceKey(number, 8) | kOutsideTempBroadcast;
        f.len = 2;
        f.data = {std::uint8_t(-5), 2};
        publisher.frame(f, node);
    };
    // The pressures object from the latest state of that controller, or empty if none has been
    // published yet.
    auto pressures = [&](int number, UzelIdent node) {
        const QByteArray last =
            sub.last(kPrefix + QStringLiteral("/device/%1/KEL-08/%2").arg(node).arg(number));
        return json(last)[QStringLiteral("pressures")].toObject();
    };
    // Controllers 1, 2 and 4 are on node 257 and controller 3 on node 300.
    hear(1, 257);
    hear(2, 257);
    hear(3, 300); // another node
    // Entry 0 carries channel 1 (1.75) and entry 2 channel 4 (3.5). The checks below show entry 0
    // reaching every building and entry 2 only building 2.
    publisher.sensors(257,
                      {{0, {1, 1.75f, QStringLiteral("Давление")}}, {2, {4, 3.5f, QStringLiteral("Газ")}}});
    // Controller 4 appears only after the readings, so it must get readings already stored for its
    // node.
    hear(4, 257); // after the readings
    ASSERT_TRUE(waitFor([&] { return !pressures(4, 257).isEmpty() && pressures(1, 257).size() == 2; }, 5000));
    // Building 2 gets both channels.
    EXPECT_DOUBLE_EQ(pressures(1, 257)[QStringLiteral("1")].toDouble(), 1.75);
    EXPECT_DOUBLE_EQ(pressures(1, 257)[QStringLiteral("4")].toDouble(), 3.5);
    EXPECT_EQ(pressures(2, 257).keys(), QStringList{QStringLiteral("1")}); // building 3: not channel 2's
    // The late controller gets both channels too.
    EXPECT_EQ(pressures(4, 257).size(), 2);
    // A controller on another node gets none.
    EXPECT_TRUE(pressures(3, 300).isEmpty());
}

// Home Assistant's discovery: retained configs with ASCII object ids and the status topic as
// availability, emptied when the controller leaves the register. The record starts from the
// register row: the building's outside temperature is there with the first message.
TEST(MqttDiscovery, ConfigsComeAndGoWithTheController) {
    QTemporaryDir dir;
    const quint16 port = freePort();
    Broker broker(dir.filePath(QStringLiteral("broker")), port);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, QStringLiteral("#"), QStringLiteral("ha-watcher"));
    ASSERT_TRUE(sub.waitSubscribed());
    SystemClock clock;
    QStringList events;
    MqttPublisher publisher(MqttPublisher::Deps{
        clock, [&](const QString& e) { events << e; }, {}, [](TUstr& u) { u.NomZdan = 3; }});
    // A fixed installation id makes the discovery object ids predictable.
    publisher.setInstallationId(QStringLiteral("0123456789abcdef"));
    MqttSettings s = settings({{"host", "127.0.0.1"}, {"user", "kelcon"}, {"pass", "secret"}});
    s.port = QString::number(port);
    s.discovery = true;
    publisher.apply(s, QStringLiteral("Котельная"), 5, 60);
    ASSERT_TRUE(waitFor([&] { return publisher.client().isConnected(); }, 10000));

    TCanFrame f;
    f.ident = makeDeviceKey(5, 8) | kOutsideTempBroadcast;
    f.len = 2;
    // The frame's building 3 matches the register row.
    f.data = {std::uint8_t(-7), 3}; // building 3
    publisher.frame(f, 0);
    const QString device = kPrefix + QStringLiteral("/device/0/KEL-08/5");
    ASSERT_TRUE(waitFor([&] { return !sub.on(device).empty(); }, 5000));
    // The first message already has the outside temperature.
    EXPECT_EQ(json(sub.on(device).front().payload)[QStringLiteral("outsideTemperature")].toInt(), -7);

    // The object id is built from "kelcon", the installation id, node 0, "kel08" (the type without
    // its dash) and number 5.
    const QString object = QStringLiteral("kelcon_0123456789abcdef_0_kel08_5");
    const QStringList topics{
        QStringLiteral("homeassistant/sensor/%1_supply/config").arg(object),
        QStringLiteral("homeassistant/sensor/%1_return/config").arg(object),
        QStringLiteral("homeassistant/sensor/%1_outside/config").arg(object),
        QStringLiteral("homeassistant/binary_sensor/%1_alarm/config").arg(object),
    };
    // Each config uses the device topic for state and the status topic for availability.
    for (const QString& t : topics) {
        ASSERT_TRUE(waitFor([&] { return !sub.on(t).empty(); }, 5000)) << t.toStdString();
        const QJsonObject c = json(sub.on(t).front().payload);
        EXPECT_EQ(c[QStringLiteral("state_topic")].toString(), device);
        EXPECT_EQ(c[QStringLiteral("availability_topic")].toString(), kPrefix + QStringLiteral("/status"));
        EXPECT_TRUE(c[QStringLiteral("unique_id")].toString().startsWith(object));
    }
    // The outside-temperature sensor reports in °C.
    EXPECT_EQ(json(sub.on(topics[2]).front().payload)[QStringLiteral("unit_of_measurement")].toString(),
              QStringLiteral("°C"));

    // Removes node 0's controller number 5 of type 8.
    publisher.forget(0, 5, 8);
    // Each config and the device's own topic get a second, empty message.
    for (const QString& t : topics + QStringList{device}) {
        EXPECT_TRUE(waitFor([&] { return sub.on(t).size() >= 2 && sub.last(t).isEmpty(); }, 5000))
            << t.toStdString();
    }
}

} // namespace
