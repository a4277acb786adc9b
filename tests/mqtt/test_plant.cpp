// The programs themselves: kelsim's plant on a virtual CAN bus, kelcon publishing to a mosquitto of
// the test. The device topics carry names and temperatures, the pump alarm arrives once, and a
// killed console leaves "offline" as its will.
#include "Broker.h"
#include "support/ConsoleFiles.h"
#include "support/FreePort.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mqtt_test;

namespace {

// Runs the simulator and the console as separate processes against a broker started by the test,
// then checks what the console publishes there. The fixture owns a temporary folder and both
// QProcess objects. TearDown kills whichever process is still running, and report() gathers the
// console's log file and both processes' merged output for failure messages. The test needs a
// fixed order: write the bus file and preset settings first, then start the broker and the
// wildcard subscriber, then start the simulator, wait until it says its bus is connected, and only
// then start the console.
const QString kPrefix = QStringLiteral("kelcon/Котельная");
// Compared as an exact topic by the late subscriber's lookups, so any change in how the console
// names this controller's topic breaks them.
const QString kSchool = kPrefix + QStringLiteral("/device/0/KEL-08/5");
// Compared whole with each alarm's text field, so every character must match the console's wording
// exactly, the double blank included.
const QString kPumpAlarm = QStringLiteral("Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005");

class MqttPlant : public ::testing::Test {
protected:
    // Kills rather than terminates, so a test that failed halfway cannot leave a child behind;
    // waitForFinished caps each wait at 5 s so teardown cannot hang.
    void TearDown() override {
        for (QProcess* p : {&kelcon, &kelsim}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->kill();
            p->waitForFinished(5000);
        }
    }
    // readAll consumes what the processes have buffered, so a second call shows only output that
    // arrived after the first.
    QString report() {
        return QStringLiteral("\nKelcon.log:\n") + readFile(dir.filePath(QStringLiteral("Kelcon.log"))) +
               QStringLiteral("\nkelcon:\n") + QString::fromUtf8(kelcon.readAll()) +
               QStringLiteral("\nkelsim:\n") + QString::fromUtf8(kelsim.readAll());
    }
    // Counts the collected alarm messages whose JSON text equals the pump alarm. Each comparison
    // adds 1 on a match and 0 otherwise. A payload that is not a JSON object gives an empty text
    // and is not counted.
    int pumpAlarms(Subscriber& sub) {
        int n = 0;
        for (const Message& m : sub.on(kPrefix + QStringLiteral("/alarm")))
            n += QJsonDocument::fromJson(m.payload).object()[QStringLiteral("text")].toString() == kPumpAlarm;
        return n;
    }

    // tmp owns the folder and deletes it when the fixture is destroyed; dir only points into it
    // once the test has set its path.
    QTemporaryDir tmp;
    QDir dir;
    QProcess kelsim, kelcon;
};

TEST_F(MqttPlant, DeviceStatesAlarmAndWill) {
    ASSERT_TRUE(tmp.isValid());
    // Every file the test writes goes into this folder, which is also the working directory of
    // both programs.
    dir.setPath(tmp.path());
    const quint16 busPort = freePort();
    const quint16 remotePort = freePort();
    const quint16 brokerPort = freePort();
    // freePort does not hold on to the ports it returns, so the three values are checked to be
    // distinct before anything binds them.
    ASSERT_TRUE(busPort != remotePort && remotePort != brokerPort && busPort != brokerPort);
    // The same bus string is written into the file for the console and passed to the simulator, so
    // both join one virtual bus; it is also the text searched for in the simulator's connect
    // message.
    const QString bus = QStringLiteral("virtualcan:tcp://127.0.0.1:%1/can0").arg(busPort);
    {
        // The inner scope closes the file, which flushes it, before any program reads it.
        QFile conf(dir.filePath(QStringLiteral("ucanx.conf")));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("1 = %1\n").arg(bus).toUtf8());
    }
    const QString folder = dir.path();
    // The same remotePort is given to the simulator below as its --node address, so the console's
    // remote setting and the simulator's node meet on it.
    presetSetting(folder, QStringLiteral("portremot"), QString::number(remotePort));
    presetSetting(folder, QStringLiteral("name_serv"), QStringLiteral("Котельная"));
    presetSetting(folder, QStringLiteral("mqtt_host"), QStringLiteral("127.0.0.1"));
    presetSetting(folder, QStringLiteral("mqtt_port"), QString::number(brokerPort));
    presetSetting(folder, QStringLiteral("mqtt_user"), QStringLiteral("kelcon"));
    presetSetting(folder, QStringLiteral("mqtt_pass"), QStringLiteral("secret"));

    Broker broker(dir.filePath(QStringLiteral("broker")), brokerPort);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    // Subscribing to every console topic before either program starts means the history holds the
    // first status, the alarm and every device update, not only retained ones.
    Subscriber sub(brokerPort, QStringLiteral("kelcon/#"));
    ASSERT_TRUE(sub.waitSubscribed());

