// The whole console, its main window open, on an event database in a Firebird server of the
// test's own, the plant simulator on its bus. The server is killed (SIGKILL) mid-run and started
// again: the console's thread keeps answering throughout, a list window opens and closes by key
// during the outage, and after the minute's reopen every frame of the bus is in the log, in the
// order each controller sent it.
#include "app/MainWindow.h"
#include "overview/AlarmWindows.h"
#include "overview/PointList.h"
#include "system/KelconSystem.h"

#include "FakeAdapter.h"
#include "HeadlessEnv.h"
#include "PlantFile.h"
#include "Services.h"
#include "Simulator.h"
#include "storage/FrameLog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

using namespace kelcon;
using namespace kelcon::kelsim;
using service::FirebirdServer;

namespace {

constexpr const char* kPassword = "quillbank"; // the console's SYSDBA password

// Plant seconds of the run: the kill, the list window, the restart, the end. The plant clock
// moves a second every step, so each plant minute (and its reopen) passes in a few real seconds.
constexpr int kKillAt = 25;
constexpr int kListAt = 70;
constexpr int kRestartAt = 150;
constexpr int kListAgainAt = 185; // after the reopen at 12:03:00
constexpr int kEndAt = 250;
constexpr int kStepMs = 40;

QStringList eventLines(MainWindow& window) {
    QStringList lines;
    const QAbstractItemModel* m = window.eventList()->model();
    for (int i = 0; i < m->rowCount(); ++i)
        lines << m->index(i, 0).data().toString();
    return lines;
}

} // namespace

