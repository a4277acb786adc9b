/*
 * Drives the settings dialog of a started Station the way an operator would: typing into fields,
 * clicking buttons and filling grids. Each test then checks what reached the stored settings, the
 * SPISUZEL table in the event database, the running console state, and the live servers and
 * bridges. Every dialog is built over the system's settings service with the station's views as
 * its message sink. Refusals therefore land in s.views.infos and confirmation questions in
 * s.views.questions, while s.views.answer scripts the reply. Tests call preset before start so
 * that the dialog loads the preset keys.
 */
#include "Station.h"

#include "nodelink/CommandLog.h"
#include "overview/SettingsDialog.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace kelcon;

namespace {

// Index into the dialog's speed combo box; the first test shows that index 8 leaves serial port 2
// at 19200 baud, so this index must move if the speed list changes.
constexpr int kSpeedIndex19200 = 8; // the ninth speed of the list

// Replaces the whole text through key events rather than setText, so the dialog sees the same
// edits a keyboard would produce. For "  Котельная 5 " the loop finds a code point above 127, and
// the whole text goes through insert() instead.
void retype(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    // The test's key events know only Latin letters; the rest is typed as input.
    bool ascii = true;
    // A single character at or above 128 sends the entire text through insert, not only that
    // character.
    for (QChar c : text)
        ascii = ascii && c.unicode() < 128;
    if (ascii)
        QTest::keyClicks(edit, text);
    else
        edit->insert(text);
}

// Reads the key straight from the console's settings store, bypassing the dialog, so assertions
// see what was actually saved.
QString stored(Station& s, const QString& key) {
    return s.console().settings().read(key);
}

// Grows the grid only when the row does not exist yet, then puts a new item in each column from 0
// onward; columns past the list keep their old items.
void setCells(QTableWidget* grid, int row, const QStringList& cells) {
    if (grid->rowCount() <= row)
        grid->setRowCount(row + 1);
    for (int c = 0; c < cells.size(); ++c)
        grid->setItem(row, c, new QTableWidgetItem(cells[c]));
}

// The dialog as the main window opens it: over the system's settings service.
std::unique_ptr<SettingsDialog> dialogOf(Station& s) {
    // Each call builds a fresh dialog, so it loads whatever is stored at that moment.
    return std::make_unique<SettingsDialog>(s.system->settingsService(), &s.views);
}

// True only when a TCP connection completes within 3 seconds; a refusal or timeout gives false,
// which the bind-address test uses to show that an address is no longer served.
bool accepts(const QHostAddress& host, quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(host, port);
    return probe.waitForConnected(3000);
}

} // namespace

