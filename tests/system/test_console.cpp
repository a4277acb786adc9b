/*
 * Tests the Console by itself over a temporary folder, with a manual clock, recording views and
 * the scripted fake adapter. The tests cover start-up and the controller set-up sequence, exit
 * confirmation, set-up and library failures retried once a minute, remote-only mode, a locked
 * event database, draining a busy bus, the order of minute and hour tasks, and the blinking alarm
 * signal. Each test builds its console through make() and drives time itself: it sets the clock
 * and calls tick() by hand. The adapter script is shared process-wide, so SetUp clears it and a
 * test fills its fields before start().
 */
#include "support/ConsoleFiles.h"
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "can/Links.h"
#include "can/RequestSender.h"
#include "core/PeerService.h"
#include "storage/Schema.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script keeps channels, failure flags and recorded calls between tests; without this
        // reset one test's failures would spoil the next one's set-up.
        fake::reset();
        ASSERT_TRUE(dir.isValid());
    }

    // With withLibrary false the loader returns null, which the console reports as a missing CAN
    // library. Every load attempt bumps loads, so a test can prove the library was never asked
    // for.
    std::unique_ptr<Console> make(bool withLibrary = true) {
        ConsoleEnv env = headlessEnv(dir.path(), clock, views);
        // Pauses are recorded instead of slept, so retry delays cost no time and their lengths can
        // be checked.
        env.pause = [this](int ms) { pauses << ms; };
        env.loadAdapterLibrary = [withLibrary, this]() -> std::unique_ptr<UcanxLibrary> {
            ++loads;
            return withLibrary ? ucanxFromTable(fake::api()) : nullptr;
        };
        return std::make_unique<Console>(env);
    }

    void writeSetting(const QString& name, const QString& value) {
        // A first start creates the files and every row; the value is then changed in place.
        {
            auto c = make();
            ASSERT_TRUE(c->start());
            c->settings().write(name, value);
        }
        // Only the recordings and counters are cleared; the database files and the changed setting
        // stay in dir for the console made next.
        views = RecordingViews{};
        fake::reset();
        loads = 0;
    }

    // After the writer thread has stored what was dispatched.
    int countRows(Console& c, const QString& sql) {
        // Without this wait the count would race the writer thread. A timeout fails the test, but
        // the query still runs.
        EXPECT_TRUE(c.eventWriter().waitCommitted(20000));
        // The count sits in the first column of the first row.
        return c.eventDb().query(sql).at(0).at(0).toInt();
    }

    QTemporaryDir dir;
    // Second 5 is not second 0, so neither start-up nor the first ticks fall on a minute boundary.
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews views;
    QList<int> pauses;
    int loads = 0;
};

TEST_F(ConsoleTest, FirstStartBringsTheAdapterUpAndTicks) {
    // Only channel 3 opens, so the set-up tries channels 1, 2 and 3 in turn and reports channel 3.
    fake::script().channels = {3};
    auto c = make();
    ASSERT_TRUE(c->start());
    EXPECT_TRUE(c->state().adapterReady());
    EXPECT_EQ(views.texts(), QStringList({"Номер канала 3", "Прием разрешен"}));
    EXPECT_EQ(views.title, QStringLiteral("Диспетчеризация KEL"));
    EXPECT_TRUE(QFile::exists(dir.filePath("kelcon.fdb")));
    EXPECT_TRUE(QFile::exists(dir.filePath("kelcon.sdb")));

    // The first tick paints the first spinner shape with zero received frames, in both the status
    // line and the hint.
    c->tick();
    EXPECT_EQ(views.status, QStringLiteral("-   принято пакетов: 0     | F1 - Помощь"));
    EXPECT_EQ(views.hint, QStringLiteral(": принято пакетов: 0"));
    // Four more ticks take the spinner round its four shapes, so the fifth tick shows the first
    // shape again.
    c->tick();
    c->tick();
    c->tick();
    c->tick();
    EXPECT_TRUE(views.status.startsWith(QStringLiteral("-   "))) << "the spinner goes round - \\ | / -";

    // The controller set-up, step by step.
    const std::vector<std::string> expected = {"CnOpen 1",
                                               "CnOpen 2",
                                               "CnOpen 3",
                                               "CnGetDevParameters",
                                               "CnSetDevParameters",
                                               "CnInit 0",
                                               "CnSetRegisters 0f=80",
                                               "CnGetRegisters 0f",
                                               "CnSetRegisters 28=06",
                                               "CnSetRegisters 29=f7",
                                               "CnSetRegisters 0f=00",
                                               "CnGetRegisters 0f",
                                               "CnSetBaudRate 6",
                                               "CnSetMaskFilters zero",
                                               "CnRecieveEnable"};
    // The default script's parameter block differs from the wanted one, so CnSetDevParameters is
    // called here; ParameterBlockAlreadyRightIsNotWritten covers the opposite case.
    EXPECT_EQ(fake::script().calls, expected);
    // Bytes 2 and 3 of the written block are set to 4, which matches the block the other test
    // supplies as already right.
    EXPECT_EQ(fake::script().written.at(2), 4);
    EXPECT_EQ(fake::script().written.at(3), 4);

    // With the views answering yes, reception is disabled before the channel is closed, and the
    // closing message reaches both the views and Kelcon.log.
    ASSERT_TRUE(c->confirmExit());
    EXPECT_EQ(views.questions, QStringList{QStringLiteral("Вы действительно хотите закрыть программу?")});
    EXPECT_EQ(fake::script().calls.back(), "CnClose");
    EXPECT_EQ(fake::script().calls.at(fake::script().calls.size() - 2), "CnRecieveDisable");
    EXPECT_EQ(views.texts().back(), QStringLiteral("Закрываем программу"));
    EXPECT_TRUE(readFile(dir.filePath("Kelcon.log")).contains("->Закрываем программу\n"));
}

