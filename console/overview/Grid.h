#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QTableView>

namespace kelcon {

// The rows of a list window as the operator sees them: cell texts, column 0 empty, one empty row
// when there is no data. Sorting follows a table of key columns per clicked column: the key of a
// row is its key cells' texts joined, compared with the locale's case-sensitive comparison.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    GridModel(QStringList headers, QHash<int, QList<int>> sortKeys, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // Rows of cell texts (column 0 included, left empty); an empty list keeps one empty row.
    void setRows(QList<QStringList> rows);
    const QStringList& row(int r) const { return rows_.at(r); }
    QString text(int r, int c) const;
    void setText(int r, int c, const QString& text);
    // True when the grid holds data, not only the empty row.
    bool hasData() const { return hasData_; }

    // A header click: the same column again reverses, another sorts ascending.
    void headerClicked(int column);
    void setSort(int column, bool ascending);
    void applySort();
    int sortColumn() const { return sortColumn_; }
    bool ascending() const { return ascending_; }

    void setCentredColumns(QSet<int> columns) { centred_ = std::move(columns); }
    void setRedColumn(int column) { redColumn_ = column; }

private:
    QString sortKey(const QStringList& row) const;

    QStringList headers_;
    QHash<int, QList<int>> sortKeys_;
    QList<QStringList> rows_;
    bool hasData_ = false;
    int sortColumn_ = 1;
    bool ascending_ = true;
    QSet<int> centred_;
    int redColumn_ = -1;
};

// The grid of a list window: one header row, whole-row selection, rows 28 high, column 0 a narrow
// empty margin, header clicks sorting. Width -1 hides a column.
class GridView : public QTableView {
    Q_OBJECT
public:
    explicit GridView(GridModel* model, QWidget* parent = nullptr);

    GridModel* grid() const { return model_; }
    void setWidths(const QList<int>& widths);
    void setWidth(int column, int width);
    // The row last clicked (or moved to with the keys), -1 before any.
    int clickedRow() const { return clickedRow_; }
    int clickedColumn() const { return clickedColumn_; }
    // The width the visible columns need, frame included.
    int contentWidth() const;

signals:
    void activatedRow(int row); // double-click or Enter

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    GridModel* model_;
    int clickedRow_ = -1;
    int clickedColumn_ = -1;
};

} // namespace kelcon
