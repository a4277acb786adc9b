// A console's first start on a file of an older version: five older months of frame log, 2 million
// rows each, in tables without their log index, and a register of 200 KEL-02 controllers last heard
// four and a half minutes before the start (the console was down while it was upgraded). Frames
// of all 200 arrive at 1,000 a second through the dispatcher from the start on, and the minute's
// inactivity check runs as in the console.
//
// Reported: when each month's index was begun and built; how far SPISKEL's newest LASTDATE, read
// every 20 ms by an attachment of its own (as another console or a report sees the table), lags
// behind the console's clock, over the whole run and while older months were being indexed; what
// the inactivity check saw and raised; the console's thread (how late a 5 ms probe timer fired);
// and frames sent against frames stored.
//
//   bench_firststart [seconds=200]
// The file is built once and kept: $KELCON_BENCH_DIR/older_5x<rows>.fdb (by default in
// /var/tmp/kelcon_bench_trend; KELCON_BENCH_ROWS sets the rows per month, 2,000,000 by default),
// and copied beside itself for every run, written to the disk and dropped from the page cache (the
// console reads an old file from the disk). KELCON_BENCH_SERVER=localhost/3055 opens the copy
// through a Firebird server instead.

#include "TrendMonth.h"
#include "alarms/InactivityCheck.h"
#include "can/CanFrame.h"
#include "core/Cp1251.h"
#include "storage/Db.h"
#include "storage/EventWriter.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "storage/Schema.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace kelcon;

