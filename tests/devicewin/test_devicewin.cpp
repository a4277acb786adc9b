// The device windows offscreen, fed by real frames through the decoders and the dispatcher, and
// driven by clicks: what they show, which requests and command frames they send, and when not.
#include "DeviceFixture.h"
#include "Kel08Frames.h"
#include "support/StateForTests.h"

#include "can/Requests.h"
#include "core/Cp1251.h"
#include "devicewin/CommWindows.h"
#include "devicewin/CommandWindows.h"
#include "devicewin/KonturWindows.h"
#include "devicewin/KotelWindows.h"
#include "overview/DeviceCharts.h"
#include "overview/DeviceChildren.h"
#include "overview/ListWindow.h"
#include "overview/Podgzapr.h"
#include "overview/Usercurve.h"

#include "nodelink/Messages.h"
#include "nodelink/NodeClient.h"
#include "nodelink/Parse.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace kelcon;

namespace {

// Controller 5 of type 8, as the frame tests use it.
constexpr std::uint32_t kKey5 = makeDeviceKey(5, 8);
// Controller 21 of type 2; the KEL-02 cases set this key on their records by hand.
constexpr std::uint32_t kKey21 = makeDeviceKey(21, 2);

// Requests appear in the adapter's sent list with kExtendedFlag added, so expectations built from
// logical words pass through this.
std::uint32_t onBus(std::uint32_t word) {
    return word | kExtendedFlag;
}

// Runs `action` inside the next modal loop (the window that exec() is about to show).
void insideModal(std::function<void()> action) {
    // A zero-delay timer fires only when an event loop next runs, which is the modal exec()
    // started right after; so the call must come before the blocking open, and the action then
    // runs inside the dialog.
    QTimer::singleShot(0, qApp, std::move(action));
}

// The KEL-08 overview of controller 5 on the own bus, opened over `list` as the lists open it:
// the chain over a fresh record redrawing `list`, the device data asked for.
int openKel08Over(DeviceContext& context, TVirtForm& list) {
    // The scope ties the chain to `list` only while the overview is open; the tests below check
    // that the device and the redraw target are cleared once it returns.
    ChainScope chain(context, nullptr, &list);
    context.createDevice(0, 5, 8, 1);
    // A failed request shows its error but still opens the window.
    if (context.sendRequest(deviceDataWord(context.currentDevice()->KeyUstr)) != 0)
        context.showSendError();
    // Blocks until the overview closes and returns its QDialog result.
    return list.showChildModal(std::make_unique<TFormCommKel08>(context));
}

// Group settings for all buildings (zdan 0), a building, a floor or a zone, over `list`.
struct GroupTarget {
    // 0 addresses all buildings; the caption then names no building or floor.
    int zdan = 0;
    int etaz = 0;
    int zon = 0;
    // The names end up in the group window's caption; the floor is named only when etaz is set.
    QString zdanName;
    QString etazName;
};

// Takes the first 10 characters in CP1251 and fills the rest with zeros, unlike name() in the
// frames, which pads with spaces.
Name10 nameFromText(const QString& text) {
    Name10 n;
    const QByteArray b = toCp1251(text.left(10));
    std::fill(n.c.begin(), n.c.end(), '\0');
    std::copy(b.begin(), b.end(), n.c.begin());
    return n;
}

int openGroupSettings(DeviceContext& context, TVirtForm& list, const GroupTarget& t) {
    ChainScope chain(context, nullptr, &list);
    // A type 6 record numbered 0 stands for the whole group; its building, floor and zone select
    // what the group frames address.
    auto record = createDeviceRecord(6, 0, 0, std::uint8_t(t.zdan));
    auto* u = static_cast<TUstrKel06*>(record.get());
    u->KeyUstr = makeDeviceKey(0, 6);
    u->NomEtaz = std::uint8_t(t.etaz);
    u->KonturZon[0].NomZon = std::uint8_t(t.zon);
    u->Name = nameFromText(t.zdanName);
    u->NameEtaz = nameFromText(t.etazName);
    // The context takes ownership of the record for as long as the group window is open.
    context.setDevice(std::move(record));
    return list.showChildModal(std::make_unique<TFormGrupUst>(context));
}

// Activating the window first lets the focus change actually land offscreen; processEvents
// delivers the focus-in before the next click, which is what the window uses to remember the
// field.
void focus(QWidget* w) {
    w->window()->activateWindow();
    QApplication::setActiveWindow(w->window());
    w->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
}

// Polls for up to 5 s in 20 ms slices; the final call to done() lets a condition met on the last
// pass still count.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class WindowTest : public DeviceFixture {
protected:
    // Opens controller 5 of type 8 on the own bus (node 0), building 1, matching kKey5 frames.
    TUstr& openKel08() {
        TUstr& u = context->createDevice(0, 5, 8, 1);
        return u;
    }
};

