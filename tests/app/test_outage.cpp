// The whole console, its main window open, on an event database in a Firebird server of the
// test's own, the plant simulator on its bus. The server is killed (SIGKILL) mid-run and started
// again, or stopped (SIGSTOP) across the minute's and the hour's tasks and continued: the
// console's thread keeps answering throughout, a list window opens and closes by key during the
// outage, a trend window says the database does not answer and closes, and afterwards every frame
// of the bus is in the log, in the order each controller sent it.
#include "app/MainWindow.h"
#include "overview/AlarmWindows.h"
#include "overview/Podgzapr.h"
#include "overview/PointListWindow.h"
#include "overview/Trendform.h"
#include "system/KelconSystem.h"

#include "PlantFile.h"
#include "Simulator.h"
#include "storage/FrameLog.h"
#include "support/FakeAdapter.h"
#include "support/HeadlessEnv.h"
#include "support/Servers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace kelcon;
using namespace kelcon::kelsim;
using service::FirebirdServer;

namespace {

constexpr const char* kPassword = "quillbank"; // the console's SYSDBA password

// Plant seconds of a run: the outage, the list window, the server back, the end. The plant clock
// moves a second every step, so each plant minute (and its tasks) passes in a few real seconds.
constexpr int kOutageAt = 25;
constexpr int kListAt = 70;
constexpr int kBackAt = 150;
constexpr int kListAgainAt = 185; // after the minute's reopen that follows kBackAt
constexpr int kEndAt = 250;
constexpr int kStepMs = 40;

QStringList eventLines(MainWindow& window) {
    QStringList lines;
    const QAbstractItemModel* m = window.eventList()->model();
    for (int i = 0; i < m->rowCount(); ++i)
        lines << m->index(i, 0).data().toString();
    return lines;
}

// What answered a window asked for from the main window's slot, closed with Escape.
struct Answer {
    QString title, text, status;
    int rows = -1;
    qint64 afterMs = -1;
    bool returned = false;
};

class ServerOutage : public ::testing::Test {
protected:
    // The console started at `start` on a fresh file of the server.
    void startConsole(const QTime& start) {
        ASSERT_TRUE(server.ready());
        fake::reset();
        clock.set(QDateTime(QDate(2030, 4, 1), start));
        ConsoleEnv e = headlessEnv(dir.path(), clock, prompt);
        e.view = &window;
        e.popup = &popup;
        e.ownTimer = false;
        e.eventDatabase = server.location(QStringLiteral("kelcon.fdb"));
        location = e.eventDatabase;
        system = std::make_unique<KelconSystem>(e, KelconSystem::Options{});
        window.attach(system.get(), &popup);
        ASSERT_TRUE(system->start()) << prompt.texts().join('\n').toStdString();
        ASSERT_TRUE(system->console().state().adapterReady());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The first message box of the process loads its icon and fonts; that is not the
        // database's doing, so it happens before the probe starts.
        QMessageBox first(QMessageBox::Critical, QString(), QString(), QMessageBox::Ok, &window);
        first.show();
        QApplication::processEvents();
    }

    void TearDown() override {
        if (system)
            system->shutDown();
    }

