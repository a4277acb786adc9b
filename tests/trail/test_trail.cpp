/*
 * Tests the command trail: how a request word with its data becomes a trail entry and how that
 * entry reads in words, then how the console follows a sent command until a controller's report
 * confirms it or the confirmation time runs out. The Trail fixture joins a console's scripted
 * adapter to a simulated plant. step() feeds each frame the console sent into the Simulator,
 * advances time by one second and ticks the console until the adapter's incoming queue is empty.
 * One test starts a second, remote-only console that connects over TCP, so commands relayed from
 * another console can be checked. Stored rows are read only after the event writer commits.
 */
#include "support/ConsoleFiles.h"
#include "support/FakeAdapter.h"
#include "support/FreePort.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"
#include "support/TempConsole.h"

#include "Simulator.h"
#include "can/Requests.h"
#include "storage/Schema.h"
#include "storage/SettingsStore.h"
#include "system/KelconSystem.h"
#include "trail/CommandTracker.h"
#include "trail/TrailWords.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

using namespace kelcon;
using namespace kelcon::kelsim;

namespace {

// openDevice runs four seconds, so the steps sent right after it are stamped 10:00:14, which is
// kStart plus 4 s.
const QDateTime kStart(QDate(2030, 1, 14), QTime(10, 0, 10));

// Spins the event loop in 20 ms slices until done() holds, and returns false once ms milliseconds
// have passed, so a test can assert on the result instead of hanging.
bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct Station : TempConsole {
    // A TempConsole started at kStart that also hands out the system's command tracker.
    Station() : TempConsole(kStart) {}
    CommandTracker& trail() { return system->commands(); }
};

// The console's own bus is the default plant's: what the console sends reaches the simulated
// controllers, what they send comes back through the scripted adapter.
class Trail : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        port = freePort();
        // The plant console listens on a free port with the password settings given, so the second
        // console can connect to it.
        presetSettings(plant.dir.path(),
                       {{"portremot", QString::number(port)}, {"passw_vkl", "true"}, {"passw_upr", "Ключ7"}});
        // The plant uses the scripted adapter, which must be ready before the simulator is
        // attached.
        plant.start(true);
        ASSERT_TRUE(plant.console().state().adapterReady());
        sim = std::make_unique<Simulator>(defaultPlant(), plant.clock);
    }
    void TearDown() override {
        // remote.system stays null unless a test started the second console.
        if (remote.system)
            remote.system->shutDown();
        plant.system->shutDown();
    }

    // One second of plant and console time.
    void step() {
        // Lets pending network and signal work run, so frames handed over by the remote link reach
        // the sent list before it is read.
        QCoreApplication::processEvents();
        auto& sent = fake::script().sent;
        // sentSeen marks how far the sent list has already been fed to the simulator, so each
        // frame reaches it only once.
        for (; sentSeen < sent.size(); ++sentSeen)
            sim->receive(0, sent[sentSeen]);
        plant.clock.advance(1);
        for (const OutFrame& f : sim->advance().frames) {
            // Only frames for node 0, the console's own bus, go into the adapter's incoming queue.
            // framesOf counts them by device, so the two-console test knows how many relayed
            // frames to wait for.
            if (f.uzel == 0) {
                fake::script().incoming.push_back(f.frame);
                ++framesOf[deviceKey(f.frame.ident)];
            }
        }
        // Ticking until the queue is empty hands the console every report of this second before
        // the next step.
        while (!fake::script().incoming.empty())
            plant.console().tick();
    }
    void run(int seconds) {
        for (int i = 0; i < seconds; ++i)
            step();
    }

    // What a list window does before it opens a device window: ask for all of the device's data.
    void openDevice(std::uint32_t key) {
        run(2);
        // 0 means the request went out. The seconds run before and after it let the device's
        // reports reach the console, so the value a later step starts from is known.
        ASSERT_EQ(plant.console().requests().sendRequest(0, deviceDataWord(key)), 0);
        run(2);
    }

    TrailState stateOf(int number, int type) {
        // The state of the newest command for the given device on node 0, or NotSent when none was
        // recorded.
        const auto last = plant.trail().lastCommand(0, number, type);
        return last ? last->state : TrailState::NotSent;
    }

    Station plant;
    Station remote;
    quint16 port = 0;
    std::unique_ptr<Simulator> sim;
    std::size_t sentSeen = 0;
    std::map<std::uint32_t, int> framesOf; // by device key, as the plant sent them
};

