// The device windows against the plant simulator: the KEL-08 of the school is opened from a list,
// its first circuit's minimum temperature is stepped up, and the simulated controller's report of
// the new value shows in the open window. Console and plant share one manual clock.
#include "DeviceFixture.h"

#include "PlantFile.h"
#include "Simulator.h"
#include "devicewin/CommWindows.h"
#include "devicewin/CommandWindows.h"
#include "devicewin/KonturWindows.h"
#include "devicewin/KotelWindows.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

using namespace kelcon;

namespace {

// The KEL-08 overview of controller 5 on the own bus, opened over `list` as the lists open it:
// the chain over a fresh record redrawing `list`, the device data asked for.
int openKel08Over(DeviceContext& context, TVirtForm& list) {
    ChainScope chain(context, nullptr, &list);
    context.createDevice(0, 5, 8, 1);
    if (context.sendRequest(deviceDataWord(context.currentDevice()->KeyUstr)) != 0)
        context.showSendError();
    return list.showChildModal(std::make_unique<TFormCommKel08>(context));
}

class PlantWindows : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        context->setRedrawTarget(nullptr);
        sim = std::make_unique<kelsim::Simulator>(kelsim::defaultPlant(), *clock);
    }

    // One second: what the console put on its bus reaches the plant, the plant plays the second
    // and its frames on the own bus go through the console's dispatcher.
    void second() {
        QApplication::processEvents();
        auto& sent = fake::script().sent;
        for (; seen < sent.size(); ++seen)
            sim->receive(0, sent[seen]);
        clock->advance(1);
        for (const kelsim::OutFrame& f : sim->advance().frames)
            if (f.uzel == 0)
                feed(f.frame);
    }

    // Plays seconds until `done` holds; false after a simulated minute without it.
    bool playUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 60 && !done(); ++i)
            second();
        return done();
    }

    std::unique_ptr<kelsim::Simulator> sim;
    std::size_t seen = 0;
};

TEST_F(PlantWindows, SteppedSetPointComesBackFromTheControllerIntoTheOpenWindow) {
    TVirtForm list(*context);
    QString before, after, overviewName;
    bool reached = false;
    QTimer::singleShot(0, qApp, [&] {
        auto* overview = qobject_cast<TFormCommKel08*>(list.ChildWindow());
        ASSERT_TRUE(overview);
        EXPECT_TRUE(playUntil([&] { return overview->LNazvZdan->text().contains(QStringLiteral("Школа")); }));
        EXPECT_TRUE(playUntil([&] { return !overview->Kontur[0].ImNasos->isHidden(); }));
        overviewName = overview->LNazvZdan->text();
        QTimer::singleShot(0, qApp, [&, overview] {
            auto* circuit = qobject_cast<TKontKel08*>(overview->ChildWindow());
            ASSERT_TRUE(circuit);
            QLineEdit* field = circuit->EMinTemp.edit;
            EXPECT_TRUE(
                playUntil([&] { return field->text() != QStringLiteral("--") && !field->text().isEmpty(); }));
            before = field->text();
            circuit->activateWindow();
            QApplication::setActiveWindow(circuit);
            field->setFocus(Qt::MouseFocusReason);
            QApplication::processEvents();
            QTest::mouseClick(circuit->BtZaprInc, Qt::LeftButton);
            reached = playUntil([&] { return field->text() != before; });
            after = field->text();
            circuit->reject();
        });
        overview->PanelKonturClick(1);
        overview->reject();
    });
    EXPECT_EQ(openKel08Over(*context, list), int(QDialog::Rejected));
    EXPECT_TRUE(overviewName.startsWith(QStringLiteral("название: Школа")));
    ASSERT_TRUE(reached) << before.toStdString();
    EXPECT_EQ(after.toInt(), before.toInt() + 1);
    // What went to the plant: the device data, the circuit's data, the step of parameter 1.
    const auto words = sentWords();
    const std::uint32_t key = makeDeviceKey(5, 8);
    EXPECT_NE(std::find(words.begin(), words.end(), deviceDataWord(key) | kExtendedFlag), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), slotDataWord(key, 0) | kExtendedFlag), words.end());
    EXPECT_NE(
        std::find(words.begin(), words.end(), requestWord(key, 0, 1, RequestOp::Increase) | kExtendedFlag),
        words.end());
}

// The controller's answer to the device-data request carries its names: a freshly opened
// overview is labelled within seconds, not at the next periodic name report.
TEST_F(PlantWindows, OverviewShowsTheNamesWithinFiveSecondsOfOpening) {
    TVirtForm list(*context);
    for (int i = 0; i < 30; ++i) // the plant runs a while; no periodic name report falls due here
        second();
    int seconds = -1;
    QString building, circuit;
    QTimer::singleShot(0, qApp, [&] {
        auto* overview = qobject_cast<TFormCommKel08*>(list.ChildWindow());
        ASSERT_TRUE(overview);
        for (int i = 0; i <= 5; ++i) {
            building = overview->LNazvZdan->text();
            circuit = overview->Kontur[0].LNazvKont->text();
            if (building.contains(QStringLiteral("Школа")) && circuit.contains(QStringLiteral("Радиаторы"))) {
                seconds = i;
                break;
            }
            second();
        }
        overview->reject();
    });
    openKel08Over(*context, list);
    EXPECT_GE(seconds, 0) << building.toStdString() << " / " << circuit.toStdString();
    EXPECT_EQ(building.trimmed(), QStringLiteral("название: Школа №5"));
    EXPECT_EQ(circuit.trimmed(), QStringLiteral("1 контур: Радиаторы"));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