TEST(ServerOutage, FramesOfTheOutageStoredAfterItAndTheWindowsKeptAnswering) {
    if (!FirebirdServer::available())
        GTEST_SKIP() << "no Firebird server here (firebird3.0-server; scripts/setup installs it)";
    FirebirdServer server(QString::fromLatin1(kPassword));
    ASSERT_TRUE(server.ready());

    QTemporaryDir dir;
    fake::reset();
    ManualClock clock(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5)));
    RecordingViews prompt;
    MainWindow window;
    AlarmPopupWindow popup{QString()};
    ConsoleEnv env = headlessEnv(dir.path(), clock, prompt);
    env.view = &window;
    env.popup = &popup;
    env.ownTimer = false;
    env.eventDatabase = server.location(QStringLiteral("kelcon.fdb"));
    KelconSystem system(env, KelconSystem::Options{});
    window.attach(&system, &popup);
    ASSERT_TRUE(system.start()) << prompt.texts().join('\n').toStdString();
    Console& console = system.console();
    ASSERT_TRUE(console.state().adapterReady());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    {
        // The first message box of the process loads its icon and fonts; that is not the
        // database's doing, so it happens before the probe starts.
        QMessageBox first(QMessageBox::Critical, QString(), QString(), QMessageBox::Ok, &window);
        first.show();
        QApplication::processEvents();
    }

    Simulator sim(defaultPlant(), clock);
    std::vector<TCanFrame> fed; // every frame the plant put on the console's bus, in order
    std::size_t sentSeen = 0;
    int second = 0;
    int fedBeforeKill = 0, fedDuringOutage = 0;

    // The console's thread: a 10 ms probe records the longest gap between its firings (the
    // test's own wait for the server to listen again is left out).
    QElapsedTimer sinceProbe;
    qint64 longestGap = 0;
    int longestGapAt = 0;
    bool probing = true;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (probing && sinceProbe.elapsed() > longestGap) {
            longestGap = sinceProbe.elapsed();
            longestGapAt = second;
        }
        sinceProbe.start();
    });

    // The point list asked for from the menu's slot: during the outage the console says it
    // cannot read the database (a box that does not hold the bus), after it the list shows.
    // Whatever answers is closed with Escape; what it said is kept.
    struct Answer {
        QString title, text;
        int rows = -1;
        qint64 afterMs = -1;
        bool returned = false;
    };
    Answer during, after;
    Answer* asking = nullptr;
    QElapsedTimer sinceAsked;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!w && top->isVisible() && qobject_cast<QMessageBox*>(top))
                w = top;
        }
        if (!w || !w->isVisible() || !asking)
            return;
        asking->title = w->windowTitle();
        asking->afterMs = sinceAsked.elapsed();
        if (auto* box = qobject_cast<QMessageBox*>(w))
            asking->text = box->text();
        if (auto* list = qobject_cast<PointListWindow*>(w))
            asking->rows = list->grid()->model()->rowCount();
        QTest::keyClick(w, Qt::Key_Escape);
        watch.stop();
    });
    const auto askForList = [&](Answer& answer) {
        QTimer::singleShot(0, &window, [&] {
            asking = &answer;
            sinceAsked.start();
            watch.start(20);
            window.openPointList();
            answer.returned = true;
        });
    };

    QEventLoop loop;
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        // What the console sent reaches the plant before it plays the next second.
        const auto& sent = fake::script().sent;
        for (; sentSeen < sent.size(); ++sentSeen)
            sim.receive(0, sent[sentSeen]);
        clock.advance(1);
        for (const OutFrame& f : sim.advance().frames) {
            if (f.uzel != 0)
                continue; // the remote site's node is not attached here
            fake::script().incoming.push_back(f.frame);
            fed.push_back(f.frame);
        }
        console.tick();
        ++second;
        if (second == kKillAt) {
            fedBeforeKill = int(fed.size());
            server.stop(); // SIGKILL
        } else if (second == kListAt) {
            askForList(during);
        } else if (second == kListAgainAt) {
            askForList(after);
        } else if (second == kRestartAt) {
            fedDuringOutage = int(fed.size()) - fedBeforeKill;
            probing = false;
            EXPECT_TRUE(server.start());
            sinceProbe.start();
            probing = true;
        } else if (second == kEndAt) {
            step.stop();
            loop.quit();
        }
    });
    sinceProbe.start();
    probe.start(10);
    step.start(kStepMs);
    loop.exec();
    probe.stop();

    EXPECT_LT(longestGap, 500) << "the console's thread stopped answering for " << longestGap
                               << " ms at plant second " << longestGapAt;
    EXPECT_TRUE(during.returned);
    EXPECT_GE(during.afterMs, 0) << "nothing answered the list's key during the outage";
    EXPECT_LT(during.afterMs, 1000);
    EXPECT_EQ(during.text, QStringLiteral("The database is not open")) << during.title.toStdString();
    EXPECT_TRUE(after.returned);
    EXPECT_EQ(after.title, QStringLiteral("Тепловые пункты")) << after.text.toStdString();
    EXPECT_GT(after.rows, 0);
    EXPECT_LT(after.afterMs, 1000);
    EXPECT_GT(fedBeforeKill, 0);
    EXPECT_GT(fedDuringOutage, 0);

    const QStringList lines = eventLines(window);
    const auto has = [&](const QString& part) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
    };
    // The loss is said (the engine's own words) when the bus's frames meet it, and the return
    // once, at the first minute's reopen after the restart.
    EXPECT_TRUE(has(QStringLiteral("from the connection"))) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("База данных снова доступна")).size(), 1);
    EXPECT_TRUE(
        has(QStringLiteral("01.04.2030 12:03:00 ->База данных снова доступна (ошибок за время сбоя: ")))
        << lines.join('\n').toStdString();
    RecordProperty("longest_gap_ms", int(longestGap));

    ASSERT_TRUE(console.eventWriter().waitCommitted(30000));
    // Every frame of the bus, in the order each controller sent it.
    std::map<std::uint32_t, std::vector<TCanFrame>> sentBy, loggedBy;
    for (const TCanFrame& f : fed)
        sentBy[deviceKey(f.ident)].push_back(f);
    DbConnection db(TransactionMode::ReadCommitted);
    db.open(env.eventDatabase);
    int logged = 0;
    db.forEach(QStringLiteral("select IdentCAN, LengData, DataCAN12, DataCAN34, DataCAN56, DataCAN78 from ") +
                   frameLogTableName(clock.now().date()) + QStringLiteral(" where UzelIdent = 0"),
               {}, [&](const DbRow& row) {
                   TCanFrame f;
                   f.ident = std::uint32_t(row.at(0).toInt());
                   f.len = std::uint8_t(row.at(1).toInt());
                   for (int i = 0; i < 4; ++i) {
                       const int v = row.at(2 + i).toInt();
                       f.data[std::size_t(2 * i)] = std::uint8_t((v >> 8) & 0xFF);
                       f.data[std::size_t(2 * i + 1)] = std::uint8_t(v & 0xFF);
                   }
                   loggedBy[deviceKey(f.ident)].push_back(f);
                   ++logged;
                   return true;
               });
    EXPECT_EQ(logged, int(fed.size()));
    for (const auto& [key, frames] : sentBy) {
        const std::vector<TCanFrame>& got = loggedBy[key];
        ASSERT_EQ(got.size(), frames.size()) << "controller " << deviceNumber(key);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(got[i].ident, frames[i].ident) << "controller " << deviceNumber(key) << ", frame " << i;
            ASSERT_EQ(got[i].len, frames[i].len);
            for (int b = 0; b < frames[i].len; ++b)
                ASSERT_EQ(got[i].data[std::size_t(b)], frames[i].data[std::size_t(b)])
                    << "controller " << deviceNumber(key) << ", frame " << i << ", byte " << b;
        }
    }
    system.shutDown();
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
