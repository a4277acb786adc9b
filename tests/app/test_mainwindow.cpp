/*
 * Exercises the real MainWindow and AlarmPopupWindow on the offscreen platform. It covers
 * event-line colours, tool-tips and scrolling, the caption and menu, the closing rules, the
 * pop-up's blinking, sound and acknowledgement, the modal list windows, the help guide and Qt's
 * translated texts. Program builds a KelconSystem on a temporary folder with a manual clock at
 * 12:00:05. It hands the system the real window and pop-up and answers message boxes through a
 * recorder. The modal windows run inside exec(), so tests act on them from timers that fire inside
 * that loop.
 */
#include "app/MainWindow.h"
#include "app/Translations.h"
#include "overview/AlarmWindows.h"
#include "overview/LineToolTip.h"
#include "overview/PointListWindow.h"
#include "support/StateForTests.h"
#include "system/KelconSystem.h"

#include "Plant.h"
#include "support/FakeAdapter.h"
#include "support/HeadlessEnv.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

// Hovers over the row near its left edge at mid-height, then processes events so the view's hover
// and tool-tip handling has run before the caller checks.
void moveTo(QAbstractItemView* view, int row) {
    const QRect r = view->visualRect(view->model()->index(row, 0));
    QTest::mouseMove(view->viewport(), r.topLeft() + QPoint(4, r.height() / 2));
    QApplication::processEvents();
}

// A console whose main window and pop-up are the real windows; boxes are answered by a recorder.
struct Program {
    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews prompt;
    MainWindow window;
    AlarmPopupWindow popup{QString()};
    // Declared last, so the system is destroyed before the window, pop-up and folder it was given.
    std::unique_ptr<KelconSystem> system;

    Program() {
        // Resets the fake adapter's shared state before the system is built on it.
        fake::reset();
        ConsoleEnv env = headlessEnv(dir.path(), clock, prompt);
        env.view = &window;
        env.popup = &popup;
        // With the system's own timer off, the tests call tick themselves.
        env.ownTimer = false;
        system = std::make_unique<KelconSystem>(env, KelconSystem::Options{});
        window.attach(system.get(), &popup);
        EXPECT_TRUE(system->start());
    }
};

} // namespace

TEST(MainWindow, AlarmLinesAreRedAndTheListFollowsTheLastLines) {
    MainWindow w;
    w.show();
    const QStringList lines = {
        "09.03.2021 14:05:07 ->Номер канала 1",
        "09.03.2021 14:05:07 ->Прием разрешен",
        "09.03.2021 14:05:30 ->Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005",
        "09.03.2021 14:06:00 ->Авария снята: Авария 1 насоса 1 контура",
        "09.03.2021 14:07:00 ->Авария - есть неактивные устройства",
        "09.03.2021 14:08:00 ->Закрываем программу",
        "09.03.2021 14:08:01 ->Датчик: авария линии",
    };
    for (const QString& l : lines)
        w.appendEventLine(l);

    EventListView* list = w.eventList();
    QAbstractItemModel* m = list->model();
    ASSERT_EQ(m->rowCount(), 7);
    // Rows 2, 3, 4 and 6 are expected red and the other three not.
    const bool red[] = {false, false, true, true, true, false, true};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(m->index(i, 0).data(Qt::ForegroundRole).value<QColor>() == QColor(Qt::red), red[i])
            << lines[i].toStdString();

    // The tool-tip drops the time stamp and changes only on another line.
    w.resize(900, 500);
    // The window is sized and laid out first, so rows have real rectangles for the mouse to reach.
    QApplication::processEvents();
    list->scrollToTop();
    moveTo(list, 0);
    // The text after the "->" marker, without the date and time.
    EXPECT_EQ(list->toolTip()->lastText(), QStringLiteral("Номер канала 1"));
    EXPECT_EQ(list->toolTip()->lastRow(), 0);
    moveTo(list, 2);
    EXPECT_EQ(list->toolTip()->lastText(),
              QStringLiteral("Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005"));

    // A long run keeps the newest lines in view: the fifth from the end at the top.
    for (int i = 0; i < 60; ++i)
        w.appendEventLine(QStringLiteral("09.03.2021 14:09:00 ->строка %1").arg(i));
    // After 60 more lines there are 67 rows, more than the view shows at this size.
    QApplication::processEvents();
    // The fifth line from the end is asked to the top; the list cannot scroll past its end.
    EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    // The top row is no longer the first, so the list has scrolled.
    EXPECT_GT(list->indexAt(QPoint(2, 2)).row(), 0);
    const QRect last = list->visualRect(m->index(m->rowCount() - 1, 0));
    EXPECT_TRUE(list->viewport()->rect().intersects(last)) << "the last line is visible";
}

