/*
 * Exercises the alarm outbox end to end: how the queue file recovers from a damaged tail or a
 * foreign file, how mail letters that keep failing are given up, how forwarded texts and records
 * return after a restart, and how a console killed mid-way still delivers each alarm once. waitFor
 * spins the Qt event loop so timers, sockets and child processes make progress while a test waits.
 * SmtpServer, Dispatcher and Child stand up a Python SMTP server, a TCP listener that keeps every
 * byte, and the outbox_child console. The crash test presets settings, kills a child in "queue"
 * mode, optionally cuts the file, then checks what a "deliver" child sends to both servers.
 */
#include "support/ConsoleFiles.h"
#include "support/ConsoleFixture.h"
#include "support/FreePort.h"
#include "support/StateForTests.h"

#include "alarms/AlarmForwarder.h"
#include "alarms/AlarmOutbox.h"
#include "alarms/MailSender.h"
#include "alarms/OutboxReplay.h"
#include "core/Cp1251.h"
#include "nodelink/Messages.h"
#include "nodelink/Parse.h"
#include "storage/Schema.h"
#include "storage/SettingsStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace kelcon;

namespace {

// Polls done, handing the event loop up to 20 ms per round; returns false as soon as the deadline
// has passed while done is still false (30 s by default).
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // ASSERT_TRUE here only returns from this helper on failure; the calling test goes on with the
    // file unchanged.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QStringList bodies(const QList<AlarmOutbox::Entry>& entries) {
    QStringList out;
    for (const auto& e : entries)
        out << QString::fromUtf8(e.body);
    return out;
}

// One way of damaging the outbox file and its expected result: apply gets the whole file and the
// offset where the last record starts, survivors are the bodies expected after reopening, reported
// says whether exactly one event line is posted.
struct Damage {
    const char* name;
    std::function<QByteArray(const QByteArray& whole, qsizetype lastRecordAt)> apply;
    QStringList survivors;
    bool reported;
};

} // namespace

// A power loss in the middle of an append leaves a tail that is skipped with an event line; the
// outbox goes on after the last whole record, and what was removed stays removed.
TEST(OutboxFile, DamagedTailIsSkipped) {
    // After "первый" is removed these two are what still waits, in append order.
    const QStringList all{"второй", "третий"};
    const QStringList first{"второй"};
    const Damage cases[] = {
        {"undamaged file", [](const QByteArray& b, qsizetype) { return b; }, all, false},
        {"cut inside the last record's body", [](const QByteArray& b, qsizetype) { return b.chopped(3); },
         first, true},
        {"cut inside the last record's length",
         [](const QByteArray& b, qsizetype at) { return b.first(at + 3); }, first, true},
        {"last record's checksum does not match",
         [](const QByteArray& b, qsizetype) {
             QByteArray d = b;
             // Flips the lowest bit of the file's last byte, which belongs to the last record, so
             // that record no longer verifies.
             d[d.size() - 1] = char(d[d.size() - 1] ^ 0x01);
             return d;
         },
         first, true},
        {"zeros after the last record (a block the file system had not filled)",
         [](const QByteArray& b, qsizetype) { return b + QByteArray(512, '\0'); }, all, true},
        {"a length that runs past the end",
         [](const QByteArray& b, qsizetype) {
             return b + QByteArray("\xFF\xFF\x00\x00\x01\x02\x03\x04xyz", 11);
         },
         all, true},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kelcon.outbox"));
        QStringList events;
        auto post = [&events](const QString& t) { events << t; };

        // Set after the remove and just before the third append, so it is the offset where the
        // "третий" record begins.
        qsizetype lastAt = 0;
        {
            AlarmOutbox outbox(path, post);
            ASSERT_TRUE(outbox.open().isEmpty());
            const auto gone = outbox.append(AlarmOutbox::Kind::MailLine, "первый");
            outbox.append(AlarmOutbox::Kind::MailLine, QStringLiteral("второй").toUtf8());
            const std::uint64_t ids[] = {gone};
            outbox.remove(ids);
            lastAt = QFile(path).size();
            outbox.append(AlarmOutbox::Kind::MailLine, QStringLiteral("третий").toUtf8());
        }
        // The damage is applied only after the first outbox has been destroyed at the end of its
        // scope.
        writeBytes(path, c.apply(fileBytes(path), lastAt));

        {
            AlarmOutbox outbox(path, post);
            EXPECT_EQ(bodies(outbox.open()), c.survivors);
            EXPECT_EQ(events.size(), c.reported ? 1 : 0) << events.join('\n').toStdString();
            if (c.reported) {
                EXPECT_TRUE(events.value(0).startsWith(
                    QStringLiteral("Очередь аварий: поврежденный конец файла пропущен")));
            }
            // A new record appended after recovery must land after the last whole record, not
            // after the damaged bytes; the third open checks this.
            outbox.append(AlarmOutbox::Kind::Record, QStringLiteral("новый").toUtf8());
        }
        // Cleared so that the check below proves the third open finds nothing to report.
        events.clear();
        AlarmOutbox outbox(path, post);
        EXPECT_EQ(bodies(outbox.open()), c.survivors + QStringList{"новый"})
            << "appends go on after the last whole record";
        EXPECT_TRUE(events.isEmpty());
    }
}

