/*
 * Tests the overview windows (the point list, the zone list, the inactive-device list and the
 * alarm log) on a Station filled with the plant records, and once more through a second console
 * over the node link. Each test builds a Station and creates a window on its ListContext. It calls
 * start(), then drives the grid with simulated header clicks, double-clicks and keys. It checks
 * the grid text, the column layout and the sort order, the modal windows that closeNextModal
 * catches, and the frames the fake adapter recorded. Because a device or group window runs its own
 * modal loop, closeNextModal has to be armed before the click that opens it.
 */
#include "Station.h"
#include "support/StateForTests.h"

#include "can/DeviceRecord.h"
#include "can/Requests.h"
#include "core/Cp1251.h"
#include "nodelink/Messages.h"
#include "nodelink/RemoteQueries.h"
#include "overview/AlarmWindows.h"
#include "overview/InactiveListWindow.h"
#include "overview/PointListWindow.h"
#include "overview/ZoneListWindow.h"

#include <QCollator>
#include <QFile>
#include <QHeaderView>
#include <QTest>

#include <cstring>

using namespace kelcon;

namespace {

// Clicks the middle of the column's header section, in viewport coordinates, so that a hidden or
// scrolled column is not hit by mistake.
void clickHeader(GridView* view, int column) {
    QHeaderView* h = view->horizontalHeader();
    const int x = h->sectionViewportPosition(column) + h->sectionSize(column) / 2;
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
}

// A single click first makes the cell current, so the double-click acts on the row under the
// pointer.
void doubleClickCell(GridView* view, int row, int column) {
    const QRect r = view->visualRect(view->model()->index(row, column));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, r.center());
}

// Cells carry a trailing space (such as "KEL-08 "), so they are trimmed before the comparison.
// Returns -1 when no row matches, which the callers guard with ASSERT_GE where it matters.
int rowWith(const GridModel* m, int c, const QString& text) {
    for (int r = 0; r < m->rowCount(); ++r) {
        if (m->text(r, c).trimmed() == text)
            return r;
    }
    return -1;
}

// Every header click sorts by the column's keys, a second click reverses, the arrow follows.
void checkSorting(GridView* view, const QHash<int, QList<int>>& keys) {
    // For each key column, the test moves to ascending and then to descending, clicking only when
    // the grid is not already in that state. One click on a new column must therefore sort it
    // ascending, and a second click must reverse it.
    GridModel* m = view->grid();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseSensitive);
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        for (bool ascending : {true, false}) {
            if (m->sortColumn() != it.key() || m->ascending() != ascending) {
                // A hidden key column cannot be clicked, but its sort is there for the rows.
                if (view->isColumnHidden(it.key()))
                    m->headerClicked(it.key());
                else
                    clickHeader(view, it.key());
            }
            ASSERT_EQ(m->sortColumn(), it.key());
            ASSERT_EQ(m->ascending(), ascending) << "column " << it.key();
            EXPECT_TRUE(m->headerData(it.key(), Qt::Horizontal, Qt::DisplayRole)
                            .toString()
                            .startsWith(ascending ? QStringLiteral("↑") : QStringLiteral("↓")));
            // Each pair of neighbouring rows is compared on the key columns' texts joined in
            // order. For key 2 with {2, 1, 3, 4, 5}, the building name decides first, and then the
            // node, and so on. The QCollator is case-sensitive, so ties between equal texts are
            // allowed but no other inversions are.
            for (int r = 1; r < m->rowCount(); ++r) {
                QString a, b;
                for (int c : it.value()) {
                    a += m->text(r - 1, c);
                    b += m->text(r, c);
                }
                const int cmp = collator.compare(a, b);
                EXPECT_TRUE(ascending ? cmp <= 0 : cmp >= 0)
                    << "column " << it.key() << " rows " << a.toStdString() << " / " << b.toStdString();
            }
        }
    }
}