TEST(MainWindow, TitleBarCloseDoesNothingAndExitAnsweredNoKeepsRunning) {
    Program p;
    p.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    p.window.close();
    EXPECT_TRUE(p.window.isVisible()) << "the program is left through its menu only";
    // The recorder answers No. confirmExit returns false after asking the exit question, and the
    // console keeps running.
    p.prompt.answer = false;
    EXPECT_FALSE(p.system->console().confirmExit());
    EXPECT_EQ(p.prompt.questions.value(0), QStringLiteral("Вы действительно хотите закрыть программу?"));
    EXPECT_TRUE(p.system->console().isRunning());
}

TEST(MainWindow, CaptionIsTheNodeTitleAndTheMenuIsComplete) {
    Program p;
    EXPECT_EQ(p.window.windowTitle(), QStringLiteral("Диспетчеризация KEL"));
    EXPECT_TRUE(QGuiApplication::applicationDisplayName().isEmpty() ||
                QGuiApplication::applicationDisplayName() == QCoreApplication::applicationName())
        << "nothing is appended to the caption";
    // The node name has spaces on both sides and the suffix has a leading space. The title is
    // expected with one space between them, and an empty suffix leaves the name alone.
    stateForTest(p.system->console()).settings.nodeName = QStringLiteral("  Котельная 5 ");
    EXPECT_EQ(p.window.UpdateTitle(QStringLiteral(" Подключены к Узел (10.0.0.5)")),
              QStringLiteral("Котельная 5 Подключены к Узел (10.0.0.5)"));
    EXPECT_EQ(p.window.UpdateTitle(QString()), QStringLiteral("Котельная 5"));

    // Flattens the menu bar into one list: each top menu's text, then its items indented by two
    // spaces, with separators as "-".
    QStringList items;
    for (QAction* top : p.window.menuBar()->actions()) {
        items << top->text();
        if (top->menu())
            for (QAction* a : top->menu()->actions())
                items << (a->isSeparator() ? QStringLiteral("-") : QStringLiteral("  ") + a->text());
    }
    EXPECT_EQ(items, (QStringList{"&Действия", "  Очистить списки", "-", "  Т.пункты и котельные",
                                  "  Температурные зоны", "-", "  Неактивные устройства",
                                  "  Полный список аварий", "  Журнал команд", "-", "  Вы&ход", "&Настройки",
                                  "Справка", "  Вызов справки", "  О программе"}));
}

TEST(MainWindow, ClearListsEmptiesThePopupAndStopsTheSignal) {
    Program p;
    // An alarm as the frame dispatcher raises it.
    p.system->console().alarms().RecordAlarm(QStringLiteral("Авария 1 насоса 1 контура"), p.clock.now(), 0);
    // Set directly so the blinking and sound below start from a known state.
    stateForTest(p.system->console()).alarmIndicatorOn = true;
    ASSERT_TRUE(p.popup.isVisible());
    ASSERT_TRUE(p.system->console().state().alarmIndicatorOn());
    EXPECT_GE(p.popup.lines()->count(), 1);
    EXPECT_TRUE(p.popup.testAttribute(Qt::WA_WState_Visible));
    EXPECT_TRUE(p.popup.windowFlags() & Qt::WindowStaysOnTopHint);

    // Two ticks: the left lamp blinks and the alert sounds once (the beep: no sound file here).
    p.system->console().tick();
    const bool first = p.popup.shapesVisible();
    p.system->console().tick();
    EXPECT_NE(p.popup.shapesVisible(), first);
    EXPECT_EQ(p.popup.beeps(), 1);

    p.window.eventList()->appendLine(QStringLiteral("01.04.2030 12:00:06 ->строка"));
    // Triggers the clear item in the first top menu, found by its text.
    for (QAction* a : p.window.menuBar()->actions().first()->menu()->actions()) {
        if (a->text() == QStringLiteral("Очистить списки"))
            a->trigger();
    }
    EXPECT_EQ(p.window.eventList()->model()->rowCount(), 0);
    EXPECT_EQ(p.popup.lines()->count(), 0);
    EXPECT_FALSE(p.system->console().state().alarmIndicatorOn());
    for (int i = 0; i < 4; ++i)
        p.system->console().tick();
    EXPECT_FALSE(p.popup.shapesVisible());
    EXPECT_EQ(p.popup.beeps(), 1) << "no more sound";
}