struct KindCase {
    // One request and the entry it must give; an empty op means the word is no command and yields
    // no entry.
    const char* name;
    std::uint32_t word;
    std::vector<std::uint8_t> data; // empty: a remote request
    std::optional<TrailOp> op;
    int slot, param;
    const char* text;
};

// The trail as stored: its rows go through the console's writer.
QList<TrailEntry> storedTrail(Console& console) {
    // Rows reach the database through the writer thread, so they are read only after everything
    // queued has been committed.
    EXPECT_TRUE(console.eventWriter().waitCommitted(20000));
    return readTrail(console.eventDb());
}

} // namespace

TEST(TrailWords, WhatTheTrailKeeps) {
    const std::uint32_t k = makeDeviceKey(5, 8);
    const KindCase cases[] = {
        {"step up", requestWord(k, 2, 1, RequestOp::Increase), {}, TrailOp::Increase, 2, 1, "увеличить"},
        {"step down of hot water",
         requestWord(k, kSlotGVS, 1, RequestOp::Decrease),
         {},
         TrailOp::Decrease,
         4,
         1,
         "уменьшить"},
        {"switch-off", requestWord(k, 0, 15, RequestOp::Decrease), {}, TrailOp::Decrease, 0, 15, "выключить"},
        {"switch-on", requestWord(k, 0, 15, RequestOp::Increase), {}, TrailOp::Increase, 0, 15, "включить"},
        {"alarm reset", resetAlarmsWord(k), {}, TrailOp::ResetAlarms, 7, 0, "сброс аварий"},
        {"mode command", k | kCommandDop, {0x1E, 1, 0, 0, 0}, TrailOp::ModeCommand, 0, 30, "команда режима"},
        {"group command",
         makeDeviceKey(0, 6) | kCommandGroup,
         {62, 0, 1, 2, 3},
         TrailOp::GroupCommand,
         1,
         30,
         "групповая команда"},
        {"device data request is no command", deviceDataWord(k), {}, std::nullopt, 0, 0, ""},
        {"circuit data request is no command", slotDataWord(k, 1), {}, std::nullopt, 0, 0, ""},
        {"presence poll is no command", presencePollWord(5, 8), {}, std::nullopt, 0, 0, ""},
        {"operation 6 outside the device slot is no reset",
         requestWord(k, 1, 0, RequestOp::ResetAlarms),
         {},
         std::nullopt,
         0,
         0,
         ""},
        {"time broadcast is no command",
         kelcon::kTimeBroadcastWord,
         {0, 3, 0, 14, 1, 30},
         std::nullopt,
         0,
         0,
         ""},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests without data are passed with a null pointer. Node 3 is given here and must come
        // back in the entry.
        const auto e = trailEntryOf(3, c.word, c.data.empty() ? nullptr : c.data.data(), int(c.data.size()));
        // An entry must exist exactly when the case expects a command; words without one skip the
        // field checks.
        ASSERT_EQ(e.has_value(), c.op.has_value());
        if (!e)
            continue;
        EXPECT_EQ(e->op, *c.op);
        EXPECT_EQ(e->slot, c.slot);
        EXPECT_EQ(e->param, c.param);
        EXPECT_EQ(e->node, 3);
        EXPECT_EQ(trailOperationText(*e), QString::fromUtf8(c.text));
    }
}