// The placeholder windows, noting the names the opened record starts with.
struct NamingWindows : PlaceholderWindows {
    // Captured when the device window is requested, so the names come from what the list passed in
    // and not from any later reply.
    QStringList names; // building, floor, zone
    std::unique_ptr<ChildWindow> deviceWindow(TUstr& device, QWidget* parent) override {
        names = QStringList{device.Name.text()};
        // Only a zone controller adds the floor name and the name of its current circuit (the
        // CurZona entry of KonturZon).
        if (auto* zone = dynamic_cast<TUstrKel06*>(&device))
            names << zone->NameEtaz.text() << zone->KonturZon[zone->CurZona].Name.text();
        return PlaceholderWindows::deviceWindow(device, parent);
    }
};

} // namespace

TEST(PointList, FilledFromTheRegisterSortedByEveryKeyAndDoubleClickAsksTheController) {
    Station s;
    s.start();
    NamingWindows naming;
    s.lists.children = &naming;
    PointListWindow w(s.lists);
    ASSERT_TRUE(w.start());
    w.show();
    GridModel* m = w.grid()->grid();
    // The plant fill gives seven point controllers across two nodes. Because the nodes differ, the
    // node column (1) stays visible and the point-type column (4) is narrowed to 90.
    ASSERT_EQ(m->rowCount(), 7) << "the KEL-02/04/08 of both nodes";
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Тепловые пункты"));
    // Two nodes: the node column is shown and the others narrowed.
    EXPECT_FALSE(w.grid()->isColumnHidden(1));
    EXPECT_EQ(w.grid()->columnWidth(4), 90);
    EXPECT_TRUE(w.grid()->isColumnHidden(3));
    EXPECT_TRUE(w.grid()->isColumnHidden(7));
    // Column 5 holds the device address, so address 5 finds the KEL-08 of the school. Its column 6
    // mark is expected in red.
    const int school8 = rowWith(m, 5, QStringLiteral("5"));
    ASSERT_GE(school8, 0);
    EXPECT_EQ(m->text(school8, 4), QStringLiteral("KEL-08 "));
    EXPECT_EQ(m->text(school8, 2), QStringLiteral("Школа №5 "));
    EXPECT_EQ(m->text(school8, 6), QStringLiteral("!"));
    EXPECT_EQ(m->data(m->index(school8, 6), Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));

    checkSorting(w.grid(),
                 {{1, {1, 3, 4}}, {2, {2, 1, 3, 4, 5}}, {3, {3, 1, 4}}, {4, {4, 1, 3}}, {5, {5, 1, 3, 4}}});

    // Armed before the double-click, because the device window is modal and the click does not
    // return until the timer closes it.
    ModalSeen seen;
    closeNextModal(seen);
    // Clearing the recorded frames leaves only what the double-click itself sends, which must be
    // exactly one frame.
    fake::script().sent.clear();
    doubleClickCell(w.grid(), rowWith(m, 5, QStringLiteral("5")), 4);
    ASSERT_EQ(seen.count, 1);
    EXPECT_EQ(seen.title, QStringLiteral("KEL-08 адрес № 0005"));
    // The name is expected without the cell's trailing space, taken straight from the register.
    EXPECT_EQ(naming.names, QStringList{QStringLiteral("Школа №5")}) << "from the register, before any frame";
    ASSERT_EQ(fake::script().sent.size(), 1u);
    EXPECT_EQ(fake::script().sent[0].ident, ((5u << 21) | 0x80080u) + 0x8000E003u);
    EXPECT_TRUE(w.isVisible()) << "the list is back after the device window";

    // Enter on the current row acts like a double-click.
    closeNextModal(seen);
    // With focus on the grid and the current index on the address-21 row, Return opens that row
    // the same way a double-click does. The count therefore rises to 2.
    w.grid()->setFocus();
    w.grid()->setCurrentIndex(m->index(rowWith(m, 5, QStringLiteral("21")), 5));
    QTest::keyClick(w.grid(), Qt::Key_Return);
    EXPECT_EQ(seen.count, 2);
    EXPECT_EQ(seen.title, QStringLiteral("KEL-02 адрес № 0021"));
}

