/*
 * Checks the command trail window against three trail rows seeded in a temporary database, and its
 * hook-up in a running console. The first test drives the node and device combo boxes from the
 * keyboard, checks which rows remain, and checks that the CSV export writes only what is shown,
 * encoded in CP1251. The second test opens the window from the main window's Actions menu and
 * expects it to pick up a request sent through the console, including one sent while it is open.
 * The third test expects a KEL-04 comm window to show the last command sent to its own controller
 * only.
 */
#include "support/FakeAdapter.h"
#include "support/HeadlessEnv.h"

#include "app/MainWindow.h"
#include "can/Requests.h"
#include "core/Cp1251.h"
#include "devicewin/CommWindows.h"
#include "devicewin/CommandWindows.h"
#include "devicewin/KonturWindows.h"
#include "devicewin/KotelWindows.h"
#include "overview/CommandTrailWindow.h"
#include "overview/DeviceChildren.h"
#include "storage/Schema.h"
#include "system/KelconSystem.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

const QDateTime kAt(QDate(2030, 1, 14), QTime(3, 12, 5));

// Starts from whatever trailEntryOf builds for the node and word, so that call must return a value
// for every word used here. Row n is stamped n minutes after kAt, and its state changes 2 s later.
// For example, id 2 gives 03:14:05 and 03:14:07, the two times the export expects.
TrailEntry entry(qint64 id, UzelIdent node, std::uint32_t word, const QString& source, TrailState state) {
    TrailEntry e = *trailEntryOf(node, word, nullptr, 0);
    e.id = id;
    e.time = kAt.addSecs(id * 60);
    e.source = source;
    e.state = state;
    e.stateTime = e.time.addSecs(2);
    return e;
}

class TrailWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // openDatabases reports success as 0. Node 0 holds the console's own rows (ids 1 and 3),
        // and 0x101 is the remote node that the window's naming function names. An empty source is
        // shown as the local-console label checked at the end of the first test.
        ASSERT_EQ(openDatabases(dir.path(), db), 0);
        insertTrailRow(db, entry(1, 0, requestWord(makeDeviceKey(5, 8), 0, 1, RequestOp::Increase), {},
                                 TrailState::Confirmed));
        insertTrailRow(db,
                       entry(2, 0x101, requestWord(makeDeviceKey(7, 8), kSlotGVS, 15, RequestOp::Decrease),
                             QStringLiteral("10.0.0.7"), TrailState::Unconfirmed));
        insertTrailRow(db, entry(3, 0, resetAlarmsWord(makeDeviceKey(21, 2)), {}, TrailState::Sent));
    }

    QTemporaryDir dir;
    DbConnection db{TransactionMode::ReadCommitted};
};

// Device column of every model row, in model order, so the comparisons also check row order.
QStringList shown(const CommandTrailWindow& w) {
    QStringList out;
    for (int r = 0; r < w.model()->rowCount(); ++r)
        out << w.model()->cellText(r, TrailModel::Device);
    return out;
}

} // namespace

TEST_F(TrailWindow, FiltersByNodeAndDeviceAndExportsWhatItShows) {
    // The naming function names only node 0x101. It returns an empty string for any other node.
    // That name contains a semicolon, so the CSV export has to quote it.
    CommandTrailWindow w(trailFrom(db), nullptr, [](UzelIdent n) {
        return n == 0x101 ? QStringLiteral("Поселок; Северный") : QString();
    });
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Журнал команд"));
    EXPECT_EQ(shown(w), (QStringList{"KEL-08 адрес № 0005", "KEL-08 адрес № 0007", "KEL-02 адрес № 0021"}));

    // Own bus only, then one device of it.
    w.nodeFilter()->setFocus();
    // Down moves the node filter from its first entry to the own-network entry, which leaves the
    // two node-0 rows.
    QTest::keyClick(w.nodeFilter(), Qt::Key_Down);
    EXPECT_EQ(w.nodeFilter()->currentText(), QStringLiteral("своя сеть"));
    EXPECT_EQ(shown(w), (QStringList{"KEL-08 адрес № 0005", "KEL-02 адрес № 0021"}));
    // Three entries: the no-filter entry at index 0 plus the two own-bus devices. End therefore
    // selects device 21.
    ASSERT_EQ(w.deviceFilter()->count(), 3);
    w.deviceFilter()->setFocus();
    QTest::keyClick(w.deviceFilter(), Qt::Key_End);
    EXPECT_EQ(w.deviceFilter()->currentText(), QStringLiteral("KEL-02 адрес № 0021"));
    EXPECT_EQ(shown(w), QStringList{"KEL-02 адрес № 0021"});

    // The GSM node's device, from any node.
    w.nodeFilter()->setFocus();
    // End selects the last node entry, the named remote node. Device 21 is not on that node, so
    // the device filter falls back to index 0 instead of emptying the list.
    QTest::keyClick(w.nodeFilter(), Qt::Key_End);
    EXPECT_EQ(w.nodeFilter()->currentText(), QStringLiteral("Поселок; Северный"));
    EXPECT_EQ(w.deviceFilter()->currentIndex(), 0) << "a device of another node is no filter here";
    EXPECT_EQ(shown(w), QStringList{"KEL-08 адрес № 0007"});

    const QString path = dir.filePath(QStringLiteral("trail.csv"));
    // The chooser returns a fixed path, so the export click writes the file without asking anyone.
    w.setChooseFile([&path] { return path; });
    QTest::mouseClick(w.exportButton(), Qt::LeftButton);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The export has a header line, then only the one row still shown. Lines end in CRLF, and the
    // node name containing a semicolon is quoted.
    EXPECT_EQ(fromCp1251(f.readAll()),
              QStringLiteral(
                  "Время;Узел;Устройство;Слот;Параметр;Операция;Источник;Состояние;Изменено\r\n"
                  "14.01.2030 03:14:05;\"Поселок; Северный\";KEL-08 адрес № 0007;ГВС;контур ГВС;выключить;"
                  "10.0.0.7;нет подтверждения;14.01.2030 03:14:07\r\n"));

    // Back to everything: the alarm reset names the device, not a parameter.
    QTest::keyClick(w.nodeFilter(), Qt::Key_Home);
    // Home brings back the first node entry and with it all three rows in insertion order. Row 2
    // is the alarm reset, and row 0 is the confirmed increase.
    ASSERT_EQ(w.model()->rowCount(), 3);
    EXPECT_EQ(w.model()->cellText(2, TrailModel::Operation), QStringLiteral("сброс аварий"));
    EXPECT_EQ(w.model()->cellText(2, TrailModel::Slot), QStringLiteral("устройство"));
    EXPECT_EQ(w.model()->cellText(2, TrailModel::Source), QStringLiteral("этот пульт"));
    EXPECT_EQ(w.model()->cellText(0, TrailModel::State), QStringLiteral("подтверждено"));
}

