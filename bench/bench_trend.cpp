// A one-day trend of one controller out of a month of log: 200 controllers, 10 million rows in
// one monthly table (as a busy plant writes in a month), queried through BuildTempTrend as the
// trend window and the node-link server do. Measured without the log index, building it, and
// with it.
//
// Filling the month takes a few minutes, so the file is built once and kept:
//   /tmp/kelcon_bench_trend/month_<rows>.fdb
// KELCON_BENCH_ROWS sets another row count (a small one while trying things out).
//
// listBesideTrends: a console's point list asked on the reader while N other consoles each wait
// for a month-long trend (300k reports of one controller, the month indexed): the trends as one
// query each (argument 0, as the reader took them before) or a day's slice at a time (1).
//   bench_trend --benchmark_counters_tabular=true

#include "can/CanFrame.h"
#include "core/DateTime.h"
#include "nodelink/RemoteQueries.h"
#include "storage/Db.h"
#include "storage/EventReader.h"
#include "storage/FrameLog.h"
#include "storage/LogIndex.h"
#include "storage/Schema.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

using namespace kelcon;

namespace {

const QDate kMonth(2030, 4, 1);
const QString kTable = frameLogTableName(kMonth);
constexpr int kControllers = 200;
constexpr std::uint32_t kTrendWord = 0x8008FF09u; // parameter report: circuit temperatures
constexpr int kProbe = 77;                        // the controller whose trend is asked for

qint64 rowCount() {
    const QByteArray env = qgetenv("KELCON_BENCH_ROWS");
    return env.isEmpty() ? 10'000'000 : env.toLongLong();
}

// Rows in the order the bus brings them: controller after controller, each sending in turn one of
// four frame kinds, spread evenly over the 30 days. A million rows per statement, numbered by a
// cross join of a helper table of 0..999 with itself.
void fill(DbConnection& db, qint64 rows) {
    db.execute(QStringLiteral("CREATE TABLE BENCH_N (N INTEGER)"));
    db.commit();
    for (int n = 0; n < 1000; ++n)
        db.execute(QStringLiteral("INSERT INTO BENCH_N VALUES (:N)"), {{QStringLiteral("N"), n}});
    db.commit();
    constexpr qint64 kChunk = 1'000'000;
    const qint64 spanMs = qint64(30) * 86'400'000;
    for (qint64 from = 0; from < rows; from += kChunk) {
        const QString i = QStringLiteral("(CAST(a.N AS BIGINT) * 1000 + b.N + %1)").arg(from);
        const QString c = QStringLiteral("(MOD(%1, %2) + 1)").arg(i).arg(kControllers);
        const QString k = QStringLiteral("MOD(%1 / %2, 4)").arg(i).arg(kControllers);
        db.execute(
            QStringLiteral(
                "INSERT INTO %1 (DATEINF, IDENTCAN, UZELIDENT, LENGDATA, DATACAN12, DATACAN34,\n"
                "                DATACAN56, DATACAN78)\n"
                "SELECT DATEADD(MILLISECOND, %2 * %3 / %4, TIMESTAMP '2030-04-01 00:00:00'),\n"
                "       BIN_OR(CASE %5 WHEN 0 THEN %6 WHEN 1 THEN %7 WHEN 2 THEN %8 ELSE %9 END,\n"
                "              BIN_OR(BIN_SHL(%10, 21), 32)),\n"
                "       0, 8, 40 + MOD(%2, 30), 8192 + 30 + MOD(%2, 20), 16384 + 60, 16640 + MOD(%2, 90)\n"
                "FROM BENCH_N a, BENCH_N b WHERE %2 < %4")
                .arg(kTable)
                .arg(i)
                .arg(spanMs)
                .arg(rows)
                .arg(k)
                .arg(std::int32_t(kTrendWord))
                .arg(std::int32_t(kStateReport))
                .arg(std::int32_t(0x8000FF0Bu))
                .arg(std::int32_t(0x0008FF05u))
                .arg(c));
        db.commit();
        std::fprintf(stderr, "\r%lld of %lld rows", static_cast<long long>(std::min(rows, from + kChunk)),
                     static_cast<long long>(rows));
    }
    std::fprintf(stderr, "\n");
}

QString monthFile() {
    static const QString file = [] {
        const qint64 rows = rowCount();
        QDir().mkpath(QStringLiteral("/tmp/kelcon_bench_trend"));
        const QString path = QStringLiteral("/tmp/kelcon_bench_trend/month_%1.fdb").arg(rows);
        if (QFile::exists(path))
            return path;
        const QString partial = path + QStringLiteral(".part");
        QFile::remove(partial);
        {
            DbConnection db(TransactionMode::ReadCommitted);
            db.create(partial);
            FrameLog(db).tableFor(QDateTime(kMonth, QTime(0, 0)));
            // Rows go in faster without the index; the benchmarks add and drop it as they need.
            db.execute(QStringLiteral("DROP INDEX ") + logIndexName(kTable));
            db.commit();
            QElapsedTimer t;
            t.start();
            fill(db, rows);
            std::fprintf(stderr, "filled in %.1f s\n", double(t.elapsed()) / 1000.0);
            db.close();
        }
        QFile::rename(partial, path);
        return path;
    }();
    return file;
}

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
