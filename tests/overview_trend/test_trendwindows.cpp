// The trend windows driven as an operator would, under the offscreen platform: the period
// request and its refusals, a trend of a month change built locally and by a remote console over
// loopback, the chart's buttons, mouse and export, and the heating-curve window.
#include "support/ConsoleFiles.h"
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/FreePort.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"
#include "support/TempConsole.h"

#include "can/DeviceRecord.h"
#include "core/DateTime.h"
#include "nodelink/Messages.h"
#include "overview/Podgzapr.h"
#include "overview/Trendform.h"
#include "overview/Usercurve.h"
#include "storage/FrameLog.h"
#include "storage/Schema.h"
#include "storage/SettingsStore.h"
#include "system/KelconSystem.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QDateEdit>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScatterSeries>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

using namespace kelcon;

namespace {

// Fixed clock reading shared by every test; the period window's default begin, the day before at
// midnight, is 2030-03-31 00:00 and its end is this moment.
const QDateTime kNow(QDate(2030, 4, 1), QTime(12, 0, 5));
// Status text that the chart window shows once its points are drawn; the tests poll for it instead
// of sleeping.
const QString kReady = QStringLiteral("Готово. Левая кнопка мыши - увеличить, правая - переместить график");

// Runs the event loop in slices of at most 20 ms until the predicate holds, and returns false once
// the deadline passes, so a stuck wait fails an assertion instead of hanging; a condition that is
// already true returns at once.
bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The trend windows' ports as the program fills them from its console.
TrendContext trendsOf(Console& console, NodeClient* client) {
    // Filled from the console's own parts; the last two members stay value-initialised, and the
    // tests later set the request state and the help callback themselves.
    return TrendContext{console.prompt(),
                        LinkStatus(console.state()),
                        console.clock(),
                        readerTrends(console.eventReader()),
                        client,
                        {},
                        {}};
}

// A temporary console clocked at kNow; it gains a trend context only after start().
struct Station : TempConsole {
    Station() : TempConsole(kNow) {}
    std::unique_ptr<TrendContext> trends;

    // The trend context is made only when start produced a system, so trends stays null otherwise
    // and callers must not dereference it.
    void start(bool withAdapter) {
        TempConsole::start(withAdapter);
        if (system)
            trends = std::make_unique<TrendContext>(trendsOf(system->console(), &system->client()));
    }
};

// --- the period request ---

class RequestWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the fake adapter's shared state, so frames recorded by an earlier test do not
        // show up in this one's sent list.
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        ConsoleEnv env = headlessEnv(dir.path(), clock, views);
        env.ownTimer = false;
        system = std::make_unique<KelconSystem>(env, KelconSystem::Options{});
        ASSERT_TRUE(system->start());
        trends = std::make_unique<TrendContext>(trendsOf(system->console(), &system->client()));
    }
    // The system is shut down before the members are destroyed; in reverse declaration order, dir
    // goes last, so the console's files outlive it.
    void TearDown() override { system->shutDown(); }

    // Declared first so it is destroyed last, after the system that writes into it.
    QTemporaryDir dir;
    ManualClock clock{kNow};
    RecordingViews views;
    std::unique_ptr<KelconSystem> system;
    std::unique_ptr<TrendContext> trends;
};

TEST_F(RequestWindow, DefaultsToYesterdayMidnightUntilNow) {
    TFormZapros request(*trends);
    request.show();
    EXPECT_EQ(request.windowTitle(), QStringLiteral("Формирование запроса"));
    EXPECT_EQ(request.DateBegin->date(), QDate(2030, 3, 31));
    EXPECT_EQ(request.DateEnd->date(), QDate(2030, 4, 1));
    // Accepting stores begin at the begin date's midnight and end at the current clock reading.
    QTest::mouseClick(request.BtZapr, Qt::LeftButton);
    EXPECT_EQ(request.result(), QDialog::Accepted);
    EXPECT_EQ(trends->state.begin, QDateTime(QDate(2030, 3, 31), QTime(0, 0)));
    EXPECT_EQ(trends->state.end, kNow);

    // A later date keeps the time of day.
    TFormZapros again(*trends);
    again.show();
    again.DateBegin->setDate(QDate(2030, 3, 1));
    again.DateEnd->setDate(QDate(2030, 3, 20));
    // Space on the focused button activates it as a click does.
    QTest::keyClick(again.BtZapr, Qt::Key_Space);
    EXPECT_EQ(trends->state.begin, QDateTime(QDate(2030, 3, 1), QTime(0, 0)));
    // End takes kNow's time of day, 12:00:05, on the chosen date 2030-03-20.
    EXPECT_EQ(trends->state.end, QDateTime(QDate(2030, 3, 20), kNow.time()));
}