    kelsim.setWorkingDirectory(folder);
    kelsim.setProcessChannelMode(QProcess::MergedChannels);
    // With standard input from the null device, any read from stdin ends at once instead of
    // touching the test's terminal.
    kelsim.setStandardInputFile(QProcess::nullDevice());
    kelsim.start(QStringLiteral(KELSIM_PROGRAM), {QStringLiteral("--bus"), bus, QStringLiteral("--node"),
                                                  QStringLiteral("127.0.0.1:%1").arg(remotePort)});
    ASSERT_TRUE(kelsim.waitForStarted(5000));
    QString simOutput;
    // Polls the merged output in reads of up to 50 ms for at most 10 s. The text builds up in
    // simOutput because readAll consumes it, and simOutput is printed if the connect line never
    // comes.
    ASSERT_TRUE(waitFor(
        [&] {
            kelsim.waitForReadyRead(50);
            simOutput += QString::fromUtf8(kelsim.readAll());
            return simOutput.contains(QStringLiteral("bus %1 connected").arg(bus));
        },
        10000))
        << simOutput.toStdString();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets a Qt GUI program start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    kelcon.setProcessEnvironment(env);
    kelcon.setWorkingDirectory(folder);
    kelcon.setProcessChannelMode(QProcess::MergedChannels);
    kelcon.setStandardInputFile(QProcess::nullDevice());
    kelcon.start(QStringLiteral(KELCON_PROGRAM), {QStringLiteral("--headless")});
    ASSERT_TRUE(kelcon.waitForStarted(5000));

    // The pump trips 40 s after the simulator started; the device topics fill before that.
    ASSERT_TRUE(waitFor([&] { return pumpAlarms(sub) > 0 || kelcon.state() != QProcess::Running; }, 90000))
        << report().toStdString();
    // A wait whose condition is never true simply sleeps 3 s, which gives a repeated alarm time to
    // arrive, so the next check can tell one delivery from several.
    waitFor([] { return false; }, 3000);
    EXPECT_EQ(pumpAlarms(sub), 1);
    // While the console runs, the last status must be online; the will checked at the end must
    // replace it.
    EXPECT_EQ(sub.last(kPrefix + QStringLiteral("/status")), "online");

    // A subscriber that comes now gets the retained state of every controller.
    Subscriber late(brokerPort, kPrefix + QStringLiteral("/device/#"), QStringLiteral("late-watcher"));
    // A second client id is used, so the broker treats this as a new subscription and can only
    // serve it what it has retained.
    ASSERT_TRUE(late.waitSubscribed());
    ASSERT_TRUE(waitFor([&] { return !late.on(kSchool).empty(); }, 5000)) << report().toStdString();
    const Message school = late.on(kSchool).front();
    // MQTT sets the retain flag on a stored message delivered to a new subscription, so this shows
    // the state came from the broker's store.
    EXPECT_TRUE(school.retained);
    const QJsonObject o = QJsonDocument::fromJson(school.payload).object();
    EXPECT_EQ(o[QStringLiteral("building")].toString(), QStringLiteral("Школа №5"))
        << school.payload.toStdString();
    EXPECT_EQ(o[QStringLiteral("active")].toInt(), 1);
    EXPECT_TRUE(o[QStringLiteral("outsideTemperature")].isDouble()) << school.payload.toStdString();
    // Keyed by the circuit's number, flat numbers a historian takes as they are.
    const QJsonObject circuit = o[QStringLiteral("circuits")].toObject()[QStringLiteral("1")].toObject();
    EXPECT_TRUE(circuit[QStringLiteral("supply")].isDouble()) << school.payload.toStdString();
    EXPECT_TRUE(circuit[QStringLiteral("pump1")].isDouble()) << school.payload.toStdString();
    EXPECT_TRUE(o[QStringLiteral("makeUp")].toObject()[QStringLiteral("time")].isDouble())
        << school.payload.toStdString();
    // Only the format is checked: the value must parse as an ISO date.
    EXPECT_TRUE(QDateTime::fromString(o[QStringLiteral("lastHeard")].toString(), Qt::ISODate).isValid());
    EXPECT_GE(late.messages().size(), 2u); // more than one controller
    // The GSM node's pressure reading reaches its controllers.
    EXPECT_TRUE(waitFor(
        [&] {
            // Searches the first subscriber's whole history rather than the latest payload, so any
            // device message of node 257 carrying a numeric pressure 1 is enough.
            for (const Message& m : sub.messages()) {
                if (m.topic.startsWith(kPrefix + QStringLiteral("/device/257/")) &&
                    QJsonDocument::fromJson(m.payload)
                        .object()[QStringLiteral("pressures")]
                        .toObject()[QStringLiteral("1")]
                        .isDouble())
                    return true;
            }
            return false;
        },
        5000))
        << report().toStdString();

    // The remote site's GSM node.
    const QJsonObject node =
        QJsonDocument::fromJson(sub.last(kPrefix + QStringLiteral("/node/257"))).object();
    EXPECT_EQ(node[QStringLiteral("name")].toString(), QStringLiteral("Поселок Северный"));
    // This is the host the simulator was given in its --node argument.
    EXPECT_EQ(node[QStringLiteral("address")].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(node[QStringLiteral("connected")].toBool());

    // kill gives the console no chance to disconnect cleanly, and under MQTT that makes the broker
    // publish the stored will on the status topic.
    kelcon.kill();
    kelcon.waitForFinished(5000);
    EXPECT_TRUE(waitFor([&] { return sub.last(kPrefix + QStringLiteral("/status")) == "offline"; }, 10000));
    // The simulator is asked to terminate and is given up to 10 s to exit.
    kelsim.terminate();
    kelsim.waitForFinished(10000);
}

} // namespace