    // The plant's seconds up to kEndAt, one a step; `at` is called after each second's tick. A
    // 10 ms probe on the console's thread records the longest gap between its firings.
    void run(const std::function<void(int second)>& at) {
        Simulator sim(defaultPlant(), clock);
        std::size_t sentSeen = 0;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QElapsedTimer sinceProbe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (probing && sinceProbe.elapsed() > longestGap) {
                longestGap = sinceProbe.elapsed();
                longestGapAt = second;
            }
            sinceProbe.start();
        });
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
            system->console().tick();
            ++second;
            at(second);
            if (!probing) {
                sinceProbe.start();
                probing = true;
            }
            if (second == kEndAt) {
                step.stop();
                loop.quit();
            }
        });
        sinceProbe.start();
        probe.start(10);
        step.start(kStepMs);
        loop.exec();
        probe.stop();
    }

    // Whatever modal window or message box shows next is looked at and closed with Escape,
    // `afterMs` after it was asked for (at once when 0); `ask` opens it from a slot.
    void askFor(Answer& answer, std::function<void()> ask, int afterMs = 0) {
        QTimer::singleShot(0, &window, [this, &answer, ask = std::move(ask), afterMs] {
            asking = &answer;
            sinceAsked.start();
            closeAfterMs = afterMs;
            watch.start(20);
            ask();
            answer.returned = true;
        });
    }

    void expectEveryFrameStored() {
        ASSERT_TRUE(system->console().eventWriter().waitCommitted(30000));
        // Every frame of the bus, in the order each controller sent it.
        std::map<std::uint32_t, std::vector<TCanFrame>> sentBy, loggedBy;
        for (const TCanFrame& f : fed)
            sentBy[deviceKey(f.ident)].push_back(f);
        DbConnection db(TransactionMode::ReadCommitted);
        db.open(location);
        int logged = 0;
        db.forEach(
            QStringLiteral("select IdentCAN, LengData, DataCAN12, DataCAN34, DataCAN56, DataCAN78 from ") +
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
                ASSERT_EQ(got[i].ident, frames[i].ident)
                    << "controller " << deviceNumber(key) << ", frame " << i;
                ASSERT_EQ(got[i].len, frames[i].len);
                for (int b = 0; b < frames[i].len; ++b)
                    ASSERT_EQ(got[i].data[std::size_t(b)], frames[i].data[std::size_t(b)])
                        << "controller " << deviceNumber(key) << ", frame " << i << ", byte " << b;
            }
        }
    }

    void SetUp() override {
        if (!FirebirdServer::available())
            GTEST_SKIP() << "no Firebird server here (firebird3.0-server; scripts/setup installs it)";
        QObject::connect(&watch, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (!w && top->isVisible() && qobject_cast<QMessageBox*>(top))
                    w = top;
            }
            if (!w || !w->isVisible() || !asking || sinceAsked.elapsed() < closeAfterMs)
                return;
            asking->title = w->windowTitle();
            asking->afterMs = sinceAsked.elapsed();
            if (auto* box = qobject_cast<QMessageBox*>(w))
                asking->text = box->text();
            if (auto* list = qobject_cast<PointListWindow*>(w))
                asking->rows = list->grid()->model()->rowCount();
            if (auto* chart = qobject_cast<TFormTrend*>(w))
                asking->status = chart->statusText();
            QTest::keyClick(w, Qt::Key_Escape);
            watch.stop();
        });
    }

    FirebirdServer server{QString::fromLatin1(kPassword)};
    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews prompt;
    MainWindow window;
    AlarmPopupWindow popup{QString()};
    QString location;
    std::unique_ptr<KelconSystem> system;

    std::vector<TCanFrame> fed; // every frame the plant put on the console's bus, in order
    int second = 0;
    qint64 longestGap = 0;
    int longestGapAt = 0;
    bool probing = true; // false: the next step starts the probe's count afresh

    Answer* asking = nullptr;
    QElapsedTimer sinceAsked;
    int closeAfterMs = 0;
    QTimer watch;
};

TEST_F(ServerOutage, FramesOfTheOutageStoredAfterItAndTheWindowsKeptAnswering) {
    startConsole(QTime(12, 0, 5));
    ASSERT_FALSE(HasFatalFailure());
    int fedBeforeKill = 0, fedDuringOutage = 0;
    // The point list is built from the register the console keeps: it shows during the outage
    // as after it.
    Answer during, after;
    run([&](int s) {
        if (s == kOutageAt) {
            fedBeforeKill = int(fed.size());
            server.stop(); // SIGKILL
        } else if (s == kListAt) {
            askFor(during, [&] { window.openPointList(); });
        } else if (s == kListAgainAt) {
            askFor(after, [&] { window.openPointList(); });
        } else if (s == kBackAt) {
            fedDuringOutage = int(fed.size()) - fedBeforeKill;
            // The test's own wait for the server to listen again is left out.
            EXPECT_TRUE(server.start());
            probing = false;
        }
    });

    EXPECT_LT(longestGap, 500) << "the console's thread stopped answering for " << longestGap
                               << " ms at plant second " << longestGapAt;
    for (const Answer* a : {&during, &after}) {
        EXPECT_TRUE(a->returned);
        EXPECT_EQ(a->title, QStringLiteral("Тепловые пункты")) << a->text.toStdString();
        EXPECT_GT(a->rows, 0);
        EXPECT_GE(a->afterMs, 0);
        EXPECT_LT(a->afterMs, 1000);
    }
    EXPECT_GT(fedBeforeKill, 0);
    EXPECT_GT(fedDuringOutage, 0);

    const QStringList lines = eventLines(window);
    const auto has = [&](const QString& part) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
    };
    // The loss is said (the engine's own words) when the bus's frames meet it, and the return
    // once, when the writer attaches again at the first minute's reopen after the restart.
    EXPECT_TRUE(has(QStringLiteral("from the connection"))) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("База данных снова доступна")).size(), 1);
    EXPECT_EQ(lines
                  .filter(QRegularExpression(QStringLiteral(
                      "^01\\.04\\.2030 12:03:\\d\\d ->База данных снова доступна \\(ошибок за время сбоя: ")))
                  .size(),
              1)
        << lines.join('\n').toStdString();
    RecordProperty("longest_gap_ms", int(longestGap));
    expectEveryFrameStored();
}

