// The whole road of a received frame, as the console's poll drives it: FrameDispatcher::dispatch on
// a real event database with forced writes (month table check, relay to no consoles, register
// look-up and update, alarm text and record, frame-log insert), in frames per second.
//
// The plant: 200 controllers (70 KEL-02, 50 KEL-04, 60 KEL-08, 20 KEL-06 with three zones each)
// whose rows already exist, sending a fixed pseudo-random mix of parameter, state, zone
// temperature, name, alarm-status, alarm and alarm-clear frames (shares in `kMix`).
//
// Commits follow the console's commit timer: the first write after a commit arms it and 250 ms
// later everything written goes in one commit. Without an event loop the elapsed time is checked
// after every frame instead, which commits at the same pace. A 1 s pace is run for comparison.
//
// Besides frames/s the counters show the commits' share: seconds spent committing and the page
// writes of a commit (with forced writes each one waits for the disk).
//
// The fourth argument picks the road of the database work: 0 = on the dispatching thread, one
// statement at a time (the register looked up and updated in SPISKEL for every frame); 1 = the
// in-memory register and the writer thread (batches, its own attachment). "wall frames/s" counts
// the whole road: from the first frame until the writer has committed the last one.
//
// uiLatency feeds 5,000 frames a second through an event loop, as the adapter's poll does, and
// measures how late a 5 ms probe timer fires (p50, p99, worst).
//
// Run from the disk under test (the files go to $TMPDIR, by default /tmp):
//   bench_dispatch --benchmark_counters_tabular=true
// Into a Firebird server instead: KELCON_BENCH_DATABASE=localhost/3055:/path/folder/prefix (one
// new file per case is made beside it; start from an empty folder).
//
// dispatchFramesToBroker runs the writer road with the console's MQTT publishing on, against a
// mosquitto started for it on loopback (sixth argument 1), or one that stopped reading (2: SIGSTOP
// after connecting); 0 is the same run without MQTT.

#include "alarms/AlarmRecorder.h"
#include "can/AlarmText.h"
#include "can/DeviceRegister.h"
#include "can/FrameDispatcher.h"
#include "can/Links.h"
#include "can/RegisterMirror.h"
#include "core/ConsoleState.h"
#include "core/Cp1251.h"
#include "core/DbErrorReporter.h"
#include "core/EventLog.h"
#include "storage/Db.h"
#include "storage/EventWriter.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "storage/Schema.h"

#include "BrokerSide.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

using namespace kelcon;