TEST(OutboxFile, ForeignFileIsSetAsideAndEmptiedOutboxShrinks) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelcon.outbox"));
    writeBytes(path, "not an outbox at all");
    QStringList events;
    AlarmOutbox outbox(path, [&events](const QString& t) { events << t; });
    EXPECT_TRUE(outbox.open().isEmpty());
    // The set-aside copy keeps the foreign bytes unchanged and the event names it.
    EXPECT_EQ(events, QStringList{QStringLiteral(
                          "Файл очереди аварий не распознан и отложен как kelcon.outbox.bad")});
    EXPECT_EQ(fileBytes(path + QStringLiteral(".bad")), QByteArray("not an outbox at all"));
    // A second one is numbered: the first stays as it was.
    for (const char* second : {"another foreign file", "and a third"}) {
        writeBytes(path, second);
        events.clear();
        AlarmOutbox again(path, [&events](const QString& t) { events << t; });
        EXPECT_TRUE(again.open().isEmpty());
    }
    EXPECT_EQ(events, QStringList{QStringLiteral(
                          "Файл очереди аварий не распознан и отложен как kelcon.outbox.bad.2")});
    EXPECT_EQ(fileBytes(path + QStringLiteral(".bad")), QByteArray("not an outbox at all"));
    EXPECT_EQ(fileBytes(path + QStringLiteral(".bad.1")), QByteArray("another foreign file"));
    EXPECT_EQ(fileBytes(path + QStringLiteral(".bad.2")), QByteArray("and a third"));
    // An empty file opens as an empty outbox; the first outbox object is reused for the shrink
    // check.
    writeBytes(path, "");
    ASSERT_TRUE(outbox.open().isEmpty());

    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back(outbox.append(AlarmOutbox::Kind::MailLine, QByteArray(100, 'x')));
    // The 50 bodies alone come to 5000 bytes; the header and per-record framing push the file past
    // that.
    EXPECT_GT(QFile(path).size(), 5000);
    outbox.remove(ids);
    // Once nothing waits, the file is cut back to exactly the header bytes.
    EXPECT_EQ(fileBytes(path), AlarmOutbox::header()) << "nothing waits: the file is back to its header";
    EXPECT_EQ(outbox.waiting(), 0);
}

// A file holding only the first 3 header bytes is taken as one still being created: no event, no
// ".bad" copy, and appends work on it.
TEST(OutboxFile, AHeaderCutShortIsAFileBeingCreated) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelcon.outbox"));
    writeBytes(path, AlarmOutbox::header().first(3));
    QStringList events;
    AlarmOutbox outbox(path, [&events](const QString& t) { events << t; });
    EXPECT_TRUE(outbox.open().isEmpty());
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".bad")));
    outbox.append(AlarmOutbox::Kind::MailLine, "x");
    // A fresh outbox with an empty event callback reads back the one appended record.
    EXPECT_EQ(AlarmOutbox(path, {}).open().size(), 1);
}

