// kelcon as a node service: the program itself, headless, against the plant simulator on a virtual
// CAN bus, an SMTP server, a dispatcher's port, a remote console and (second case) a Firebird
// server that goes away and comes back.
#include "support/Servers.h"

#include "core/Cp1251.h"
#include "nodelink/Messages.h"
#include "nodelink/Parse.h"
#include "storage/FrameLog.h"
#include "storage/Schema.h"
#include "storage/SettingsStore.h"

#include <QCoreApplication>
#include <QDate>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>

using namespace kelcon;

namespace {

const QString kPumpAlarm5 = QStringLiteral("Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005");
const QString kPumpAlarm6Part = QStringLiteral("Авария 1 насоса 2 контура");
// Without the database the building's name is not known: the text then goes without it.
const QString kPumpAlarm5Part = QStringLiteral("Авария 1 насоса 1 контура");

void writeSettings(const QString& folder, const std::map<QString, QString>& values) {
    SettingsStore store(databasePath(folder, kSettingsDbFile));
    for (const auto& [name, value] : values) {
        store.read(name); // a missing row is created empty; write only changes rows
        store.write(name, value);
    }
}

class HeadlessNode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        dir.setPath(tmp.path());
        busPort = freePort();
        nodePort = freePort();
        while (nodePort == busPort)
            nodePort = freePort();
        bus = QStringLiteral("virtualcan:tcp://127.0.0.1:%1/can0").arg(busPort);
        QFile conf(dir.filePath(QStringLiteral("ucanx.conf")));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("1 = %1\n").arg(bus).toUtf8());
    }

    void TearDown() override {
        for (QProcess* p : {&kelcon, &kelsim}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->kill();
            p->waitForFinished(5000);
        }
    }

    // The settings files as the console creates them, with `values` written before it starts.
    void presetSettings(const std::map<QString, QString>& values) {
        DbConnection eventDb;
        openDatabases(dir.path(), eventDb);
        eventDb.close();
        QFile::remove(dir.filePath(kEventDbFile)); // the console makes its own (or uses a server)
        writeSettings(dir.path(), values);
    }

    std::map<QString, QString> mailTo(quint16 smtpPort) {
        return {{QStringLiteral("send_mail"), QStringLiteral("true")},
                {QStringLiteral("smtp_addr"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("smtp_port"), QString::number(smtpPort)},
                {QStringLiteral("from_mail"), QStringLiteral("kelcon@plant.test")},
                {QStringLiteral("to_mail"), QStringLiteral("duty@plant.test")},
                {QStringLiteral("log_mail"), QStringLiteral("kelcon")},
                {QStringLiteral("pass_mail"), QStringLiteral("секрет")}};
    }

    void startSimulator() {
        kelsim.setWorkingDirectory(dir.path());
        kelsim.setProcessChannelMode(QProcess::MergedChannels);
        kelsim.start(QStringLiteral(KELSIM_PROGRAM),
                     {QStringLiteral("--bus"), bus, QStringLiteral("--node"),
                      QStringLiteral("127.0.0.1:%1").arg(nodePort), QStringLiteral("--no-faults")});
        ASSERT_TRUE(kelsim.waitForStarted(5000));
        const QString busUp = QStringLiteral("bus %1 connected").arg(bus);
        QDeadlineTimer deadline(10000);
        while (!simOutput.contains(busUp) && !deadline.hasExpired() && kelsim.state() == QProcess::Running) {
            kelsim.waitForReadyRead(100);
            simOutput += QString::fromUtf8(kelsim.readAll());
        }
        ASSERT_TRUE(simOutput.contains(busUp)) << simOutput.toStdString();
    }

    void startConsole(const QStringList& extra = {}) {
        // No display at all: the service must not need one (and --headless says so anyway).
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        kelcon.setProcessEnvironment(env);
        kelcon.setWorkingDirectory(QDir::tempPath()); // --folder, not the working directory, counts
        kelcon.start(QStringLiteral(KELCON_PROGRAM),
                     QStringList{QStringLiteral("--headless"), QStringLiteral("--folder"), dir.path()} +
                         extra);
        ASSERT_TRUE(kelcon.waitForStarted(5000));
    }

    // Pumps both programs' output until `done` holds or `ms` pass.
    bool waitFor(const std::function<bool()>& done, int ms) {
        QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired() || kelcon.state() != QProcess::Running)
                return false;
            kelcon.waitForReadyRead(100);
            pump();
            QCoreApplication::processEvents();
        }
        return true;
    }
    void pump() {
        stderrText += QString::fromUtf8(kelcon.readAllStandardError());
        simOutput += QString::fromUtf8(kelsim.readAll());
    }
    bool saidLine(const QString& prefix, const QString& text) {
        return stderrText.contains(
            QRegularExpression(QStringLiteral("(^|\\n)") + QRegularExpression::escape(prefix) +
                               QStringLiteral("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d ->") +
                               QRegularExpression::escape(text)));
    }
    QString report() {
        pump();
        return QStringLiteral("\nkelcon stderr:\n") + stderrText + QStringLiteral("\nkelsim:\n") + simOutput;
    }

    void fault(const QByteArray& line) { kelsim.write(line + "\n"); }

    void stopConsole() {
        kelcon.terminate(); // SIGTERM
        ASSERT_TRUE(kelcon.waitForFinished(30000)) << report().toStdString();
        pump();
        EXPECT_EQ(kelcon.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(kelcon.exitCode(), 0) << report().toStdString();
        EXPECT_TRUE(stderrText.trimmed().endsWith(QStringLiteral("->Закрываем программу")))
            << report().toStdString();
    }

    QTemporaryDir tmp;
    QDir dir;
    quint16 busPort = 0, nodePort = 0;
    QString bus;
    QProcess kelsim, kelcon;
    QString simOutput, stderrText;
};