// Every parameter a window sends reads as that window labels it; mode and group commands by meaning.
TEST(TrailWords, ParametersAndCommandsInWords) {
    const struct {
        const char* name;
        int type;
        std::uint32_t word;
        std::vector<std::uint8_t> data;
        const char* param;
        const char* command;
    } cases[] = {
        {"KEL-08 circuit minimum",
         8,
         requestWord(makeDeviceKey(5, 8), 1, 1, RequestOp::Increase),
         {},
         "t° min",
         "увеличить"},
        {"curve", 8, requestWord(makeDeviceKey(5, 8), 0, 11, RequestOp::Decrease), {}, "кривая", "уменьшить"},
        {"user curve at +8 °C",
         8,
         requestWord(makeDeviceKey(5, 8), 1, 14, RequestOp::Increase),
         {},
         "точка пользовательской кривой при +8°C",
         "увеличить"},
        {"user curve at -8 °C",
         2,
         requestWord(makeDeviceKey(21, 2), 0, 16, RequestOp::Decrease),
         {},
         "точка пользовательской кривой при -8°C",
         "уменьшить"},
        {"KEL-02 return limit",
         2,
         requestWord(makeDeviceKey(21, 2), 0, 13, RequestOp::Increase),
         {},
         "t°обр.max",
         "увеличить"},
        {"daily reduction",
         4,
         requestWord(makeDeviceKey(12, 4), 2, 2, RequestOp::Increase),
         {},
         "величина суточного понижения",
         "увеличить"},
        {"weekly reduction's last day",
         8,
         requestWord(makeDeviceKey(5, 8), 0, 9, RequestOp::Increase),
         {},
         "день окончания недельного понижения",
         "увеличить"},
        {"hot-water set-point",
         8,
         requestWord(makeDeviceKey(5, 8), kSlotGVS, 1, RequestOp::Increase),
         {},
         "поддерж. t° ГВС",
         "увеличить"},
        {"hot water off",
         4,
         requestWord(makeDeviceKey(12, 4), kSlotGVS, 15, RequestOp::Decrease),
         {},
         "контур ГВС",
         "выключить"},
        {"boiler rotation",
         8,
         requestWord(makeDeviceKey(5, 8), kSlotKotly, 31, RequestOp::Increase),
         {},
         "ротация котлов",
         "увеличить"},
        {"a zone's set-point: slot 4 is a zone, not hot water",
         6,
         requestWord(makeDeviceKey(31, 6), 4, 1, RequestOp::Increase),
         {},
         "t° поддерж",
         "увеличить"},
        {"a parameter no window sends keeps its number",
         8,
         requestWord(makeDeviceKey(5, 8), kSlotKotly, 20, RequestOp::Increase),
         {},
         "20",
         "увеличить"},
        {"alarm reset", 8, resetAlarmsWord(makeDeviceKey(5, 8)), {}, "", "сброс аварий"},
        {"weekend of one controller",
         8,
         makeDeviceKey(5, 8) | kCommandDop,
         {0x1E, 1, 1, 0, 0},
         "режим",
         "режим \"выходные\""},
        {"stop of one controller",
         8,
         makeDeviceKey(5, 8) | kCommandDop,
         {0x1E, 2, 1, 0, 0},
         "режим",
         "остановить"},
        {"weekend for every building",
         6,
         makeDeviceKey(0, 6) | kCommandGroup,
         {0x1E, 1, 0, 0, 0},
         "режим \"выходные\"",
         "режим \"выходные\" для всех зданий"},
        {"set-point for a floor",
         6,
         makeDeviceKey(0, 6) | kCommandGroup,
         {1, 21, 2, 1, 0},
         "t° поддерж",
         "поддерживаемая температура 21 для этажа 1 здания 2"},
        {"weekly reduction's first day for a building",
         6,
         makeDeviceKey(0, 6) | kCommandGroup,
         {7, 5, 2, 0, 0},
         "день начала недельного понижения",
         "день начала недельного понижения суббота для здания 2"},
        {"normal mode for a zone",
         6,
         makeDeviceKey(0, 6) | kCommandGroup,
         {0x1E, 0, 1, 2, 101},
         "режим \"выходные\"",
         "нормальный режим для зоны 101 (здание 1, этаж 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Node 0 is given; the entry's type comes from the device key inside the word.
        const auto e = trailEntryOf(0, c.word, c.data.empty() ? nullptr : c.data.data(), int(c.data.size()));
        ASSERT_TRUE(e);
        ASSERT_EQ(e->type, c.type);
        EXPECT_EQ(trailParamText(*e), QString::fromUtf8(c.param));
        EXPECT_EQ(trailCommandText(*e), QString::fromUtf8(c.command));
    }
}

TEST_F(Trail, SetPointStepIsConfirmedByTheControllersReport) {
    const std::uint32_t key = makeDeviceKey(5, 8);
    openDevice(key);
    std::vector<TrailEntry> changes;
    QObject::connect(&plant.trail(), &CommandTracker::commandChanged,
                     [&changes](const TrailEntry& e) { changes.push_back(e); });
    // Watches node 0's device 5 of type 8 as an open device window does, while other watches a
    // device that must stay blank.
    LastCommandWatch window(plant.trail(), 0, 5, 8); // what the open device window shows
    LastCommandWatch other(plant.trail(), 0, 12, 4);
    EXPECT_EQ(window.text(), QString());

    const std::size_t sentBefore = fake::script().sent.size();
    // The step is recorded as Sent and, since the prior value is known, put on the waiting list.
    // The console also asks for the circuit's data at once, so two frames go out.
    ASSERT_EQ(plant.console().requests().sendRequest(0, requestWord(key, 0, 1, RequestOp::Increase)), 0);
    EXPECT_EQ(stateOf(5, 8), TrailState::Sent);
    ASSERT_EQ(plant.trail().waiting(), 1) << "the controller's value before the step is known";
    ASSERT_EQ(fake::script().sent.size(), sentBefore + 2);
    EXPECT_EQ(fake::script().sent.back().ident, slotDataWord(key, 0) | kExtendedFlag)
        << "the circuit's data is asked for right after the step";

    // The controller gets at most five simulated seconds to report the changed value.
    for (int i = 0; i < 5 && stateOf(5, 8) != TrailState::Confirmed; ++i)
        step();
    EXPECT_EQ(stateOf(5, 8), TrailState::Confirmed);
    EXPECT_EQ(plant.trail().waiting(), 0);
    ASSERT_EQ(changes.size(), 2u) << "written, then confirmed";
    // Both signals carry the same entry id: first on writing, then on confirming.
    EXPECT_EQ(changes[1].id, changes[0].id);
    EXPECT_EQ(window.text(),
              QStringLiteral("последняя команда: увеличить (контур 1, t° min) в 10:00:14 — подтверждено"));
    EXPECT_EQ(other.text(), QString()) << "another device's window is not touched";

    // A mode command to many controllers is only sent, never followed.
    const std::uint8_t weekend[] = {0x1E, 1, 1, 0, 0};
    // The mode command is recorded but not added to the waiting list.
    ASSERT_EQ(plant.console().requests().sendData(0, key | kCommandDop, weekend, 5), 0);
    EXPECT_EQ(plant.trail().waiting(), 0);

    // Two rows: the confirmed step, stamped kStart plus 4 s with an empty source for this
    // console's own command, and the mode command, still Sent, with its five data bytes.
    const QList<TrailEntry> rows = storedTrail(plant.console());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].time, kStart.addSecs(4));
    EXPECT_EQ(trailDeviceText(rows[0]), QStringLiteral("KEL-08 адрес № 0005"));
    EXPECT_EQ(rows[0].op, TrailOp::Increase);
    EXPECT_EQ(rows[0].slot, 0);
    EXPECT_EQ(rows[0].param, 1);
    EXPECT_EQ(rows[0].source, QString());
    EXPECT_EQ(rows[0].state, TrailState::Confirmed);
    EXPECT_GT(rows[0].stateTime, rows[0].time);
    EXPECT_EQ(rows[1].op, TrailOp::ModeCommand);
    EXPECT_EQ(rows[1].state, TrailState::Sent);
    EXPECT_EQ(rows[1].data, QByteArray("\x1E\x01\x01\x00\x00", 5));
}