TEST_F(ConsoleTest, SettingsReachTheSubsystemsBeforeTheAdapterComesUp) {
    // Mail and forwarding take their settings here; an alarm among the adapter's first frames must
    // find them applied.
    auto c = make();
    // 99 cannot be a real call count here, so if settingsChanged never fired the check below
    // fails.
    std::size_t adapterCallsThen = 99;
    QObject::connect(c.get(), &Console::settingsChanged,
                     [&](const ConsoleSettings&) { adapterCallsThen = fake::script().calls.size(); });
    ASSERT_TRUE(c->start());
    // Zero adapter calls at the moment the settings were announced proves they go out before the
    // first CnOpen.
    EXPECT_EQ(adapterCallsThen, 0u);
    EXPECT_TRUE(c->state().adapterReady());
}

TEST_F(ConsoleTest, AnsweringNoKeepsTheProgramRunning) {
    auto c = make();
    ASSERT_TRUE(c->start());
    // With the answer no, confirmExit returns false and no closing message is shown.
    views.answer = false;
    EXPECT_FALSE(c->confirmExit());
    EXPECT_TRUE(c->isRunning());
    EXPECT_FALSE(views.texts().contains(QStringLiteral("Закрываем программу")));
}

TEST_F(ConsoleTest, AdapterSetUpFailuresAreLoggedAndRetriedEveryMinute) {
    struct Case {
        const char* name;
        void (*spoil)(fake::Script&);
        QString message;
    };
    // Each case spoils one step of the set-up script and names the message that this step must
    // show exactly once.
    const Case cases[] = {
        {"no channel", [](fake::Script& s) { s.channels.clear(); }, "Ошибка открытия канала!"},
        {"init fails", [](fake::Script& s) { s.initOk = false; }, "Ошибка инициализации устройства!"},
        {"init answer wrong", [](fake::Script& s) { s.initAnswer = 0x21; },
         "Ошибка инициализации устройства!"},
        {"no configuration mode", [](fake::Script& s) { s.configModeReadback = 0x01; },
         "Ошибка установки конфигурации"},
        {"not back to normal mode", [](fake::Script& s) { s.normalModeReadback = 0x01; },
         "Ошибка установки конфигурации"},
        {"bit rate", [](fake::Script& s) { s.baudOk = false; }, "Ошибка установки cкорости"},
        {"filters", [](fake::Script& s) { s.filtersOk = false; }, "Ошибка установки фильтров и масок"},
        {"reception", [](fake::Script& s) { s.enableOk = false; }, "Прием запрещен"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fake::reset();
        // Each case gets fresh views, a fresh script and its own folder, so the message counts
        // start from zero.
        views = RecordingViews{};
        k.spoil(fake::script());
        QTemporaryDir own;
        Console c(headlessEnv(own.path(), clock, views));
        // The previous case left the clock at 12:01:00, so each case starts again at 12:00:05.
        clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5)));
        ASSERT_TRUE(c.start());
        EXPECT_FALSE(c.state().adapterReady());
        // After any failed step the library counts as unloaded, not only the adapter as unready.
        EXPECT_FALSE(c.state().adapterLibraryLoaded());
        EXPECT_EQ(views.texts().count(k.message), 1);
        // In the no-channel case nothing was opened, so there is nothing to close.
        if (!fake::script().channels.empty()) {
            EXPECT_EQ(fake::script().calls.back(), "CnClose") << "the opened channel is closed again";
        }

        // Seconds 6 to 59 stay inside the minute begun at 12:00, so the count must stay at 1. The
        // retry comes at 12:01:00, second 0, and shows the message a second time.
        for (int s = 6; s < 60; ++s) { // no retry within the minute
            clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, s)));
            c.tick();
        }
        EXPECT_EQ(views.texts().count(k.message), 1);
        clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
        c.tick();
        EXPECT_EQ(views.texts().count(k.message), 2);
    }
}