// What a dispatcher's console receives on its node-link port.
struct Dispatcher {
    QTcpServer server;
    QByteArray received;
    Dispatcher() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { received += s->readAll(); });
        });
    }
};

TEST_F(HeadlessNode, ServesBusAndConsolesMailsAndForwardsAlarmsRereadsSettingsAndStopsInOrder) {
    service::SmtpServer smtp;
    ASSERT_NE(smtp.port(), 0);
    Dispatcher dispatcher;
    auto settings = mailTo(smtp.port());
    settings[QStringLiteral("portremot")] = QString::number(nodePort);
    settings[QStringLiteral("ip_alert")] = QStringLiteral("127.0.0.1");
    presetSettings(settings);
    startSimulator();
    startConsole();

    ASSERT_TRUE(waitFor([&] { return saidLine("<6>", QStringLiteral("Прием разрешен")); }, 15000))
        << report().toStdString();
    EXPECT_TRUE(waitFor(
        [&] { return saidLine("<6>", QStringLiteral("Старт сервиса удаленного управления")); }, 5000));
    EXPECT_FALSE(stderrText.contains(QStringLiteral("самообновление отключено")))
        << "a folder install updates itself";
    ASSERT_TRUE(waitFor(
        [&] { return saidLine("<6>", QStringLiteral("Удаленный узел (Поселок Северный) подключился")); },
        15000))
        << report().toStdString();

    // A dispatcher's console in remote mode: greeted, it gets the relayed frames and its lists.
    QTcpSocket remote;
    remote.connectToHost(QHostAddress::LocalHost, nodePort);
    ASSERT_TRUE(remote.waitForConnected(5000));
    remote.write(buildConsoleGreeting(QStringLiteral("Диспетчер")));
    remote.write(buildListRequest(Code::GTP));
    QByteArray fromNode;
    ASSERT_TRUE(waitFor(
        [&] {
            remote.waitForReadyRead(50);
            fromNode += remote.readAll();
            return fromNode.contains("QTP") && fromNode.contains("CAN");
        },
        15000))
        << report().toStdString();
    remote.close();

    // The dispatcher listens on this host, so the node cannot keep its own port once it forwards
    // there: the new port is taken on SIGHUP (and the node's listener says it could not move).
    const quint16 dispatcherPort = dispatcher.server.serverPort();
    writeSettings(dir.path(), {{QStringLiteral("portremot"), QString::number(dispatcherPort)}});
    ::kill(pid_t(kelcon.processId()), SIGHUP);
    ASSERT_TRUE(waitFor(
        [&] {
            return saidLine("<6>",
                            QStringLiteral("Сервис удаленного управления: не удалось открыть TCP порт ") +
                                QString::number(dispatcherPort));
        },
        10000))
        << report().toStdString();

    fault("pump 5 circuit=1 pump=1");
    ASSERT_TRUE(waitFor([&] { return saidLine("<4>", kPumpAlarm5); }, 15000)) << report().toStdString();
    EXPECT_FALSE(saidLine("<6>", kPumpAlarm5)) << "an alarm is written once, as a warning";
    // The controller's alarm goes to the dispatcher as its frame record.
    std::optional<SpAvar> forwarded;
    EXPECT_TRUE(waitFor([&] { return (forwarded = parsePas(dispatcher.received)).has_value(); }, 15000))
        << report().toStdString();
    if (forwarded) {
        EXPECT_EQ(deviceNumber(forwarded->ident), 5);
        EXPECT_EQ(deviceType(forwarded->ident), 8);
    }
    // Mail goes out at the next full minute.
    EXPECT_TRUE(waitFor(
        [&] {
            const auto letters = smtp.letters();
            return !letters.isEmpty() && letters.constLast().contains(toCp1251(kPumpAlarm5));
        },
        75000))
        << report().toStdString();

    stopConsole();

    DbConnection db;
    db.open(dir.filePath(kEventDbFile));
    qint64 frames = 0;
    for (const QString& table : db.userTables()) {
        if (table.startsWith(QStringLiteral("CAN_")))
            frames += db.query(QStringLiteral("select count(*) as N from ") + table)
                          .front()
                          .value(QStringLiteral("N"))
                          .toInt64();
    }
    EXPECT_GT(frames, 50);
}