// The twelfth failed letter in a row is given up; its lines leave the outbox with an event line,
// and a delivered letter takes exactly the lines it carried.
TEST(OutboxMail, GivenUpLettersLeaveTheOutboxWithAnEventLine) {
    QTemporaryDir dir;
    QStringList events;
    AlarmOutbox outbox(dir.filePath(QStringLiteral("kelcon.outbox")),
                       [&events](const QString& t) { events << t; });
    outbox.open();
    AlarmMail mail([&events](const QString& t) { events << t; });
    MailSettings s;
    s.sendMail = true;
    s.smtpAddr = QStringLiteral("127.0.0.1");
    // Nothing listens on the free port, so each attempt fails quickly and adds one "Ошибка
    // отправки письма" event.
    s.smtpPort = QString::number(freePort()); // nobody listens
    s.fromMail = s.toMail = QStringLiteral("duty@plant.test");
    s.logMail = s.passMail = QStringLiteral("x");
    mail.setSettings(s);
    mail.setOutbox(&outbox);
    // Each new line starts a letter attempt; after i failures below 12 all i lines still wait, and
    // the twelfth failure drops all 12 at once.
    for (int i = 1; i <= 12; ++i) {
        mail.addAlarmLine(QStringLiteral("авария %1").arg(i));
        ASSERT_TRUE(waitFor([&] { return !mail.busy(); }));
        if (i < 12) {
            EXPECT_EQ(outbox.waiting(), i);
        }
    }
    EXPECT_EQ(mail.pendingText(), QString());
    EXPECT_EQ(outbox.waiting(), 0);
    EXPECT_EQ(events.filter(QStringLiteral("Ошибка отправки письма")).size(), 12);
    EXPECT_EQ(events.last(),
              QStringLiteral("Письмо с авариями не доставлено: из очереди писем удалено аварий: 12"));

    // From now on a letter gets one attempt.
    mail.addAlarmLine(QStringLiteral("авария 13"));
    ASSERT_TRUE(waitFor([&] { return !mail.busy(); }));
    EXPECT_EQ(outbox.waiting(), 0);
    EXPECT_EQ(events.last(),
              QStringLiteral("Письмо с авариями не доставлено: из очереди писем удалено аварий: 1"));

    // Mail switched off while a line waits: it is dropped, and said so.
    AlarmMail fresh([&events](const QString& t) { events << t; });
    fresh.setSettings(s);
    fresh.setOutbox(&outbox);
    fresh.addAlarmLine(QStringLiteral("авария 14"));
    ASSERT_TRUE(waitFor([&] { return !fresh.busy(); }));
    // A new AlarmMail starts its own run of failures, so its first failed attempt keeps the line
    // queued.
    ASSERT_EQ(outbox.waiting(), 1);
    s.sendMail = false;
    fresh.setSettings(s);
    // With sending off, sendAlarmMail drops the waiting line instead of trying.
    fresh.sendAlarmMail();
    EXPECT_EQ(outbox.waiting(), 0);
    EXPECT_EQ(events.last(), QStringLiteral("Отправка почты отключена: из очереди писем удалено аварий: 1"));
}

namespace {

// A self-signed certificate: the SMTP test server loads one even when it speaks plain SMTP.
struct Certificate {
    QTemporaryDir dir;
    // Members are initialised in declaration order, so dir exists before these paths are taken
    // from it.
    QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QString key = dir.filePath(QStringLiteral("key.pem"));
    Certificate() {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-batch"});
        // qFatal stops the whole test binary, not just the current test.
        if (!openssl.waitForFinished() || openssl.exitCode() != 0)
            qFatal("openssl could not make the test certificate");
    }
};

struct SmtpServer {
    // Declared first, so the certificate files exist before the server process is started.
    Certificate certificate;
    QTemporaryDir dir;
    QString record = dir.filePath(QStringLiteral("record.jsonl"));
    QProcess process;