TEST_F(ConsoleTest, ParameterBlockAlreadyRightIsNotWritten) {
    // This block already holds the wanted values, so CnSetDevParameters is skipped and nothing is
    // written.
    fake::script().params = {8, 0, 4, 4, 0, 0, 0, 0};
    auto c = make();
    ASSERT_TRUE(c->start());
    EXPECT_TRUE(c->state().adapterReady());
    EXPECT_TRUE(fake::script().written.empty());
}

TEST_F(ConsoleTest, MissingLibraryIsReportedAtStartAndEveryMinute) {
    auto c = make(false);
    ASSERT_TRUE(c->start());
    EXPECT_EQ(views.texts().count(QStringLiteral("Ошибка открытия CAN-библиотеки!")), 1);
    // The library load is attempted again at second 0 of the next minute and fails again, so the
    // same message appears a second time.
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    c->tick();
    EXPECT_EQ(views.texts().count(QStringLiteral("Ошибка открытия CAN-библиотеки!")), 2);
}

TEST_F(ConsoleTest, RemoteControlOnlyNeverTouchesTheAdapter) {
    // Each writeSetting call starts and closes its own console, then clears loads and views, so
    // the counts checked below belong only to the console made next.
    writeSetting(QStringLiteral("only_remot"), QStringLiteral("true"));
    writeSetting(QStringLiteral("com1_param"), QStringLiteral("1D3005123"));
    auto c = make();
    // The server and two bridges as peer services; bridge 1 is on, bridge 2, stored off, is left alone.
    struct Service : PeerService {
        Service(QString t, std::function<bool(const ConsoleSettings&)> l)
            : text(std::move(t)), listens(std::move(l)) {}
        QString text;
        std::function<bool(const ConsoleSettings&)> listens;
        bool startService(const ConsoleSettings& s) override { return listens(s); }
        QString serviceStartedText() const override { return text; }
        void stopService() override {}
    };
    bool serverStarted = false;
    // The server records whether it saw port 4462 in the settings; it returns true either way, so
    // its start text is shown.
    Service server{QStringLiteral("Старт сервиса удаленного управления"), [&](const ConsoleSettings& s) {
                       serverStarted = s.remotePort == 4462;
                       return true;
                   }};
    QList<std::pair<int, ComPortParams>> bridges;
    // COM1 starts only if settingsChanged has already delivered the COM1 parameters, which proves
    // that peer services start after the settings are announced.
    Service com1{QStringLiteral("COM1: Старт сервиса удаленного доступа"),
                 [&](const ConsoleSettings&) { return !bridges.isEmpty() && bridges[0].first == 1; }};
    // COM2 always refuses, so its start text must not appear.
    Service com2{QStringLiteral("COM2: Старт сервиса удаленного доступа"),
                 [](const ConsoleSettings&) { return false; }};
    for (PeerService* s : std::initializer_list<PeerService*>{&server, &com1, &com2})
        c->addPeerService(s);
    QObject::connect(c.get(), &Console::settingsChanged, [&](const ConsoleSettings& s) {
        // Only ports whose optional parameters are set are collected; the expected list has COM1
        // alone, so the COM2 setting is empty.
        for (auto [n, p] : {std::pair{1, s.com1}, std::pair{2, s.com2}}) {
            if (p)
                bridges.append({n, *p});
        }
    });
    ASSERT_TRUE(c->start());
    // Remote-only mode loads no adapter library, neither at start nor at the minute retry checked
    // after 12:01:00.
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(serverStarted);
    EXPECT_EQ(bridges, (QList<std::pair<int, ComPortParams>>{{1, ComPortParams{true, 13, 3, 0, 0, 5123}}}));
    EXPECT_EQ(views.texts(), (QStringList{QStringLiteral("Старт сервиса удаленного управления"),
                                          QStringLiteral("COM1: Старт сервиса удаленного доступа")}));
    c->tick();
    EXPECT_EQ(views.status, QStringLiteral("-   только удаленное управление     | F1 - Помощь"));
    EXPECT_EQ(views.hint, QStringLiteral(": только удаленное управление"));
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    c->tick();
    EXPECT_EQ(loads, 0);
}