TEST(MainWindow, AListHidesTheMainWindowWhileItIsOpen) {
    Program p;
    p.window.show();
    p.system->console().alarms().RecordAlarm(QStringLiteral("Авария на KEL-02 адрес № 0012"), p.clock.now(),
                                             0);
    ASSERT_TRUE(p.popup.isVisible());
    bool mainHidden = false, flagged = false, activeList = false;
    QString title;
    // Fires 50 ms later, inside the modal loop that openInactiveList runs. It captures the state
    // while the list is open, then closes the list so the call returns.
    QTimer::singleShot(50, [&] {
        QWidget* list = QApplication::activeModalWidget();
        mainHidden = !p.window.isVisible();
        // Whether the console flags a list as open and whether the client holds it as the active
        // list, both read while the list runs.
        flagged = p.system->console().state().listWindowOpen();
        activeList = p.system->client().activeList() != nullptr;
        if (list) {
            title = list->windowTitle();
            list->close();
        }
    });
    // Returns only after the list window has closed.
    p.window.openInactiveList();
    EXPECT_EQ(title, QStringLiteral("Список неактивных устройств"));
    EXPECT_TRUE(mainHidden);
    EXPECT_TRUE(flagged) << "the update client waits while a list is open";
    EXPECT_TRUE(activeList) << "remote replies would go to the list";
    EXPECT_FALSE(p.popup.isVisible()) << "the inactive list hides the pop-up";
    EXPECT_TRUE(p.window.isVisible());
    EXPECT_FALSE(p.system->console().state().listWindowOpen());
    EXPECT_EQ(p.system->client().activeList(), nullptr);
}

TEST(MainWindow, TheListComesBackAfterTheDeviceWindow) {
    Program p;
    // Fills the event database with plant points and reloads the mirror, so the point list has
    // rows to open.
    plant::fill(p.system->console().eventDb(), p.clock.now());
    p.system->console().registerMirror().load(p.system->console().eventDb());
    p.window.show();
    QStringList seen; // the modal windows in the order they were open
    QTimer poll;
    poll.setInterval(20);
    // Every 20 ms, records the title of a newly active modal window once, skipping it while the
    // same window stays on top.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || (!seen.isEmpty() && seen.last() == w->windowTitle()))
            return;
        seen << w->windowTitle();
        if (auto* list = qobject_cast<PointListWindow*>(w)) {
            if (seen.size() == 1) {
                // On the first list, selects row 0, column 5 and activates it from a queued call.
                // The device window then opens after this handler returns rather than inside it.
                list->grid()->setCurrentIndex(list->grid()->model()->index(0, 5));
                QMetaObject::invokeMethod(
                    list, [list] { list->activate(0); }, Qt::QueuedConnection);
            } else {
                // The list is shown again after the device window closes; closing it ends
                // openPointList.
                list->close();
            }
        } else {
            w->close(); // the device window
        }
    });
    poll.start();
    p.window.openPointList();
    poll.stop();
    // The titles are joined into the message so the order shows when the count is wrong.
    ASSERT_EQ(seen.size(), 3) << seen.join(u'|').toStdString();
    EXPECT_EQ(seen[0], QStringLiteral("Тепловые пункты"));
    EXPECT_TRUE(seen[1].startsWith(QStringLiteral("KEL-0")));
    EXPECT_EQ(seen[2], QStringLiteral("Тепловые пункты"))
        << "the list is back, not closed with the device window";
    EXPECT_TRUE(p.window.isVisible());
}