TEST_F(HeadlessNode, AnEventDatabaseThatCannotBeOpenedEndsTheServiceWithAReason) {
    presetSettings({});
    QFile damaged(dir.filePath(kEventDbFile));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(8192, 'x'));
    damaged.close();
    startConsole();
    ASSERT_TRUE(kelcon.waitForFinished(30000));
    pump();
    // Non-zero, so that the service manager restarts it (the desktop program ends with 0).
    EXPECT_EQ(kelcon.exitCode(), 1);
    EXPECT_TRUE(
        stderrText.contains(QStringLiteral("<3>Файл Kelcon.fdb поврежден или заблокирован Попробуйте снова, "
                                           "разблокируйте или удалите файл\n")))
        << report().toStdString();
}

// Frames counted on the server since `since`; -1 while it cannot be asked.
qint64 framesSince(const QString& location, const QDateTime& since) {
    try {
        DbConnection db;
        db.open(location);
        const QString table = frameLogTableName(since.date());
        if (!db.tableExists(table))
            return 0;
        return db
            .query(QStringLiteral("select count(*) as N from %1 where DATEINF > :Since").arg(table),
                   {{QStringLiteral("Since"), since}})
            .front()
            .value(QStringLiteral("N"))
            .toInt64();
    } catch (const DbError&) {
        return -1;
    }
}

// The node with its event database on a Firebird server of the test's own.
class HeadlessNodeOnServer : public HeadlessNode {
protected:
    void startOnServer(const std::map<QString, QString>& extra = {}) {
        ASSERT_TRUE(firebird.ready()) << "the test's own Firebird server did not start";
        auto settings = extra;
        settings[QStringLiteral("portremot")] = QString::number(nodePort);
        presetSettings(settings);
        startSimulator();
        startConsole({QStringLiteral("--database"), location});
        ASSERT_TRUE(waitFor([&] { return saidLine("<6>", QStringLiteral("Прием разрешен")); }, 15000))
            << report().toStdString();
        // The file is made on the server, with its tables, and the frames land in the month's table.
        ASSERT_TRUE(waitFor([&] { return framesSince(location, started) > 20; }, 20000))
            << report().toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath(kEventDbFile)))
            << "no local event database beside the server's";
    }
    QString alarmTable() {
        return fromCp1251(
            firebird.isql(QStringLiteral("events.fdb"), QStringLiteral("select TEXTAVAR from SPISAVAR;")));
    }

    service::FirebirdServer firebird{kDbPassword};
    const QString location = firebird.location(QStringLiteral("events.fdb"));
    const QDateTime started = QDateTime::currentDateTime().addSecs(-60);
};