TEST_F(ConsoleTest, LockedEventDatabaseEndsTheStartAfterThreeAttempts) {
    { // create the files
        auto c = make();
        ASSERT_TRUE(c->start());
    }
    views = RecordingViews{};
    DbConnection holder;
    holder.open(databasePath(dir.path(), kEventDbFile));
    // The embedded engine gives a file to one process; a second attachment of ours shares it,
    // so the lock comes from another process.
    QProcess isql;
    isql.start(QStringLiteral("isql-fb"),
               {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"),
                QStringLiteral("-password"), kDbPassword, dir.filePath("kelcon.fdb")});
    ASSERT_TRUE(isql.waitForStarted());
    isql.write("select 'held' from rdb$database;\n");
    QByteArray out;
    // Waiting for the query's answer makes sure the other process holds the database before our
    // own connection is closed.
    while (!out.contains("held\n") && isql.waitForReadyRead(10000))
        out += isql.readAll();
    holder.close();
    const QString logBefore = readFile(dir.filePath("Kelcon.log"));

    auto c = make();
    EXPECT_FALSE(c->start());
    // Three attempts with a 1000 ms pause between each give two pauses, and after the last one a
    // single message is shown.
    EXPECT_EQ(pauses, QList<int>({1000, 1000}));
    EXPECT_EQ(views.infos, QStringList{QStringLiteral("Файл Kelcon.fdb поврежден или заблокирован\n"
                                                      "Попробуйте снова, разблокируйте или удалите файл")});
    EXPECT_EQ(readFile(dir.filePath("Kelcon.log")), logBefore) << "no log line is written";
    // Closing isql's input lets it end, so it lets go of the database file.
    isql.closeWriteChannel();
    isql.waitForFinished(10000);
}

TEST_F(ConsoleTest, BusyBusIsDrainedEveryTick) {
    auto c = make();
    ASSERT_TRUE(c->start());
    // 250 parameter reports from devices 1 to 20 of type 8: devices 1 to 10 send 13 each and
    // devices 11 to 20 send 12 each.
    for (int i = 0; i < 250; ++i)
        fake::script().incoming.push_back(frame(makeDeviceKey(i % 20 + 1, 8) | kParameterReport, {1, 50}));
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 6)));
    c->tick();
    EXPECT_EQ(c->state().receivedFrames(), 250u);
    // All 250 frames are taken within this one tick; the fake needs three receive calls to hand
    // them over.
    EXPECT_EQ(fake::script().receiveCalls, 3);
    // Every frame becomes a row of CAN_0430, while SPISKEL gets one row for each of the 20
    // distinct devices.
    EXPECT_EQ(countRows(*c, "select count(*) from CAN_0430"), 250);
    EXPECT_EQ(countRows(*c, "select count(*) from SPISKEL"), 20);
    c->tick();
    // The second tick shows the second spinner shape, the backslash, and the count of 250.
    EXPECT_EQ(views.status, QStringLiteral("\\   принято пакетов: 250     | F1 - Помощь"));
}

TEST_F(ConsoleTest, FailedPollStopsPollingUntilTheNextMinute) {
    auto c = make();
    ASSERT_TRUE(c->start());
    fake::script().receiveOk = false;
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 6)));
    // The first tick's receive fails, marks the adapter unready and shows the error once; the
    // second tick makes no receive call at all.
    c->tick();
    c->tick();
    EXPECT_FALSE(c->state().adapterReady());
    EXPECT_EQ(views.texts().count(QStringLiteral("Ошибка связи с CAN")), 1);
    EXPECT_EQ(fake::script().receiveCalls, 1);
    fake::script().receiveOk = true;
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    // At 12:01:00 the adapter is set up again, so the reception-enabled message appears a second
    // time.
    c->tick();
    EXPECT_TRUE(c->state().adapterReady());
    EXPECT_EQ(views.texts().count(QStringLiteral("Прием разрешен")), 2);
}

