// What the durable outbox and the command trail add to the road of an alarm and of a frame.
//
// BM_OutboxAlarm: one alarm queued (append with fsync) and, once delivered, released (a "done"
// record with fsync; the file shrinks back to its header whenever nothing waits), in alarms per
// second. Run it from the disk under test (the file goes to $TMPDIR, by default /tmp); on a memory
// file system it measures only the CPU part.
//
// BM_TrailFrame: the trail's look at every received frame (find the controller's record, decode
// the frame into it), for a mix of 200 controllers, in frames per second; compare with
// bench_dispatch for the frame's whole road.
//
//   bench_outbox --benchmark_counters_tabular=true

#include "alarms/AlarmOutbox.h"
#include "can/Adapter.h"
#include "can/RequestSender.h"
#include "core/ConsoleState.h"
#include "core/DateTime.h"
#include "core/EventLog.h"
#include "storage/Db.h"
#include "trail/CommandTracker.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <random>
#include <vector>

using namespace kelcon;

namespace {

void BM_OutboxAlarm(benchmark::State& state) {
    QTemporaryDir dir;
    AlarmOutbox outbox(dir.filePath(QStringLiteral("kelcon.outbox")), {});
    outbox.open();
    const QByteArray line =
        QStringLiteral("14.01.2030 03:12:05 ->Конфликт адресов KEL-04 адрес № 0017").toUtf8();
    const auto batch = int(state.range(0)); // alarms per delivered letter
    std::vector<std::uint64_t> ids;
    for (auto _ : state) {
        ids.push_back(outbox.append(AlarmOutbox::Kind::MailLine, line));
        if (int(ids.size()) == batch) {
            outbox.remove(ids);
            ids.clear();
        }
    }
    state.counters["alarms/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutboxAlarm)->Arg(1)->Arg(10)->UseRealTime();

void BM_TrailFrame(benchmark::State& state) {
    ManualClock clock;
    ConsoleState console;
    EventLog log(QString(), clock);
    Adapter adapter(console, log, clock, {});
    RequestSender sender(console, adapter);
    DbConnection db;
    CommandTracker tracker(db, clock, sender, {});

    std::mt19937 random(7);
    std::vector<TCanFrame> frames(4096);
    const int types[] = {2, 4, 8, 6};
    for (TCanFrame& f : frames) {
        const int number = int(random() % 200) + 1;
        f.ident = makeDeviceKey(number, types[number % 4]) | (std::uint32_t(random() % 8) << 13) |
                  (std::uint32_t(random() % 32) << 8);
        f.len = 8;
        for (auto& b : f.data)
            b = std::uint8_t(random());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        tracker.frameSeen(frames[i], 0);
        i = (i + 1) % frames.size();
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrailFrame);

} // namespace

BENCHMARK_MAIN();
