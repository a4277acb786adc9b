/*
 * GridModel keeps the list's rows as strings and always holds at least one row, padded to the
 * header count. setRows replaces them and then sorts. A header click goes from GridView to
 * headerClicked, then setSort, then applySort. sortColumn_ is shared by the header arrow and the
 * sort order. GridView fixes the look, records the last pressed or current cell, and turns Enter
 * or a double-click into activatedRow.
 */
#include "overview/Grid.h"

#include <QCollator>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

namespace kelcon {

GridModel::GridModel(QStringList headers, QHash<int, QList<int>> sortKeys, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), sortKeys_(std::move(sortKeys)) {
    // The grid starts with one empty row as wide as the headers, so a blank line shows before the
    // first setRows; hasData_ stays false.
    rows_.append(QStringList(headers_.size()));
}

int GridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}
int GridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(headers_.size());
}

QString GridModel::text(int r, int c) const {
    if (r < 0 || r >= rows_.size() || c < 0 || c >= headers_.size())
        return {};
    // value(c) gives an empty string if a row is shorter than the headers.
    return rows_[r].value(c);
}

void GridModel::setText(int r, int c, const QString& text) {
    if (r < 0 || r >= rows_.size() || c < 0 || c >= headers_.size())
        return;
    rows_[r][c] = text;
    // Only this cell is reported and nothing is re-sorted, so a changed key cell keeps its row
    // where it is until the next applySort.
    emit dataChanged(index(r, c), index(r, c));
}

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return text(index.row(), index.column());
    case Qt::TextAlignmentRole:
        // Centred columns are chosen by setCentredColumns; every other column is right-aligned.
        return centred_.contains(index.column()) ? int(Qt::AlignCenter)
                                                 : int(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        // redColumn_ is -1 by default, which matches no column, so nothing is red until
        // setRedColumn is called.
        if (index.column() == redColumn_)
            return QColor(Qt::red);
        return {};
    case Qt::BackgroundRole:
        // A row in alarm stands out before its "!" is read.
        if (redColumn_ >= 0 && !text(index.row(), redColumn_).isEmpty())
            return QColor(255, 226, 226);
        return {};
    case Qt::FontRole:
        if (index.column() == redColumn_) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    default:
        return {};
    }
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= headers_.size())
        return {};
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignCenter);
    if (role == Qt::ForegroundRole && section == redColumn_)
        return QColor(Qt::red);
    if (role != Qt::DisplayRole)
        return {};
    // The arrow stands at the left edge of the sorted column's header.
    if (section == sortColumn_)
        return (ascending_ ? QStringLiteral("↑ ") : QStringLiteral("↓ ")) + headers_[section];
    return headers_[section];
}

bool GridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    setText(index.row(), index.column(), value.toString());
    return true;
}

void GridModel::setRows(QList<QStringList> rows) {
    beginResetModel();
    // hasData_ is taken before the placeholder row is added, so an empty list still counts as no
    // data.
    hasData_ = !rows.isEmpty();
    if (rows.isEmpty())
        rows.append(QStringList());
    for (QStringList& r : rows) {
        // Short rows are padded up to the header count; longer rows are kept as they are.
        while (r.size() < headers_.size())
            r.append(QString());
    }
    rows_ = std::move(rows);
    endResetModel();
    // The sort runs after the reset, so new rows appear already in the current order.
    applySort();
}

void GridModel::headerClicked(int column) {
    // Column 0 is the margin and never sorts, and out-of-range sections are ignored. Example: with
    // column 1 sorted, a click on 3 sorts 3 ascending, and a second click on 3 sorts it
    // descending.
    if (column <= 0 || column >= headers_.size())
        return;
    setSort(column, column == sortColumn_ ? !ascending_ : true);
}

void GridModel::setSort(int column, bool ascending) {
    sortColumn_ = column;
    ascending_ = ascending;
    // Every header is reported because the arrow moves from the old sorted column to the new one.
    emit headerDataChanged(Qt::Horizontal, 0, int(headers_.size()) - 1);
    applySort();
}