TEST_F(ConsoleTest, MinuteAndHourTasksRunInOrder) {
    auto c = make();
    QStringList ran;
    // A remote link that records only reconnect, so the minute task of that name can be seen
    // running.
    struct Link : RemoteLink {
        QStringList& ran;
        explicit Link(QStringList& r) : ran(r) {}
        bool sendDeviceRequest(UzelIdent, std::uint32_t) override { return true; }
        bool sendDeviceFrame(UzelIdent, std::uint32_t, const std::uint8_t*, int) override { return true; }
        void reconnect() override { ran << "reconnect"; }
        void close() override {}
    } link(ran);
    c->setRemoteLink(&link);
    // Inserted around the console's own tasks as the system does it.
    PeriodicTasks& minute = c->minuteTasks();
    // insertBefore puts tasks ahead of the console's reopen task, while add appends them after the
    // console's own tasks.
    minute.insertBefore("reopen", "expire", [&](const QDateTime&) { ran << "expire"; });
    minute.insertBefore("reopen", "mail", [&](const QDateTime&) { ran << "mail"; });
    minute.add("inactive", [&](const QDateTime&) { ran << "inactive"; });
    minute.add("update", [&](const QDateTime&) {
        ran << (c->state().listWindowOpen() ? "update, list open" : "update");
    });
    PeriodicTasks& hour = c->hourTasks();
    hour.add("update", [&](const QDateTime& t) { ran << "arm update " + t.toString("ddd HH:mm"); });
    hour.add("time", [&](const QDateTime& t) {
        if (t.time().hour() == 3 && c->state().settings().timeSync)
            ran << "time";
    });
    // The console's own minute tasks are reopen, commit, reconnect and adapter, in that order,
    // between the inserted and the appended ones.
    EXPECT_EQ(minute.names(), QStringList({"expire", "mail", "reopen", "commit", "reconnect", "adapter",
                                           "inactive", "update"}));
    ASSERT_TRUE(c->start());
    stateForTest(*c).settings.timeSync = true;
    stateForTest(*c).remoteMode = true;

    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 1)));
    c->tick();
    EXPECT_TRUE(ran.isEmpty()) << "second 1 runs no minute task";

    // At 12:01:00, with remote mode on and the link down, reconnect runs. No hour task runs
    // because the minute is not 0.
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    c->tick();
    EXPECT_EQ(ran, QStringList({"expire", "mail", "reconnect", "inactive", "update"}));
    c->tick();
    EXPECT_EQ(ran.size(), 5) << "a second tick within the same second 0 runs no minute task again";

    ran.clear();
    stateForTest(*c).remoteLinkUp = true;
    stateForTest(*c).listWindowOpen = true;
    // 10:00:00 on the same day is still a new minute and a full hour. With the link up, reconnect
    // is skipped, and the hour tasks run after the minute tasks; the time task stays quiet because
    // the hour is not 3.
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(10, 0, 0)));
    c->tick();
    EXPECT_EQ(ran, QStringList({"expire", "mail", "inactive", "update, list open", "arm update Mon 10:00"}));

    ran.clear();
    // At 03:00 the time task runs only while timeSync is on, so it runs on the 2nd and not on the
    // 3rd.
    clock.set(QDateTime(QDate(2030, 4, 2), QTime(3, 0, 0)));
    c->tick();
    EXPECT_EQ(ran.last(), QStringLiteral("time"));
    stateForTest(*c).settings.timeSync = false;
    ran.clear();
    clock.set(QDateTime(QDate(2030, 4, 3), QTime(3, 0, 0)));
    c->tick();
    EXPECT_FALSE(ran.contains("time"));
}

TEST_F(ConsoleTest, AlarmSignalBlinksWhileTheIndicatorIsOn) {
    auto c = make();
    ASSERT_TRUE(c->start());
    views.shown = true;
    // With the indicator on, each tick flips the signal's shape, starting with true, and these
    // four ticks raise two alerts.
    stateForTest(*c).alarmIndicatorOn = true;
    std::vector<bool> shapes;
    for (int i = 0; i < 4; ++i) {
        c->tick();
        shapes.push_back(views.shapes);
    }
    EXPECT_EQ(shapes, std::vector<bool>({true, false, true, false}));
    EXPECT_EQ(views.alerts, 2);

    // With blinkCounter at 3600 the next tick turns the indicator off, hides the signal and
    // restarts the counter at 0; later ticks leave the shape false.
    stateForTest(*c).blinkCounter = 3600;
    c->tick();
    EXPECT_FALSE(c->state().alarmIndicatorOn());
    EXPECT_FALSE(views.shown);
    EXPECT_EQ(c->state().blinkCounter(), 0u);
    c->tick();
    c->tick();
    EXPECT_FALSE(views.shapes);
}

} // namespace

int main(int argc, char** argv) {
    // The console's Qt objects, signals and timers need an application object before any test
    // runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