// Each case must show exactly its message, leave the dialog unaccepted and store no period.
TEST_F(RequestWindow, Refusals) {
    struct Case {
        const char* name;
        QDateTime now;
        int beginDaysFromEnd;
        bool remoteWithoutLink;
        QString message;
    } cases[] = {
        {"begin after end", kNow, 1, false, QStringLiteral("Дата начала должна быть меньше даты окончания")},
        {"begin equal to end", QDateTime(kNow.date(), QTime(0, 0)), 0, false,
         QStringLiteral("Дата начала должна быть меньше даты окончания")},
        {"remote mode without link", kNow, -1, true,
         QStringLiteral("Нет связи с удаленным узлом: Узел Б (127.0.0.1)\nВыполните переподключение")},
    };
    // Case 1 puts begin a day after end; case 2 moves the clock to midnight, so a begin on the
    // same date gives begin 00:00 equal to end 00:00; case 3 is a valid period, but the client is
    // connected and then closed, so no remote link exists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(c.now);
        if (c.remoteWithoutLink) {
            system->client().connectTo(QStringLiteral("Узел Б (127.0.0.1)"));
            system->client().close();
        }
        // Cleared first, so the check that nothing was stored cannot pass on values left by an
        // earlier case.
        trends->state.begin = trends->state.end = {};
        views.infos.clear();
        TFormZapros request(*trends);
        request.show();
        request.DateBegin->setDate(request.DateEnd->date().addDays(c.beginDaysFromEnd));
        QTest::mouseClick(request.BtZapr, Qt::LeftButton);
        EXPECT_EQ(views.infos, QStringList{c.message});
        EXPECT_NE(request.result(), QDialog::Accepted);
        EXPECT_FALSE(trends->state.begin.isValid()) << "nothing stored";
        // Each case ends back in local mode, so the next case is not refused for the missing link.
        system->client().disconnectRemote();
    }
}

