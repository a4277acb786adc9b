// A one-day trend of one controller out of a month of log (bench/TrendMonth.h: 200 controllers,
// 10 million rows in one monthly table), queried through BuildTempTrend as the trend window and the
// node-link server do. Measured without the log index, building it, and with it.
//
// listBesideTrends: a console's point list asked on the reader while N other consoles each wait
// for a month-long trend (300k reports of one controller, the month indexed): the trends as one
// query each (argument 0, as the reader took them before) or a day's slice at a time (1).
//   bench_trend --benchmark_counters_tabular=true

#include "nodelink/RemoteQueries.h"

#include "TrendMonth.h"
#include "storage/EventReader.h"
#include "storage/Schema.h"

#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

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

// An event database of its own: 200 controllers in the register, and March holding 300k
// reports of controller 5 over 28 days, indexed.
QString busyMonthFile() {
    static QTemporaryDir dir;
    static const QString file = [] {
        DbConnection db(TransactionMode::ReadCommitted);
        openDatabases(dir.path(), db);
        for (int n = 1; n <= 200; ++n)
            db.execute(QStringLiteral("insert into SPISKEL (UZELIDENT, NAMEUZEL, PRIBORNO, TYPENO, NOMZDAN, "
                                      "NAMEZDAN) values (0, 'node', :N, 2, 1, 'building')"),
                       {{QStringLiteral("N"), n}});
        const QDate march(2030, 3, 1);
        FrameLog(db).tableFor(QDateTime(march, QTime(0, 0)));
        db.execute(QStringLiteral("DROP INDEX ") + logIndexName(frameLogTableName(march)));
        db.commit();
        db.executePositional(
            QStringLiteral("execute block as declare i integer = 0; begin while (i < 300000) do begin "
                           "insert into %1 (DATEINF, IDENTCAN, UZELIDENT, LENGDATA, DATACAN12, DATACAN34, "
                           "DATACAN56, DATACAN78) values (dateadd(:i * 8 second to timestamp "
                           "'2030-03-02 00:00'), %2, 0, 8, mod(:i, 100), 257, 514, 771); "
                           "i = i + 1; end end")
                .arg(frameLogTableName(march))
                .arg(std::int32_t(kTrendWord | makeDeviceKey(5, 2))),
            {});
        db.commit();
        createLogIndex(db, frameLogTableName(march));
        const QString path = db.fileName();
        db.close();
        return path;
    }();
    return file;
}

void listBesideTrends(benchmark::State& state) {
    const bool steps = state.range(0) != 0;
    const int trends = int(state.range(1));
    EventReader reader;
    std::mutex mutex;
    std::condition_variable done;
    std::set<quint64> ready;
    QObject::connect(
        &reader, &EventReader::ready, &reader,
        [&](quint64 ticket, const QByteArray&) {
            std::lock_guard lock(mutex);
            ready.insert(ticket);
            done.notify_all();
        },
        Qt::DirectConnection);
    reader.start(busyMonthFile());
    const double from = toDayCount(QDateTime(QDate(2030, 3, 1), QTime(0, 0)));
    const std::uint32_t word = kTrendWord | makeDeviceKey(5, 2);
    const auto waitFor = [&](quint64 ticket) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ready.count(ticket) != 0; });
    };
    // Warm: every attachment has read the month once.
    for (quint64 t = 1; t <= quint64(EventReader::kWorkers); ++t)
        reader.post(t, t, [&](DbConnection& db) { return BuildTempTrend(db, from, from + 31, word, 0, 0); });
    for (quint64 t = 1; t <= quint64(EventReader::kWorkers); ++t)
        waitFor(t);
    quint64 ticket = 100;
    std::vector<double> trendMs;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const quint64 first = ticket + 1;
        for (int i = 0; i < trends; ++i) {
            ++ticket;
            if (steps)
                reader.postSteps(ticket, quint64(i + 1),
                                 [q = TrendQuery::temp(from, from + 31, word, 0, 0)](
                                     DbConnection& db) mutable { return q.step(db); });
            else
                reader.post(ticket, quint64(i + 1), [&](DbConnection& db) {
                    return BuildTempTrend(db, from, from + 31, word, 0, 0);
                });
        }
        QThread::msleep(20); // the trends are under way
        const quint64 list = ++ticket;
        QElapsedTimer listClock;
        listClock.start();
        reader.post(list, 1000, [](DbConnection& db) { return BuildPointList(db); });
        waitFor(list);
        state.SetIterationTime(double(listClock.nsecsElapsed()) / 1e9);
        for (quint64 t = first; t < list; ++t)
            waitFor(t);
        trendMs.push_back(double(clock.elapsed()));
    }
    std::sort(trendMs.begin(), trendMs.end());
    state.counters["trends_ms"] = trendMs.empty() ? 0.0 : trendMs[trendMs.size() / 2];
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

BENCHMARK(listBesideTrends)
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->ArgNames({"steps", "trends"})
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
