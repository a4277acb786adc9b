// An alarm frame while the event database is unavailable reaches every destination that does not
// need the database; the database is attached again at the next minute after it is back; a
// database that fails every frame shows its error once, not once per frame.
#include "support/ConsoleFiles.h"
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/FreePort.h"
#include "support/HeadlessEnv.h"

#include "storage/FrameLog.h"
#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>

using namespace kelcon;

namespace {

const TCanFrame kPumpAlarm = frame(makeDeviceKey(5, 8) | kAlarmReport, {0, 0x05, 3, 0x20});
const QString kPumpAlarmText =
    QStringLiteral("Авария датчика температуры 1 контура, Авария датчика температуры 3 "
                   "контура , Авария насоса рециркуляции ГВС  на KEL-08 адрес № 0005");

qint64 residentKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

class AlarmPath : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        folder = dir.path();
    }
    void TearDown() override {
        system.reset();
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    }

    // Alarms are mailed (to an SMTP port nobody listens on, so the text stays pending) and
    // forwarded (the dispatcher's address is this console itself).
    void startSystem() {
        const quint16 port = freePort();
        const std::pair<const char*, QString> settings[] = {
            {"portremot", QString::number(port)}, {"ip_alert", "127.0.0.1"}, {"send_mail", "true"},
            {"smtp_addr", "127.0.0.1"},           {"smtp_port", "1"},        {"from_mail", "kel@example.org"},
            {"to_mail", "duty@example.org"},      {"log_mail", "kel"},       {"pass_mail", "secret"},
        };
        for (const auto& [name, value] : settings)
            presetSetting(folder, QString::fromLatin1(name), value);
        ConsoleEnv env = headlessEnv(folder, clock, views);
        env.ownTimer = false;
        system = std::make_unique<KelconSystem>(env, KelconSystem::Options{});
        ASSERT_TRUE(system->start());
        ASSERT_TRUE(system->console().state().adapterReady());
        // The log index worker has an attachment of its own, which would keep a moved file open.
        QDeadlineTimer deadline(20000);
        while (system->console().logIndex().isRunning() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_FALSE(system->console().logIndex().isRunning());
        views.events.clear();
    }

    void tickAt(const QTime& t) {
        clock.set(QDateTime(QDate(2030, 4, 1), t));
        system->console().tick();
    }
    // Frames as the adapter hands them over at the next tick.
    void receive(const std::vector<TCanFrame>& frames, const QTime& t) {
        for (const TCanFrame& f : frames)
            fake::script().incoming.push_back(f);
        tickAt(t);
    }

    // The line of the pump alarm received at `t` reached every destination that does not need the
    // database (the files only when the disk has room for them).
    void expectAlarmEverywhere(const QTime& t, std::size_t forwardedBefore, bool files = true) {
        const QString line = logLine(QDateTime(QDate(2030, 4, 1), t), kPumpAlarmText);
        EXPECT_TRUE(views.events.contains(line)) << "main list";
        EXPECT_TRUE(views.alarms.contains(line)) << "pop-up";
        EXPECT_TRUE(views.shown);
        EXPECT_TRUE(system->console().state().alarmIndicatorOn()) << "lamp and sound";
        if (files) {
            EXPECT_TRUE(logged("KelError.log", line));
            EXPECT_TRUE(logged("Kelcon.log", line));
        }
        EXPECT_TRUE(system->mail().pendingText().contains(line + QStringLiteral("\r\n"))) << "mail text";
        EXPECT_EQ(system->forwarder().records().size(), forwardedBefore + 1) << "forwarding";
    }

    bool logged(const char* file, const QString& line) {
        return readFile(QDir(folder).filePath(QString::fromLatin1(file))).contains(line + QLatin1Char('\n'));
    }
    int rows(const QString& sql) { return system->console().eventDb().query(sql).at(0).at(0).toInt(); }

    QTemporaryDir dir;
    QString folder;
    QString mountPoint;
    bool mounted = false;
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 59, 50))};
    RecordingViews views;
    std::unique_ptr<KelconSystem> system;
};