// The device windows' entry: the period window, then the chart, both modal.
TEST_F(RequestWindow, OpenTrendRequestAsksThePeriodThenShowsTheChart) {
    // Pressure sensor 2 of KEL-08 number 12, logged as sensor frames.
    FrameLog log(system->console().eventDb());
    // Five readings of 4.0, 4.5, 5.0, 5.5 and 6.0, ten minutes apart, starting an hour before now;
    // the float's bytes are copied into data bytes 2 to 5 after the sensor number 2.
    for (int i = 0; i < 5; ++i) {
        const float bar = 4.0f + float(i) * 0.5f;
        std::uint8_t v[4];
        std::memcpy(v, &bar, 4);
        log.append(frame(kSensorIdent, {2, 1, v[0], v[1], v[2], v[3], 0, 0}), kNow.addSecs(-3600 + 600 * i),
                   0);
    }
    // Committed so that the readers behind the windows see the rows.
    system->console().eventDb().commit();
    TUstr device;
    device.TypeUstr = 8;
    device.NomerUstr = 12;

    // -1 marks that the chart was never reached; the second call below relies on it.
    int points = -1;
    QString shownTitle;
    bool periodUnderChart = false, periodAfterChart = false;
    QStringList help;
    trends->showHelp = [&help](const QString& section) { help << section; };
    // OpenTrendRequest blocks in modal loops, so the operator's steps run from a timer inside the
    // period window's loop.
    QTimer::singleShot(0, [&] {
        auto* request = qobject_cast<TFormZapros*>(QApplication::activeModalWidget());
        ASSERT_TRUE(request);
        QTest::keyClick(request->DateBegin, Qt::Key_F1); // from a field too
        // Queued before the click because the click opens the chart modally and does not return
        // until it closes; this timer then fires inside the chart's loop.
        QTimer::singleShot(0, [&, request] {
            auto* chart = qobject_cast<TFormTrend*>(QApplication::activeModalWidget());
            ASSERT_TRUE(chart);
            // Read through the readers: the window is there at once, the points a moment later.
            ASSERT_TRUE(waitFor([&] { return chart->statusText() == kReady; }));
            // F1 on the chart view should reach the help callback with the chart's section, after
            // the request window's.
            QTest::keyClick(chart->view(), Qt::Key_F1);
            points = int(chart->data().samples.size());
            shownTitle = chart->chart()->title();
            periodUnderChart = request->isVisible();
            // Esc closes the chart and lets the click above return.
            QTest::keyClick(chart, Qt::Key_Escape);
        });
        QTest::mouseClick(request->BtZapr, Qt::LeftButton);
        // The chart closed: the period window is still there for another period.
        periodAfterChart = QApplication::activeModalWidget() == request;
        // Esc closes the period window, which ends OpenTrendRequest.
        QTest::keyClick(request, Qt::Key_Escape);
    });
    OpenTrendRequest(*trends, device, QStringLiteral("давление"), 2, kTrendSensor);
    EXPECT_TRUE(periodUnderChart);
    EXPECT_TRUE(periodAfterChart);
    EXPECT_EQ(points, 5);
    EXPECT_EQ(shownTitle, QStringLiteral("давление"));
    // 256 plus sensor number 2, the same form as the 256 + 3 used for sensor 3 in the loopback
    // test.
    EXPECT_EQ(trends->state.selector, 258);
    EXPECT_EQ(trends->state.identTemplate, kSensorIdent);
    EXPECT_EQ(help, (QStringList{QStringLiteral("trendrequest"), QStringLiteral("trend")}));

    // Esc on the period window: no chart.
    QTimer::singleShot(0, [&] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
    points = -1;
    OpenTrendRequest(*trends, device, QStringLiteral("давление"), 2, kTrendSensor);
    EXPECT_EQ(points, -1);
}

// --- the same trend, locally and through a remote console ---

TEST(TrendOverLoopback, MonthChangeGivesTheSamePointsLocallyAndRemotely) {
    fake::reset();
    Station b, a;
    const quint16 port = freePort();
    presetSettings(b.dir.path(), {{QStringLiteral("portremot"), QString::number(port)}});
    // a gets its own free port so the two listeners cannot collide.
    presetSettings(a.dir.path(), {{QStringLiteral("portremot"), QString::number(freePort())},
                                  {QStringLiteral("only_remot"), QStringLiteral("true")},
                                  {QStringLiteral("adr_disp"), QStringLiteral("127.0.0.1#Узел Б")}});
    b.start(true);
    a.start(false);
    // Set after start so that a's requests go to b's listening port.
    stateForTest(a.console()).settings.remotePort = port;

    // Circuit 2 supply (selector 0x20) of KEL-02 number 5 across the change from March to April,
    // with a sensor gap, a short frame and frames of another node and another device.
    const std::uint32_t word = trendIdentWord(0x8008FF09u, 5, 2);
    FrameLog log(b.console().eventDb());
    QDateTime t(QDate(2030, 3, 31), QTime(22, 0));
    // 150 stands for the sensor gap: the test expects all eight readings as samples but two drawn
    // pieces.
    const int temps[] = {45, 46, 150, 150, 47, 48, 49, 50};
    for (int v : temps) {
        // Only the byte after selector 0x20 is the requested value; the other pairs in the frame
        // must be skipped.
        log.append(frame(word, {0x00, 30, 0x20, std::uint8_t(v), 0x40, 55, 0x21, 20}), t, 0);
        // Same identifier, but logged with a different last argument, 0x77, the other node; its 99
        // must not appear.
        log.append(frame(word, {0x20, 99}), t.addSecs(1), 0x77);
        // Device number 6 instead of 5; its 98 must not appear.
        log.append(frame(trendIdentWord(0x8008FF09u, 6, 2), {0x20, 98}), t.addSecs(2), 0);
        // Hourly from 22:00 on March 31 to 05:00 on April 1, so the points are split across both
        // monthly tables checked below.
        t = t.addSecs(3600);
    }
    // Selector 0x20 with no value byte; it adds no sample, leaving eight.
    log.append(frame(word, {0x00, 30, 0x20}), t, 0); // the pair is not all there
    b.console().eventDb().commit();
    ASSERT_TRUE(b.console().eventDb().tableExists(QStringLiteral("CAN_0330")));
    ASSERT_TRUE(b.console().eventDb().tableExists(QStringLiteral("CAN_0430")));

    // The same request goes to both consoles so their results can be compared field by field.
    TrendRequestState ask;
    ask.identTemplate = 0x8008FF09u;
    ask.selector = 0x20;
    ask.title = QStringLiteral("график температуры подающей линии 2 контура");
    ask.begin = QDateTime(QDate(2030, 3, 31), QTime(0, 0));
    ask.end = kNow;

    b.trends->state = ask;
    // The local window reads b's log directly.
    const auto local = startTrend(*b.trends, 0, word);
    ASSERT_TRUE(local);
    ASSERT_TRUE(waitFor([&] { return local->statusText() == kReady; }));
    ASSERT_EQ(local->data().samples.size(), 8u);
    EXPECT_EQ(local->series().size(), 2) << "the gap splits the line";

    a.system->client().connectTo(QStringLiteral("Узел Б (127.0.0.1)"));
    // The link must be up before the request, or the remote window would be refused like the
    // refusal case above.
    ASSERT_TRUE(waitFor([&] { return a.console().state().remoteLinkUp(); }));
    a.trends->state = ask;
    auto remote = startTrend(*a.trends, 0, word);
    ASSERT_TRUE(remote);
    // Right after start, before any reply, the remote window shows the preparing text.
    EXPECT_EQ(remote->statusText(),
              QStringLiteral("Идет подготовка данных. Это может занять несколько минут..."));
    ASSERT_TRUE(waitFor([&] { return remote->statusText() == kReady; }));
    EXPECT_EQ(remote->data().samples, local->data().samples);
    EXPECT_EQ(remote->data().pieces, local->data().pieces);
    EXPECT_EQ(remote->series().size(), 2);
    EXPECT_FALSE(remote->progress()->isVisible());
    EXPECT_EQ(remote->chart()->title(), ask.title);

    // Sensor 3 and the outside temperature take the other two requests, with the same result.
    for (int i = 0; i < 4; ++i) {
        const float bar = 3.5f + float(i);
        std::uint8_t v[4];
        std::memcpy(v, &bar, 4);
        const QDateTime at = QDateTime(QDate(2030, 3, 31), QTime(23, 30)).addSecs(600 * i);
        log.append(frame(kSensorIdent, {3, 1, v[0], v[1], v[2], v[3], 0, 0}), at, 0);
        // Logged at the same moments as sensor 3; only the requested sensor may be counted, which
        // keeps the expected count at 4.
        log.append(frame(kSensorIdent, {4, 1, v[0], v[1], v[2], v[3], 0, 0}), at, 0); // another sensor
        // Outside temperatures -5 to -8, stored as one byte each.
        log.append(frame(trendIdentWord(0x0008FF05u, 5, 2), {std::uint8_t(-5 - i), 0}), at, 0);
    }
    b.console().eventDb().commit();
    struct Other {
        std::uint32_t templ;
        std::int32_t selector;
        std::size_t points;
    } others[] = {{kSensorIdent, 256 + 3, 4}, {0x0008FF05u, 256, 4}};
    for (const Other& o : others) {
        SCOPED_TRACE(o.selector);
        ask.identTemplate = o.templ;
        ask.selector = o.selector;
        b.trends->state = a.trends->state = ask;
        const std::uint32_t ident = trendIdentWord(o.templ, 5, 2);
        // Both windows are started before waiting, so local and remote reads run at the same time.
        const auto here = startTrend(*b.trends, 0, ident);
        const auto there = startTrend(*a.trends, 0, ident);
        ASSERT_TRUE(here && there);
        ASSERT_TRUE(waitFor([&] { return there->statusText() == kReady && here->statusText() == kReady; }));
        EXPECT_EQ(here->data().samples.size(), o.points);
        EXPECT_EQ(there->data().samples, here->data().samples);
        EXPECT_EQ(there->data().isTemperature, o.selector == 256);
    }

    // A reply that comes when the window is gone is dropped.
    remote.reset();
    ASSERT_TRUE(
        a.system->client().sendRequest(buildGrt(0, toDayCount(ask.begin), toDayCount(ask.end), word, 0x20)));
    QTest::qWait(300);
    // The dropped reply must raise no error on a's views.
    EXPECT_TRUE(a.views.errors.isEmpty());
}

// --- the chart window ---

QByteArray tempReply(const QDateTime& from, std::initializer_list<int> values, int stepSecs = 60) {
    // Builds a QRT reply of one-byte readings spaced stepSecs apart from `from`, 60 s by default;
    // each value is cut to a byte.
    QByteArray records;
    int i = 0;
    for (int v : values) {
        SpTrend p;
        p.value = std::uint8_t(v);
        p.dateInf = toDayCount(from.addSecs(qint64(stepSecs) * i++));
        appendRecord(records, p);
    }
    return buildReply(Code::QRT, records);
}

// Same period as the request window's default: March 31 midnight until kNow.
TrendRequestState dayRequest() {
    TrendRequestState s;
    s.title = QStringLiteral("график температуры 1 контура");
    s.begin = QDateTime(QDate(2030, 3, 31), QTime(0, 0));
    s.end = kNow;
    return s;
}

// Width of the shown time stretch in milliseconds, used to check zoom and pan.
qint64 spanMs(const TFormTrend& w) {
    return w.visibleEnd().toMSecsSinceEpoch() - w.visibleBegin().toMSecsSinceEpoch();
}

TEST(ChartWindow, ButtonsMouseAndTheProgressCorner) {
    // Built straight from a request, with no console, so data is given to it by hand.
    TFormTrend w(dayRequest());
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.windowTitle(), QStringLiteral(" График температуры"));
    EXPECT_EQ(w.visibleBegin(), dayRequest().begin);
    EXPECT_EQ(w.visibleEnd(), dayRequest().end);
    EXPECT_EQ(w.axisX()->labelsAngle(), -90);
    // Before any data the temperature axis runs from 10 to 100.
    EXPECT_EQ(w.axisY()->min(), 10);
    EXPECT_EQ(w.axisY()->max(), 100);

    // Hourly from 06:00: 150, 40, 41, 150, 103, 150. 40 and 41 form the one line; 103, with a gap
    // on each side, becomes a lone dot and lifts the axis maximum to 110.
    w.FillTempTrend(
        tempReply(QDateTime(QDate(2030, 3, 31), QTime(6, 0)), {150, 40, 41, 150, 103, 150}, 3600));
    EXPECT_EQ(w.series().size(), 1);
    ASSERT_TRUE(w.dots());
    EXPECT_EQ(w.dots()->count(), 1) << "103 alone between two gaps";
    EXPECT_EQ(w.axisY()->max(), 110);
    EXPECT_EQ(w.statusText(), kReady);

    const qint64 full = spanMs(w);
    const auto findButton = [&](const QString& text) {
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return static_cast<QPushButton*>(nullptr);
    };
    // Halves the span around its middle, so the centre of the view stays put.
    QTest::mouseClick(findButton(QStringLiteral("растянуть")), Qt::LeftButton);
    EXPECT_NEAR(double(spanMs(w)), full / 2.0, 1000);
    const QDateTime middle = w.visibleBegin().addMSecs(spanMs(w) / 2);
    EXPECT_NEAR(double(middle.toMSecsSinceEpoch()),
                double(dayRequest().begin.addMSecs(full / 2).toMSecsSinceEpoch()), 1000);

    // Dragging with the left button zooms into the stretch swept, with the right one pans.
    QWidget* vp = w.view()->viewport();
    const QRectF plot = w.chart()->plotArea();
    const int y = int(plot.center().y());
    // Sweeps from 25% to 50% of the plot width on a view already halved, which leaves about a
    // quarter of it, under a third.
    QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(int(plot.left() + plot.width() * 0.25), y));
    QTest::mouseMove(vp, QPoint(int(plot.left() + plot.width() * 0.5), y));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(int(plot.left() + plot.width() * 0.5), y));
    const qint64 zoomed = spanMs(w);
    EXPECT_LT(zoomed, full / 2 / 3);
    const QDateTime before = w.visibleBegin();
    // A 100-pixel drag to the right moves the view to earlier times while the span stays within
    // 1%.
    QTest::mousePress(vp, Qt::RightButton, {}, QPoint(int(plot.center().x()), y));
    QTest::mouseMove(vp, QPoint(int(plot.center().x() + 100), y));
    QTest::mouseRelease(vp, Qt::RightButton, {}, QPoint(int(plot.center().x() + 100), y));
    EXPECT_LT(w.visibleBegin(), before) << "dragged right: earlier times come into view";
    EXPECT_NEAR(double(spanMs(w)), double(zoomed), zoomed * 0.01) << "panning keeps the span";

    // Restores exactly the requested period.
    QTest::mouseClick(findButton(QStringLiteral("вернуть")), Qt::LeftButton);
    EXPECT_EQ(w.visibleBegin(), dayRequest().begin);
    EXPECT_EQ(w.visibleEnd(), dayRequest().end);

    // The progress bar of a remote reply sits in the lower right corner, also after a resize.
    w.showStatus(QStringLiteral("Получаем данные..."));
    w.showProgress(42);
    // The corner position is checked at two sizes, within 40 pixels of the right and bottom edges.
    for (QSize size : {QSize(900, 620), QSize(1300, 800)}) {
        w.resize(size);
        QCoreApplication::processEvents();
        const QRect r(w.progress()->mapTo(&w, QPoint(0, 0)), w.progress()->size());
        EXPECT_TRUE(w.progress()->isVisible());
        EXPECT_GT(r.right(), w.width() - 40) << size.width();
        EXPECT_GT(r.bottom(), w.height() - 40) << size.height();
    }
    EXPECT_EQ(w.progress()->value(), 42);
    w.hideProgress();
    EXPECT_FALSE(w.progress()->isVisible());

    // Printing goes through Qt Print Support; a PDF printer stands in for the paper one.
    QTemporaryDir dir;
    // A PDF file lets the printed output be checked without paper.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("chart.pdf")));
    printer.setPageOrientation(QPageLayout::Landscape);
    w.printChart(printer);
    QFile pdf(printer.outputFileName());
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    // The file must start with the PDF signature and be more than 2000 bytes long.
    EXPECT_TRUE(pdf.read(4) == "%PDF");
    EXPECT_GT(pdf.size(), 2000);
}

