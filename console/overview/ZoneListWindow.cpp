/*
 * Shows the heat-zone records as grid rows and opens what a double-click on a row asks for.
 * Records come either from the local store in start or, for a remote console, from a GTZ request
 * answered by a QTZ reply in takeReply. Both paths end in FillZoneList, which keeps the records,
 * rebuilds rows and column widths, and resizes the window. activate reads the clicked row's cells
 * back from the model by column number, so those numbers must stay in step with kHeaders and
 * zoneRows.
 */
#include "overview/ZoneListWindow.h"

#include "can/DeviceRecord.h"
#include "can/Requests.h"
#include "core/Cp1251.h"
#include "core/PeerText.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kelcon {

namespace {
// Thirteen columns. activate and zoneRows address them by position: 2 node ID, 3 and 4 building
// name and ID, 5 and 6 floor name and ID, 9 circuit, 10 device number, 11 temperature, 12 alarm
// mark.
const QStringList kHeaders = {QString(),
                              QStringLiteral("назв. узла"),
                              QStringLiteral("ID узла"),
                              QStringLiteral("назв. здания"),
                              QStringLiteral("ID здания"),
                              QStringLiteral("назв. этажа"),
                              QStringLiteral("ID этажа"),
                              QStringLiteral("назв. т.зоны"),
                              QStringLiteral("ID т.зоны"),
                              QStringLiteral("№ контура"),
                              QStringLiteral("ID прибора"),
                              QStringLiteral("температура"),
                              QStringLiteral("!")};

// The node name column has no key of its own in the old lists: its own text, then the others.
const QHash<int, QList<int>> kSortKeys = {{1, {1, 3, 5, 7}}, {3, {3, 5, 7}},      {5, {5, 3, 7}},
                                          {7, {7, 3, 5}},    {11, {11, 3, 5, 7}}, {12, {12, 3, 5, 7}}};

// A temperature byte equal to this is shown as "--" instead of a number.
constexpr std::uint8_t kNoReading = 150;

// Reads the fixed-size name field only up to its first NUL byte, decodes it and trims it. A blank
// result falls back to `otherwise`, and a space is always appended. For example, a building name
// of only spaces with nomZdan 3 gives "ID: 3 ".
QString nameOr(const char* bytes, qsizetype size, const QString& otherwise) {
    const QString name = peerText(bytes, qsizetype(::strnlen(bytes, std::size_t(size)))).trimmed();
    return (name.isEmpty() ? otherwise : name) + u' ';
}

QString temperature(std::uint8_t t) {
    return t == kNoReading ? QStringLiteral("--") : QString::number(t);
}
} // namespace

// Builds one row per record, in record order, with the same column order as kHeaders. A zone with
// no number is named by its circuit counted from 1: nomZon 0 and nomKont 2 give "контур №: 3".
// Column 9 still holds the raw nomKont.
QList<QStringList> zoneRows(const std::vector<TablIPTZ>& records) {
    QList<QStringList> rows;
    for (const TablIPTZ& r : records) {
        const QString zone = r.nomZon != 0 ? QStringLiteral("ID: %1").arg(r.nomZon)
                                           : QStringLiteral("контур №: %1").arg(int(r.nomKont) + 1);
        // Equal readings give one value. Otherwise min, average and max are joined, so 18, 20 and
        // 22 give "18...20...22".
        const QString temp = r.minTemp == r.avgTemp && r.avgTemp == r.maxTemp
                                 ? temperature(r.avgTemp)
                                 : temperature(r.minTemp) + QStringLiteral("...") + temperature(r.avgTemp) +
                                       QStringLiteral("...") + temperature(r.maxTemp);
        rows.append({QString(), nameOr(r.nameUzel, sizeof r.nameUzel, QString()),
                     QString::number(r.uzelIdent),
                     nameOr(r.nameZdan, sizeof r.nameZdan, QStringLiteral("ID: %1").arg(r.nomZdan)),
                     QString::number(r.nomZdan),
                     nameOr(r.nameEtaz, sizeof r.nameEtaz, QStringLiteral("ID: %1").arg(r.nomEtaz)),
                     QString::number(r.nomEtaz), nameOr(r.nameZon, sizeof r.nameZon, zone),
                     QString::number(r.nomZon), QString::number(r.nomKont), QString::number(r.priborNo), temp,
                     r.avar ? QStringLiteral("!") : QString()});
    }
    return rows;
}

// A width of -1 marks a column to leave out. The ID columns are always left out. The name columns
// of node, building, floor and zone always share 440 between them, for example 160+140+140 or
// 150+140+150. An empty record list keeps the defaults: building 160, floor 140, zone 140, with no
// node column.
QList<int> zoneWidths(const std::vector<TablIPTZ>& records) {
    QList<int> w = {12, -1, -1, 160, -1, 140, -1, 140, -1, -1, -1, 110, 40};
    if (records.empty())
        return w;
    // Each flag turns true when any record differs from the first in that field.
    bool node = false, zdan = false, etaz = false;
    const TablIPTZ& first = records.front();
    for (const TablIPTZ& r : records) {
        node = node || r.uzelIdent != first.uzelIdent;
        zdan = zdan || r.nomZdan != first.nomZdan;
        etaz = etaz || r.nomEtaz != first.nomEtaz;
    }
    auto set = [&](int c1, int c3, int c5, int c7) {
        w[1] = c1;
        w[3] = c3;
        w[5] = c5;
        w[7] = c7;
    };
    // Several nodes take precedence over buildings. Several nodes and buildings on one floor fall
    // into the node-only case, which shows the building column but not the floor column.
    if (node && etaz)
        set(110, 110, 110, 110);
    else if (node)
        set(160, 140, -1, 140);
    else if (zdan && etaz)
        set(-1, 150, 140, 150); // one node, several buildings and floors: the same 440 in three
    else if (zdan)
        set(-1, 220, -1, 220);
    else if (etaz)
        set(-1, -1, 220, 220);
    else
        set(-1, -1, -1, 440);
    return w;
}

