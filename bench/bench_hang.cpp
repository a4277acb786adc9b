// A console whose event database is on a Firebird server that hangs: the server is stopped
// (SIGSTOP, as a server behind a network gone silent looks to its clients) for a while that takes
// in a minute's tasks (the inactivity check, the reopen) and the hour's reopen, while frames arrive
// at 1,000 a second through the dispatcher. Then it continues (SIGCONT).
//
// Reported: the longest gap of a 5 ms probe timer on the console's thread (its event loop), over
// the whole run and from the stop on, how late the probe fired, and frames sent against frames
// stored once the writer has caught up.
//
//   bench_hang [stopped seconds=100] [seconds after it=30]
// Needs firebird3.0-server (a private server on a free loopback port, in a temporary folder).

#include "alarms/InactivityCheck.h"
#include "storage/FrameLog.h"
#include "system/Console.h"

#include "ReportFrames.h"
#include "support/HeadlessEnv.h"
#include "support/Servers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kelcon;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double stopFor = argc > 1 ? std::atof(argv[1]) : 100.0;
    const double after = argc > 2 ? std::atof(argv[2]) : 30.0;
    constexpr double kStopAt = 5.0;

    if (!service::FirebirdServer::available()) {
        std::fprintf(stderr, "no Firebird server here (firebird3.0-server)\n");
        return 1;
    }
    service::FirebirdServer server(QStringLiteral("quillbank"));
    if (!server.ready()) {
        std::fprintf(stderr, "the private Firebird server did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    fake::reset();
    // The stop takes in 12:59:00 (a minute's tasks) and 13:00:00 (the hour's too).
    const QDateTime start(QDate(2030, 4, 1), QTime(12, 58, 50));
    ManualClock clock(start);
    RecordingViews views;
    ConsoleEnv env = headlessEnv(dir.path(), clock, views);
    env.ownTimer = false;
    env.eventDatabase = server.location(QStringLiteral("kelcon.fdb"));
    Console console(env);
    InactivityCheck inactivity(InactivityCheck::Deps{console.stateForOwners(), clock,
                                                     console.registerMirror(), console.requests(),
                                                     console.adapter(), console.alarms(), console.errors()});
    console.minuteTasks().add(QStringLiteral("inactive"),
                              [&](const QDateTime&) { inactivity.CheckInactiveDevices(); });
    if (!console.start()) {
        std::fprintf(stderr, "the console did not start: %s\n", qPrintable(views.texts().join('\n')));
        return 1;
    }

    QElapsedTimer wall;
    wall.start();
    std::int64_t sent = 0;
    bool stopped = false, continued = false;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed();
        clock.set(start.addMSecs(now));
        for (; sent < now; ++sent)
            console.dispatcher().dispatch(bench::reportFrame(sent, 1), clock.now(), 0);
        if (!stopped && now >= qint64(kStopAt * 1000)) {
            stopped = true;
            server.pause();
        }
        if (!continued && now >= qint64((kStopAt + stopFor) * 1000)) {
            continued = true;
            server.resume();
        }
    });
    // The tick as the console's own timer gives it, often enough not to miss second 0.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { console.tick(); });
    // The console's thread: the longest gap between firings of a 5 ms timer.
    std::vector<double> late;
    qint64 longest = 0, longestAt = 0, last = 0;
    qint64 longestFromStop = 0, longestFromStopAt = 0; // the stop, its minute tasks and after
    std::vector<std::pair<qint64, qint64>> slow;       // gaps over 100 ms: when, how long
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed();
        if (now - last > longest) {
            longest = now - last;
            longestAt = now;
        }
        if (now - last > 100)
            slow.emplace_back(now, now - last);
        if (stopped && now - last > longestFromStop) {
            longestFromStop = now - last;
            longestFromStopAt = now;
        }
        late.push_back(double(std::max<qint64>(0, now - last - 5)));
        last = now;
    });

    feed.start(10);
    tick.start(250);
    probe.start(5);
    QEventLoop loop;
    QTimer::singleShot(qint64((kStopAt + stopFor + after) * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    feed.stop();
    tick.stop();
    probe.stop();

    QElapsedTimer catchUp;
    catchUp.start();
    const bool caughtUp = console.eventWriter().waitCommitted(600000);
    const qint64 catchUpMs = catchUp.elapsed();
    QCoreApplication::processEvents();
    DbConnection db(TransactionMode::ReadCommitted);
    db.open(env.eventDatabase);
    const qint64 stored = db.query(QStringLiteral("select count(*) from ") + frameLogTableName(start.date()))
                              .at(0)
                              .at(0)
                              .toInt64();
    db.close();
    console.shutDown();

    std::sort(late.begin(), late.end());
    const auto at = [&](double q) {
        return late.empty() ? 0.0 : late[std::size_t(q * double(late.size() - 1))];
    };
    std::printf("server stopped           %.0f s (from %.0f s), then %.0f s running\n", stopFor, kStopAt,
                after);
    std::printf("event loop longest gap   %lld ms (at %.1f s); from the stop on %lld ms (at %.1f s)\n",
                static_cast<long long>(longest), double(longestAt) / 1000.0,
                static_cast<long long>(longestFromStop), double(longestFromStopAt) / 1000.0);
    for (const auto& [when, gap] : slow)
        std::printf("gap over 100 ms          %lld ms at %.1f s (%s)\n", static_cast<long long>(gap),
                    double(when) / 1000.0, qPrintable(start.addMSecs(when).time().toString(u"HH:mm:ss.z")));
    std::printf("probe timer late         p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5), at(0.99),
                late.empty() ? 0.0 : late.back());
    std::printf("frames sent / stored     %lld / %lld%s\n", static_cast<long long>(sent),
                static_cast<long long>(stored), caughtUp ? "" : " (the writer did not catch up)");
    std::printf("writer caught up         %.1f s after the feed stopped\n", double(catchUpMs) / 1000.0);
    return stored == sent ? 0 : 2;
}