TEST(TrailMenu, ActionsMenuOpensTheTrailWithTheLatestCommand) {
    QTemporaryDir dir;
    ManualClock clock(kAt);
    fake::reset();
    MainWindow main;
    RecordingViews views;
    ConsoleEnv env = headlessEnv(dir.path(), clock, views);
    env.ownTimer = false;
    KelconSystem system(env, KelconSystem::Options{});
    ASSERT_TRUE(system.start());
    main.attach(&system, nullptr);
    // A send that succeeds returns 0. The command's row then has to reach the window through the
    // event writer.
    ASSERT_EQ(system.console().requests().sendRequest(0, resetAlarmsWord(makeDeviceKey(9, 4))), 0);

    QAction* open = nullptr;
    // Looks up the trail action by its menu and item texts. If several items match, the last match
    // is kept.
    for (QAction* menu : main.menuBar()->actions())
        if (menu->text() == QStringLiteral("&Действия"))
            for (QAction* a : menu->menu()->actions())
                if (a->text() == QStringLiteral("Журнал команд"))
                    open = a;
    ASSERT_NE(open, nullptr);
    open->trigger();
    // The window must be created as a child of the main window for findChild to find it.
    auto* w = main.findChild<CommandTrailWindow*>();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    // The command's row goes through the writer and the window reads through the readers.
    ASSERT_TRUE(system.console().eventWriter().waitCommitted(20000));
    w->reload();
    // Polls for up to 20 s. On failure, the window's status text is printed.
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->answered(); }, 20000)) << w->statusText().toStdString();
    ASSERT_EQ(w->model()->rowCount(), 1);
    EXPECT_EQ(w->model()->cellText(0, TrailModel::Device), QStringLiteral("KEL-04 адрес № 0009"));

    // It follows the trail while open.
    ASSERT_EQ(system.console().requests().sendRequest(0, resetAlarmsWord(makeDeviceKey(10, 4))), 0);
    // Checked right after the send returns, with no wait and no reload. The open window must
    // therefore take in the new command as it is sent.
    EXPECT_EQ(w->model()->rowCount(), 2);
    w->close();
    system.shutDown();
}

namespace {
// Ignores information messages and declines every question, so no dialog blocks the test.
struct SilentPrompt : DevicePrompt {
    void information(const QString&) override {}
    bool question(const QString&, const QString&) override { return false; }
};
} // namespace

TEST(TrailMenu, ControllerWindowShowsItsLastCommand) {
    QTemporaryDir dir;
    ManualClock clock(kAt);
    fake::reset();
    RecordingViews views;
    ConsoleEnv env = headlessEnv(dir.path(), clock, views);
    env.ownTimer = false;
    KelconSystem system(env, KelconSystem::Options{});
    ASSERT_TRUE(system.start());
    SilentPrompt prompt;
    DeviceContext devices(system.console().state(), system.console().requests(), prompt, clock);
    DeviceChildren children(devices);
    // Without the tracker, device windows have no commands to show on their last-command line.
    children.setCommandTracker(&system.commands());

    auto record = createDeviceRecord(4, 9, 0, 1);
    // The command goes out before the window is opened, so the label must be filled from commands
    // already tracked.
    ASSERT_EQ(system.console().requests().sendRequest(0, resetAlarmsWord(makeDeviceKey(9, 4))), 0);
    auto child = children.deviceWindow(*record, nullptr);
    CommWindowBase* overview = nullptr;
    // The comm window is looked up among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* o = qobject_cast<TFormCommKel04*>(w))
            overview = o;
    ASSERT_NE(overview, nullptr);
    EXPECT_TRUE(overview->LLastCommand->text().contains(QStringLiteral("сброс аварий")))
        << overview->LLastCommand->text().toStdString();

    // Another controller's command leaves the line alone; this one's replaces it.
    const QString before = overview->LLastCommand->text();
    // Moves the clock on, so the repeated command for device 9 is stamped later and the label text
    // is expected to differ.
    clock.advance(60);
    ASSERT_EQ(system.console().requests().sendRequest(0, resetAlarmsWord(makeDeviceKey(10, 4))), 0);
    EXPECT_EQ(overview->LLastCommand->text(), before);
    ASSERT_EQ(system.console().requests().sendRequest(0, resetAlarmsWord(makeDeviceKey(9, 4))), 0);
    EXPECT_NE(overview->LLastCommand->text(), before);
    // The device window is released before the system it reads from is shut down.
    child.reset();
    system.shutDown();
}

int main(int argc, char** argv) {
    // Widgets need a QApplication, so it is created before any test runs.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
