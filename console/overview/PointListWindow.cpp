/*
 * Shows the heating-point list and opens a controller's window from it. The register records, read
 * locally or received from the remote node, go through FillPointList. It keeps them in records_,
 * turns them into text rows and picks column widths by how many nodes and buildings they span.
 * Activating a row reads the controller's type, number, node and building back out of the row's
 * cells, sends the controller its data request and opens its window. A list with a single record
 * opens that controller at once.
 */
#include "overview/PointListWindow.h"

#include "can/DeviceRecord.h"
#include "can/Requests.h"
#include "core/Cp1251.h"
#include "core/PeerText.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"

#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace kelcon {

namespace {
const QStringList kHeaders = {QString(),
                              QStringLiteral("назв.узла"),
                              QStringLiteral("назв.здания"),
                              QStringLiteral("ID здания"),
                              QStringLiteral("тип"),
                              QStringLiteral("ID прибора"),
                              QStringLiteral("!"),
                              QStringLiteral("ID узла")};

// The building name column has no key of its own in the old lists: its own text, then the others.
const QHash<int, QList<int>> kSortKeys = {{1, {1, 3, 4}},   {2, {2, 1, 3, 4, 5}}, {3, {3, 1, 4}},
                                          {4, {4, 1, 3}},   {5, {5, 1, 3, 4}},    {6, {6, 1, 3, 4}},
                                          {7, {7, 1, 3, 4}}};

// Types 2, 4, 6 and 8 become "KEL-02 " and so on; any other type leaves the cell empty. activate
// later reads the two digits at positions 4 and 5 of this text back as the type, so the format has
// to stay fixed.
QString typeText(int type) {
    if (type == 2 || type == 4 || type == 6 || type == 8)
        return QStringLiteral("KEL-0%1 ").arg(type);
    return {};
}
} // namespace

QList<QStringList> pointRows(const std::vector<TablIPTP>& records) {
    QList<QStringList> rows;
    for (const TablIPTP& r : records) {
        const QString zdan = peerText(textField(r.nameZdan)).trimmed();
        // Each text cell gets a trailing space, which activate trims off. A record without a
        // building name shows its number instead, for example "ID: 5 ".
        rows.append({QString(), peerText(textField(r.nameUzel)).trimmed() + u' ',
                     (zdan.isEmpty() ? QStringLiteral("ID: %1").arg(r.nomZdan) : zdan) + u' ',
                     QString::number(r.nomZdan) + u' ', typeText(r.typeNo),
                     QString::number(r.priborNo) + u' ', r.avar ? QStringLiteral("!") : QString(),
                     QString::number(r.uzelIdent)});
    }
    return rows;
}

QList<int> pointWidths(const std::vector<TablIPTP>& records) {
    QSet<std::int32_t> nodes;
    QSet<int> buildings;
    for (const TablIPTP& r : records) {
        nodes.insert(r.uzelIdent);
        buildings.insert(r.nomZdan);
    }
    // Records from more than one node get the layout with a sized node-name column. Otherwise, one
    // building or none gets wider type and device columns, and several buildings get a sized
    // building-name column.
    if (nodes.size() > 1)
        return {12, 110, 110, -1, 90, 110, 40, -1};
    if (buildings.size() <= 1)
        return {12, -1, -1, -1, 210, 210, 40, -1};
    return {12, -1, 140, -1, 140, 140, 40, -1};
}

PointListWindow::PointListWindow(ListContext& context, QWidget* parent) : ListWindow(context, parent) {
    model_ = new GridModel(kHeaders, kSortKeys, this);
    model_->setCentredColumns({6});
    model_->setRedColumn(6);
    model_->setSort(2, true);
    view_ = new GridView(model_, this);
    view_->setAccessibleName(QStringLiteral("Тепловые пункты"));
    // Widths for an empty list, used until the records arrive.
    view_->setWidths(pointWidths({}));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(view_);
    connect(view_, &GridView::activatedRow, this, &PointListWindow::activate);
    // The 8 covers the 4-pixel margins on both sides of the grid.
    resize(view_->contentWidth() + 8 + 20, 460);
    updateCaption();
    // The caption says whether the remote node is still connected.
    if (context.client)
        connect(context.client, &RemoteRequests::remoteLinkChanged, this, &PointListWindow::updateCaption);
}