TEST(ChartWindow, AMonthOfASensorDrawsWhatTheViewNeedsAndExportsEveryPoint) {
    TrendRequestState s = dayRequest();
    s.begin = QDateTime(QDate(2030, 3, 1), QTime(0, 0));
    TFormTrend w(s);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QByteArray records;
    // 31 × 1440 = 44640 minute readings through March, a sine between 2 and 6, for which the axis
    // is expected to run from 0 to 7.
    const int n = 31 * 1440;
    for (int i = 0; i < n; ++i) {
        DatcTrend p;
        const float v = 4.0f + 2.0f * float(std::sin(i / 500.0));
        std::memcpy(p.value, &v, sizeof v);
        p.dateInf = toDayCount(s.begin.addSecs(60LL * i));
        appendRecord(records, p);
    }
    w.FillSensorTrend(buildReply(Code::QDT, records));
    ASSERT_EQ(w.series().size(), 1);
    EXPECT_EQ(w.data().samples.size(), std::size_t(n));
    EXPECT_EQ(w.axisY()->min(), 0);
    EXPECT_EQ(w.axisY()->max(), 7);
    const int columns = int(w.chart()->plotArea().width());
    // All 44640 samples are kept, but the drawn series holds at most four points per pixel column
    // plus two.
    EXPECT_LE(w.series()[0]->count(), 4 * columns + 2);

    // Zoomed in to one hour, every point of it is drawn and exported.
    const QDateTime from(QDate(2030, 3, 10), QTime(8, 0));
    // One hour from 08:00 holds 61 minute readings, 08:00 to 09:00 inclusive; the series is
    // expected to carry two points beyond those.
    w.setVisibleRange(from, from.addSecs(3600));
    EXPECT_EQ(w.series()[0]->count(), 61 + 2);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("t.csv"));
    ASSERT_TRUE(w.exportTo(file));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // Export covers the visible hour: a header, 61 rows and the empty piece after the final
    // newline.
    EXPECT_EQ(lines.size(), 1 + 61 + 1) << "header, 61 minutes, the empty end";
    // Rows start with a dd.MM.yyyy hh:mm:ss time and a semicolon separator.
    EXPECT_TRUE(lines[1].startsWith("10.03.2030 08:00:00;"));
}