namespace {

struct Controller {
    int number, type;
};

std::vector<Controller> plant() {
    std::vector<Controller> c;
    int number = 1;
    for (const auto& [type, count] : {std::pair{2, 70}, {4, 50}, {8, 60}, {6, 20}}) {
        for (int i = 0; i < count; ++i)
            c.push_back({number++, type});
    }
    return c;
}

TCanFrame nameHalf(std::uint32_t word, int zdan, const char* five) {
    TCanFrame f = makeFrame(word, {std::uint8_t(zdan), 1, 0});
    const QByteArray b = toCp1251(QString::fromUtf8(five));
    std::copy_n(b.constData(), 5, f.data.begin() + 3);
    f.len = 8;
    return f;
}

// Write calls of the process so far: with forced writes every page the engine writes is one
// synchronous write. (The alarm lines' file appends count too, so only commits are measured.)
qint64 writeCalls() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("syscw:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return 0;
}

// Frames per kind out of 100.
constexpr int kMix[] = {
    45, // parameter report (KEL-06: zone temperatures)
    33, // state report
    8,  // name half
    10, // alarm status words
    2,  // alarm report with alarm bits: an alarm line
    2,  // alarm cleared
};

std::vector<TCanFrame> traffic(const std::vector<Controller>& plant, std::size_t count) {
    std::mt19937 rng(4462);
    std::uniform_int_distribution<int> pick(0, int(plant.size()) - 1), percent(0, 99), byte(0, 255);
    std::vector<TCanFrame> frames;
    frames.reserve(count);
    while (frames.size() < count) {
        const Controller& c = plant[std::size_t(pick(rng))];
        const std::uint32_t key = makeDeviceKey(c.number, c.type);
        const auto v = [&] { return std::uint8_t(byte(rng)); };
        int p = percent(rng), kind = 0;
        while (p >= kMix[kind])
            p -= kMix[kind++];
        switch (kind) {
        case 0:
            frames.push_back(
                c.type == 6 ? makeFrame(key | 0x8000FF09u, {0x00, 21, 0x20, 20, 0x40, 19, 0x21, 22})
                            : makeFrame(key | kParameterReport, {0x20, v(), 0x21, 40, 0x40, 62, 0x41, v()}));
            break;
        case 1:
            frames.push_back(makeFrame(key | kStateReport, {0x01, v(), 0x10, 0x03, 0x20, 0x01}));
            break;
        case 2:
            frames.push_back(nameHalf(key | (percent(rng) < 50 ? 0xDF04u : 0xDF05u), c.number % 40,
                                      percent(rng) < 50 ? "Котел" : "ьная "));
            break;
        case 3:
            frames.push_back(makeFrame(key | 0x8000FF0Bu, {0, 0, 1, 0, 5, 0, 6, 0}));
            break;
        case 4:
            frames.push_back(makeFrame(key | kAlarmReport, {0, std::uint8_t(1 << (v() % 8)), 2, 0}));
            break;
        default:
            frames.push_back(makeFrame(key | kAlarmClearReport, {}));
            break;
        }
    }
    return frames;
}

QString benchLocation(const QString& name) {
    const QString server = qEnvironmentVariable("KELCON_BENCH_DATABASE");
    return server.isEmpty() ? QString() : server + QStringLiteral("-") + name + QStringLiteral(".fdb");
}

// Arguments: 1 = the register's index as storage creates it at start, 0 = dropped as in files
// that predate it (every look-up scans SPISKEL); the commit pace in milliseconds; 1 = the month's
// log table with its index (identifier, node, time) as the frame log creates it, 0 = without, as
// tables of older versions are; 0 = database work on the dispatching thread, 1 = the writer's;
// frames a second fed through an event loop for the latency probe (0: as fast as it goes).

void dispatchFrames(benchmark::State& state) {
    const qint64 commitMs = state.range(1);
    const bool writerPath = state.range(3) == 1;
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    const std::int64_t paced = state.range(4);
    const QString location = benchLocation(QStringLiteral("%1-%2-%3-%4-%5")
                                               .arg(state.range(0))
                                               .arg(state.range(1))
                                               .arg(state.range(2))
                                               .arg(state.range(3))
                                               .arg(paced));
    if (!dir.isValid() || openDatabases(dir.path(), db, location) != 0) {
        state.SkipWithError("cannot create the databases");
        return;
    }
    QStringList drop;
    if (state.range(0) == 0)
        drop << kSpiskelDeviceIndex;
    if (state.range(2) == 0) {
        FrameLog(db).tableFor(QDateTime(QDate(2030, 4, 1), QTime(8, 0)));
        drop << logIndexName(frameLogTableName(QDate(2030, 4, 1)));
    }
    if (!drop.isEmpty()) {
        // Start-up has used the indexes; only a fresh attachment can drop them.
        const QString file = db.fileName();
        db.close();
        {
            DbConnection ddl;
            ddl.open(file);
            for (const QString& index : drop) {
                ddl.execute(QStringLiteral("DROP INDEX ") + index);
                ddl.commit();
            }
        }
        db.open(file);
    }

    ManualClock clock(QDateTime(QDate(2030, 4, 1), QTime(8, 0)));
    ConsoleState consoleState;
    EventLog log(dir.path(), clock);
    DbErrorReporter dbErrors(log, clock);
    FrameLog frameLog(db);
    DeviceRegister reg(db, clock);
    reg.setNodeName([](UzelIdent) { return QString(); });
    AlarmRecorder recorder(AlarmRecorder::Deps{log, consoleState, db, dbErrors});
    FrameDispatcher dispatcher(FrameDispatcher::Deps{consoleState, frameLog, reg, recorder, dbErrors});
    struct NoClients : NodeRegistry { // a server without clients
        int relayToNode(UzelIdent, const TCanFrame&) override { return 1; }
        void relayToConsoles(const TCanFrame&, UzelIdent) override {}
        QString nameOfNode(UzelIdent) const override { return {}; }
    } noClients;
    dispatcher.setNodeRegistry(&noClients);
    AlarmNames names;
    names.buildingName = [&db](UzelIdent node, int number, int type) {
        QString name;
        db.forEach(
            QStringLiteral("select NameZdan from SPISKEL where UzelIdent=:Uzel_ID and PriborNo=:NomerUstr "
                           "and TypeNo=:TypeUstr"),
            {{QStringLiteral("Uzel_ID"), node},
             {QStringLiteral("NomerUstr"), number},
             {QStringLiteral("TypeUstr"), type}},
            [&](const DbRow& row) {
                name = row.toString(QStringLiteral("NAMEZDAN")).trimmed();
                return false;
            });
        return name;
    };
    RegisterMirror mirror(clock);
    mirror.setNodeName([](UzelIdent) { return QString(); });
    EventWriter writer;
    QueuedFrameStore store(mirror, writer);
    if (writerPath) {
        mirror.load(db);
        db.commit();
        writer.start(db.fileName(), int(commitMs));
        dispatcher.setStore(&store);
        recorder.setTableWriter([&](const QDateTime& at, UzelIdent node, const QString& text) {
            writer.postAlarm(at, node, text);
        });
        names.buildingName = [&](UzelIdent node, int number, int type) {
            return mirror.buildingName(node, number, type);
        };
    }
    dispatcher.setAlarmNames(names);

    // Every controller has been heard before: its rows and names exist.
    const std::vector<Controller> controllers = plant();
    QDateTime t = clock.now();
    for (const Controller& c : controllers) {
        const std::uint32_t key = makeDeviceKey(c.number, c.type);
        dispatcher.dispatch(nameHalf(key | 0xDF04u, c.number % 40, "Котел"), t, 0);
        dispatcher.dispatch(nameHalf(key | 0xDF05u, c.number % 40, "ьная "), t, 0);
        for (int zone = 0; c.type == 6 && zone < 3; ++zone)
            dispatcher.dispatch(nameHalf(key | 0xD004u | std::uint32_t(zone << 8), c.number % 40, "Зал 1"), t,
                                0);
    }
    db.commit();
    if (writerPath)
        writer.waitCommitted(600000);

    std::unique_ptr<BrokerSide> broker;
    if (gBrokerMode != 0) {
        broker = std::make_unique<BrokerSide>(dir.path(), clock, dispatcher, recorder, gBrokerMode == 2);
        if (!broker->ready()) {
            state.SkipWithError("no broker");
            return;
        }
    }

    const std::vector<TCanFrame> frames = traffic(controllers, 20000);
    QElapsedTimer sinceCommit, committing;
    bool dirty = false;
    std::size_t n = 0;
    std::int64_t commits = 0, commitNs = 0, commitWrites = 0;
    auto commit = [&] {
        const qint64 w = writeCalls();
        committing.start();
        db.commit();
        commitNs += committing.nsecsElapsed();
        commitWrites += writeCalls() - w;
        ++commits;
    };
    std::atomic<int> writerFailures{0};
    QObject::connect(&writer, &EventWriter::failed, [&](const QString&) { ++writerFailures; });
    QElapsedTimer wall;
    wall.start();
    if (paced > 0) {
        // The console's thread: frames come in batches every 10 ms, a probe timer asks every 5 ms
        // how late it is.
        std::vector<double> late;
        for (auto _ : state) {
            QEventLoop loop;
            QTimer feed, probe, end;
            QElapsedTimer since;
            since.start();
            qint64 expected = 5;
            probe.setTimerType(Qt::PreciseTimer);
            QObject::connect(&probe, &QTimer::timeout, [&] {
                const qint64 now = since.elapsed();
                late.push_back(double(std::max<qint64>(0, now - expected)));
                expected = now + 5;
            });
            feed.setTimerType(Qt::PreciseTimer);
            QObject::connect(&feed, &QTimer::timeout, [&] {
                for (std::int64_t i = 0; i < paced / 100; ++i) {
                    dispatcher.dispatch(frames[n % frames.size()], t, 0);
                    if (++n % 100 == 0) {
                        t = t.addMSecs(13);
                        clock.set(t);
                    }
                }
                if (!writerPath && (!dirty || sinceCommit.elapsed() >= commitMs)) {
                    if (dirty)
                        commit();
                    dirty = !dirty;
                    sinceCommit.start();
                }
            });
            QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
            probe.start(5);
            feed.start(10);
            end.start(10000);
            loop.exec();
        }
        std::sort(late.begin(), late.end());
        const auto at = [&](double q) {
            return late.empty() ? 0.0 : late[std::size_t(q * double(late.size() - 1))];
        };
        state.counters["late p50 ms"] = at(0.5);
        state.counters["late p99 ms"] = at(0.99);
        state.counters["late max ms"] = late.empty() ? 0.0 : late.back();
    } else {
        // Without pacing, as fast as it goes.
        for (auto _ : state) {
            dispatcher.dispatch(frames[n % frames.size()], t, 0);
            if (++n % 100 == 0) { // the poll's batch: one receive time for up to 100 frames
                t = t.addMSecs(13);
                clock.set(t);
                if (broker)
                    broker->serve();
            }
            if (writerPath) {
                continue; // the writer commits at its own pace
            } else if (!dirty) {
                dirty = true;
                sinceCommit.start();
            } else if (sinceCommit.elapsed() >= commitMs) {
                commit();
                dirty = false;
            }
        }
    }
    commit();
    if (writerPath && !writer.waitCommitted(600000))
        state.SkipWithError("the writer did not finish");
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    writer.stop();
    state.counters["wall frames/s"] = double(n) / wallSeconds;
    if (dbErrors.failing() || writerFailures > 0)
        state.SkipWithError("database errors during dispatch");
    state.SetItemsProcessed(std::int64_t(n));
    state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    // Where the wall time goes: the commits (forced writes: one synchronous write per dirty page)
    // and the dispatching between them.
    state.counters["commits"] = double(commits);
    state.counters["ms/commit"] = double(commitNs) / 1e6 / double(std::max<std::int64_t>(commits, 1));
    state.counters["commit s"] = double(commitNs) / 1e9;
    state.counters["writes/commit"] = double(commitWrites) / double(std::max<std::int64_t>(commits, 1));
    if (broker)
        broker->count(state);
}

void dispatchFramesToBroker(benchmark::State& state) {
    gBrokerMode = int(state.range(5));
    dispatchFrames(state);
    gBrokerMode = 0;
}

} // namespace

BENCHMARK(dispatchFrames)
    ->Args({1, 250, 1, 0, 0})
    ->Args({1, 250, 1, 1, 0})
    ->Iterations(60000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(dispatchFrames)
    ->Args({1, 250, 0, 0, 0})
    ->Args({1, 250, 0, 1, 0})
    ->Iterations(60000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(dispatchFrames)
    ->Args({1, 1000, 1, 0, 0})
    ->Args({1, 1000, 1, 1, 0})
    ->Iterations(60000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(dispatchFrames)
    ->Args({0, 250, 1, 0, 0})
    ->Args({0, 250, 1, 1, 0})
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// The latency probe: 5,000 frames a second for 10 s.
BENCHMARK(dispatchFrames)
    ->Args({1, 250, 1, 0, 5000})
    ->Args({1, 250, 1, 1, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same run without and with the broker, one after the other.
BENCHMARK(dispatchFramesToBroker)
    ->Args({1, 250, 1, 1, 0, 0})
    ->Args({1, 250, 1, 1, 0, 1})
    ->Args({1, 250, 1, 1, 0, 2})
    ->Iterations(60000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