// Stopped from 12:58:30 to 13:00:35: the minute's tasks of 12:59 and 13:00 and the hour's reopen
// of 13:00 fall into it. Nothing of the console waits for the server: frames, the list, the
// trend window's wait; afterwards the queue goes in.
TEST_F(ServerOutage, StoppedServerHoldsNothingAndEveryFrameIsStoredWhenItContinues) {
    startConsole(QTime(12, 58, 5));
    ASSERT_FALSE(HasFatalFailure());
    TrendContext trends{&prompt, LinkStatus(system->console().state()),
                        clock,   readerTrends(system->console().eventReader()),
                        nullptr, {},
                        {}};
    trends.state.identTemplate = 0x0008FF05u; // the outside temperature
    trends.state.selector = 256;
    trends.state.title = QStringLiteral("Наружная температура");
    int fedBeforeStop = 0, fedDuringStop = 0;
    Answer list, trend, listAfter;
    bool listAsked = false;
    int listAskedAt = -1;
    std::unique_ptr<TFormTrend> chart;
    run([&](int s) {
        if (s == kOutageAt) {
            fedBeforeStop = int(fed.size());
            server.pause();
        } else if (s == kOutageAt + 5) {
            trends.state.begin = clock.now().addSecs(-3600);
            trends.state.end = clock.now();
            askFor(
                trend,
                [&] {
                    chart = startTrend(trends, 0, trendIdentWord(trends.state.identTemplate, 1, 2), &window);
                    if (chart)
                        chart->exec();
                    // Gone before the reply: it is dropped, not shown in a window that is no more.
                    chart.reset();
                },
                kDbAnswerMs + 300);
        } else if (s >= kListAt && !listAsked && trend.afterMs >= 0) {
            // Once the trend window is closed: one modal window at a time.
            listAsked = true;
            listAskedAt = s;
            askFor(list, [&] { window.openPointList(); });
        } else if (s == kListAgainAt) {
            askFor(listAfter, [&] { window.openPointList(); });
        } else if (s == kBackAt) {
            fedDuringStop = int(fed.size()) - fedBeforeStop;
            server.resume();
        }
    });

    EXPECT_LT(longestGap, 500) << "the console's thread stopped answering for " << longestGap
                               << " ms at plant second " << longestGapAt;
    RecordProperty("longest_gap_ms", int(longestGap));
    EXPECT_GT(fedBeforeStop, 0);
    EXPECT_GT(fedDuringStop, 0);
    // The trend window waits without holding anything, says so after two seconds and closes.
    EXPECT_TRUE(trend.returned) << "the chart's window did not close";
    EXPECT_EQ(trend.title, QStringLiteral(" График температуры"));
    EXPECT_EQ(trend.status, dbNoAnswerText());
    EXPECT_LT(trend.afterMs, kDbAnswerMs + 1000);
    EXPECT_LT(listAskedAt, kBackAt) << "the list was asked while the server was stopped";
    for (const Answer* a : {&list, &listAfter}) {
        EXPECT_TRUE(a->returned);
        EXPECT_EQ(a->title, QStringLiteral("Тепловые пункты")) << a->text.toStdString();
        EXPECT_GT(a->rows, 0);
        EXPECT_LT(a->afterMs, 1000);
    }
    // The hour's reopen was asked during the stop and has been done since.
    EXPECT_FALSE(system->console().renewing());
    expectEveryFrameStored();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