void PointListWindow::updateCaption() {
    QString caption;
    // Before the list is filled in remote mode, the caption names the node being connected to.
    // Once it is filled, the node's name is appended only while the link is up, so "Тепловые
    // пункты - N" falls back to the bare title when the link drops.
    if (remote() && !filled_)
        caption = (QStringLiteral(" Подключены к ") + remoteName()).trimmed();
    else
        caption = QStringLiteral("Тепловые пункты");
    if (filled_ && remote() && !link().isDown())
        caption += QStringLiteral(" - ") + remoteName();
    setWindowTitle(caption);
}

void PointListWindow::showEvent(QShowEvent* event) {
    // Refreshed on each show, so the caption matches the link state at that moment.
    updateCaption();
    ListWindow::showEvent(event);
}

bool PointListWindow::start() {
    if (remote())
        return sendRemote(buildListRequest(Code::GTP));
    const QByteArray reply = context_.local->pointList();
    // A reply without a payload reads as no records, and the list opens empty.
    const auto records = readRecords<TablIPTP>(replyPayload(reply).value_or(QByteArrayView()));
    FillPointList(records);
    // With zero records, or more than one, the list itself is shown.
    if (records.size() != 1)
        return true;
    // One controller: its window straight away, the list itself never shown.
    openSingle();
    return false;
}

void PointListWindow::takeReply(Code code, QByteArrayView message) {
    // Replies other than QTP are ignored.
    if (code != Code::QTP)
        return;
    const auto records = readRecords<TablIPTP>(replyPayload(message).value_or(QByteArrayView()));
    FillPointList(records);
    if (records.size() == 1) {
        // Opened from the event loop, not inside the socket's read (whose further data would wait
        // for the window to close); afterwards the operator is back in the main window.
        QTimer::singleShot(0, this, [this] {
            openSingle();
            done(QDialog::Accepted);
        });
    }
}

void PointListWindow::FillPointList(const std::vector<TablIPTP>& records) {
    filled_ = true;
    records_ = records;
    model_->setRows(pointRows(records));
    view_->setWidths(pointWidths(records));
    resize(view_->contentWidth() + 8 + 20, height());
    updateCaption();
}

void PointListWindow::openSingle() {
    view_->setCurrentIndex(model_->index(0, 5));
    activate(0);
}

void PointListWindow::activate(int row) {
    // Returns when either the given row or the view's clicked row is negative.
    if (row < 0 || view_->clickedRow() < 0)
        return;
    const QString number = model_->text(row, 5).trimmed();
    if (number.isEmpty())
        return;
    // "KEL-02 " gives "02", so type 2. Type 6 gives 6, and an empty type cell gives 0; both end
    // here.
    const int type = model_->text(row, 4).mid(4, 2).toInt();
    if (type != 2 && type != 4 && type != 8)
        return;
    if (remoteLinkDown())
        return;
    const UzelIdent node = model_->text(row, 7).trimmed().toInt();
    const auto zdan = std::uint8_t(model_->text(row, 3).trimmed().toUInt());
    std::unique_ptr<TUstr> device = createDeviceRecord(type, number.toInt(), node, zdan);
    // Each record that matches node, number and type hands its building name to the new device
    // record in turn.
    for (const TablIPTP& r : records_) {
        if (r.uzelIdent != node || r.priborNo != number.toInt() || r.typeNo != type)
            continue;
        RegisterNames names;
        names.zdan = QByteArrayView(r.nameZdan, sizeof r.nameZdan);
        takeRegisterNames(*device, names);
    }
    // A failed request has already shown its box, and no window opens.
    if (!sendDeviceRequest(node, deviceDataWord(device->KeyUstr)))
        return;
    runDevice(std::move(device));
}

} // namespace kelcon