TEST(PointList, RecordedReplyOfOneControllerOpensItsWindowAndFailedRequestSaysSo) {
    Station s;
    // No plant here: a single hand-made register entry (node 0, address 9, type 2, building 4,
    // empty building name) is inserted. The mirror is reloaded so that the list sees it.
    s.start(true, false);
    s.console().eventDb().execute(
        QStringLiteral("insert into SPISKEL (UZELIDENT,PRIBORNO,TYPENO,NOMZDAN,NAMEZDAN) "
                       "values (0,9,2,4,'')"));
    s.console().registerMirror().load(s.console().eventDb());
    {
        // Local: the list is never shown, the controller's window is.
        PointListWindow w(s.lists);
        // With exactly one controller, start() returns false and opens its window at once, so the
        // catcher must be armed before start().
        ModalSeen seen;
        closeNextModal(seen);
        EXPECT_FALSE(w.start());
        EXPECT_EQ(seen.title, QStringLiteral("KEL-02 адрес № 0009"));
        // An unnamed building is shown by its number. With one node and one building, the type
        // column widens to 210 and the building column is hidden.
        EXPECT_EQ(w.grid()->grid()->text(0, 2), QStringLiteral("ID: 4 ")) << "a building without name";
        EXPECT_EQ(w.grid()->columnWidth(4), 210) << "one node, one building";
        EXPECT_TRUE(w.grid()->isColumnHidden(2));
    }
    // The adapter refuses the frame.
    fake::script().sendStatus = 1;
    PointListWindow w(s.lists);
    // The rows are loaded through the same path a reply takes: the records are built from the
    // database, packed into a reply payload, then read back as TablIPTP.
    w.FillPointList(readRecords<TablIPTP>(*replyPayload(BuildPointList(s.console().eventDb()))));
    w.grid()->setCurrentIndex(w.grid()->grid()->index(0, 5));
    w.activate(0);
    // The refused frame surfaces as an information box that says the request could not be sent.
    EXPECT_EQ(s.views.infos.value(0), QStringLiteral("Ошибка передачи запроса"));
}

TEST(ZoneList, WidthsFollowWhatDiffers) {
    // Only the node, building and floor numbers matter to zoneWidths, so the other fields keep
    // their defaults.
    auto rec = [](int node, int zdan, int etaz) {
        TablIPTZ r;
        r.uzelIdent = node;
        r.nomZdan = std::uint8_t(zdan);
        r.nomEtaz = std::uint8_t(etaz);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<TablIPTZ> records;
        QList<int> cols; // 1, 3, 5, 7
    };
    // -1 means hidden. In every case the visible widths among columns 1, 3, 5 and 7 add up to 440,
    // for example 110 × 4 when both the node and the floor differ, or 150 + 140 + 150 for building
    // and floor on one node.
    const Case cases[] = {
        {"before any record", {}, {-1, 160, 140, 140}},
        {"one building, one floor", {rec(0, 1, 1), rec(0, 1, 1)}, {-1, -1, -1, 440}},
        {"building only", {rec(0, 1, 1), rec(0, 2, 1)}, {-1, 220, -1, 220}},
        {"floor only", {rec(0, 1, 1), rec(0, 1, 2)}, {-1, -1, 220, 220}},
        {"node, not floor", {rec(0, 1, 1), rec(7, 1, 1), rec(7, 3, 1)}, {160, 140, -1, 140}},
        {"node and floor", {rec(0, 1, 1), rec(7, 1, 2)}, {110, 110, 110, 110}},
        {"building and floor, one node", {rec(0, 1, 1), rec(0, 2, 2)}, {-1, 150, 140, 150}},
        {"a difference stays seen", {rec(0, 1, 1), rec(0, 2, 1), rec(0, 1, 1)}, {-1, 220, -1, 220}},
    };
    // Columns 11 and 12 keep their fixed widths, and the key columns 2, 4, 6, 8, 9 and 10 stay
    // hidden whatever the records are.
    for (const Case& c : cases) {
        const QList<int> w = zoneWidths(c.records);
        EXPECT_EQ((QList<int>{w[1], w[3], w[5], w[7]}), c.cols) << c.name;
        EXPECT_EQ(w[11], 110) << c.name;
        EXPECT_EQ(w[12], 40) << c.name;
        for (int hidden : {2, 4, 6, 8, 9, 10})
            EXPECT_EQ(w[hidden], -1) << c.name;
    }
}