TEST(AlarmPopup, ToolTipScrollWidthAndCloseAcknowledges) {
    Program p;
    p.system->console().alarms().RecordAlarm(QStringLiteral("Авария на KEL-02 адрес № 0012"), p.clock.now(),
                                             0);
    stateForTest(p.system->console()).alarmIndicatorOn = true;
    QListWidget* lines = p.popup.lines();
    ASSERT_EQ(lines->count(), 1);
    EXPECT_EQ(lines->item(0)->sizeHint().width(), 2000);
    moveTo(lines, 0);
    EXPECT_EQ(p.popup.toolTip()->lastText(), QStringLiteral("Авария на KEL-02 адрес № 0012"));
    EXPECT_EQ(p.popup.windowTitle(), QStringLiteral("Список аварий"));

    // Clicking the close button counts as acknowledging the alarm.
    QTest::mouseClick(p.popup.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(p.popup.isVisible());
    EXPECT_FALSE(p.system->console().state().alarmIndicatorOn());
    EXPECT_EQ(lines->count(), 1) << "the lines stay until the lists are cleared";
}

TEST(AlarmPopup, OurSoundIsCopiedIntoTheWorkingFolder) {
    QTemporaryDir dir;
    // Asked for first. When there is no alert.wav resource, the test is skipped before the result
    // is checked.
    const QString file = provideAlarmSound(dir.path());
    if (findResource(QStringLiteral("alert.wav")).isEmpty())
        GTEST_SKIP() << "the build did not put alert.wav beside the program";
    ASSERT_EQ(file, QDir(dir.path()).filePath(QStringLiteral("alert.wav")));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A WAV file opens with the RIFF tag.
    EXPECT_TRUE(f.read(4) == "RIFF");
    // One already there is kept.
    EXPECT_EQ(provideAlarmSound(dir.path()), file);
}

TEST(MainWindow, HelpOpensTheGuideAtTheWindowsSection) {
    Program p;
    if (findResource(QStringLiteral("kelcon-help.html")).isEmpty())
        GTEST_SKIP() << "the build did not put the guide beside the program";
    // Opens the guide at the section with that anchor.
    p.window.showHelp(QStringLiteral("settings"));
    ASSERT_NE(p.window.helpWindow(), nullptr);
    EXPECT_TRUE(p.window.helpWindow()->isVisible());
    EXPECT_TRUE(p.window.helpWindow()->browser()->toPlainText().contains(QStringLiteral("Сохранить")));
    EXPECT_EQ(p.window.helpWindow()->browser()->source().fragment(), QStringLiteral("settings"));

    // F1 in a list: the list's section.
    PointListWindow list(p.window.listContext());
    // A point list on its own, outside any modal loop: F1 in its grid moves the guide to the
    // points section.
    list.start();
    list.show();
    QTest::keyClick(list.grid(), Qt::Key_F1);
    EXPECT_EQ(p.window.helpWindow()->browser()->source().fragment(), QStringLiteral("points"));

    // Every section a device window asks for is in the guide.
    QFile guide(findResource(QStringLiteral("kelcon-help.html")));
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(guide.readAll());
    for (const char* section : {"devices", "overview", "circuit", "hotwater", "boilers", "zone", "modes",
                                "group", "trendrequest", "trend", "curve"})
        EXPECT_TRUE(html.contains(QStringLiteral("id=\"%1\"").arg(QLatin1String(section)))) << section;
}

// The windows run as the program runs them, inside exec(): the guide must take the mouse and the keys
// there, where Qt blocks every window the running one does not own.
TEST(MainWindow, HelpIsUsableInsideTheModalChain) {
    Program p;
    if (findResource(QStringLiteral("kelcon-help.html")).isEmpty())
        GTEST_SKIP() << "the build did not put the guide beside the program";
    p.window.show();
    struct Case {
        const char* window;
        void (MainWindow::*open)();
        const char* section;
    };
    // Each case names the window, the MainWindow method that opens it modally (called through a
    // member pointer) and the guide section its F1 should show.
    for (const Case& c : {Case{"points", &MainWindow::openPointList, "points"},
                          Case{"settings", &MainWindow::openSettings, "settings"}}) {
        SCOPED_TRACE(c.window);
        bool checked = false;
        // A zero timer fires once the opened window's exec() loop is running, so the checks below
        // happen inside it.
        QTimer::singleShot(0, qApp, [&] {
            QWidget* running = QApplication::activeModalWidget();
            ASSERT_NE(running, nullptr);
            // F1 goes to the running window's platform window, as a real key press would.
            QTest::keyClick(running->windowHandle(), Qt::Key_F1);
            HelpWindow* help = p.window.helpWindow();
            ASSERT_NE(help, nullptr);
            ASSERT_TRUE(help->isVisible());
            EXPECT_EQ(help->browser()->source().fragment(), QLatin1String(c.section));

            // A click in the scroll bar's trough pages down. Sent to the window, as the window
            // system sends it, so that Qt drops it when the window is blocked.
            QScrollBar* bar = help->browser()->verticalScrollBar();
            bar->setValue(0);
            ASSERT_GT(bar->maximum(), 0) << "the guide fits its window; nothing to scroll";
            // A point three quarters of the way down the scroll bar, below the handle at value 0,
            // in the help window's coordinates.
            const QPoint trough = bar->mapTo(help, QPoint(bar->width() / 2, bar->height() * 3 / 4));
            QTest::mouseClick(help->windowHandle(), Qt::LeftButton, {}, trough);
            EXPECT_GT(bar->value(), 0);

            // Escape closes it, again through the window.
            QTest::keyClick(help->windowHandle(), Qt::Key_Escape);
            EXPECT_FALSE(help->isVisible());
            EXPECT_EQ(QApplication::activeModalWidget(), running) << "the window is still running";

            // A window run over it, as a list runs a device window: the guide follows F1 there,
            // and goes when that window does rather than stay behind, blocked.
            QDialog over(running);
            // Fires inside over.exec(). The guide must still open and take a click with the nested
            // dialog on top, and then the dialog closes.
            QTimer::singleShot(0, qApp, [&] {
                p.window.showHelp(QStringLiteral("devices")); // what the device window's F1 asks
                ASSERT_TRUE(help->isVisible());
                bar->setValue(0);
                QTest::mouseClick(help->windowHandle(), Qt::LeftButton, {}, trough);
                EXPECT_GT(bar->value(), 0);
                over.close();
            });
            over.exec();
            EXPECT_FALSE(help->isVisible());
            checked = true;
            // Closing the running window ends its exec(), so the open call returns.
            running->close();
        });
        (p.window.*c.open)();
        // checked is set only when every step in the timer ran to its end.
        EXPECT_TRUE(checked);
    }
}

TEST(MainWindow, QtsOwnTextsAreRussian) {
    ASSERT_TRUE(loadQtTranslations(*qApp)) << "qt6-translations-l10n is not installed";
    MainWindow w;
    w.show();
    QStringList buttons;
    // Runs inside the question box's loop. It reads the button texts without shortcut markers and
    // answers No.
    QTimer::singleShot(0, qApp, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        for (QAbstractButton* b : box->buttons())
            buttons << b->text().remove(u'&');
        box->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(w.question(QStringLiteral("Вы действительно хотите закрыть программу?")));
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));

    // A text field's context menu.
    QLineEdit field;
    // The standard context menu of a line edit, whose texts come from Qt's translations.
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList items;
    // Drops the shortcut markers and the tab-separated key hint from each item.
    for (QAction* a : menu->actions())
        items << a->text().remove(u'&').section(u'\t', 0, 0);
    EXPECT_TRUE(items.contains(QStringLiteral("Вставить"))) << items.join(u',').toStdString();
}

int main(int argc, char** argv) {
    // The offscreen platform is set before QApplication is made, so the windows need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