// --- the heating-curve window ---

class CurveWindow : public RequestWindow {};

// Uses the same started system as the request tests.
TEST_F(CurveWindow, StandardAndUserCurvesRedrawOnlyOnChange) {
    TUstr device;
    device.TypeUstr = 2;
    device.NomerUstr = 5;
    device.KeyUstr = makeDeviceKey(5, 2);
    // Index 1, the same index passed to the window, is circuit 2, which shows up as 1 << 13 in the
    // step identifiers.
    TKonturKel& k = device.Kontur[1];
    // A standard curve shows the note, hides the edit fields and draws six points, from (20, 20)
    // to (-20, 44).
    k.Kriv = 0x80 | 3; // by return, curve 3
    Console& console = system->console();
    TFormUserCurve w(console.prompt(), LinkStatus(console.state()), console.requests(), device, 1);
    QString help;
    w.showHelp = [&help](const QString& section) { help = section; };
    w.show();
    QTest::keyClick(&w, Qt::Key_F1);
    EXPECT_EQ(help, QStringLiteral("curve"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("График кривой №3"));
    EXPECT_TRUE(w.LNote->isVisible());
    EXPECT_FALSE(w.EPlus8->isVisible());
    ASSERT_EQ(w.curve()->count(), 6);
    EXPECT_EQ(w.curve()->at(0), QPointF(20, 20));
    EXPECT_EQ(w.curve()->at(5), QPointF(-20, 44));
    // Nothing changed, so Refresh must not redraw.
    w.Refresh();
    EXPECT_EQ(w.redraws(), 1);

    // Curve 11 is the user curve; its -8 °C value 0 counts as not set.
    k.Kriv = 11;
    k.KrivPlus8 = 40;
    k.KrivMinus8 = 0;
    w.Refresh();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Задание пользовательской кривой"));
    EXPECT_FALSE(w.LNote->isVisible());
    EXPECT_TRUE(w.EPlus8->isVisible());
    EXPECT_EQ(w.EPlus8->text(), QStringLiteral("40"));
    EXPECT_EQ(w.EMinus8->text(), QString()) << "0 is not set";
    EXPECT_EQ(w.curve()->count(), 0) << "no line without both values, and not curve 3 either";
    EXPECT_EQ(w.redraws(), 2);
    k.KrivMinus8 = 60;
    // Two refreshes after one change make one redraw.
    w.Refresh();
    w.Refresh();
    EXPECT_EQ(w.redraws(), 3);
    ASSERT_EQ(w.curve()->count(), 2);
    // The line through (+8, 40) and (-8, 60) falls 1.25 per degree, giving 40 − 1.25·12 = 25 at
    // +20 and 60 + 1.25·12 = 75 at -20.
    EXPECT_EQ(w.curve()->at(0), QPointF(20, 25));
    EXPECT_EQ(w.curve()->at(1), QPointF(-20, 75));

    // "+" at +8 °C and "-" at -8 °C: step requests for parameters 14 and 16 of circuit 2.
    auto& sent = fake::script().sent;
    sent.clear();
    QTest::mouseClick(w.BtPlus8Inc, Qt::LeftButton);
    QTest::mouseClick(w.BtMinus8Dec, Qt::LeftButton);
    ASSERT_EQ(sent.size(), 2u);
    // The identifier adds the device key, the top bit, circuit index 1 shifted by 13 and parameter
    // 14 shifted by 8, then 1 for the increase; the second frame uses parameter 16 with 2 for the
    // decrease.
    EXPECT_EQ(sent[0].ident, device.KeyUstr + 0x80000000u + (1u << 13) + (14u << 8) + 1u);
    EXPECT_EQ(sent[1].ident, device.KeyUstr + 0x80000000u + (1u << 13) + (16u << 8) + 2u);

    // In remote mode without a link nothing goes out.
    stateForTest(system->console()).remoteMode = true;
    sent.clear();
    QTest::mouseClick(w.BtPlus8Dec, Qt::LeftButton);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(views.infos.size(), 1);
    EXPECT_TRUE(views.infos[0].startsWith(QStringLiteral("Нет связи с удаленным узлом: ")));
    // Put back so the rest of the fixture's teardown runs in local mode.
    stateForTest(system->console()).remoteMode = false;
}

} // namespace

int main(int argc, char** argv) {
    // The windows are widgets, so a QApplication must exist before any test builds one, and the
    // tests run its events through processEvents and QTest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