    explicit SmtpServer(quint16 port) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("/usr/bin/python3"), {SMTP_SERVER_SCRIPT, record, QString::number(port),
                                                           "plain", certificate.cert, certificate.key});
        // The server counts as ready once it writes its first output within 15 s; its stderr is
        // forwarded, so this signal has to come on stdout.
        if (!process.waitForStarted() || !process.waitForReadyRead(15000))
            qFatal("the SMTP test server did not start");
    }
    ~SmtpServer() {
        // The destructor body runs before members are destroyed, so the process is gone before its
        // temporary folders are removed.
        process.kill();
        process.waitForFinished();
    }
    // The alarm lines of every accepted letter, in the order they arrived.
    QStringList lines() const {
        QStringList out;
        QFile f(record);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        while (!f.atEnd()) {
            // Each line of the record file is one JSON object; only "data" events carry a letter.
            const QJsonObject o = QJsonDocument::fromJson(f.readLine()).object();
            if (o.value("ev").toString() != QLatin1String("data"))
                continue;
            const QByteArray letter = QByteArray::fromBase64(o.value("content").toString().toLatin1());
            // The body starts after the first blank line that ends the headers and is decoded from
            // CP1251; with no blank line indexOf gives -1, so slicing starts at byte 3.
            const QString body = fromCp1251(letter.sliced(letter.indexOf("\r\n\r\n") + 4));
            out += body.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        }
        return out;
    }
};

// The dispatcher's console as far as forwarding goes: the bytes of every connection.
struct Dispatcher {
    QTcpServer server;
    QByteArray wire;
    Dispatcher() {
        // Bytes from every connection are appended to one buffer in the order they are read.
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { wire += s->readAll(); });
        });
    }
    QList<int> devices() const {
        QList<int> out;
        // Reads the buffer as back-to-back 27-byte records from offset 0; a trailing partial
        // record is left out and slices that parsePas rejects are skipped.
        for (qsizetype at = 0; at + 27 <= wire.size(); at += 27)
            if (auto pas = parsePas(wire.sliced(at, 27)))
                out << deviceNumber(pas->ident);
        return out;
    }
};

QList<int> mailedDevices(const QStringList& lines) {
    // Only lines ending in this address-conflict text count; the four digits are the device
    // number.
    static const QRegularExpression number(QStringLiteral("Конфликт адресов KEL-04 адрес № (\\d{4})$"));
    QList<int> out;
    for (const QString& l : lines)
        if (const auto m = number.match(l); m.hasMatch())
            out << m.captured(1).toInt();
    return out;
}

struct Child {
    QProcess process;
    Child(const QString& folder, quint16 dispatcherPort, const char* mode, int first, int count) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Five arguments in the order the child expects: folder, dispatcher port, mode, first
        // device, count.
        process.start(QStringLiteral(OUTBOX_CHILD), {folder, QString::number(dispatcherPort), mode,
                                                     QString::number(first), QString::number(count)});
    }
    ~Child() {
        // Runs even when a test stops early, so no child outlives it.
        process.kill();
        process.waitForFinished();
    }
    // Reading drains what the child printed, so each call returns only output that is new since
    // the previous one.
    QByteArray said() const { return const_cast<QProcess&>(process).readAllStandardOutput(); }
};

} // namespace

// A GSM node's alarm texts and the records come back after a restart in their order: the texts
// first, the records on the next connection, as they would have gone.
class OutboxForward : public testing_alarms::ConsoleFixture {};