// Presets the remote port to a free port and an alert address, changes fields on three tabs, and
// applies once.
TEST(SettingsDialog, SavesOnlyTheChangedGroupsAndRestartsTheServerOnItsNewPort) {
    Station s;
    s.preset({{QStringLiteral("portremot"), QString::number(freePort())},
              {QStringLiteral("ip_alert"), QStringLiteral("10.0.0.9")}});
    s.start(true, false);
    auto dialog = dialogOf(s);
    SettingsDialog& d = *dialog;
    d.show();
    // Building the dialog fills its controls from storage, and that alone must not mark any group
    // as changed.
    EXPECT_TRUE(d.changedGroups().isEmpty()) << "loading the controls changes nothing";
    EXPECT_TRUE(d.EAlert->isEnabled());

    // What another writer stores meanwhile survives: only the changed groups are written.
    s.console().settings().write(QStringLiteral("hostupdate"), QStringLiteral("sentinel.example"));
    s.console().settings().write(QStringLiteral("neact02"), QStringLiteral("77"));

    const quint16 port = freePort();
    // A second free port, so the restart can be proven by connecting to it.
    retype(d.LEPort, QString::number(port));
    // The spaces around the name are stripped on save: it is stored, shown in the title and kept
    // in state as "Котельная 5".
    retype(d.LENazv, QStringLiteral("  Котельная 5 "));
    retype(d.LENeact06, QStringLiteral("90"));
    // Unticking forwarding disables the alert field and stores ip_alert empty, although a value
    // was preset.
    QTest::mouseClick(d.ChBoxSendAlert, Qt::LeftButton); // forwarding off
    EXPECT_FALSE(d.EAlert->isEnabled());
    // COM2's speed alone: stored and applied to serial port 2, its bridge left off.
    d.tabs->setCurrentIndex(2);
    // Only the speed changes, and the port is not switched on, so the bridge stays off while the
    // port's baud rate still becomes 19200.
    d.com[1].speed->setCurrentIndex(kSpeedIndex19200);
    d.tabs->setCurrentIndex(1);
    retype(d.LEBindIp, QStringLiteral("127.0.0.1"));
    retype(d.LEAllowIp, QStringLiteral("127.0.0.1; 10.1.0.0/16"));
    // Apply closes the dialog only when every field passed validation, so the invisibility check
    // below confirms the save went through.
    QTest::mouseClick(d.BtApply, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());

    // The keys written directly to the store after the dialog loaded keep their values, because
    // only the changed groups are written back.
    EXPECT_EQ(stored(s, QStringLiteral("portremot")), QString::number(port));
    EXPECT_EQ(stored(s, QStringLiteral("name_serv")), QStringLiteral("Котельная 5"));
    EXPECT_EQ(stored(s, QStringLiteral("neact06")), QStringLiteral("90"));
    EXPECT_EQ(stored(s, QStringLiteral("ip_alert")), QString());
    EXPECT_EQ(stored(s, QStringLiteral("bind_ip")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(stored(s, QStringLiteral("allow_ip")), QStringLiteral("127.0.0.1; 10.1.0.0/16"));
    EXPECT_EQ(stored(s, QStringLiteral("hostupdate")), QStringLiteral("sentinel.example"));
    EXPECT_EQ(stored(s, QStringLiteral("neact02")), QStringLiteral("77"));
    // The COM2 string is compared whole, so any change to its stored format breaks this check.
    EXPECT_EQ(stored(s, QStringLiteral("com2_param")), QStringLiteral("093005001"));
    EXPECT_EQ(s.system->bridge(2).serialPort().baudRate(), 19200);
    EXPECT_FALSE(s.system->bridge(2).isListening());

    // The values must also be live in the running console, not just stored.
    const ConsoleSettings& st = s.console().state().settings();
    EXPECT_EQ(st.neact06, 90);
    EXPECT_FALSE(st.forwardAlarms);
    EXPECT_EQ(st.nodeName, QStringLiteral("Котельная 5"));
    EXPECT_EQ(s.console().applicationTitle(), QStringLiteral("Котельная 5"));
    EXPECT_EQ(s.views.title, QStringLiteral("Котельная 5")) << "the title follows at once";

    // The restart is announced to the views before the new port is probed.
    EXPECT_TRUE(s.views.texts().contains(
        QStringLiteral("Перезапуск сервиса удаленного управления с новыми параметрами")));
    // A connection on the new port proves the remote server was actually restarted there.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(client.waitForConnected(3000)) << "the server listens on the new port";
}

// Each case makes one field invalid after also changing the name. Apply must then keep the dialog
// open, show exactly one message naming the field, and leave both the stored name and the seeded
// node row alone. This shows that all groups are validated before anything is written.
TEST(SettingsDialog, InvalidInputIsRefusedNamingTheFieldAndNothingIsStored) {
    struct Case {
        const char* name;
        std::function<void(SettingsDialog&)> type;
        // Searched for as a substring of the message, not compared with the whole text.
        const char* field; // part of the message
    };
    const Case cases[] = {
        {"remote port 0", [](SettingsDialog& d) { retype(d.LEPort, "0"); }, "номер порта удаленной связи"},
        {"remote port 70000", [](SettingsDialog& d) { retype(d.LEPort, "70000"); },
         "номер порта удаленной связи"},
        {"minutes not a number", [](SettingsDialog& d) { retype(d.LENeact02, "5a"); },
         "KEL-02, KEL-04, KEL-08"},
        {"zero minutes", [](SettingsDialog& d) { retype(d.LENeact06, "0"); }, "KEL-06"},
        {"COM2 port",
         [](SettingsDialog& d) {
             d.tabs->setCurrentIndex(2);
             // The port is switched on before its number is set to 0.
             d.com[1].on->click();
             retype(d.com[1].port, "0");
         },
         "COM2"},
        {"address without host",
         [](SettingsDialog& d) {
             // With an empty list, Add fills the one empty row (see the next test), so row 0 is
             // the one given an empty host.
             QTest::mouseClick(d.BtAdd, Qt::LeftButton);
             setCells(d.SGAdr, 0, {"", "Поселок"});
         },
         "не указан адрес"},
        {"node identifier not a number",
         [](SettingsDialog& d) {
             QTest::mouseClick(d.BtUzelEdit, Qt::LeftButton);
             setCells(d.SGUzel, 0, {"7x", "Узел", "6000", "0", "0"});
         },
         "идентификатор узла"},
        {"node port not a number",
         [](SettingsDialog& d) {
             QTest::mouseClick(d.BtUzelEdit, Qt::LeftButton);
             setCells(d.SGUzel, 0, {"7", "Узел", "60o0", "0", "0"});
         },
         "порт COM1"},
        {"duplicate node",
         [](SettingsDialog& d) {
             QTest::mouseClick(d.BtUzelEdit, Qt::LeftButton);
             // Both rows carry identifier 7; different names and ports do not stop the refusal.
             setCells(d.SGUzel, 0, {"7", "Узел", "6000", "0", "0"});
             setCells(d.SGUzel, 1, {"7", "Узел 2", "6001", "0", "0"});
         },
         "указан дважды"},
        {"tunnel port of a bridge",
         [](SettingsDialog& d) {
             QTest::mouseClick(d.BtUzelEdit, Qt::LeftButton);
             // Port 5001 collides with a serial bridge's port, which the message reports as taken
             // by a COM port.
             setCells(d.SGUzel, 0, {"7", "Узел", "5001", "0", "0"});
         },
         "занят COM-портом"},
        {"listen address", [](SettingsDialog& d) { retype(d.LEBindIp, "300.1.1.1"); }, "адрес приема"},
    };
    Station s;
    s.start(true, false);
    // One node row is seeded directly, so "untouched" can be checked as still exactly one row
    // after every refused save.
    s.console().eventDb().execute(QStringLiteral(
        "insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485) values (3,'Старый',6100,0,0)"));
    s.console().eventDb().commit();
    const QString name = stored(s, QStringLiteral("name_serv"));
    for (const Case& c : cases) {
        // Cleared per case so the size check counts only this case's refusal.
        s.views.infos.clear();
        auto dialog = dialogOf(s);
        SettingsDialog& d = *dialog;
        d.show();
        // A valid change in another group: if anything were written before validation finished,
        // this name would reach storage.
        retype(d.LENazv, QStringLiteral("не сохранится"));
        c.type(d);
        QTest::mouseClick(d.BtApply, Qt::LeftButton);
        EXPECT_TRUE(d.isVisible()) << c.name;
        // ASSERT ends the loop at the first case that shows no message or several.
        ASSERT_EQ(s.views.infos.size(), 1) << c.name;
        EXPECT_TRUE(s.views.infos[0].contains(QString::fromUtf8(c.field)))
            << c.name << ": " << s.views.infos[0].toStdString();
        EXPECT_EQ(stored(s, QStringLiteral("name_serv")), name) << c.name;
        const DbRows nodes = s.console().eventDb().query(QStringLiteral("select UzelIdent from SPISUZEL"));
        ASSERT_EQ(nodes.size(), 1u) << c.name << ": the node table is untouched";
        d.hide();
    }
}

// Fills the address list and the node grid, saves, then checks the stored remote nodes, the
// running console's list used for peer names, and the SPISUZEL rows.
TEST(SettingsDialog, AddressListAndNodeTable) {
    Station s;
    s.start(true, false);
    {
        auto dialog = dialogOf(s);
        SettingsDialog& d = *dialog;
        d.show();
        d.tabs->setCurrentIndex(1);
        // The grid starts with one empty row even when no address is stored.
        ASSERT_EQ(d.SGAdr->rowCount(), 1);
        QTest::mouseClick(d.BtAdd, Qt::LeftButton);
        EXPECT_EQ(d.SGAdr->rowCount(), 1) << "an empty list fills its empty row";
        // '(', ')' and '#' are each replaced on save: "Узел (Север)#2" becomes "Узел /Север//2" in
        // storage and in the grid.
        setCells(d.SGAdr, 0, {"10.0.0.5", "Узел (Север)#2"});
        QTest::mouseClick(d.BtAdd, Qt::LeftButton);
        EXPECT_EQ(d.SGAdr->rowCount(), 2);
        setCells(d.SGAdr, 1, {"kotel.example", "Котельная"});
        QTest::mouseClick(d.BtUzelEdit, Qt::LeftButton);
        // Empty port cells are saved as 0, as the PORTCOM2 check for node 9 shows.
        setCells(d.SGUzel, 0, {"7", "Поселок Северный", "6000", "6001", ""});
        setCells(d.SGUzel, 1, {"9", "Заречье", "6010", "", "6012"});
        QTest::mouseClick(d.BtApply, Qt::LeftButton);
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.SGAdr->item(0, 1)->text(), QStringLiteral("Узел /Север//2")) << "cleaned in the grid too";
    }
    // entry() gives "name (host)"; both lists are sorted because the stored order is not asserted.
    const auto nodes = s.console().settings().remoteNodes();
    ASSERT_EQ(nodes.size(), 2);
    QStringList entries;
    for (const auto& n : nodes)
        entries << n.entry();
    entries.sort();
    EXPECT_EQ(entries, (QStringList{"Котельная (kotel.example)", "Узел /Север//2 (10.0.0.5)"}));
    // Used at once: the running console's list, by which the server and the bridges name their
    // peers, is the saved one without a restart.
    QStringList running;
    for (const auto& n : s.console().remoteNodes())
        running << n.entry();
    running.sort();
    EXPECT_EQ(running, entries);
    // PeerName looks up the name for an address in the running list.
    EXPECT_EQ(PeerName(QStringLiteral("10.0.0.5"), running), QStringLiteral("Узел /Север//2"));
    const DbRows rows = s.console().eventDb().query(
        QStringLiteral("select UzelIdent, PortCOM1, PortCOM2, Port485 from SPISUZEL order by UzelIdent"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].toInt(QStringLiteral("UZELIDENT")), 9);
    EXPECT_EQ(rows[1].toInt(QStringLiteral("PORT485")), 6012);
    EXPECT_EQ(rows[1].toInt(QStringLiteral("PORTCOM2")), 0);

    // Deleting asks first; "No" keeps the row.
    auto dialog = dialogOf(s);
    SettingsDialog& d = *dialog;
    d.show();
    // With answer false, the confirmation question returns No and the row stays.
    s.views.answer = false;
    d.SGAdr->setCurrentCell(0, 0);
    QTest::mouseClick(d.BtDelete, Qt::LeftButton);
    EXPECT_EQ(d.SGAdr->rowCount(), 2);
    EXPECT_EQ(s.views.questions.value(0), QStringLiteral("Вы уверены ?"));
    s.views.answer = true;
    // The current cell is still row 0, so after Yes that row is the one deleted.
    QTest::mouseClick(d.BtDelete, Qt::LeftButton);
    EXPECT_EQ(d.SGAdr->rowCount(), 1);
}

// "Добавить" with rows already there: the new row takes what is typed into it, key by key.
TEST(SettingsDialog, AddedRowIsTypedIntoAndTrailDaysAreKept) {
    Station s;
    s.start(true, false);
    // Two stored addresses, so Add must append a third row instead of reusing an empty one.
    s.console().settings().replaceRemoteNodes({{"10.0.0.5", "Север"}, {"10.0.0.6", "Юг"}});
    auto dialog = dialogOf(s);
    SettingsDialog& d = *dialog;
    d.show();
    // The window must be active for focus to move between widgets, which the focusWidget checks
    // rely on.
    QApplication::setActiveWindow(&d);
    d.tabs->setCurrentIndex(1);
    d.SGAdr->setCurrentCell(0, 0); // the operator was looking at the first row
    QTest::mouseClick(d.BtAdd, Qt::LeftButton);
    ASSERT_EQ(d.SGAdr->rowCount(), 3);
    // The new row becomes current even though row 0 was selected.
    EXPECT_EQ(d.SGAdr->currentRow(), 2);
    // Each key goes where the focus is: the grid for the first, then the editor it opened.
    const auto type = [&](const QString& text) {
        for (const QChar c : text)
            QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
    };
    // Add leaves focus on the grid, so the first key opens an editor in the new row's first cell.
    ASSERT_EQ(QApplication::focusWidget(), d.SGAdr);
    type(QStringLiteral("10.0.0.9"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QApplication::processEvents(); // the editor hands its text over from the event loop
    ASSERT_TRUE(d.SGAdr->item(2, 0));
    EXPECT_EQ(d.SGAdr->item(2, 0)->text(), QStringLiteral("10.0.0.9"));

    d.tabs->setCurrentIndex(0);
    EXPECT_EQ(d.LETrailDays->placeholderText(), QStringLiteral("365")) << "the default, shown while empty";
    // A refusal keeps the dialog open with its edits, so the same dialog is corrected and applied
    // again.
    retype(d.LETrailDays, QStringLiteral("0"));
    QTest::mouseClick(d.BtApply, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible()) << "zero days are refused";
    retype(d.LETrailDays, QStringLiteral("30"));
    d.tabs->setCurrentIndex(2);
    retype(d.LEBridgeIdle, QStringLiteral("x1"));
    QTest::mouseClick(d.BtApply, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible()) << "the bridges' idle time is a number of seconds";
    retype(d.LEBridgeIdle, QStringLiteral("600"));
    QTest::mouseClick(d.BtApply, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    // After the third Apply, both values are stored and live, and the typed row makes three nodes.
    EXPECT_EQ(stored(s, QStringLiteral("idle_com")), QStringLiteral("600"));
    EXPECT_EQ(s.console().state().settings().bridgeIdle, 600);
    EXPECT_EQ(stored(s, QStringLiteral("trail_days")), QStringLiteral("30"));
    EXPECT_EQ(s.console().state().settings().trailDays, QStringLiteral("30"))
        << "applied to the running trail";
    EXPECT_EQ(s.console().settings().remoteNodes().size(), 3);
}

// An install of the package: the update box is shown off, with the reason, and no tick reaches it.
TEST(SettingsDialog, PackageInstallShowsTheUpdateBoxOffWithTheReason) {
    Station s;
    s.start(true, false);
    // Stored as on, yet the box must load unchecked because the service's self-update-off reason
    // overrides it.
    s.console().settings().write(QStringLiteral("autoupdate"), QStringLiteral("true"));
    const QString why = QStringLiteral("Программа установлена из пакета");
    s.system->settingsService().setSelfUpdateOff(why);
    auto dialog = dialogOf(s);
    SettingsDialog& d = *dialog;
    d.show();
    EXPECT_FALSE(d.ChBoxUpdate->isEnabled());
    EXPECT_FALSE(d.ChBoxUpdate->isChecked());
    ASSERT_TRUE(d.LUpdateOff);
    EXPECT_TRUE(d.LUpdateOff->isVisible());
    EXPECT_EQ(d.LUpdateOff->text(), why);
    // A click on the disabled box does nothing, so it stays unchecked.
    QTest::mouseClick(d.ChBoxUpdate, Qt::LeftButton);
    EXPECT_FALSE(d.ChBoxUpdate->isChecked());
    QTest::mouseClick(d.BtApply, Qt::LeftButton);
    EXPECT_FALSE(s.system->update().pending()) << "no tick leads to a download";
}

TEST(SettingsDialog, CancelAsksOnlyAfterAChangeAndTestLetterTakesTheTypedValues) {
    Station s;
    s.start(true, false);
    {
        SettingsDialog d(s.system->settingsService(), &s.views);
        d.show();
        // Nothing was changed, so Escape closes the dialog without any question.
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_FALSE(d.isVisible());
        EXPECT_TRUE(s.views.questions.isEmpty());
    }
    // The letter goes to the server as typed, not as stored.
    QTcpServer smtp;
    // Port 0 lets the system pick a free port; serverPort() then reports it.
    ASSERT_TRUE(smtp.listen(QHostAddress::LocalHost, 0));
    SettingsDialog d(s.system->settingsService(), &s.views);
    d.show();
    QTest::mouseClick(d.ChBoxSendEmail, Qt::LeftButton);
    EXPECT_TRUE(d.LEdSMTP->isEnabled());
    retype(d.LEdSMTP, QStringLiteral("127.0.0.1"));
    retype(d.LEdPort, QString::number(smtp.serverPort()));
    retype(d.LEdTo, QStringLiteral("dispatcher@example.org"));
    retype(d.LEdFrom, QStringLiteral("kelcon@example.org"));
    retype(d.LEdLogin, QStringLiteral("kelcon"));
    retype(d.LEdPassword, QStringLiteral("secret"));
    // A pending connection on the local listener is enough to show the letter used the typed
    // fields, since nothing was saved yet.
    QTest::mouseClick(d.BtTest, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return smtp.hasPendingConnections(); }));
    // The first Cancel with No must keep the dialog open.
    s.views.answer = false;
    QTest::mouseClick(d.BtCancel, Qt::LeftButton);
    EXPECT_EQ(s.views.questions.value(0), QStringLiteral("Вы хотите потерять сделанные изменения?"));
    EXPECT_TRUE(d.isVisible());
    s.views.answer = true;
    QTest::mouseClick(d.BtCancel, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    // Still empty after the test letter and the confirmed Cancel: the typed mail settings were
    // discarded.
    EXPECT_EQ(stored(s, QStringLiteral("smtp_addr")), QString());
}

TEST(SettingsDialog, ANewListenAddressReachesTheServerAndTheSerialBridge) {
    // 127.0.0.2 is a loopback address of its own: listening there, nothing answers on 127.0.0.1.
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    const quint16 nodePort = freePort();
    ComPortParams com1;
    com1.on = true;
    // COM1 is on with a free port, stored through formatComParam in the preset.
    com1.port = freePort();
    Station s;
    s.preset({{QStringLiteral("portremot"), QString::number(nodePort)},
              {QStringLiteral("com1_param"), formatComParam(com1)}});
    s.start(true, false);
    ASSERT_TRUE(s.system->bridge(1).isListening());
    // Before the change, the bridge answers on 127.0.0.1.
    EXPECT_TRUE(accepts(QHostAddress::LocalHost, com1.port));

    auto dialog = dialogOf(s);
    dialog->show();
    retype(dialog->LEBindIp, other.toString());
    QTest::mouseClick(dialog->BtApply, Qt::LeftButton);
    // On failure, prints the refusal messages that kept the dialog open.
    ASSERT_FALSE(dialog->isVisible()) << s.views.infos.join(u'|').toStdString();

    EXPECT_TRUE(accepts(other, com1.port)) << "the bridge listens on the new address";
    EXPECT_FALSE(accepts(QHostAddress::LocalHost, com1.port)) << "and no longer on every address";
    EXPECT_TRUE(accepts(other, nodePort)) << "so does the node link";
    EXPECT_FALSE(accepts(QHostAddress::LocalHost, nodePort));

    // The node service's SIGHUP takes the same path: every address again.
    s.console().settings().write(QStringLiteral("bind_ip"), QString());
    // reload re-reads storage and applies it without any dialog.
    s.system->settingsService().reload();
    EXPECT_TRUE(accepts(QHostAddress::LocalHost, com1.port));
    EXPECT_TRUE(accepts(QHostAddress::LocalHost, nodePort));

    // What one peer may cost holds at the next reload too, while the server goes on listening.
    s.console().settings().write(QStringLiteral("maxconnip"), QStringLiteral("2"));
    s.system->settingsService().reload();
    // The stored per-address limit reaches the server's gate on reload.
    EXPECT_EQ(s.system->server().gate().limits().maxPerAddress, 2);
}

// A save restarts what its keys name (core/SettingsKeys.h) and leaves the rest running as it is:
// each subsystem is handed a marked value first, which only a restart replaces by the state's.
TEST(SettingsDialog, ASaveRestartsOnlyWhatItChanged) {
    struct Case {
        const char* name;
        std::function<void(SettingsDialog&)> type;
        // Whether each subsystem is expected to be restarted by this case's change.
        bool mail, update, mqtt, bridges;
    };
    const Case cases[] = {
        {"the title: the broker's topics follow the node's name",
         [](SettingsDialog& d) { retype(d.LENazv, QStringLiteral("Котельная 7")); }, false, false, true,
         false},
        {"time sync, read where it is used", [](SettingsDialog& d) { d.ChBoxTimeSync->click(); }, false,
         false, false, false},
        {"the mail server", [](SettingsDialog& d) { d.LEdSMTP->setText(QStringLiteral("smtp.example")); },
         true, false, false, false},
        {"the update server", [](SettingsDialog& d) { retype(d.EIP, QStringLiteral("updates.example")); },
         false, true, false, false},
        {"the bridges' idle time", [](SettingsDialog& d) { retype(d.LEBridgeIdle, QStringLiteral("600")); },
         false, false, false, true},
        {"the broker's port", [](SettingsDialog& d) { retype(d.mqtt.port, QStringLiteral("1884")); }, false,
         false, true, false},
    };
    Station s;
    s.start(true, false);
    const QString marked = QStringLiteral("marked");
    // One station serves all cases, so each case marks all four subsystems again before its own
    // change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailSettings mail;
        mail.smtpAddr = marked;
        s.system->mail().setSettings(mail);
        UpdateSettings update = s.system->update().settings();
        update.host = marked;
        s.system->update().setSettings(update);
        // The marked node name goes into the MQTT prefix, which is recorded so that a restart
        // shows up as a new prefix.
        s.system->mqtt().apply(MqttSettings{}, marked, 5, 60);
        const QString markedPrefix = s.system->mqtt().prefix();
        // 777 is only a marker; a restart replaces it with the state's idle time.
        s.system->bridge(1).setIdleTimeout(777);

        auto dialog = dialogOf(s);
        dialog->show();
        c.type(*dialog);
        QTest::mouseClick(dialog->BtApply, Qt::LeftButton);
        ASSERT_FALSE(dialog->isVisible()) << s.views.infos.join(u'|').toStdString();

        const ConsoleSettings& st = s.console().state().settings();
        // Equality with the state's value is true only when the subsystem was restarted, and each
        // case's flag says whether it must be.
        EXPECT_EQ(s.system->mail().settings() == st.mail, c.mail);
        EXPECT_EQ(s.system->update().settings().host == st.updateHost, c.update);
        EXPECT_EQ(s.system->mqtt().prefix() == mqttTopicPrefix(st.mqtt, st.nodeName), c.mqtt);
        EXPECT_EQ(s.system->mqtt().prefix() != markedPrefix, c.mqtt);
        EXPECT_EQ(s.system->bridge(1).idleTimeout() == st.bridgeIdle, c.bridges);
    }
    // The mail case uses setText without key events and still counted as a change, since the
    // address was stored.
    EXPECT_EQ(s.console().state().settings().mail.smtpAddr, QStringLiteral("smtp.example"));
}