// The grid is sorted on the building-name column from the start. The widths begin with the
// empty-list defaults and are replaced once records arrive.
ZoneListWindow::ZoneListWindow(ListContext& context, QWidget* parent) : ListWindow(context, parent) {
    model_ = new GridModel(kHeaders, kSortKeys, this);
    model_->setCentredColumns({11, 12});
    model_->setRedColumn(12);
    model_->setSort(3, true);
    view_ = new GridView(model_, this);
    view_->setAccessibleName(QStringLiteral("Тепловые зоны"));
    view_->setWidths(zoneWidths({}));
    allButton_ = new QPushButton(QStringLiteral("изменить настройки всех зданий"), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(view_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(allButton_);
    layout->addLayout(buttons);
    connect(view_, &GridView::activatedRow, this, &ZoneListWindow::activate);
    // Building 0 and floor 0 with empty names open the group settings for every building.
    connect(allButton_, &QPushButton::clicked, this, [this] { runGroup(0, QString(), 0, QString()); });
    resize(view_->contentWidth() + 8 + 20, 460);
    updateCaption();
}

// Before the first fill, a remote window shows only the connection. Once filled, it shows the zone
// title followed by the remote name.
void ZoneListWindow::updateCaption() {
    if (!filled_) {
        setWindowTitle(remote() ? (QStringLiteral(" Подключены к ") + remoteName()).trimmed()
                                : QStringLiteral("Тепловые зоны"));
        return;
    }
    setWindowTitle(remote() ? QStringLiteral("Тепловые зоны - ") + remoteName()
                            : QStringLiteral("Тепловые зоны"));
}

// Remotely, the return value is the send result, and the rows arrive later through takeReply.
// Locally, the list is read and shown at once. A reply without a payload is read as an empty view.
bool ZoneListWindow::start() {
    if (remote())
        return sendRemote(buildListRequest(Code::GTZ));
    const QByteArray reply = context_.local->zoneList();
    FillZoneList(readRecords<TablIPTZ>(replyPayload(reply).value_or(QByteArrayView())));
    return true;
}

// Codes other than QTZ are ignored.
void ZoneListWindow::takeReply(Code code, QByteArrayView message) {
    if (code == Code::QTZ)
        FillZoneList(readRecords<TablIPTZ>(replyPayload(message).value_or(QByteArrayView())));
}

// The records are kept because activate looks up the register names of an opened device in them.
// Only the width is refitted; the height stays as it is.
void ZoneListWindow::FillZoneList(const std::vector<TablIPTZ>& records) {
    filled_ = true;
    records_ = records;
    model_->setRows(zoneRows(records));
    view_->setWidths(zoneWidths(records));
    resize(view_->contentWidth() + 8 + 20, height());
    updateCaption();
}

// Rows with an empty device column are ignored. The clicked column decides the action: building
// name opens building group settings, floor name opens floor group settings, and zone, temperature
// or alarm open the device.
void ZoneListWindow::activate(int row) {
    if (row < 0 || model_->text(row, 10).trimmed().isEmpty())
        return;
    const auto zdan = std::uint8_t(model_->text(row, 4).trimmed().toUInt());
    switch (view_->clickedColumn()) {
    case 3:
        runGroup(zdan, model_->text(row, 3), 0, QString());
        return;
    case 5:
        runGroup(zdan, model_->text(row, 3), std::uint8_t(model_->text(row, 6).trimmed().toUInt()),
                 model_->text(row, 5));
        return;
    case 7:
    case 11:
    case 12:
        break;
    default:
        return;
    }
    // Opening a device needs the remote link; the group settings above do not.
    if (remoteLinkDown())
        return;
    const UzelIdent node = model_->text(row, 2).trimmed().toInt();
    const int circuit = model_->text(row, 9).trimmed().toInt();
    std::unique_ptr<TUstr> device =
        createDeviceRecord(6, model_->text(row, 10).trimmed().toInt(), node, zdan);
    device->CurKontur = std::uint8_t(circuit);
    const int number = model_->text(row, 10).trimmed().toInt();
    // Every record matching node, device number and circuit passes its names on, so with duplicate
    // records the last match is what remains.
    for (const TablIPTZ& r : records_)
        if (r.uzelIdent == node && r.priborNo == number && r.nomKont == circuit)
            takeRegisterNames(*device, {QByteArrayView(r.nameZdan, sizeof r.nameZdan),
                                        QByteArrayView(r.nameEtaz, sizeof r.nameEtaz),
                                        QByteArrayView(r.nameZon, sizeof r.nameZon), circuit % 6});
    if (auto* kel06 = dynamic_cast<TUstrKel06*>(device.get()))
        kel06->CurZona = std::uint8_t(circuit);
    // If the slot request fails, the device request is not sent. If either fails, no device window
    // opens.
    if (!sendDeviceRequest(node, slotDataWord(device->KeyUstr, circuit)) ||
        !sendDeviceRequest(node, deviceDataWord(device->KeyUstr)))
        return;
    runDevice(std::move(device));
}

} // namespace kelcon
