/*
 * Holds the event and alarm lines in a list model and shows them in a list view whose rows all
 * have one size. The model keeps two parallel vectors, the text and an alarm flag. Both grow
 * together on append and are emptied together on clear. The model answers with display text, a red
 * foreground for alarm rows and one size hint. The view owns the model and a line tool tip, and
 * scrolls after each append.
 */
#include "app/EventList.h"

#include "overview/LineToolTip.h"

#include <QColor>
#include <QSize>

namespace kelcon {

namespace {
// Every line is as wide as the longest alarm text needs, so long lines scroll sideways.
constexpr int kLineWidth = 1600;
constexpr int kLineHeight = 16;
} // namespace

bool EventListModel::isAlarmLine(const QString& line) {
    return line.contains(QStringLiteral("Авария")) || line.contains(QStringLiteral("авария"));
}

QVariant EventListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::DisplayRole)
        return lines_[std::size_t(index.row())];
    // alarm_ is indexed like lines_ and both change together, so a row that is valid for one is
    // valid for the other.
    if (role == Qt::ForegroundRole && alarm_[std::size_t(index.row())])
        return QColor(Qt::red);
    if (role == Qt::SizeHintRole)
        return QSize(kLineWidth, kLineHeight);
    return {};
}

void EventListModel::append(const QString& line) {
    const int row = rowCount();
    beginInsertRows({}, row, row);
    lines_.push_back(line);
    alarm_.push_back(isAlarmLine(line));
    endInsertRows();
}

void EventListModel::clear() {
    beginResetModel();
    lines_.clear();
    alarm_.clear();
    endResetModel();
}

EventListView::EventListView(QWidget* parent) : QListView(parent) {
    model_ = new EventListModel(this);
    setModel(model_);
    // With one height for every row the view never measures the lines it does not show.
    setUniformItemSizes(true);
    setLayoutMode(QListView::Batched);
    setBatchSize(2000);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setWordWrap(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setObjectName(QStringLiteral("MainList"));
    setAccessibleName(QStringLiteral("События и аварии"));
    tip_ = new LineToolTip(this);
}

void EventListView::appendLine(const QString& line) {
    model_->append(line);
    const int count = model_->rowCount();
    // With 12 rows, the row at index 7 is put at the top, so the last five lines (indices 7 to 11)
    // start the view. At five rows or fewer nothing scrolls.
    if (count > 5)
        scrollTo(model_->index(count - 5), QAbstractItemView::PositionAtTop);
}

void EventListView::clearLines() {
    model_->clear();
    tip_->reset();
}

} // namespace kelcon