// In the first phase nothing listens on the port, so the two texts and the record are all left in
// the outbox; new objects then replay them to a real listener.
TEST_F(OutboxForward, TextsAndRecordsComeBackInTheirOrder) {
    startConsole();
    console->settings().write(QStringLiteral("ip_alert"), QStringLiteral("127.0.0.1"));
    stateForTest(*console).settings.forwardAlarms = true;
    const quint16 port = freePort();
    stateForTest(*console).settings.remotePort = port;
    const QString path = dir.filePath(QStringLiteral("kelcon.outbox"));
    // The two texts differ only in their second argument, so the order on the wire tells them
    // apart.
    const QByteArray sap1 = buildSap(0x101, 1, clock.now(), '1', '8', "");
    const QByteArray sap2 = buildSap(0x101, 2, clock.now(), '1', '8', "");
    TCanFrame conflict;
    conflict.ident = makeDeviceKey(17, 4) | kAddressConflict;
    {
        AlarmOutbox outbox(path, {});
        AlarmMail mail({});
        AlarmForwarder forwarder(
            AlarmForwarder::Deps{console->stateForOwners(), console->clock(), console->settings()});
        // Replaying the new, empty outbox with forwarding on before the three alarms are queued.
        replayAlarmOutbox(outbox, mail, forwarder, true, {});
        forwarder.ForwardAlarmText(sap1);
        forwarder.ForwardAlarmRecord(conflict);
        forwarder.ForwardAlarmText(sap2);
        ASSERT_TRUE(
            waitFor([&] { return forwarder.connectionState() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(outbox.waiting(), 3);
    }

    Dispatcher dispatcher;
    ASSERT_TRUE(dispatcher.server.listen(QHostAddress::LocalHost, port));
    AlarmOutbox outbox(path, {});
    AlarmMail mail({});
    AlarmForwarder forwarder(
        AlarmForwarder::Deps{console->stateForOwners(), console->clock(), console->settings()});
    replayAlarmOutbox(outbox, mail, forwarder, true, {});
    ASSERT_TRUE(waitFor([&] { return outbox.waiting() == 0; }));
    // Two 50-byte texts followed by one 27-byte record make 127 bytes.
    ASSERT_TRUE(waitFor([&] { return dispatcher.wire.size() >= 2 * 50 + 27; }, 5000));
    // The texts arrive first and in order, with the record after them.
    EXPECT_EQ(dispatcher.wire.first(100), sap1 + sap2);
    const auto pas = parsePas(dispatcher.wire.sliced(100));
    ASSERT_TRUE(pas.has_value());
    EXPECT_EQ(pas->ident, conflict.ident);
    // The manual clock has not moved, so the record's time equals the day count of when it was
    // raised.
    EXPECT_DOUBLE_EQ(pas->time, toDayCount(clock.now()));

    // Forwarding switched off before a start: what waits is dropped with an event line.
    dispatcher.server.close();
    // With the listener closed, this record fails and stays queued for the replay below.
    forwarder.ForwardAlarmRecord(conflict);
    ASSERT_TRUE(waitFor([&] { return forwarder.connectionState() == QAbstractSocket::UnconnectedState; }));
    QStringList events;
    AlarmOutbox again(path, {});
    AlarmForwarder off(
        AlarmForwarder::Deps{console->stateForOwners(), console->clock(), console->settings()});
    // Replay with forwarding off removes what waits without sending it and posts one event line.
    replayAlarmOutbox(again, mail, off, false, [&events](const QString& t) { events << t; });
    EXPECT_EQ(again.waiting(), 0);
    EXPECT_TRUE(off.records().empty());
    EXPECT_EQ(events, QStringList{QStringLiteral(
                          "Пересылка аварий диспетчеру отключена: из очереди удалено аварий: 1")});
}

// Alarms raised while the mail server is down and the dispatcher's console unreachable, a kill -9,
// a restart with both back: every alarm arrives once, in order, the old ones before the new.
struct CrashCase {
    const char* name;
    int cutBytes; // taken off the outbox's end after the kill, as a power loss mid-write would
    int newAlarms;
    // Device numbers expected at the SMTP server and at the dispatcher, in arrival order.
    QList<int> mailed, forwarded;
    bool damageReported;
};

TEST(OutboxCrash, KilledConsoleDeliversEveryAlarmOnceInOrder) {
    // The first case gives devices 1–3 from the killed child and 4–5 from the second; in the
    // second, 5 bytes cut and no new alarms leave device 3 mailed but only 1 and 2 forwarded.
    const CrashCase cases[] = {
        {"killed with everything written: old alarms before new, none twice",
         0,
         2,
         {1, 2, 3, 4, 5},
         {1, 2, 3, 4, 5},
         false},
        // Each alarm is queued for the mail, then for forwarding: the cut takes the last record.
        {"the last record cut short", 5, 0, {1, 2, 3}, {1, 2}, true},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // The third free port goes to the child's own node-link server, kept apart from the
        // dispatcher's port.
        const quint16 smtpPort = freePort(), dispatcherPort = freePort();
        presetSettings(dir.path(), {{"portremot", QString::number(freePort())},
                                    {"ip_alert", "127.0.0.1"},
                                    {"send_mail", "true"},
                                    {"smtp_addr", "127.0.0.1"},
                                    {"smtp_port", QString::number(smtpPort)},
                                    {"from_mail", "kelcon@plant.test"},
                                    {"to_mail", "duty@plant.test"},
                                    {"log_mail", "kelcon"},
                                    {"pass_mail", "секрет"}});
        const QString outboxPath = dir.filePath(QStringLiteral("kelcon.outbox"));

        {
            // Raises devices 1–3 while neither server runs, so they can only be queued; the wait
            // also ends if the child exits early.
            Child down(dir.path(), dispatcherPort, "queue", 1, 3);
            QByteArray said;
            ASSERT_TRUE(waitFor([&] {
                said += down.said();
                return said.contains("queued") || down.process.state() == QProcess::NotRunning;
            }));
            ASSERT_EQ(said, "queued\n");
            down.process.kill(); // SIGKILL: no shutdown, nothing flushed on the way out
            ASSERT_TRUE(down.process.waitForFinished());
            // The kill must register as a crash, so nothing was written at shutdown.
            EXPECT_EQ(down.process.exitStatus(), QProcess::CrashExit);
        }
        const QByteArray queued = fileBytes(outboxPath);
        // The records have to be on disk before the kill for this test to mean anything.
        ASSERT_GT(queued.size(), AlarmOutbox::header().size());
        // With a cut of 0 the file is written back unchanged.
        writeBytes(outboxPath, queued.chopped(c.cutBytes));

        SmtpServer smtp(smtpPort);
        Dispatcher dispatcher;
        ASSERT_TRUE(dispatcher.server.listen(QHostAddress::LocalHost, dispatcherPort));
        // Starts the new alarms at device 4, after the old ones.
        Child up(dir.path(), dispatcherPort, "deliver", 4, c.newAlarms);
        // The child stops itself after 20 s, inside this 30 s wait.
        ASSERT_TRUE(waitFor([&] { return up.process.state() == QProcess::NotRunning; }));
        EXPECT_EQ(up.said(), "delivered\n");
        // The child may exit once its outbox is empty, before this process has read all the bytes
        // it sent.
        ASSERT_TRUE(waitFor([&] { return dispatcher.wire.size() >= c.forwarded.size() * 27; }, 5000));

        EXPECT_EQ(mailedDevices(smtp.lines()), c.mailed) << smtp.lines().join('\n').toStdString();
        EXPECT_EQ(dispatcher.devices(), c.forwarded);
        // An exact size proves no record arrived twice and nothing else was sent.
        EXPECT_EQ(dispatcher.wire.size(), c.forwarded.size() * 27);
        EXPECT_EQ(fileBytes(outboxPath), AlarmOutbox::header());
        // The child's log in the same folder holds its event lines; only the cut case must report
        // a damaged tail.
        const QString log = QString::fromUtf8(fileBytes(dir.filePath(QStringLiteral("Kelcon.log"))));
        EXPECT_EQ(log.contains(QStringLiteral("Очередь аварий: поврежденный конец файла пропущен (")),
                  c.damageReported)
            << log.toStdString();
    }
}

int main(int argc, char** argv) {
    // The application object provides the event loop that the sockets, timers and processes in
    // these tests need.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
