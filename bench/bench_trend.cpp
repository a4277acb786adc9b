// A one-day trend of one controller out of a month of log (bench/TrendMonth.h: 200 controllers,
// 10 million rows in one monthly table), queried through BuildTempTrend as the trend window and the
// node-link server do. Measured without the log index, building it, and with it.
//   bench_trend --benchmark_counters_tabular=true

#include "nodelink/RemoteQueries.h"

#include "TrendMonth.h"

#include <benchmark/benchmark.h>

using namespace kelcon;
using namespace kelcon::bench;

namespace {

void setIndex(DbConnection& db, bool wanted) {
    const bool has = db.indexExists(logIndexName(kTable));
    if (has && !wanted) {
        db.execute(QStringLiteral("DROP INDEX ") + logIndexName(kTable));
        db.commit();
    } else if (!has && wanted) {
        createLogIndex(db, kTable);
    }
}

// Argument: 1 with the index, 0 without.
void oneDayTrend(benchmark::State& state) {
    DbConnection db(TransactionMode::ReadCommitted);
    db.open(monthFile());
    setIndex(db, state.range(0) != 0);
    db.close();
    // A fresh attachment, as the console has after start: no plans prepared with the other state.
    db.open(monthFile());
    const double begin = toDayCount(QDateTime(kMonth.addDays(9), QTime(0, 0)));
    const double end = begin + 1.0;
    const std::uint32_t word = kTrendWord | makeDeviceKey(kProbe, 2);
    std::size_t points = 0;
    for (auto _ : state) {
        const QByteArray reply = BuildTempTrend(db, begin, end, word, 0, 0);
        points = std::size_t(reply.size() - 7) / 16;
        db.commit();
    }
    state.counters["points"] = double(points);
    state.counters["rows"] = double(rowCount());
}

void buildIndex(benchmark::State& state) {
    DbConnection db(TransactionMode::ReadCommitted);
    db.open(monthFile());
    for (auto _ : state) {
        state.PauseTiming();
        setIndex(db, false);
        state.ResumeTiming();
        createLogIndex(db, kTable);
    }
    state.counters["rows"] = double(rowCount());
}

} // namespace

BENCHMARK(oneDayTrend)->Arg(0)->Iterations(3)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(buildIndex)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(oneDayTrend)
    ->Arg(1)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
