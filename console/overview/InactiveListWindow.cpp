/*
 * Lists the register's inactive devices, read either from the local database or from a remote QNW
 * reply. The operator toggles the "✓" mark in column 6 with a double-click or Enter. deleteMarked
 * then reads each marked row back from its cell texts. It sends one DNW per row to a remote side,
 * or passes all of them to the local register in one forget call.
 */
#include "overview/InactiveListWindow.h"

#include "core/Cp1251.h"
#include "core/DateTime.h"
#include "core/PeerText.h"
#include "core/Views.h"
#include "nodelink/Messages.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"
#include "storage/Db.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kelcon {

namespace {
// Columns 2, 7 and 8 are hidden by width -1. Column 7 holds a sortable timestamp and column 8 the
// node ident that deletion needs.
const QStringList kHeaders = {QString(),
                              QStringLiteral("назв.здания"),
                              QStringLiteral("ID здания"),
                              QStringLiteral("тип"),
                              QStringLiteral("ID прибора"),
                              QStringLiteral("посл.активность"),
                              QStringLiteral("✕"),
                              QString(),
                              QString()};

// Sorting on column 5 uses hidden column 7, because the shown day-first text would sort by day,
// while the year-first text sorts in time order.
const QHash<int, QList<int>> kSortKeys = {
    {1, {1, 3, 4}}, {3, {3, 1, 4}}, {4, {4, 1, 3}}, {5, {7, 1, 3, 4}}, {6, {6, 1, 3, 4}}};

bool knownType(int type) {
    return type == 2 || type == 4 || type == 6 || type == 8;
}
} // namespace

QList<QStringList> inactiveRows(const std::vector<TablNoActUstr>& records) {
    QList<QStringList> rows;
    for (const TablNoActUstr& r : records) {
        const QString zdan = peerText(textField(r.nameZdan)).trimmed();
        const QDateTime last = fromDayCount(r.lastDate);
        // An unknown type is shown as its bare number and starts out marked for deletion, so only
        // known types get a "KEL-0N" label.
        rows.append(
            {QString(), (zdan.isEmpty() ? QStringLiteral("ID: %1").arg(r.nomZdan) : zdan) + u' ',
             QString::number(r.nomZdan) + u' ',
             knownType(r.typeNo) ? QStringLiteral("KEL-0%1 ").arg(r.typeNo) : QString::number(r.typeNo),
             QString::number(r.priborNo) + u' ', last.toString(QStringLiteral("dd.MM.yyyy hh:mm")) + u' ',
             knownType(r.typeNo) ? QString() : kDeleteMark, last.toString(QStringLiteral("yyyy.MM.dd hh:mm")),
             QString::number(r.uzelIdent)});
    }
    return rows;
}

InactiveListWindow::InactiveListWindow(ListContext& context, QWidget* parent) : ListWindow(context, parent) {
    model_ = new GridModel(kHeaders, kSortKeys, this);
    model_->setCentredColumns({6, 7});
    model_->setSort(1, true);
    view_ = new GridView(model_, this);
    view_->setAccessibleName(QStringLiteral("Список неактивных устройств"));
    view_->setWidths({12, 110, -1, 110, 110, 135, 40, -1, -1});
    delete_ = new QPushButton(QStringLiteral("Удалить выбранное из списка"), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(view_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(delete_);
    layout->addLayout(buttons);
    connect(view_, &GridView::activatedRow, this, &InactiveListWindow::toggleMark);
    connect(delete_, &QPushButton::clicked, this, &InactiveListWindow::deleteMarked);
    resize(view_->contentWidth() + 8 + 20, 420);
    setWindowTitle(QStringLiteral("Список неактивных устройств") +
                   (remote() ? QStringLiteral(" - ") + remoteName() : QString()));
}

bool InactiveListWindow::start() {
    if (AlarmPopup* popup = context_.popup)
        popup->hide();
    // For a remote list the rows arrive later in takeReply as QNW. The result reports whether the
    // request went out.
    if (remote())
        return sendRemote(buildListRequest(Code::GNW));
    const QByteArray reply = context_.local->inactiveList();
    // A missing payload is read as an empty view.
    fillRows(readRecords<TablNoActUstr>(replyPayload(reply).value_or(QByteArrayView())));
    return true;
}

void InactiveListWindow::takeReply(Code code, QByteArrayView message) {
    if (code == Code::QNW)
        fillRows(readRecords<TablNoActUstr>(replyPayload(message).value_or(QByteArrayView())));
}

void InactiveListWindow::fillRows(const std::vector<TablNoActUstr>& records) {
    model_->setRows(inactiveRows(records));
}

void InactiveListWindow::toggleMark(int row) {
    // Rows with no device number, such as the placeholder row, cannot be marked.
    if (row < 0 || view_->clickedRow() < 0 || model_->text(row, 4).trimmed().isEmpty())
        return;
    model_->setText(row, 6, model_->text(row, 6).isEmpty() ? kDeleteMark : QString());
}

void InactiveListWindow::deleteMarked() {
    if (view_->clickedRow() < 0 || !model_->hasData())
        return;
    if (remoteLinkDown())
        return;
    // If the local register throws, the error is shown and the window stays open; it closes only
    // on success.
    try {
        deleteRows();
    } catch (const DbError& e) {
        if (context_.prompt)
            context_.prompt->error(e.text());
        return;
    }
    accept();
}

void InactiveListWindow::deleteRows() {
    std::vector<LocalLists::Device> gone;
    for (int r = 0; r < model_->rowCount(); ++r) {
        if (model_->text(r, 6).isEmpty())
            continue;
        const int number = model_->text(r, 4).trimmed().toInt();
        const QString typeText = model_->text(r, 3).trimmed();
        // The type is parsed back from its cell: "KEL-08" gives mid(4,2) = "08", which is 8, and
        // an unknown type "13" gives 13.
        const int type =
            typeText.startsWith(QStringLiteral("KEL")) ? typeText.mid(4, 2).toInt() : typeText.toInt();
        const UzelIdent node = model_->text(r, 8).trimmed().toInt();
        if (remote()) {
            // Each marked row becomes its own DNW request, sent without waiting for an answer.
            if (context_.client)
                context_.client->sendRequest(buildDnw(node, std::int16_t(number), std::uint8_t(type)));
        } else {
            gone.push_back({node, number, type});
        }
    }
    // Locally all marked devices are removed in one call, after the loop has collected them.
    if (!remote())
        context_.local->forget(gone);
}

} // namespace kelcon