TEST_F(WindowTest, Kel08OverviewShowsPumpsValvesBoilersAndAlarmsFromRecordedFrames) {
    openKel08();
    TFormCommKel08 w(*context);
    context->setRedrawTarget(&w);
    w.show();

    // Before the first frame the window shows a silent controller: its number from the list's row,
    // and every circuit without data rather than unused.
    w.Refresh();
    // The number comes from the record the list created, before any frame.
    EXPECT_EQ(w.LNomSetUstr->text(), QStringLiteral("сетевой ID: 5"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w.Kontur[i].LNazvKont->text(), QStringLiteral("%1 контур: нет данных").arg(i + 1));
    EXPECT_EQ(w.LKontKotl->text(), QStringLiteral("контур котлов: нет данных"));
    EXPECT_EQ(w.LSilent->text(), QStringLiteral("нет данных от контроллера"));
    EXPECT_TRUE(w.LSilent->isVisible());
    EXPECT_TRUE(w.Kontur[0].LT->text().isEmpty());
    EXPECT_EQ(w.LSoobs->text(), QString());
    ASSERT_EQ(w.ListAvar->count(), 1);
    EXPECT_EQ(w.ListAvar->item(0)->text(), QStringLiteral("   ---------------------"));

    // The clock is manual, so every frame fed below is stamped with this same time.
    const QDateTime heardAt = clock->now();
    feedAll(frames::kel08(kKey5));
    EXPECT_FALSE(w.LSilent->isVisible()) << "reporting";
    EXPECT_EQ(w.windowTitle(), QStringLiteral("KEL-08"));
    // The 8-character name is shown with the two padding spaces it was sent with.
    EXPECT_EQ(w.LNazvZdan->text(), QStringLiteral("название: Школа №5  "));
    EXPECT_EQ(w.LNomSetUstr->text(), QStringLiteral("сетевой ID: 5"));
    // With an outside reading and no mode set, only the temperature shows.
    EXPECT_EQ(w.LSoobs->text(), QStringLiteral("-12°C"));

    struct Circuit {
        const char* caption;
        const char* pump; // empty: hidden
        const char* valve;
        const char* temp;
    };
    // Temperatures come from codes 0x00, 0x20 and 0x40 (55, 48, 35); names are padded to 10 and
    // followed by a space, so unnamed circuits show 11 spaces; circuit 4 is switched off, so its
    // pictures and temperature are hidden.
    const Circuit expected[] = {
        {"1 контур: Радиаторы ", "NASOS1_OF2", "KLAP3H_OTKR", "55°C"},
        {"2 контур:           ", "NASOS0_OF1", "KLAP2H_ZAKR", "48°C"},
        {"3 контур:           ", "NASOS0_OF1", "KLAP_NO", "35°C"},
        {"контур выключен", "", "", ""},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i + 1);
        const auto& v = w.Kontur[i];
        EXPECT_EQ(v.LNazvKont->text(), QString::fromUtf8(expected[i].caption));
        const bool shown = *expected[i].pump != 0;
        EXPECT_EQ(v.ImNasos->isVisible(), shown);
        EXPECT_EQ(v.ImKlap->isVisible(), shown);
        if (shown) {
            EXPECT_EQ(v.ImNasos->picture(), QString::fromUtf8(expected[i].pump));
            EXPECT_EQ(v.ImKlap->picture(), QString::fromUtf8(expected[i].valve));
        }
        EXPECT_EQ(v.LT->text(), QString::fromUtf8(expected[i].temp));
    }
    EXPECT_EQ(w.ImKot[0]->picture(), QStringLiteral("BASEKOTEL_ON"));
    EXPECT_EQ(w.ImStup2Kot[0]->picture(), QStringLiteral("GOREL2_ON"));
    EXPECT_EQ(w.ImNasKot[0]->picture(), QStringLiteral("KOTNAS_ON"));
    EXPECT_TRUE(w.ImKot[1]->isVisible());
    EXPECT_EQ(w.ImKot[1]->picture(), QStringLiteral("KOTEL_OFF"));
    EXPECT_EQ(w.ImNasKot[1]->picture(), QStringLiteral("KOTNAS_OFF"));
    // Only two boilers are reported, so the third picture is hidden.
    EXPECT_FALSE(w.ImKot[2]->isVisible());
    EXPECT_FALSE(w.PBarKot[0]->isVisible()); // not modulating
    // Boiler supply and return come from codes 0xA0 and 0xA1 (70 and 50).
    EXPECT_EQ(w.LTPodacKot->text(), QStringLiteral("70°C"));
    EXPECT_EQ(w.LTObrKot->text(), QStringLiteral("50°C"));
    EXPECT_EQ(w.ImPodpit->picture(), QStringLiteral("PODPIT_ON"));
    // Code 0xE2 reports 125 s, which podpitText turns into 2 min 5 s.
    EXPECT_EQ(w.LTPodpit->text(), QStringLiteral("2м 5с"));
    EXPECT_EQ(w.ImGVS->picture(), QStringLiteral("GVS_ON"));
    EXPECT_EQ(w.ImRecGVS->picture(), QStringLiteral("RECGVS_OFF"));
    // Hot water and recirculation come from codes 0x80 and 0x8C (55 and 45).
    EXPECT_EQ(w.LTGVS->text(), QStringLiteral("55°C"));
    EXPECT_EQ(w.LTRec->text(), QStringLiteral("45°C"));

    QStringList alarms;
    for (int i = 0; i < w.ListAvar->count(); ++i)
        alarms << w.ListAvar->item(i)->text();
    EXPECT_EQ(alarms, (QStringList{QStringLiteral("Авария 1 насоса 1 контура"),
                                   QStringLiteral("Авария датчика улицы"),
                                   QStringLiteral("4 контур выключен"), QStringLiteral("Запуск 3 контура")}));

    // A sensor that stops reading takes its number off the screen; a stopped pump is drawn stopped.
    feed(frames::params(kKey5, {0x00, 150, 0xA0, 150}));
    feed(frames::state(kKey5, {0, 0x00}));
    EXPECT_FALSE(w.Kontur[0].LT->isVisible());
    EXPECT_TRUE(w.Kontur[0].LT->text().isEmpty());
    EXPECT_EQ(w.Kontur[0].ImNasos->picture(), QStringLiteral("NASOS0_OF2"));
    EXPECT_FALSE(w.LTPodacKot->isVisible());
    EXPECT_FALSE(w.ImKot[0]->isVisible());
    // Detached so that the steps below test the window's own timer and not redraws caused by
    // frames.
    context->setRedrawTarget(nullptr);

    // It stops reporting while open: the time of its last report, without a frame to redraw.
    clock->advance(DeviceContext::kSilentSeconds - 1);
    w.Refresh();
    EXPECT_FALSE(w.LSilent->isVisible());
    clock->advance(1);
    // Refresh is not called: only the window's own timer can show the label.
    ASSERT_TRUE(waitFor([&] { return w.LSilent->isVisible(); })) << "the window's own timer";
    // The label gives the time of the last report, captured before the frames were fed.
    EXPECT_EQ(w.LSilent->text(), QStringLiteral("нет данных с ") + heardAt.toString("dd.MM.yyyy hh:mm:ss"));
    // A GSM node's readings are a report only when they are its own: its node, its building.
    const AnalogReading pressure{4, 2.5f, QStringLiteral("Давление")};
    // The first field of each reading is compared with the building; the device's is 1.
    const SensorReading own[] = {{1, pressure}}, otherBuilding[] = {{2, pressure}};
    // Right building, wrong node (the device is on node 0): not a report.
    context->takeSensors(7, own);
    context->takeSensors(0, otherBuilding);
    w.Refresh();
    EXPECT_EQ(w.LSilent->text(), QStringLiteral("нет данных с ") + heardAt.toString("dd.MM.yyyy hh:mm:ss"));
    // Node 0 and building 1 match the open device, so the controller counts as reporting again.
    context->takeSensors(0, own);
    w.Refresh();
    EXPECT_FALSE(w.LSilent->isVisible());
    // Frames reaching the window again keep the label hidden.
    context->setRedrawTarget(&w);
    feedAll(frames::kel08(kKey5));
    EXPECT_FALSE(w.LSilent->isVisible());
}