TEST(ZoneList, CellsSortingAndTheThreeDoubleClicks) {
    Station s;
    s.start();
    NamingWindows naming;
    s.lists.children = &naming;
    ZoneListWindow w(s.lists);
    ASSERT_TRUE(w.start());
    w.show();
    GridModel* m = w.grid()->grid();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Тепловые зоны"));
    // A controller without zones is listed by its circuit, numbered from 1. An unnamed zone shows
    // as "ID: 5", and its floor cell still shows the floor name.
    const int noZone = rowWith(m, 7, QStringLiteral("контур №: 3"));
    ASSERT_GE(noZone, 0) << "a controller without zone shows its circuit from 1";
    EXPECT_EQ(m->text(rowWith(m, 7, QStringLiteral("ID: 5")), 5), QStringLiteral("2 этаж "));
    EXPECT_EQ(m->text(rowWith(m, 7, QStringLiteral("Спортзал")), 12), QStringLiteral("!"));
    checkSorting(w.grid(),
                 {{3, {3, 5, 7}}, {5, {5, 3, 7}}, {7, {7, 3, 5}}, {11, {11, 3, 5, 7}}, {12, {12, 3, 5, 7}}});

    // The floor cell: group settings of that floor of that building.
    ModalSeen seen;
    closeNextModal(seen);
    const int cabinet = rowWith(m, 7, QStringLiteral("Кабинет"));
    // A double-click on the floor column opens the group settings for that building and floor. Its
    // labels name both of them.
    doubleClickCell(w.grid(), cabinet, 5);
    EXPECT_EQ(seen.title, QStringLiteral("Групповые настройки"));
    EXPECT_TRUE(seen.text.contains(QStringLiteral("Здание: Школа №5, этаж: 2 этаж")))
        << seen.text.toStdString();

    // The zone cell: the circuit, then the device data, then the zone controller's window.
    closeNextModal(seen);
    fake::script().sent.clear();
    const int classTwo = rowWith(m, 7, QStringLiteral("Класс 2"));
    // A double-click on the zone cell sends two frames before the window opens: first the circuit
    // request, and then the device-data request for the same device key.
    doubleClickCell(w.grid(), classTwo, 7);
    EXPECT_EQ(seen.title, QStringLiteral("KEL-06 адрес № 0101"));
    EXPECT_EQ(naming.names,
              (QStringList{QStringLiteral("Школа №5"), QStringLiteral("1 этаж"), QStringLiteral("Класс 2")}));
    const std::uint32_t key = (101u << 21) | 0x80060u;
    ASSERT_EQ(fake::script().sent.size(), 2u);
    EXPECT_EQ(fake::script().sent[0].ident, key + 1 * 0x2000u + 0x80000004u);
    EXPECT_EQ(fake::script().sent[1].ident, key + 0x8000E003u);

    // "изменить настройки всех зданий".
    closeNextModal(seen);
    // The all-buildings button opens the same group settings without a single building.
    QTest::mouseClick(w.allBuildingsButton(), Qt::LeftButton);
    EXPECT_TRUE(seen.text.contains(QStringLiteral("Все здания")));
}