TEST_F(Trail, StepToASilentControllerEndsUnconfirmedAfterAMinute) {
    const std::uint32_t key = makeDeviceKey(21, 2);
    openDevice(key);
    FaultPlan silence;
    // A silent controller 21 sends no report, so nothing can confirm the step.
    silence.kind = FaultKind::Silent;
    silence.number = 21;
    ASSERT_TRUE(sim->applyFault(silence));

    ASSERT_EQ(plant.console().requests().sendRequest(0, requestWord(key, 1, 2, RequestOp::Increase)), 0);
    ASSERT_EQ(plant.trail().waiting(), 1);
    // Sent at 10:00:14, then three steps and kConfirmSeconds - 4 more seconds leave the command
    // one second short of its limit.
    run(3);
    plant.clock.advance(CommandTracker::kConfirmSeconds - 4);
    // The clock jumped without ticks, so check() is called by hand.
    plant.trail().check();
    EXPECT_EQ(stateOf(21, 2), TrailState::Sent) << "a minute has not passed yet";

    // One more second reaches exactly kConfirmSeconds after sending, which turns the command
    // Unconfirmed both in memory and in the stored row.
    plant.clock.advance(1);
    plant.trail().check();
    EXPECT_EQ(stateOf(21, 2), TrailState::Unconfirmed);
    EXPECT_EQ(storedTrail(plant.console()).value(0).state, TrailState::Unconfirmed);
    EXPECT_EQ(trailStatusLine(*plant.trail().lastCommand(0, 21, 2)),
              QStringLiteral(
                  "последняя команда: увеличить (контур 2, величина суточного понижения) в 10:00:14 — нет "
                  "подтверждения"));
    // The unconfirmed command is also announced once in the views' messages, naming the operation,
    // the circuit, the parameter and the device.
    EXPECT_EQ(plant.views.texts().filter(QStringLiteral("Нет подтверждения команды")),
              QStringList{QStringLiteral("Нет подтверждения команды \"увеличить\" (контур 2, величина "
                                         "суточного понижения) от KEL-02 адрес № 0021")});
}