TEST_F(HeadlessNodeOnServer, CreatesLogsServesAndUpgradesTheServersFile) {
    startOnServer();

    // A remote console's list comes from the register the console keeps beside the server.
    QTcpSocket remote;
    remote.connectToHost(QHostAddress::LocalHost, nodePort);
    ASSERT_TRUE(remote.waitForConnected(5000));
    remote.write(buildConsoleGreeting(QStringLiteral("Диспетчер")));
    remote.write(buildListRequest(Code::GTP));
    QByteArray fromNode;
    EXPECT_TRUE(waitFor(
        [&] {
            remote.waitForReadyRead(50);
            fromNode += remote.readAll();
            return fromNode.contains("QTP");
        },
        15000));
    remote.close();

    fault("pump 6 circuit=2 pump=1");
    EXPECT_TRUE(waitFor([&] { return saidLine("<4>", kPumpAlarm6Part); }, 15000)) << report().toStdString();
    stopConsole();
    // An administrator reads the server's file with the server's own tools.
    EXPECT_TRUE(alarmTable().contains(kPumpAlarm6Part)) << alarmTable().toStdString();

    // A second start on the server's file takes the upgrade steps there: the alarm table starts
    // empty, the frames stay.
    stderrText.clear();
    startConsole({QStringLiteral("--database"), location});
    ASSERT_TRUE(waitFor([&] { return saidLine("<6>", QStringLiteral("Прием разрешен")); }, 15000))
        << report().toStdString();
    stopConsole();
    EXPECT_FALSE(alarmTable().contains(kPumpAlarm6Part));
    EXPECT_GT(framesSince(location, started), 20);
}

TEST_F(HeadlessNodeOnServer, OutlivesTheServerRestartingWithoutLosingAlarms) {
    service::SmtpServer smtp;
    ASSERT_NE(smtp.port(), 0);
    startOnServer(mailTo(smtp.port()));

    // The server goes away; an alarm raised meanwhile still reaches everything but the database.
    firebird.stop();
    fault("pump 5 circuit=1 pump=1");
    EXPECT_TRUE(waitFor([&] { return saidLine("<4>", kPumpAlarm5Part); }, 15000)) << report().toStdString();

    // Back again: within the minute's reopen the frames land again, and so do new alarms.
    ASSERT_TRUE(firebird.start());
    const QDateTime restarted = QDateTime::currentDateTime();
    EXPECT_TRUE(waitFor([&] { return framesSince(location, restarted) > 0; }, 100000))
        << report().toStdString();
    fault("pump 6 circuit=2 pump=1");
    EXPECT_TRUE(waitFor([&] { return saidLine("<4>", kPumpAlarm6Part); }, 15000)) << report().toStdString();

    // Mail carries both alarms: the one of the outage is not lost.
    EXPECT_TRUE(waitFor(
        [&] {
            QByteArray all;
            for (const QByteArray& letter : smtp.letters())
                all += letter;
            return all.contains(toCp1251(kPumpAlarm5Part)) && all.contains(toCp1251(kPumpAlarm6Part));
        },
        75000))
        << report().toStdString();
    QFile errors(dir.filePath(QStringLiteral("KelError.log")));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(errors.readAll()).contains(kPumpAlarm5Part));

    stopConsole();
    EXPECT_TRUE(alarmTable().contains(kPumpAlarm6Part)) << alarmTable().toStdString();
}

} // namespace