namespace {

constexpr int kControllers = 200;
constexpr int kOlderMonths = 5;
const QDateTime kStart(QDate(2030, 8, 20), QTime(11, 58, 0));
// Last heard before the upgrade: inactive at 11:59 (neact02 is five minutes) unless heard since.
const QDateTime kLastHeard = kStart.addSecs(-270);

qint64 rowsPerMonth() {
    const QByteArray env = qgetenv("KELCON_BENCH_ROWS");
    return env.isEmpty() ? 2'000'000 : env.toLongLong();
}

QDate olderMonth(int i) {
    return kStart.date().addMonths(-kOlderMonths + i).addDays(1 - kStart.date().day());
}

// One month's rows as the bus brings them, spread over its days.
void fillMonth(DbConnection& db, const QDate& month, qint64 rows) {
    const QString table = FrameLog(db).tableFor(QDateTime(month, QTime(0, 0)));
    db.execute(QStringLiteral("DROP INDEX ") + logIndexName(table));
    db.commit();
    const qint64 spanMs = qint64(month.daysInMonth()) * 86'400'000;
    bench::insertNumbered(db, rows, [&](const QString& i) {
        return QStringLiteral(
                   "INSERT INTO %1 (DATEINF, IDENTCAN, UZELIDENT, LENGDATA, DATACAN12, DATACAN34,\n"
                   "                DATACAN56, DATACAN78)\n"
                   "SELECT DATEADD(MILLISECOND, %2 * %3 / %4, TIMESTAMP '%5 00:00:00'),\n"
                   "       BIN_OR(%6, BIN_SHL(MOD(%2, %7) + 1, 21)), 0, 8, 8224 + MOD(%2, 30),\n"
                   "       8489, 16446, 16647\n"
                   "FROM BENCH_N a, BENCH_N b WHERE %2 < %4")
            .arg(table)
            .arg(i)
            .arg(spanMs)
            .arg(rows)
            .arg(month.toString(u"yyyy-MM-dd"))
            .arg(std::int32_t(kParameterReport | makeDeviceKey(0, 2))) // KEL-02, numbered below
            .arg(kControllers);
    });
    std::fprintf(stderr, "%s: %lld rows\n", qPrintable(table), static_cast<long long>(rows));
}

QString olderFile() {
    const qint64 rows = rowsPerMonth();
    QString folder = qEnvironmentVariable("KELCON_BENCH_DIR");
    if (folder.isEmpty())
        folder = QStringLiteral("/var/tmp/kelcon_bench_trend");
    QDir().mkpath(folder);
    const QString path =
        QDir(folder).absoluteFilePath(QStringLiteral("older_%1x%2.fdb").arg(kOlderMonths).arg(rows));
    if (QFile::exists(path))
        return path;
    // Built in a folder of its own (the schema comes with a settings file), then moved into place.
    QTemporaryDir building(folder + QStringLiteral("/build-XXXXXX"));
    QElapsedTimer t;
    t.start();
    DbConnection db(TransactionMode::ReadCommitted);
    if (!building.isValid() || openDatabases(building.path(), db) != 0)
        return {};
    bench::makeNumbers(db);
    for (int m = 0; m < kOlderMonths; ++m)
        fillMonth(db, olderMonth(m), rows);
    for (int number = 1; number <= kControllers; ++number)
        db.execute(QStringLiteral("INSERT INTO SPISKEL (UZELIDENT, PRIBORNO, TYPENO, LASTDATE, NOMKONT) "
                                  "VALUES (0, :N, 2, :D, 1)"),
                   {{QStringLiteral("N"), number}, {QStringLiteral("D"), kLastHeard}});
    db.commit();
    db.close();
    std::fprintf(stderr, "built in %.1f s\n", double(t.elapsed()) / 1000.0);
    if (!QFile::rename(building.filePath(kEventDbFile), path))
        return {};
    return path;
}

TCanFrame frame(std::int64_t n) {
    const int number = 1 + int(n % kControllers);
    const auto v = std::uint8_t(n / kControllers);
    return makeFrame(makeDeviceKey(number, 2) | kParameterReport, {0x20, v, 0x21, 40, 0x40, 62, 0x41, 7});
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double runFor = argc > 1 ? std::atof(argv[1]) : 200.0;

    const QString older = olderFile();
    if (older.isEmpty()) {
        std::fprintf(stderr, "cannot build the file of older months\n");
        return 1;
    }
    const QFileInfo olderInfo(older);
    QTemporaryDir dir(olderInfo.absolutePath() + QStringLiteral("/first-XXXXXX"));
    const QString copy = bench::copyForRun(older, dir, bench::Cached::Dropped);
    if (copy.isEmpty())
        return 1;

    ManualClock clock(kStart);
    ConsoleEnv env;
    env.folder = dir.path();
    env.clock = &clock;
    env.pause = [](int) {};
    env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
    env.ownTimer = false;
    const QString server = qEnvironmentVariable("KELCON_BENCH_SERVER");
    const QString location = server.isEmpty() ? copy : server + u':' + copy;
    if (!server.isEmpty())
        env.eventDatabase = location;
    Console console(env);
    InactivityCheck inactivity(InactivityCheck::Deps{console.stateForOwners(), clock,
                                                     console.registerMirror(), console.requests(),
                                                     console.adapter(), console.alarms(), console.errors()});
    std::vector<QString> checks; // what each minute's check saw
    console.minuteTasks().add(QStringLiteral("inactive"), [&](const QDateTime& at) {
        inactivity.CheckInactiveDevices();
        checks.push_back(at.time().toString(u"HH:mm") + (console.state().inactiveDevicesSeen()
                                                             ? QStringLiteral(" inactive seen")
                                                             : QStringLiteral(" none inactive")));
    });

    QElapsedTimer wall;
    wall.start();
    struct Build {
        QString table;
        qint64 begun = -1, built = -1;
    };
    std::vector<Build> builds;
    QObject::connect(&console.eventWriter(), &EventWriter::indexBuilding, [&](const QString& table) {
        builds.push_back({table, wall.elapsed(), -1});
    });
    QObject::connect(&console.eventWriter(), &EventWriter::indexBuilt, [&](const QString& table, qint64) {
        for (Build& b : builds) {
            if (b.table == table)
                b.built = wall.elapsed();
        }
    });
    if (!console.start())
        return 1;
    const qint64 started = wall.elapsed();

    // The observer: SPISKEL's newest LASTDATE against the console's clock (the start plus the
    // wall time since), every 20 ms on an attachment of its own.
    struct Lag {
        qint64 at;
        double ms;
    };
    std::vector<Lag> lags;
    std::mutex lagsMutex;
    std::atomic<bool> observing{true};
    std::thread observer([&] {
        DbConnection db(TransactionMode::ReadCommitted);
        try {
            db.open(location);
            while (observing) {
                const QDateTime newest =
                    db.query(QStringLiteral("select max(LASTDATE) from SPISKEL")).at(0).at(0).toDateTime();
                db.commit();
                const qint64 at = wall.elapsed();
                const QDateTime now = kStart.addMSecs(at - started);
                std::lock_guard lock(lagsMutex);
                lags.push_back({at, double(newest.msecsTo(now))});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            db.close();
        } catch (const DbError& e) {
            std::fprintf(stderr, "observer: %s\n", qPrintable(e.text()));
        }
    });

    std::int64_t sent = 0;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed() - started;
        clock.set(kStart.addMSecs(now));
        for (; sent < now; ++sent)
            console.dispatcher().dispatch(frame(sent), clock.now(), 0);
    });
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { console.tick(); });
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

    since.start();
    feed.start(10);
    tick.start(250);
    probe.start(5);
    QEventLoop loop;
    QTimer::singleShot(qint64(runFor * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    feed.stop();
    tick.stop();
    probe.stop();
    observing = false;
    observer.join();

    const bool caughtUp = console.eventWriter().waitCommitted(600000);
    QCoreApplication::processEvents();
    DbConnection& db = console.eventDb();
    db.commit();
    const qint64 stored = db.query(QStringLiteral("select count(*) from ") + frameLogTableName(kStart.date()))
                              .at(0)
                              .at(0)
                              .toInt64();
    int inactivityAlarms = 0;
    for (const DbRow& row : db.query(QStringLiteral("select TEXTAVAR from SPISAVAR"))) {
        if (row.at(0).toString().contains(QStringLiteral("неактивные")))
            ++inactivityAlarms;
    }
    db.commit();
    console.shutDown();

    const auto sec = [&](qint64 ms) { return ms < 0 ? -1.0 : double(ms - started) / 1000.0; };
    std::printf("file                     %d older months of %lld rows without their index, %.1f GB, %s\n",
                kOlderMonths, static_cast<long long>(rowsPerMonth()), double(olderInfo.size()) / 1e9,
                server.isEmpty() ? "embedded" : qPrintable(QStringLiteral("server ") + server));
    std::printf("console start            %.2f s\n", double(started) / 1000.0);
    qint64 indexingFrom = -1, indexingTo = -1;
    for (const Build& b : builds) {
        std::printf("index %-18s begun %.1f s, built %.1f s after start\n", qPrintable(b.table), sec(b.begun),
                    sec(b.built));
        if (b.table != frameLogTableName(kStart.date())) {
            indexingFrom = indexingFrom < 0 ? b.begun : std::min(indexingFrom, b.begun);
            indexingTo = b.built < 0 ? wall.elapsed() : std::max(indexingTo, b.built);
        }
    }
    std::vector<double> all, whileIndexing;
    for (const Lag& l : lags) {
        if (l.at < started + 1000)
            continue; // the first frames are not yet due at the start
        all.push_back(l.ms);
        if (l.at >= indexingFrom && l.at <= indexingTo)
            whileIndexing.push_back(l.ms);
    }
    std::printf("SPISKEL behind the clock p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu reads)\n",
                bench::quantile(all, 0.5), bench::quantile(all, 0.99), bench::quantile(all, 1.0), all.size());
    std::printf("  while indexing         p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu reads)\n",
                bench::quantile(whileIndexing, 0.5), bench::quantile(whileIndexing, 0.99),
                bench::quantile(whileIndexing, 1.0), whileIndexing.size());
    std::printf("inactivity checks        %s\n",
                qPrintable(QStringList(checks.begin(), checks.end()).join(", ")));
    std::printf("inactivity alarms        %d\n", inactivityAlarms);
    std::printf("probe timer late         p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                bench::quantile(late, 0.5), bench::quantile(late, 0.99), bench::quantile(late, 1.0));
    std::printf("frames sent / stored     %lld / %lld%s\n", static_cast<long long>(sent),
                static_cast<long long>(stored), caughtUp ? "" : " (the writer did not catch up)");
    return stored == sent && inactivityAlarms == 0 ? 0 : 2;
}