TEST_F(Trail, CommandOfASecondConsoleIsKeptWithItsAddress) {
    presetSettings(remote.dir.path(), {{"portremot", QString::number(freePort())},
                                       {"only_remot", "true"},
                                       {"adr_disp", "127.0.0.1#Котельная"},
                                       {"passw_vkl", "true"},
                                       {"passw_upr", "Ключ7"}});
    remote.start(false);
    // After start its remote port is pointed at the plant's port, and it connects to the first
    // configured node.
    stateForTest(remote.console()).settings.remotePort = port;
    remote.system->client().connectTo(remote.console().settings().remoteNodes().value(0).entry());
    ASSERT_TRUE(waitFor([&] { return remote.console().state().remoteLinkUp(); }));

    // The remote console opens the device: its data request reaches the plant's bus, and the
    // reports come back to it relayed.
    const std::uint32_t key = makeDeviceKey(12, 4);
    int relayed = 0;
    QObject::connect(&remote.system->client(), &NodeClient::frameRelayed,
                     [&](const TCanFrame& f, UzelIdent) { relayed += deviceKey(f.ident) == key ? 1 : 0; });
    ASSERT_EQ(remote.console().requests().sendRequest(0, deviceDataWord(key)), 0);
    // Waits until the relayed request reaches the plant's adapter before stepping the plant.
    ASSERT_TRUE(waitFor([&] { return fake::script().sent.size() > sentSeen; }));
    step();
    step();
    // Every report the plant received for this device must come back to the remote console.
    ASSERT_TRUE(waitFor([&] { return relayed == framesOf[key]; }));

    ASSERT_EQ(remote.console().requests().sendRequest(0, requestWord(key, kSlotGVS, 1, RequestOp::Decrease)),
              0);
    ASSERT_TRUE(waitFor([&] { return plant.trail().lastCommand(0, 12, 4).has_value(); }));
    const TrailEntry there = *plant.trail().lastCommand(0, 12, 4);
    // On the plant the entry keeps the sending console's address and stays Sent, since the plant
    // does not follow it.
    EXPECT_EQ(there.source, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(there.op, TrailOp::Decrease);
    EXPECT_EQ(there.slot, kSlotGVS);
    EXPECT_EQ(there.param, 1);
    EXPECT_EQ(there.state, TrailState::Sent) << "a command of another console is only passed on here";
    EXPECT_EQ(storedTrail(plant.console()).value(0).source, QStringLiteral("127.0.0.1"));

    // The sending console keeps it too, and follows it through the relayed reports.
    ASSERT_EQ(remote.trail().waiting(), 1) << "the value before the step came relayed";
    // Each step waits for its relayed reports, so the remote tracker sees the changed value within
    // five steps.
    for (int i = 0; i < 5 && remote.trail().waiting() > 0; ++i) {
        step();
        ASSERT_TRUE(waitFor([&] { return relayed == framesOf[key]; }));
    }
    const auto here = remote.trail().lastCommand(0, 12, 4);
    ASSERT_TRUE(here.has_value());
    // On the sending console the source is empty, as for any command of its own.
    EXPECT_EQ(here->source, QString());
    EXPECT_EQ(here->state, TrailState::Confirmed);
}

TEST_F(Trail, RowsOlderThanTheKeptDaysGoAtStart) {
    DbConnection& db = plant.console().eventDb();
    TrailEntry e = *trailEntryOf(0, requestWord(makeDeviceKey(5, 8), 0, 1, RequestOp::Increase), nullptr, 0);
    // Rows aged 400, 40 and 1 days get ids 1400, 1040 and 1001.
    for (int age : {400, 40, 1}) {
        e.id = 1000 + age;
        e.time = kStart.addDays(-age);
        insertTrailRow(db, e);
    }
    // Opening with 30 kept days deletes the rows aged 400 and 40 days, so only id 1001 is left.
    plant.trail().open(trailDays(QStringLiteral("30")));
    const QList<TrailEntry> rows = readTrail(db);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].id, 1001);

    // An empty, non-numeric or negative setting falls back to 365 days.
    EXPECT_EQ(trailDays(QString()), 365);
    EXPECT_EQ(trailDays(QStringLiteral("abc")), 365);
    EXPECT_EQ(trailDays(QStringLiteral("-5")), 365);

    // Numbering goes on after the newest row.
    ASSERT_EQ(plant.console().requests().sendRequest(0, resetAlarmsWord(makeDeviceKey(5, 8))), 0);
    // 1001 is the only row left, so the new alarm-reset command takes id 1002.
    EXPECT_EQ(plant.trail().lastCommand(0, 5, 8)->id, 1002);
}

int main(int argc, char** argv) {
    // The consoles, sockets and signals need an application object, and waitFor needs its event
    // loop.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