TEST(InactiveList, MarksDeletionAndUnknownTypesComePremarked) {
    Station s;
    s.start();
    InactiveListWindow w(s.lists);
    ASSERT_TRUE(w.start());
    w.show();
    GridModel* m = w.grid()->grid();
    // Only two devices count as inactive: the KEL-02 at address 22 and a device of unknown type 7.
    // The type-7 device comes with the delete mark already set.
    ASSERT_EQ(m->rowCount(), 2) << "the KEL-02 silent for three hours and the type 7";
    EXPECT_EQ(m->headerData(6, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("✕"));
    const int seven = rowWith(m, 3, QStringLiteral("7"));
    const int kel02 = rowWith(m, 3, QStringLiteral("KEL-02"));
    ASSERT_GE(seven, 0);
    ASSERT_GE(kel02, 0);
    EXPECT_EQ(m->text(seven, 6), kDeleteMark);
    EXPECT_EQ(m->text(kel02, 6), QString());
    // The last-seen time, 09:00, is three hours before kNow (12:00:05).
    EXPECT_EQ(m->text(kel02, 5), QStringLiteral("01.04.2030 09:00 "));
    checkSorting(w.grid(),
                 {{1, {1, 3, 4}}, {3, {3, 1, 4}}, {4, {4, 1, 3}}, {5, {7, 1, 3, 4}}, {6, {6, 1, 3, 4}}});

    // Double-click twice on the type 7: marked off and on again; the KEL-02 stays.
    doubleClickCell(w.grid(), rowWith(m, 3, QStringLiteral("7")), 1);
    // Each double-click toggles the mark. After two double-clicks, the type-7 device is marked
    // again and the KEL-02 is still unmarked.
    EXPECT_EQ(m->text(rowWith(m, 3, QStringLiteral("7")), 6), QString());
    doubleClickCell(w.grid(), rowWith(m, 3, QStringLiteral("7")), 1);
    // Delete closes the window and hands the removal to the event writer. Once it commits, only
    // address 22 remains of the pair 22 and 50.
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());
    ASSERT_TRUE(s.console().eventWriter().waitCommitted(20000)) << "the delete goes through the writer";
    const DbRows left = s.console().eventDb().query(
        QStringLiteral("select PRIBORNO from SPISKEL where PRIBORNO in (22, 50)"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().toInt(QStringLiteral("PRIBORNO")), 22);
}

TEST(InactiveList, EmptyListKeepsOneRowAndDeleteDoesNothing) {
    Station s;
    s.start(true, false);
    InactiveListWindow w(s.lists);
    ASSERT_TRUE(w.start());
    w.show();
    // An empty list still shows one placeholder row. Double-clicking it marks nothing, so Delete
    // leaves the window open.
    EXPECT_EQ(w.grid()->grid()->rowCount(), 1);
    doubleClickCell(w.grid(), 0, 1);
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    EXPECT_TRUE(w.isVisible());
}

TEST(AlarmLog, ShowsTheErrorLogOrSaysThereWereNone) {
    Station s;
    s.start(true, false);
    {
        AlarmLogWindow w(s.lists);
        // The log file is removed before start(), so the memo gets the "no alarms" text in place
        // of an empty page.
        QFile::remove(QDir(s.dir.path()).filePath(QStringLiteral("KelError.log")));
        ASSERT_TRUE(w.start());
        EXPECT_EQ(w.memo()->toPlainText(), QStringLiteral("Не было аварий"));
    }
    {
        // A line left by an older version, in Windows-1251, before today's UTF-8 lines.
        QFile old(QDir(s.dir.path()).filePath(QStringLiteral("KelError.log")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old line ends with CRLF. The memo must show it decoded from Windows-1251, with a
        // plain line break, ahead of the alarm recorded next.
        old.write(toCp1251(QStringLiteral("01.03.2021 10:00:00 ->Авария датчика ГВС")) + "\r\n");
    }
    s.console().alarms().RecordAlarm(QStringLiteral("Авария 1 насоса 1 контура"), kNow, 0);
    AlarmLogWindow w(s.lists);
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(
        w.memo()->toPlainText().startsWith(QStringLiteral("01.03.2021 10:00:00 ->Авария датчика ГВС\n")))
        << w.memo()->toPlainText().toStdString();
    EXPECT_TRUE(w.memo()->toPlainText().contains(QStringLiteral("Авария 1 насоса 1 контура")));
    EXPECT_EQ(w.memo()->lineWrapMode(), QPlainTextEdit::NoWrap);

    // A remote node without alarms answers with a C string: nothing stray after the words.
    w.takeReply(Code::QSA, buildAlarmLogReply(std::nullopt));
    EXPECT_EQ(w.memo()->toPlainText(), QStringLiteral("Не было аварий"));
}

// What another console sends is shown, never obeyed: control characters in its names and its
// alarm log become a mark in the lists and the memo; the log's own line breaks stay.
TEST(RemoteTexts, ControlCharactersInRepliesAreShownAsAMark) {
    TablIPTP r;
    // 11 bytes, the last being the string's terminator. The three control bytes \r, \n and ESC
    // each become one mark, while "[2J" stays as text.
    std::memcpy(r.nameUzel, "Node\r\n\x1b[2J", 11);
    // Both bytes after "B" come out as marks.
    std::memcpy(r.nameZdan, "B\x07\x98", 3);
    const QStringList row = pointRows({r}).value(0);
    EXPECT_EQ(row.value(1), QStringLiteral("Node¤¤¤[2J "));
    EXPECT_EQ(row.value(2), QStringLiteral("B¤¤ "));

    Station s;
    s.start(true, false);
    AlarmLogWindow w(s.lists);
    // In the memo, ESC and a lone \r become marks, while each CRLF pair becomes one line break.
    w.takeReply(Code::QSA,
                buildReply(Code::QSA, toCp1251(QStringLiteral("01.04.2030 12:00:00 ->a\u001b[2Jb\r\n"
                                                              "01.04.2030 12:00:01 ->c\rd\r\n"))));
    EXPECT_EQ(w.memo()->toPlainText(),
              QStringLiteral("01.04.2030 12:00:00 ->a¤[2Jb\n01.04.2030 12:00:01 ->c¤d\n"));
}

// Console A works on console B's bus over the node link: the lists come from B, a double-click
// goes out on B's bus.
TEST(RemoteLists, FilledFromTheServingNodeAndRequestsReachItsBus) {
    Station b, a;
    const quint16 port = freePort();
    // B serves the node link on a free port and has the adapter and the plant. A has neither and
    // only works remotely, pointed at B's port.
    b.preset({{QStringLiteral("portremot"), QString::number(port)}});
    b.start(true, true);
    a.preset({{QStringLiteral("portremot"), QString::number(freePort())},
              {QStringLiteral("only_remot"), QStringLiteral("true")}});
    a.start(false, false);
    stateForTest(a.console()).settings.remotePort = port;

    // Without a link the list does not open.
    stateForTest(a.console()).remoteMode = true;
    stateForTest(a.console()).remoteNodeName = QStringLiteral("Узел Б (127.0.0.1)");
    {
        PointListWindow w(a.lists);
        EXPECT_FALSE(w.start());
        EXPECT_TRUE(a.views.infos.value(0).startsWith(QStringLiteral("Нет связи с удаленным узлом: ")));
    }
    stateForTest(a.console()).remoteMode = false;

    a.system->client().connectTo(QStringLiteral("Узел Б (127.0.0.1)"));
    // The link comes up asynchronously, so the test polls the event loop until A's state reports
    // it.
    ASSERT_TRUE(waitFor([&] { return a.console().state().remoteLinkUp(); }));

    auto w = std::make_unique<PointListWindow>(a.lists);
    // The active list receives the link's replies. The title names the node before any data and
    // changes once the rows arrive.
    a.system->client().setActiveList(w.get());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Подключены к Узел Б (127.0.0.1)"));
    ASSERT_TRUE(w->start());
    w->show();
    ASSERT_TRUE(waitFor([&] { return w->grid()->grid()->hasData(); }));
    EXPECT_EQ(w->grid()->grid()->rowCount(), 7);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Тепловые пункты - Узел Б (127.0.0.1)"));

    fake::script().sent.clear();
    // While the device window is open, a frame of that controller on B's bus reaches it.
    ModalSeen seen;
    // When the device window is first seen, a frame from controller 30 is dispatched on B. The
    // catcher then waits up to five seconds for the relayed "data updated" line before it closes
    // the window.
    closeNextModal(seen, QStringLiteral("данные обновлены"), [&] {
        TCanFrame f;
        f.ident = makeDeviceKey(30, 8) | 0x0300;
        f.len = 8;
        b.console().dispatcher().dispatch(f, kNow, 0);
    });
    const int row = rowWith(w->grid()->grid(), 5, QStringLiteral("30"));
    doubleClickCell(w->grid(), row, 5);
    EXPECT_EQ(seen.title, QStringLiteral("KEL-08 адрес № 0030"));
    EXPECT_FALSE(seen.lines.filter(QStringLiteral("данные обновлены")).isEmpty())
        << "the relayed frame arrived: " << seen.lines.join(u'|').toStdString() << " / "
        << b.views.texts().join(u'|').toStdString() << " / " << a.views.texts().join(u'|').toStdString();
    // The request travels over the link first, so the frame appears on B's bus only after some
    // event-loop turns.
    ASSERT_TRUE(waitFor([] { return !fake::script().sent.empty(); }));
    EXPECT_EQ(fake::script().sent[0].ident, ((30u << 21) | 0x80080u) + 0x8000E003u);
    // The client is given no active window before this one is destroyed.
    a.system->client().setActiveList(nullptr);
    w.reset();

    // The zone list and the alarm log the same way.
    auto z = std::make_unique<ZoneListWindow>(a.lists);
    a.system->client().setActiveList(z.get());
    ASSERT_TRUE(z->start());
    ASSERT_TRUE(waitFor([&] { return z->grid()->grid()->hasData(); }));
    EXPECT_EQ(z->grid()->grid()->rowCount(), 7);
    EXPECT_EQ(z->windowTitle(), QStringLiteral("Тепловые зоны - Узел Б (127.0.0.1)"));
    // A building's group settings get B's zone summary ("GTT" answered by "QTT").
    z->show();
    // The group window waits for B's zone-temperature summary, the QTT reply to GTT, before it
    // closes.
    closeNextModal(seen, QStringLiteral("температура зон"));
    doubleClickCell(z->grid(), rowWith(z->grid()->grid(), 7, QStringLiteral("Палата 1")), 3);
    EXPECT_TRUE(seen.text.contains(QStringLiteral("Здание: Больница")));
    EXPECT_FALSE(seen.lines.filter(QStringLiteral("температура зон")).isEmpty())
        << seen.lines.join('|').toStdString();
    a.system->client().setActiveList(nullptr);
    z.reset();

    b.console().alarms().RecordAlarm(QStringLiteral("Авария датчика на узле Б"), kNow, 0);
    auto log = std::make_unique<AlarmLogWindow>(a.lists);
    a.system->client().setActiveList(log.get());
    ASSERT_TRUE(log->start());
    ASSERT_TRUE(
        waitFor([&] { return log->memo()->toPlainText().contains(QStringLiteral("Авария датчика")); }));
    // When the log reply arrives, the status shows ready and the progress bar is hidden.
    EXPECT_EQ(log->statusBar()->currentMessage(), QStringLiteral("Готово"));
    EXPECT_TRUE(log->progressBar()->isHidden());
    a.system->client().setActiveList(nullptr);
    log.reset();

    // Deleting from the remote inactive list: one "DNW" per marked device, B's register loses it.
    auto inactive = std::make_unique<InactiveListWindow>(a.lists);
    a.system->client().setActiveList(inactive.get());
    EXPECT_EQ(inactive->windowTitle(), QStringLiteral("Список неактивных устройств - Узел Б (127.0.0.1)"));
    ASSERT_TRUE(inactive->start());
    inactive->show();
    ASSERT_TRUE(waitFor([&] { return inactive->grid()->grid()->hasData(); }));
    // Marking address 22 by hand, and the type-7 device at address 50 arriving pre-marked, sends
    // one DNW for each. Both rows vanish from B's database.
    doubleClickCell(inactive->grid(), rowWith(inactive->grid()->grid(), 4, QStringLiteral("22")), 1);
    QTest::mouseClick(inactive->deleteButton(), Qt::LeftButton);
    const auto left = [&] {
        return b.console()
            .eventDb()
            .query(QStringLiteral("select PRIBORNO from SPISKEL where PRIBORNO in (22, 50)"))
            .size();
    };
    EXPECT_TRUE(waitFor([&] { return left() == 0; })) << "both marked devices are gone on B";
    a.system->client().setActiveList(nullptr);
}