TEST_F(AlarmPath, FileMovedAwayAtTheHourlyReopen) {
    startSystem();
    const QString file = QDir(folder).filePath("kelcon.fdb");
    const QString away = file + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(file, away));
    tickAt(QTime(13, 0, 0));
    // The writer and the readers let go on a thread of their own; then the file is looked for.
    for (QDeadlineTimer until(30000); system->console().renewing() && !until.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(system->console().renewing());
    ASSERT_FALSE(system->console().eventDb().isOpen()) << "the hourly reopen found no file";
    ASSERT_EQ(views.errors.size(), 1);

    receive({kPumpAlarm}, QTime(13, 0, 1));
    expectAlarmEverywhere(QTime(13, 0, 1), 0);

    // Every frame fails every step now: one more window for the new text, then none, and the
    // event list and the memory stay where they are.
    const int windows = int(views.errors.size());
    EXPECT_LE(windows, 2);
    const qsizetype lines = views.events.size();
    std::vector<TCanFrame> burst;
    for (int i = 0; i < 300; ++i)
        burst.push_back(frame(makeDeviceKey(i % 20 + 1, 8) | kParameterReport, {1, 50}));
    receive(burst, QTime(13, 0, 2));
    EXPECT_EQ(views.errors.size(), windows) << views.errors.join('\n').toStdString();
    EXPECT_EQ(views.events.size(), lines);
    const qint64 before = residentKiB();
    for (int s = 3; s < 13; ++s)
        receive(burst, QTime(13, 0, s));
    EXPECT_LT(residentKiB() - before, 16 * 1024) << "3000 failing frames";
    EXPECT_EQ(views.errors.size(), windows);

    // Still gone at the next minute: tried again, its error shown again (a minute later).
    tickAt(QTime(13, 1, 0));
    EXPECT_FALSE(system->console().eventDb().isOpen());
    // (Frames no longer touch the console's own attachment, so its other users meet the closed
    // file only now.)
    EXPECT_EQ(views.errors.filter(QStringLiteral("No such file")).size(), 2)
        << views.errors.join(QStringLiteral("\n---\n")).toStdString();

    // Back: attached at the next minute, said so, and frames land again.
    ASSERT_TRUE(QFile::rename(away, file));
    tickAt(QTime(13, 2, 0));
    ASSERT_TRUE(system->console().eventDb().isOpen());
    const QString back = views.texts().filter(QStringLiteral("База данных снова доступна")).value(0);
    EXPECT_TRUE(back.startsWith(QStringLiteral("База данных снова доступна (ошибок за время сбоя: ")))
        << back.toStdString();
    receive({kPumpAlarm}, QTime(13, 2, 1));
    expectAlarmEverywhere(QTime(13, 2, 1), 1);
    // What came while the file was away waited in the writer's queue and is stored now, in order.
    ASSERT_TRUE(system->console().eventWriter().waitCommitted(30000));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from SPISAVAR")), 2);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from ") + frameLogTableName(QDate(2030, 4, 1))), 3302);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from SPISKEL where PriborNo=5 and TypeNo=8")), 1);
}

// A full disk: the console's folder on a small tmpfs whose rest another file takes.
TEST_F(AlarmPath, FullDisk) {
    mountPoint = QDir(dir.path()).filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (it needs root)";
    mounted = true;
    folder = mountPoint;
    startSystem();

    QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(64 * 1024, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    // The frame log takes what the file still has room for, until a commit (here at once, as the
    // commit scheduler does it a moment later) cannot write its pages.
    std::vector<TCanFrame> burst;
    for (int i = 0; i < 100; ++i)
        burst.push_back(
            frame(makeDeviceKey(i % 20 + 1, 8) | kParameterReport, {std::uint8_t(i), 50, 1, 2, 3, 4, 5, 6}));
    for (int round = 0; round < 400 && views.errors.isEmpty(); ++round) {
        receive(burst, QTime(13, 0, round % 59));
        system->console().eventWriter().waitCommitted(2000);
        QCoreApplication::sendPostedEvents();
    }
    // The insert or the commit meets the full disk first, as the engine's page cache has it.
    ASSERT_FALSE(views.errors.isEmpty()) << "the disk never filled";
    EXPECT_FALSE(views.errors.filter(QStringLiteral("No space left on device")).isEmpty())
        << views.errors.join('\n').toStdString();

    receive({kPumpAlarm}, QTime(13, 0, 59));
    expectAlarmEverywhere(QTime(13, 0, 59), 0, false);
    const QString line = logLine(QDateTime(QDate(2030, 4, 1), QTime(13, 0, 59)), kPumpAlarmText);

    // Room again: the next minute attaches the file anew, and the alarm lines and frames land.
    ASSERT_TRUE(filler.remove());
    tickAt(QTime(13, 1, 0));
    EXPECT_EQ(views.texts().filter(QStringLiteral("База данных снова доступна")).size(), 1);
    receive({kPumpAlarm}, QTime(13, 1, 1));
    expectAlarmEverywhere(QTime(13, 1, 1), 1);
    EXPECT_TRUE(logged("KelError.log", line)) << "the line the full disk held back";
    EXPECT_TRUE(logged("Kelcon.log", line));
    ASSERT_TRUE(system->console().eventWriter().waitCommitted(30000))
        << "the queue kept through the full disk";
    system->console().eventDb().commit();
    EXPECT_EQ(rows(QStringLiteral("select count(*) from SPISAVAR where DateInf = '2030-04-01 13:01:01'")), 1);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from SPISAVAR where DateInf = '2030-04-01 13:00:59'")), 1)
        << "the alarm row of the full disk";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