TEST_F(WindowTest, Kel04HotWaterPanelShowsWhetherItIsFittedAndOn) {
    struct Case {
        const char* name;
        bool used, off;
        const char* title;
        bool pump;
    };
    const Case cases[] = {
        {"not fitted", false, false, "контур не используется", false},
        {"switched off", true, true, "контур выключен", false},
        {"running", true, false, "контур ГВС", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new record, and the window is built after the status is set.
        TUstr& u = context->createDevice(0, 12, 4, 1);
        u.GVS.Status.NeIspolz = !c.used;
        u.GVS.Status.Otkl = c.off;
        u.GVS.Temp = 54;
        u.GVS.NasosGVS = 1;
        TFormCommKel04 w(*context);
        w.Refresh();
        EXPECT_EQ(w.GVSPanel->title(), QString::fromUtf8(c.title));
        // isHidden rather than isVisible, because the window itself is never shown.
        EXPECT_EQ(!w.GVSPanel->gvsPicture()->isHidden(), c.pump);
        if (c.pump) {
            EXPECT_EQ(w.GVSPanel->gvsPicture()->picture(), QStringLiteral("GVSNAS_ON"));
        }
    }
}

TEST_F(WindowTest, DoubleClickedTemperaturesAskForTheirTrend) {
    TUstr& u = openKel08();
    feedAll(frames::kel08(kKey5));
    // Entries whose first field is 0 count as not configured and take no label pair.
    u.AnalogDatc[0] = {0, 0.0f, QString()};
    u.AnalogDatc[1] = {0, 0.0f, QString()};
    u.AnalogDatc[2] = {7, 2.5f, QStringLiteral("Давление")};
    TFormCommKel08 w(*context);
    w.show();
    w.Refresh();
    // Only the third entry is configured: it fills the first label pair.
    EXPECT_EQ(w.LDavlName[0]->text(), QStringLiteral("Давление:"));
    EXPECT_EQ(w.LDavlZnac[0]->text(), QStringLiteral("2.5"));
    EXPECT_TRUE(w.LDavlName[1]->isHidden());
    struct Case {
        QWidget* label;
        const char* title;
        int code;
        int kind;
    };
    // The trend code of each temperature equals the report code it arrives under: 0x20 = 32 for
    // circuit 2, 0x80 = 128, 0x8C = 140, 0xA0 = 160, 0xA1 = 161; outside temperature uses 256 with
    // kind 1, and a sensor uses its own number with kind 2.
    const Case cases[] = {
        {w.Kontur[1].LT, "график температуры подающей линии 2 контура", 32, 0},
        {w.LTGVS, "график температуры ГВС", 128, 0},
        {w.LTRec, "график температуры рециркуляции ГВС", 140, 0},
        {w.LTPodacKot, "график температуры подающей линии котлов", 160, 0},
        {w.LTObrKot, "график температуры обратной линии котлов", 161, 0},
        {w.LSoobs, "график уличной температуры", 256, 1},
        {w.LDavlZnac[0], "график показаний датчика: Давление", 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Cleared so that each case sees only the trend its own double-click asked for.
        context->forgetTrend();
        QTest::mouseDClick(c.label, Qt::LeftButton);
        ASSERT_TRUE(context->lastTrend());
        EXPECT_EQ(context->lastTrend()->title, QString::fromUtf8(c.title));
        EXPECT_EQ(context->chartTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(context->lastTrend()->code, c.code);
        EXPECT_EQ(context->lastTrend()->kind, c.kind);
    }
}

// The layer above as the program hands it in: here it records what it is asked to open.
struct RecordingCharts : ChartWindows {
    QStringList trends;
    int curveCircuit = -1;
    int curveRefreshes = 0;
    std::function<void()> duringCurve; // what happens while the curve window is "open"
    // One line per request, "number|title|code|kind", so a test can compare the whole list at
    // once.
    void openTrend(const TUstr& device, const QString& title, int code, int kind, QWidget*) override {
        trends << QStringLiteral("%1|%2|%3|%4").arg(device.NomerUstr).arg(title).arg(code).arg(kind);
    }
    // The window hands in `whileOpen` to be filled: this sets it to count refreshes, then
    // duringCurve plays what happens before the "window" returns. The test below shows the chain
    // calls it only until then.
    void openUserCurve(TUstr&, int circuit, QWidget*, std::function<void()>& whileOpen) override {
        curveCircuit = circuit;
        whileOpen = [this] { ++curveRefreshes; };
        if (duringCurve)
            duringCurve();
    }
};

TEST_F(WindowTest, TrendsAndTheUserCurveGoToTheWindowsHandedIn) {
    TUstr& u = openKel08();
    feedAll(frames::kel08(kKey5));
    RecordingCharts charts;
    context->setCharts(&charts);
    u.CurKontur = 0;
    context->setCurrentCircuit(&u.Kontur[0]);
    TKontKel08 w(*context);
    context->setRedrawTarget(&w);
    w.show();
    w.Refresh();
    QTest::mouseDClick(w.LTPod, Qt::LeftButton);
    // Circuit 1's trend uses code 0, the code of its temperature report.
    EXPECT_EQ(charts.trends, QStringList{QStringLiteral("5|график температуры 1 контура|0|0")});
    // The curve button shows because pair (0x0B, 3) in the recorded frames set curve 3.
    ASSERT_TRUE(w.btCurve->isVisible()); // curve 3
    charts.duringCurve = [&] { feed(frames::params(kKey5, {0x0E, 60})); };
    QTest::mouseClick(w.btCurve, Qt::LeftButton);
    EXPECT_EQ(charts.curveCircuit, 0);
    EXPECT_EQ(charts.curveRefreshes, 1); // the frame while it was open refreshed it too
    // After the curve window returns, the curve number field is the field being changed.
    EXPECT_EQ(w.FieldBeingChanged(), w.ENomCurve.edit);
    feed(frames::params(kKey5, {0x0E, 61}));
    EXPECT_EQ(charts.curveRefreshes, 1); // closed: no more
    // charts and w are destroyed at the end of the test body, before TearDown resets the context,
    // so the context must not keep pointers to them.
    context->setRedrawTarget(&quietList);
    context->setCharts(nullptr);
    context->setCurrentCircuit(nullptr);
}

TEST_F(WindowTest, TheTrendWindowsTakeOverTheHandOver) {
    TUstr& u = openKel08();
    feedAll(frames::kel08(kKey5));
    // The real trend windows, built from the console's parts with the trailing fields left empty.
    TrendContext trends{console->prompt(),
                        LinkStatus(console->state()),
                        console->clock(),
                        readerTrends(console->eventReader()),
                        nullptr,
                        {},
                        {}};
    DeviceCharts charts(trends, console->requests());
    context->setCharts(&charts);
    u.CurKontur = 0;
    context->setCurrentCircuit(&u.Kontur[0]);
    TKontKel08 w(*context);
    context->setRedrawTarget(&w);
    w.show();
    w.Refresh();
    QString period, curve;
    // The period dialog is rejected from inside its own modal loop; its class name shows which
    // dialog opened.
    insideModal([&] {
        if (auto* d = qobject_cast<TFormZapros*>(QApplication::activeModalWidget())) {
            period = d->metaObject()->className();
            d->reject();
        }
    });
    QTest::mouseDClick(w.LTPod, Qt::LeftButton);
    EXPECT_EQ(period, QStringLiteral("kelcon::TFormZapros"));
    // The title is handed over even though the period dialog was cancelled.
    EXPECT_EQ(trends.state.title, QStringLiteral("график температуры 1 контура"));
    insideModal([&] {
        if (auto* d = qobject_cast<TFormUserCurve*>(QApplication::activeModalWidget())) {
            curve = d->metaObject()->className();
            // A frame fed while the curve dialog is modal must reach it through the chain.
            feed(frames::params(kKey5, {0x0E, 60})); // refreshes the curve window through the chain
            d->reject();
        }
    });
    QTest::mouseClick(w.btCurve, Qt::LeftButton);
    EXPECT_EQ(curve, QStringLiteral("kelcon::TFormUserCurve"));
    context->setRedrawTarget(&quietList);
    context->setCharts(nullptr);
    context->setCurrentCircuit(nullptr);
}

TEST_F(WindowTest, ListsOpenTheControllerWindowsOnTheRecordTheyKeep) {
    // Cleared so that the chain opened by the child sets its own target.
    context->setRedrawTarget(nullptr);
    DeviceChildren children(*context);
    auto record = createDeviceRecord(8, 5, 0, 1);
    // The record stays owned by the test; the context uses it while the window is open and lets go
    // of it afterwards.
    std::unique_ptr<ChildWindow> child = children.deviceWindow(*record, nullptr);
    // The frames reach the record through the chain the fixture wired, as in the program.
    QString shown;
    insideModal([&] {
        auto* overview = qobject_cast<TFormCommKel08*>(QApplication::activeModalWidget());
        ASSERT_TRUE(overview);
        EXPECT_EQ(context->currentDevice(), record.get());
        feedAll(frames::kel08(kKey5));
        shown = overview->Kontur[0].ImNasos->picture();
        overview->reject();
    });
    // Blocks in the overview's modal loop, where the scheduled action feeds frames and closes it.
    child->exec();
    EXPECT_EQ(shown, QStringLiteral("NASOS1_OF2"));
    EXPECT_EQ(context->currentDevice(), nullptr);
    context->setRedrawTarget(&quietList);
}

TEST_F(WindowTest, OneFrameRefreshesTheCircuitWindowFirstThenTheOverview) {
    context->setRedrawTarget(nullptr);
    TVirtForm list(*context);
    // At 150 px the list cannot shrink any further, so the width check below confirms it was
    // restored rather than left as it was.
    list.resize(150, 120); // narrower than the shrinking steps go
    list.show();
    QStringList order;
    bool checked = false;
    insideModal([&] {
        auto* overview = qobject_cast<TFormCommKel08*>(list.ChildWindow());
        ASSERT_TRUE(overview);
        // The list hides while its child is open and shows again once the child closes.
        EXPECT_FALSE(list.isVisible());
        feedAll(frames::kel08(kKey5));
        // Scheduled before PanelKonturClick, so it runs inside the circuit window's modal loop,
        // nested inside the overview's.
        insideModal([&, overview] {
            auto* circuit = qobject_cast<TKontKel08*>(overview->ChildWindow());
            ASSERT_TRUE(circuit);
            EXPECT_FALSE(overview->isVisible());
            EXPECT_EQ(context->currentCircuit(), &context->currentDevice()->Kontur[0]);
            EXPECT_EQ(circuit->windowTitle(), QStringLiteral("KEL-08: настройки 1 контура "));
            QObject::connect(circuit, &TVirtForm::refreshed, [&] { order << QStringLiteral("circuit"); });
            QObject::connect(overview, &TVirtForm::refreshed, [&] { order << QStringLiteral("overview"); });
            QObject::connect(&list, &TVirtForm::refreshed, [&] { order << QStringLiteral("list"); });
            // Pair (0x01, 42) is circuit 1's minimum temperature; the connections above record the
            // refresh order circuit, overview, list.
            feed(frames::params(kKey5, {0x01, 42}));
            EXPECT_EQ(circuit->EMinTemp.edit->text(), QStringLiteral("42"));
            // Another controller's frame and the same number behind a node change nothing.
            feed(frames::params(makeDeviceKey(6, 8), {0x01, 43}));
            feed(frames::params(kKey5, {0x01, 44}), 0x101);
            EXPECT_EQ(circuit->EMinTemp.edit->text(), QStringLiteral("42"));
            checked = true;
            circuit->reject();
        });
        // Panel 1 is circuit index 0: it sets CurKontur to 0 and points the current circuit at
        // Kontur[0] only while the circuit window is open.
        overview->PanelKonturClick(1);
        EXPECT_TRUE(overview->isVisible());
        EXPECT_EQ(context->currentCircuit(), nullptr);
        EXPECT_EQ(context->currentDevice()->CurKontur, 0);
        overview->reject();
    });
    EXPECT_EQ(openKel08Over(*context, list), int(QDialog::Rejected));
    EXPECT_TRUE(checked);
    EXPECT_TRUE(list.isVisible());
    EXPECT_EQ(list.width(), 150);
    EXPECT_EQ(order,
              (QStringList{QStringLiteral("circuit"), QStringLiteral("overview"), QStringLiteral("list")}));
    EXPECT_EQ(context->currentDevice(), nullptr);
    EXPECT_EQ(context->redrawTarget(), nullptr);
    // One device-data request when the overview opened, one slot-0 request when the circuit window
    // opened; the frames fed inside are not requests.
    EXPECT_EQ(sentWords(),
              (std::vector<std::uint32_t>{onBus(deviceDataWord(kKey5)), onBus(slotDataWord(kKey5, 0))}));
}

TEST_F(WindowTest, SwitchedOffCircuitIsSwitchedOnAfterConfirmationAndOpensNothing) {
    openKel08();
    feedAll(frames::kel08(kKey5));
    TFormCommKel08 w(*context);
    w.Refresh();
    // The first question is declined and the second accepted.
    prompt.answers = {false, true};
    w.show();
    QTest::mouseDClick(w.Kontur[3].LNazvKont, Qt::LeftButton); // the caption is part of the panel; declined
    EXPECT_TRUE(sentWords().empty());
    QTest::mouseDClick(w.Kontur[3].panel, Qt::LeftButton);
    EXPECT_EQ(prompt.questions,
              (QStringList(2, QStringLiteral("Внимание!|Вы действительно хотите включить контур?"))));
    // The switch-on is an Increase of code 15 for circuit index 3 (version 3 firmware), followed
    // by a fresh device-data request.
    EXPECT_EQ(sentWords(), (std::vector<std::uint32_t>{onBus(requestWord(kKey5, 3, 15, RequestOp::Increase)),
                                                       onBus(deviceDataWord(kKey5))}));
    // Switching a circuit on does not open its circuit window.
    EXPECT_EQ(w.ChildWindow(), nullptr);
}

TEST_F(WindowTest, IncreaseActsOnTheFieldThatHadTheFocusLast) {
    TUstr& u = openKel08();
    feedAll(frames::kel08(kKey5));
    u.CurKontur = 1;
    context->setCurrentCircuit(&u.Kontur[1]);
    TKontKel08 w(*context);
    w.show();
    w.Refresh();
    // Nothing touched yet: the daily reduction.
    QTest::mouseClick(w.BtZaprInc, Qt::LeftButton);
    focus(w.EEndDayNedel.edit);
    QTest::mouseClick(w.BtZaprInc, Qt::LeftButton);
    focus(w.EMinTemp.edit);
    QTest::mouseClick(w.BtZaprDec, Qt::LeftButton);
    // Codes 2 (the daily reduction chosen when nothing has focus), 9 (the weekly reduction's end
    // day) and 1 (minimum temperature, decreased), all on circuit index 1.
    EXPECT_EQ(sentWords(),
              (std::vector<std::uint32_t>{onBus(requestWord(kKey5, 1, 2, RequestOp::Increase)),
                                          onBus(requestWord(kKey5, 1, 9, RequestOp::Increase)),
                                          onBus(requestWord(kKey5, 1, 1, RequestOp::Decrease))}));
    // The shown value waits for the controller's report.
    EXPECT_EQ(w.EMinTemp.edit->text(), QStringLiteral("--"));
    EXPECT_EQ(w.EEndDayNedel.edit->text(), QStringLiteral("понедельник"));

    // A nonzero status makes the fake adapter fail the send, and the window reports it through the
    // prompt.
    fake::script().sendStatus = 1;
    QTest::mouseClick(w.BtZaprInc, Qt::LeftButton);
    EXPECT_EQ(prompt.infos, QStringList{QStringLiteral("Ошибка передачи запроса")});
    // Esc in a field closes the window.
    QTest::keyClick(w.EEndDayNedel.edit, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    // The current circuit points into the record; cleared before the window and record go away.
    context->setCurrentCircuit(nullptr);
}

// The reductions read as sentences: "понижение на [5] °C", "с [18] часов [пятница]",
// "по [6] часов [понедельник]", each on one line in that order.
TEST_F(WindowTest, ReductionBlocksReadAsSentences) {
    TUstr& u = openKel08();
    TKonturKel& k = u.Kontur[0];
    k.Status.NeIspolz = 0;
    k.SnizNed = 5;
    k.SnizNedNach = 18;
    k.SnizNedKon = 6;
    // Day 4 shows as Friday and day 0 as Monday in the sentences below.
    k.SnizNedDenNach = 4;
    k.SnizNedDenKon = 0;
    context->setCurrentCircuit(&k);
    TKontKel08 w(*context);
    w.show();
    w.Refresh();
    QApplication::processEvents();
    // The left edge at half height, in window coordinates, so widgets in different panels compare.
    const auto at = [&](const QWidget* x) { return x->mapTo(&w, QPoint(0, x->height() / 2)); };
    // Each word must be visible, on the same line as the previous one and to its right; labels
    // give their text and edits their text in brackets.
    const auto sentence = [&](std::initializer_list<const QWidget*> words) {
        QString text;
        const QWidget* previous = nullptr;
        for (const QWidget* word : words) {
            EXPECT_TRUE(word->isVisible());
            if (previous) {
                EXPECT_EQ(at(word).y(), at(previous).y()) << "one line";
                EXPECT_GT(at(word).x(), at(previous).x()) << "in reading order";
            }
            previous = word;
            const auto* label = qobject_cast<const QLabel*>(word);
            const auto* edit = qobject_cast<const QLineEdit*>(word);
            text += (label  ? label->text()
                     : edit ? QStringLiteral("[") + edit->text() + u']'
                            : QString()) +
                    u' ';
        }
        return text.trimmed();
    };
    EXPECT_EQ(sentence({w.ENedelUm.label, w.ENedelUm.edit, w.ENedelUm.unit}),
              QStringLiteral("понижение на [5] °C"));
    EXPECT_EQ(sentence({w.EBegTimeNedelUm.label, w.EBegTimeNedelUm.edit, w.EBegTimeNedelUm.unit,
                        w.EBegDayNedel.edit}),
              QStringLiteral("с [18] часов [пятница]"));
    EXPECT_EQ(sentence({w.EEndTimeNedelUm.label, w.EEndTimeNedelUm.edit, w.EEndTimeNedelUm.unit,
                        w.EEndDayNedel.edit}),
              QStringLiteral("по [6] часов [понедельник]"));
    EXPECT_LT(at(w.ENedelUm.edit).y(), at(w.EBegTimeNedelUm.edit).y());
    EXPECT_LT(at(w.EBegTimeNedelUm.edit).y(), at(w.EEndTimeNedelUm.edit).y());
    // The third word, after the caption and the bracketed value, is the unit.
    EXPECT_EQ(sentence({w.EBegSutUm.label, w.EBegSutUm.edit, w.EBegSutUm.unit}).section(u' ', 2),
              QStringLiteral("часов"));
}

TEST_F(WindowTest, CircuitWindowsFollowWhatTheCircuitIs) {
    // A recirculation circuit of a KEL-04 has no reductions: "oo", not focusable.
    {
        TUstr& u = context->createDevice(0, 12, 4, 1);
        u.NomerUstr = 12;
        u.CurKontur = 1;
        TKonturKel& k = u.Kontur[1];
        k.Status.Recirc = 1;
        k.SnizSut = 4;
        k.SnizNed = 6;
        k.SnizNedDenNach = 7; // no day: the field keeps its text
        context->setCurrentCircuit(&k);
        TKontKel08 w(*context);
        w.Refresh();
        EXPECT_EQ(w.windowTitle(), QStringLiteral("KEL-04: настройки 2 контура рециркуляции"));
        // Reductions of a recirculation circuit show "oo" whatever values the record holds.
        EXPECT_EQ(w.ESutUm.edit->text(), QStringLiteral("oo"));
        EXPECT_EQ(w.ENedelUm.edit->text(), QStringLiteral("oo"));
        EXPECT_FALSE(w.ESutUm.edit->isEnabled());
        EXPECT_EQ(w.EBegDayNedel.edit->text(), QString());
        // With the reduction fields disabled, the field being changed starts at the daily start
        // time.
        EXPECT_EQ(w.FieldBeingChanged(), w.EBegSutUm.edit);
    }
    // KEL-04 hot water without a sensor: the reductions become switch-off periods.
    {
        TUstr& u = context->createDevice(0, 12, 4, 1);
        u.GVS.Status.NeIspolz = 0;
        u.GVS.Ustavka = 0;
        context->setCurrentCircuit(&u.GVS);
        TFormGVSKel04 w(*context);
        w.show();
        w.Refresh();
        // Without a temperature reading the panel is hidden; the reading set below brings it back.
        EXPECT_TRUE(w.Panel3->isHidden());
        EXPECT_EQ(w.ESutUm.unit->text(), QStringLiteral("отключить"));
        for (const TaggedEdit* e : {&w.ESutUm, &w.ENedelUm}) {
            EXPECT_TRUE(e->edit->isHidden());
            EXPECT_TRUE(e->label->isHidden()) << "the caption goes with its field";
        }
        u.GVS.Temp = 52;
        w.Refresh();
        EXPECT_FALSE(w.Panel3->isHidden());
        EXPECT_FALSE(w.ESutUm.label->isHidden());
        EXPECT_EQ(w.LTGVS->text(), QStringLiteral("52°C"));
        // No set-point report has arrived, so its field shows "--".
        EXPECT_EQ(w.EGVS.edit->text(), QStringLiteral("--"));
    }
    // KEL-02 hot-water circuit: no curve; a remembered curve field gives way to the temperature.
    {
        TUstr& u = context->createDevice(0, 21, 2, 1);
        TKonturKel& k = u.Kontur[0];
        k.Status.TipGVS = 1;
        k.TempMin = 55;
        context->setCurrentCircuit(&k);
        TFormKontKel02 w(*context);
        w.show();
        // Before Refresh the window still holds the curve field; Refresh hides the curve row and
        // moves to the temperature.
        EXPECT_EQ(w.FieldBeingChanged(), w.ENomCurve.edit);
        w.Refresh();
        EXPECT_TRUE(w.ENomCurve.row->isHidden());
        EXPECT_EQ(w.FieldBeingChanged(), w.EMinTemp.edit);
        EXPECT_EQ(w.EMinTemp.label->text(), QStringLiteral("t° уст"));
        EXPECT_EQ(w.LTypeUpr->text(), QStringLiteral("тип управления: ГВС"));
    }
    context->setCurrentCircuit(nullptr);
}

TEST_F(WindowTest, F1OpensTheGuideAtEveryWindowsSection) {
    QStringList asked;
    context->setShowHelp([&](const QString& section) { asked << section; });
    TUstr& u = context->createDevice(0, 5, 8, 1);
    context->setCurrentCircuit(&u.Kontur[0]);
    std::vector<std::unique_ptr<TVirtForm>> windows;
    windows.push_back(std::make_unique<TFormCommKel08>(*context));
    windows.push_back(std::make_unique<TFormCommKel04>(*context));
    windows.push_back(std::make_unique<TFormCommKel02>(*context));
    windows.push_back(std::make_unique<TKontKel08>(*context));
    windows.push_back(std::make_unique<TFormKontKel02>(*context));
    windows.push_back(std::make_unique<TFormGVSKel08>(*context));
    windows.push_back(std::make_unique<TKontKot>(*context));
    windows.push_back(std::make_unique<TVFormDop>(*context));
    for (auto& w : windows) {
        w->show();
        QTest::keyClick(w.get(), Qt::Key_F1);
        w->hide();
    }
    // One section per window, in the order they were created.
    EXPECT_EQ(asked, (QStringList{"overview", "overview", "overview", "circuit", "circuit", "hotwater",
                                  "boilers", "modes"}));
    windows.clear();
    TUstr& zone = context->createDevice(0, 31, 6, 1);
    // The zone window works on a zone of a type 6 record, so its section is checked on its own.
    context->setCurrentCircuit(&static_cast<TUstrKel06&>(zone).KonturZon[0]);
    TFormKontKel06 z(*context);
    z.show();
    QTest::keyClick(&z, Qt::Key_F1);
    EXPECT_EQ(asked.last(), QStringLiteral("zone"));
    context->setCurrentCircuit(nullptr);
}

TEST_F(WindowTest, Kel02SwitchOffAsksAndSendsTheCodeOfItsFirmware) {
    struct Case {
        const char* name;
        int version;
        bool off;
        bool answer;
        std::vector<std::uint32_t> sent;
    };
    // Version 2 sends code 11 and version 3 code 15, both as Decrease on circuit index 1;
    // declining or an already-off circuit sends nothing.
    const Case cases[] = {
        {"version 2 confirmed", 2, false, true, {onBus(requestWord(kKey21, 1, 11, RequestOp::Decrease))}},
        {"version 3 confirmed", 3, false, true, {onBus(requestWord(kKey21, 1, 15, RequestOp::Decrease))}},
        {"declined", 3, false, false, {}},
        {"already off", 3, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture clears the sent list once per test, so each case clears it for itself.
        fake::script().sent.clear();
        prompt.questions.clear();
        prompt.answers = {c.answer};
        TUstr& u = context->createDevice(0, 21, 2, 1);
        u.KeyUstr = kKey21;
        u.VersPO = std::uint8_t(c.version);
        u.CurKontur = 1;
        TKonturKel& k = u.Kontur[1];
        k.Status.NeIspolz = 0;
        k.Status.Otkl = c.off;
        k.Kriv = 0;
        context->setCurrentCircuit(&k);
        TFormKontKel02 w(*context);
        w.show(); // activation makes the curve the field being changed
        QTest::mouseClick(w.BtZaprDec, Qt::LeftButton);
        EXPECT_EQ(sentWords(), c.sent);
        // An already-off circuit is not asked about at all.
        EXPECT_EQ(prompt.questions.size(), c.off ? 0 : 1);
        context->setCurrentCircuit(nullptr);
    }
}

TEST_F(WindowTest, BoilerWindowStartsOnTheSetPointAndShowsAdaptive) {
    TUstr& u = openKel08();
    feedAll(frames::kel08(kKey5));
    TKontKot w(*context);
    w.show();
    w.Refresh();
    EXPECT_EQ(w.ENomCurve->text(), QStringLiteral("адапт."));
    EXPECT_EQ(w.LKolKotl->text(), QStringLiteral("количество котлов: 2"));
    EXPECT_EQ(w.LKolStup->text(), QStringLiteral("количество ступеней: 2"));
    QTest::mouseClick(w.BtZaprInc, Qt::LeftButton);
    // The window starts on the set point: an Increase of code 2 on slot 5.
    EXPECT_EQ(sentWords(), std::vector<std::uint32_t>{onBus(requestWord(kKey5, 5, 2, RequestOp::Increase))});
    u.Kotelnaya.Rezerv = 1;
    w.Refresh();
    // A reserve boiler is counted separately and adds its own field.
    EXPECT_EQ(w.LKolKotl->text(), QStringLiteral("количество котлов: 2+1 резервный"));
    EXPECT_TRUE(w.EPoddReserv->isVisible());
}

TEST_F(WindowTest, ModeWindowOnAStoppedControllerOffersNormalMode) {
    TUstr& u = openKel08();
    u.Rezim[kRezimStop] = 1;
    {
        // Only one answer is queued; once the queue is empty the prompt answers Yes, so the second
        // click is accepted.
        prompt.answers = {false};
        TVFormDop w(*context);
        w.show();
        EXPECT_EQ(w.RbWeekEnd->text(), QStringLiteral("включить нормальный режим"));
        EXPECT_FALSE(w.RbOstanov->isVisible());
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        EXPECT_TRUE(sentWords().empty());
        EXPECT_TRUE(w.isVisible());
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(prompt.questions, QStringList(2, QStringLiteral("Включение|Вы уверены ?")));
    }
    // Laid out as the group frames below: 30, mode 0 (normal; weekend is 1), building 1, floor 0,
    // zone 0.
    const TCanFrame expected = makeCommandFrame(kKey5, kCommandDop, 30, 0, 1, 0, 0);
    ASSERT_EQ(fake::script().sent.size(), 1u);
    const TCanFrame& f = fake::script().sent[0];
    EXPECT_EQ(f.ident, kKey5 + 0xA000u);
    EXPECT_EQ(f.ident, expected.ident);
    EXPECT_EQ(f.dataLength(), 5);
    EXPECT_EQ((std::vector<int>(f.data.begin(), f.data.begin() + 5)), (std::vector<int>{30, 0, 1, 0, 0}));

    fake::script().sent.clear();
    u.Rezim[kRezimStop] = 0;
    TVFormDop reset(*context);
    // With the controller running, resetting alarms sends a single request word rather than a
    // command frame.
    reset.RbSbrAvar->setChecked(true);
    QTest::mouseClick(reset.Button1, Qt::LeftButton);
    EXPECT_EQ(sentWords(), std::vector<std::uint32_t>{onBus(resetAlarmsWord(kKey5))});
}

TEST_F(WindowTest, GroupSettingsSendOneFramePerTickedBoxInOrderWithFallbacks) {
    struct Case {
        const char* name;
        GroupTarget target;
        std::function<void(TFormGrupUst&)> choose;
        std::vector<std::vector<int>> frames;
        QString caption;
    };
    const std::vector<Case> cases = {
        {"weekend for all buildings",
         {},
         [](TFormGrupUst& g) { g.RadioBtSetHoliday->click(); },
         {{30, 1, 0, 0, 0}},
         QStringLiteral("Групповое изменение параметров всех зданий")},
        {"settings of one floor",
         {2, 1, 0, QStringLiteral("Больница"), QStringLiteral("Приемное")},
         [](TFormGrupUst& g) {
             g.RadioBtSet->click();
             // Ticked out of order; sent in the table's order.
             for (int i : {3, 1, 0}) {
                 g.Settings[std::size_t(i)].box->setChecked(true);
             }
             // Setting 1 gets 21, setting 2 is empty and setting 4 is not a number; the expected
             // frames show both falling back to 3.
             g.Settings[0].edit->setText(QStringLiteral("21"));
             g.Settings[1].edit->clear();
             g.Settings[3].edit->setText(QStringLiteral("x"));
         },
         {{1, 21, 2, 1, 0}, {2, 3, 2, 1, 0}, {4, 3, 2, 1, 0}},
         QStringLiteral("Групповое изменение параметров этажа \"Приемное\" здания \"Больница\"")},
        {"normal mode of one zone",
         {2, 1, 12, QStringLiteral("Больница"), QStringLiteral("Приемное")},
         [](TFormGrupUst& g) { g.RadioBtSetNormRegim->click(); },
         {{30, 0, 2, 1, 12}},
         QStringLiteral("Групповое изменение параметров этажа \"Приемное\" здания \"Больница\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::script().sent.clear();
        // Cleared so that the ChainScope inside openGroupSettings takes `list` as the target.
        context->setRedrawTarget(nullptr);
        TVirtForm list(*context);
        QString caption;
        insideModal([&] {
            auto* g = qobject_cast<TFormGrupUst*>(list.ChildWindow());
            ASSERT_TRUE(g);
            caption = g->windowTitle();
            // The summary the list receives while the group window is open reaches it.
            list.takeZoneSummary(ZoneSummary{21, 21, 21});
            EXPECT_EQ(g->LTPod->text(), QStringLiteral("21°C"));
            // Boxes and values start disabled; choosing "set" enables the boxes.
            EXPECT_FALSE(g->Settings[0].box->isEnabled());
            c.choose(*g);
            QTest::mouseClick(g->BtOK, Qt::LeftButton);
            // After OK has sent, the boxes are unticked.
            for (const auto& s : g->Settings)
                EXPECT_FALSE(s.box->isChecked());
        });
        EXPECT_EQ(openGroupSettings(*context, list, c.target), int(QDialog::Accepted));
        EXPECT_EQ(caption, c.caption);
        const auto& sent = fake::script().sent;
        ASSERT_EQ(sent.size(), c.frames.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Every group frame carries the same identifier; only the data differ.
            EXPECT_EQ(sent[i].ident, 0x80060u + 0xA600u);
            EXPECT_EQ(sent[i].dataLength(), 5);
            EXPECT_EQ((std::vector<int>(sent[i].data.begin(), sent[i].data.begin() + 5)), c.frames[i]);
        }
        EXPECT_EQ(context->currentDevice(), nullptr);
    }
}

TEST_F(WindowTest, GroupWindowShowsTheZoneSummary) {
    context->setDevice(createDeviceRecord(6, 0, 0, 0));
    TFormGrupUst g(*context);
    g.showZoneSummary(21, 21, 21);
    EXPECT_EQ(g.LTPod->text(), QStringLiteral("21°C"));
    // Equal minimum, average and maximum show as one value; otherwise all three are shown.
    g.showZoneSummary(20, 21, 23);
    EXPECT_EQ(g.LTPod->text(), QStringLiteral("20°C...21°C...23°C"));
    // 150 means no reading and blanks both labels.
    g.showZoneSummary(150, 20, 22);
    EXPECT_EQ(g.LTPod->text(), QString());
    EXPECT_EQ(g.LTekTemp->text(), QString());
}

TEST_F(WindowTest, RemoteModeWithoutPermissionCannotSendAndWithoutLinkSaysSo) {
    TUstr& u = openKel08();
    feedAll(frames::kel08(kKey5));
    stateForTest(*console).remoteMode = true;
    stateForTest(*console).remoteLinkUp = true;
    // The node name is used as stored, spaces included: the message below keeps them, while the
    // window title shows it trimmed.
    stateForTest(*console).remoteNodeName = QStringLiteral(" Котельная (10.0.0.7) ");
    {
        context->setCurrentCircuit(&u.Kontur[0]);
        TKontKel08 k(*context);
        TKontKot kot(*context);
        TVFormDop dop(*context);
        TFormKontKel06 zone(*context);
        // With changes over the network not allowed, every button that would send is disabled.
        for (QPushButton* b :
             {k.BtZaprInc, k.BtZaprDec, kot.BtZaprInc, kot.BtZaprDec, dop.Button1, zone.BtDopolnit})
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        TFormCommKel08 overview(*context);
        EXPECT_EQ(overview.windowTitle(), QStringLiteral("KEL-08 на Котельная (10.0.0.7)"));
        context->setCurrentCircuit(nullptr);
    }
    // Changes are now allowed but the link is down: each of the three clicks shows the message and
    // none sends.
    stateForTest(*console).settings.changesOverNetwork = true;
    stateForTest(*console).remoteLinkUp = false;
    TFormCommKel08 w(*context);
    w.Refresh();
    w.PanelKonturClick(1);
    w.PanelGVSClick();
    w.BtDopolnitClick();
    EXPECT_TRUE(sentWords().empty());
    EXPECT_EQ(prompt.infos.size(), 3);
    EXPECT_EQ(
        prompt.infos.value(0),
        QStringLiteral("Нет связи с удаленным узлом:  Котельная (10.0.0.7) \nВыполните переподключение"));
}

TEST_F(WindowTest, RemoteModeRelaysRequestsAndRedrawsFromRelayedFrames) {
    // The serving node is a plain socket here: it relays frames and reads what the client asks.
    QTcpServer serving;
    // Port 0 lets the system pick a free port, which the client then reads from the settings.
    ASSERT_TRUE(serving.listen(QHostAddress::LocalHost, 0));
    stateForTest(*console).settings.remotePort = serving.serverPort();
    NodeClient client(NodeClient::Deps{console->stateForOwners(), console->log(), console->view(),
                                       console->popup(), console->prompt()});
    console->setRemoteLink(&client);
    // Detaches the client from the console on every exit, including a failed ASSERT.
    const auto unlink = qScopeGuard([&] { console->setRemoteLink(nullptr); });
    // Rewired with the client, so requests go through the node instead of the own bus.
    wireOpenDevice(console->dispatcher(), console->registerMirror(), *context, &client, nullptr);
    client.connectTo(QStringLiteral("Котельная (127.0.0.1)"));
    ASSERT_TRUE(waitFor([&] { return serving.hasPendingConnections() && console->state().remoteLinkUp(); }));
    QTcpSocket* peer = serving.nextPendingConnection();
    // The greeting is read and discarded, so later reads hold only the request.
    ASSERT_TRUE(waitFor([&] { return peer->bytesAvailable() > 0; })); // the greeting
    peer->readAll();

    constexpr UzelIdent kSite = 0x101;
    context->createDevice(kSite, 5, 8, 1);
    TFormCommKel08 w(*context);
    context->setRedrawTarget(&w);
    client.setActiveList(&w);
    w.show();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("KEL-08 на Котельная (127.0.0.1)"));
    for (const TCanFrame& f : frames::kel08(kKey5))
        peer->write(buildRelayedCan(kSite, f));
    // The same controller number on another node of the serving console changes nothing.
    peer->write(buildRelayedCan(0x102, frames::params(kKey5, {0x20, 11})));
    // Frames relayed for node 0x101 redraw the window; processEvents then lets the stray 0x102
    // frame, written last, be read before the temperature is checked again.
    ASSERT_TRUE(waitFor([&] { return w.Kontur[1].LT->text() == QStringLiteral("48°C"); }));
    QApplication::processEvents();
    EXPECT_EQ(w.Kontur[0].ImNasos->picture(), QStringLiteral("NASOS1_OF2"));
    EXPECT_EQ(w.Kontur[1].LT->text(), QStringLiteral("48°C"));

    // A data request goes as "ZCN"; a step goes only with changes over the network allowed.
    bool boilerWindow = false;
    insideModal([&] {
        auto* child = qobject_cast<TKontKot*>(w.ChildWindow());
        boilerWindow = child != nullptr;
        if (child)
            child->reject();
    });
    w.PanelKotlovClick(); // the boiler window opens once the request is handed on
    EXPECT_TRUE(boilerWindow);
    QByteArray asked;
    ASSERT_TRUE(waitFor([&] {
        asked += peer->readAll();
        return !asked.isEmpty();
    }));
    // The request goes to the device's node and asks for the boiler slot; the extended flag is
    // ignored on both sides.
    const auto zcn = parseZcn(asked);
    ASSERT_TRUE(zcn);
    EXPECT_EQ(zcn->node, kSite);
    EXPECT_EQ(zcn->ident & ~kExtendedFlag, slotDataWord(kKey5, kSlotKotly) & ~kExtendedFlag);
    EXPECT_TRUE(sentWords().empty()); // nothing on the own bus

    // Detached before the window and client go out of scope.
    client.setActiveList(nullptr);
    context->setRedrawTarget(&quietList);
    client.close();
}

TEST_F(WindowTest, ZoneWindowTakesItsTemperaturesFromTheRegisterOfItsOwnNode) {
    // Zone 101 of building 1, floor 1 exists on the own bus and behind a node with other readings.
    auto& db = console->eventDb();
    // Inserts a type 6 zone 101 row in building 1, floor 1 and reloads the console's register from
    // the database, which is where the zone windows read.
    const auto row = [&db, this](int node, int number, int temp) {
        db.execute(
            QStringLiteral("insert into SPISKEL (UzelIdent, PriborNo, TypeNo, NomZdan, NomEtaz, NomZon, "
                           "NomKont, TempZon) values (:U, :P, 6, 1, 1, 101, :K, :T)"),
            {{QStringLiteral("U"), node},
             {QStringLiteral("P"), number},
             {QStringLiteral("K"), number % 6},
             {QStringLiteral("T"), temp}});
        // The zone windows read the register the console keeps: as after a start on this file.
        console->registerMirror().load(db);
    };
    row(0, 31, 20);
    row(0, 35, 23);
    // The same controller number behind node 0x101 with a far lower reading; it must not enter the
    // own bus's figures.
    row(0x101, 31, 5);
    TUstr& u = context->createDevice(0, 31, 6, 1);
    auto& z = static_cast<TUstrKel06&>(u);
    z.NomEtaz = 1;
    z.CurZona = 0;
    z.KonturZon[0].NomZon = 101;
    z.KonturZon[0].Temp = 22;
    context->setCurrentCircuit(&z.KonturZon[0]);
    TFormKontKel06 w(*context);
    w.Refresh();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("KEL-06: настройки тепловой зоны ID101"));
    // Only node 0 rows count: 20 and 23 give a minimum of 20, a mean of 43/2 = 21 (truncated) and
    // a maximum of 23; the 5 from node 0x101 stays out.
    EXPECT_EQ(w.LTPod->text(), QStringLiteral("20°C...21°C...23°C"));
    // Read from memory: a new reading shows at the next refresh.
    row(0, 36, 30);
    w.Refresh();
    // With 30 added the mean is 73/3 = 24 (truncated).
    EXPECT_EQ(w.LTPod->text(), QStringLiteral("20°C...24°C...30°C"));
    // Remote mode: the local register has no remote zones; the zone controller's own reading shows.
    stateForTest(*console).remoteMode = true;
    w.Refresh();
    // In remote mode the open zone's own reading, 22, is shown instead.
    EXPECT_EQ(w.LTPod->text(), QStringLiteral("22°C"));
    // The database is shared by every test of the executable, so the zone rows are removed and the
    // register reloaded.
    db.execute(QStringLiteral("delete from SPISKEL where TypeNo=6"));
    console->registerMirror().load(db);
    context->setCurrentCircuit(nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // QApplication rather than QCoreApplication, because these tests create widgets.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
