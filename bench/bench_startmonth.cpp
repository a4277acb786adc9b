// A console started on an event database whose current month already holds 10 million frames in a
// log table without its index (a file of an older version; the month of bench/TrendMonth.h), while
// frames arrive at 1,000 a second through the dispatcher as the adapter's poll brings them.
//
// Reported: when the writer has built the month's index, when a one-day trend asked through the
// console's reader (as a remote console's "GTT" is) first comes back in under 10 ms, how late a 5 ms
// probe timer on the console's thread fired, and frames sent against frames stored once the writer
// has caught up.
//
//   bench_startmonth [seconds=45] [from=0]
// The trend is asked from `from` seconds after start on (a large value: only once the index is
// built), so that the build can be timed alone and with table scans beside it.
// The month file is copied beside itself ($KELCON_BENCH_DIR, see TrendMonth.h) for every run.
// KELCON_BENCH_SERVER=localhost/3055 opens the copy through a Firebird server instead.

#include "ReportFrames.h"
#include "TrendMonth.h"

#include "can/Links.h"
#include "nodelink/RemoteQueries.h"
#include "storage/EventReader.h"
#include "storage/EventWriter.h"
#include "storage/Schema.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <vector>

using namespace kelcon;
using namespace kelcon::bench;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double runFor = argc > 1 ? std::atof(argv[1]) : 45.0;
    const double askFrom = argc > 2 ? std::atof(argv[2]) : 0.0;

    const QString month = monthFile();
    const QFileInfo monthInfo(month);
    QTemporaryDir dir(monthInfo.absolutePath() + QStringLiteral("/start-XXXXXX"));
    QElapsedTimer copying;
    copying.start();
    const QString copy = copyForRun(month, dir, Cached::Kept);
    if (copy.isEmpty())
        return 1;
    {
        DbConnection db;
        db.open(copy);
        if (db.indexExists(logIndexName(kTable))) {
            db.execute(QStringLiteral("DROP INDEX ") + logIndexName(kTable));
            db.commit();
        }
    }
    std::fprintf(stderr, "copied and synced %.1f GB in %.1f s\n", double(monthInfo.size()) / 1e9,
                 double(copying.elapsed()) / 1000.0);

    // Late in the month the file holds: its table is the one being written.
    ManualClock clock(QDateTime(kMonth.addDays(29), QTime(12, 0)));
    ConsoleEnv env;
    env.folder = dir.path();
    env.clock = &clock;
    env.pause = [](int) {};
    env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
    env.ownTimer = false;
    const QString server = qEnvironmentVariable("KELCON_BENCH_SERVER");
    if (!server.isEmpty())
        env.eventDatabase = server + u':' + copy;
    Console console(env);

    QElapsedTimer wall;
    wall.start();
    qint64 indexBegun = -1, indexBuilt = -1, trendFast = -1;
    std::vector<std::pair<qint64, double>> trends; // asked at, took ms
    QObject::connect(&console.eventWriter(), &EventWriter::indexBuilding,
                     [&](const QString&) { indexBegun = wall.elapsed(); });
    QObject::connect(&console.eventWriter(), &EventWriter::indexBuilt,
                     [&](const QString&, qint64) { indexBuilt = wall.elapsed(); });
    if (!console.start())
        return 1;
    const qint64 started = wall.elapsed();

    // Frames: as many as the wall clock says are due, every 10 ms.
    std::int64_t sent = 0;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed() - started;
        clock.set(QDateTime(kMonth.addDays(29), QTime(12, 0)).addMSecs(now));
        for (; sent < now; ++sent)
            console.dispatcher().dispatch(bench::reportFrame(sent, 201), clock.now(), 0);
    });
    // The trend: one day of one controller, every 250 ms through the reader; the job times itself.
    const double begin = toDayCount(QDateTime(kMonth.addDays(9), QTime(0, 0)));
    const std::uint32_t word = kTrendWord | makeDeviceKey(kProbe, 2);
    QHash<quint64, qint64> asked;
    quint64 ticket = 0;
    bool trendWaiting = false;
    QTimer trend;
    QObject::connect(&trend, &QTimer::timeout, [&] {
        if (trendWaiting || (wall.elapsed() - started < qint64(askFrom * 1000) && indexBuilt < 0))
            return;
        trendWaiting = true;
        asked.insert(++ticket, wall.elapsed());
        console.eventReader().post(ticket, 0, [begin, word](DbConnection& db) {
            QElapsedTimer t;
            t.start();
            const QByteArray reply = BuildTempTrend(db, begin, begin + 1.0, word, 0, 0);
            const double ms = double(t.nsecsElapsed()) / 1e6;
            return QByteArray::number(ms, 'f', 3) + ' ' + QByteArray::number((reply.size() - 7) / 16);
        });
    });
    QObject::connect(&console.eventReader(), &EventReader::ready, [&](quint64 t, const QByteArray& reply) {
        trendWaiting = false;
        const double ms = reply.split(' ').value(0).toDouble();
        if (reply.isEmpty())
            return;
        trends.emplace_back(asked.value(t), ms);
        if (trendFast < 0 && ms < 10.0)
            trendFast = wall.elapsed();
    });
    // The console's thread: how late a 5 ms timer fires.
    std::vector<double> late;
    QElapsedTimer since;
    qint64 expected = 5;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = since.elapsed();
        late.push_back(double(std::max<qint64>(0, now - expected)));
        expected = now + 5;
    });
    std::int64_t queuePeak = 0;
    QTimer queue;
    QObject::connect(&queue, &QTimer::timeout,
                     [&] { queuePeak = std::max(queuePeak, console.eventWriter().queuedFrames()); });

    since.start();
    feed.start(10);
    trend.start(250);
    probe.start(5);
    queue.start(100);
    QEventLoop loop;
    QTimer::singleShot(qint64(runFor * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    feed.stop();
    trend.stop();
    probe.stop();
    queue.stop();

    QElapsedTimer catchUp;
    catchUp.start();
    const bool caughtUp = console.eventWriter().waitCommitted(600000);
    const qint64 catchUpMs = catchUp.elapsed();
    QCoreApplication::processEvents();
    DbConnection& db = console.eventDb();
    db.commit();
    const qint64 stored =
        db.query(QStringLiteral("select count(*) from ") + kTable).at(0).at(0).toInt64() - rowCount();
    db.commit();
    console.shutDown();

    const auto at = [&](double q) { return quantile(late, q); };
    const auto sec = [&](qint64 ms) { return ms < 0 ? -1.0 : double(ms - started) / 1000.0; };
    std::printf("month                    %lld rows in %s, %.1f GB, %s\n", static_cast<long long>(rowCount()),
                qPrintable(kTable), double(monthInfo.size()) / 1e9,
                server.isEmpty() ? "embedded" : qPrintable(QStringLiteral("server ") + server));
    std::printf("console start            %.2f s (attach, register, writer and reader started)\n",
                double(started) / 1000.0);
    std::printf("index begun / built      %.1f s / %.1f s after start\n", sec(indexBegun), sec(indexBuilt));
    std::printf("one-day trend < 10 ms    %.1f s after start\n", sec(trendFast));
    std::vector<double> indexed; // trends asked once the index was there
    for (const auto& [asked, ms] : trends) {
        if (indexBuilt >= 0 && asked >= indexBuilt)
            indexed.push_back(ms);
    }
    std::sort(indexed.begin(), indexed.end());
    std::printf("trends with the index    %zu, median %.2f ms, p90 %.2f ms\n", indexed.size(),
                indexed.empty() ? 0.0 : indexed[indexed.size() / 2],
                indexed.empty() ? 0.0 : indexed[indexed.size() * 9 / 10]);
    std::printf("trends asked             %zu; slowest %.0f ms, last %.2f ms\n", trends.size(),
                trends.empty() ? 0.0
                               : std::max_element(trends.begin(), trends.end(),
                                                  [](auto& a, auto& b) { return a.second < b.second; })
                                     ->second,
                trends.empty() ? 0.0 : trends.back().second);
    std::printf("frames sent / stored     %lld / %lld%s\n", static_cast<long long>(sent),
                static_cast<long long>(stored), caughtUp ? "" : " (the writer did not catch up)");
    std::printf("writer queue peak        %lld frames; caught up %.1f s after the feed stopped\n",
                static_cast<long long>(queuePeak), double(catchUpMs) / 1000.0);
    std::printf("probe timer late         p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5), at(0.99),
                at(1.0));
    if (qEnvironmentVariableIsSet("BENCH_DEBUG")) {
        for (const auto& [asked, ms] : trends)
            std::fprintf(stderr, "trend at %.2f s: %.1f ms\n", sec(asked), ms);
    }
    return stored == sent ? 0 : 2;
}