QString GridModel::sortKey(const QStringList& row) const {
    QString key;
    // A column with no entry in sortKeys_ gives every row an empty key, so the stable sort keeps
    // the current order even though the arrow moves.
    for (int c : sortKeys_.value(sortColumn_))
        key += row.value(c);
    return key;
}

void GridModel::applySort() {
    // The placeholder row and a single row are left alone.
    if (!hasData_ || rows_.size() < 2)
        return;
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseSensitive);
    // With numeric mode off, "10" sorts before "9". Columns holding numbers as text compare
    // character by character.
    collator.setNumericMode(false);
    QList<std::pair<QString, QStringList>> keyed;
    keyed.reserve(rows_.size());
    // Each row's key is built once here, not once per comparison.
    for (const QStringList& r : rows_)
        keyed.append({sortKey(r), r});
    // Descending flips the comparison instead of reversing the list, so rows with equal keys keep
    // their previous relative order both ways.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        const int c = collator.compare(a.first, b.first);
        return ascending_ ? c < 0 : c > 0;
    });
    for (qsizetype i = 0; i < keyed.size(); ++i)
        rows_[i] = keyed[i].second;
    // The rows are reported as changed, not reset, so the view's current row stays at the same
    // position even though the data under it has moved.
    emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, int(headers_.size()) - 1));
}

GridView::GridView(GridModel* model, QWidget* parent) : QTableView(parent), model_(model) {
    setModel(model);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(28);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A minimum of 0 lets column 0 be the 12-pixel margin set below.
    horizontalHeader()->setMinimumSectionSize(0);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int section) { model_->headerClicked(section); });
    connect(this, &QTableView::pressed, this, [this](const QModelIndex& i) {
        clickedRow_ = i.row();
        clickedColumn_ = i.column();
    });
    setColumnWidth(0, 12);
}

void GridView::setWidth(int column, int width) {
    // A negative width hides the column and leaves its old width untouched.
    setColumnHidden(column, width < 0);
    if (width >= 0)
        setColumnWidth(column, width);
}

void GridView::setWidths(const QList<int>& widths) {
    for (int c = 0; c < widths.size(); ++c)
        setWidth(c, widths[c]);
    // The widths are the least a column gets: a longer name widens its column instead of being cut.
    for (int c = 1; c < widths.size(); ++c) {
        if (isColumnHidden(c))
            continue;
        // Column 0 is skipped so the margin stays narrow. Six pixels are added to the wider of the
        // content and header hints.
        const int need = std::max(sizeHintForColumn(c), horizontalHeader()->sectionSizeHint(c)) + 6;
        if (need > columnWidth(c))
            setColumnWidth(c, need);
    }
}

int GridView::contentWidth() const {
    // The vertical header is hidden, so only the frame and the visible columns count.
    int w = 2 * frameWidth() + 2;
    for (int c = 0; c < model_->columnCount(); ++c) {
        if (!isColumnHidden(c))
            w += columnWidth(c);
    }
    return w;
}

void GridView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // Moving with the keys updates the recorded cell too, so clickedRow follows the keyboard as
    // well as the mouse.
    if (current.isValid()) {
        clickedRow_ = current.row();
        clickedColumn_ = current.column();
    }
}

void GridView::keyPressEvent(QKeyEvent* event) {
    // Enter on a current row is consumed here and not passed on to QTableView.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        emit activatedRow(currentIndex().row());
        return;
    }
    QTableView::keyPressEvent(event);
}

void GridView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex i = indexAt(event->position().toPoint());
    // A double-click on empty space does nothing and keeps the last recorded cell.
    if (i.isValid()) {
        clickedRow_ = i.row();
        clickedColumn_ = i.column();
        emit activatedRow(i.row());
    }
}

} // namespace kelcon
