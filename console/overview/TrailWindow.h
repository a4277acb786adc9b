#pragma once

#include "trail/CommandTrail.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;

namespace kelcon {

class DbConnection;

// The rows of the trail as the window lists them, oldest first.
class TrailModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Node, Device, Slot, Param, Operation, Source, State, StateTime, ColumnCount };
    using NodeName = std::function<QString(UzelIdent)>;

    explicit TrailModel(NodeName nodeName, QObject* parent = nullptr);

    void setRows(QList<TrailEntry> rows);
    // A new row, or a new state of a row already shown.
    void upsert(const TrailEntry& entry);
    const QList<TrailEntry>& rows() const { return rows_; }
    QString nodeText(UzelIdent node) const;
    QString cellText(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    NodeName nodeName_;
    QList<TrailEntry> rows_;
};

// The lines of a CSV file: a header, then one line per row; ";" between fields, fields with ";" or
// quotes quoted. The caller writes them in Windows-1251.
QString trailCsv(const TrailModel& model);

// "Журнал команд": the trail with filters by node and device, and its export to CSV.
class CommandTrailWindow final : public QWidget {
    Q_OBJECT
public:
    // Asks where to save the export; empty: cancelled. Unset: a file dialog.
    using ChooseFile = std::function<QString()>;

    CommandTrailWindow(DbConnection& db, CommandTracker* tracker, TrailModel::NodeName nodeName,
                       QWidget* parent = nullptr);

    void setChooseFile(ChooseFile choose) { chooseFile_ = std::move(choose); }
    // Reads the trail again with the filters as they are set.
    void reload();
    bool exportCsv(const QString& path);

    QComboBox* nodeFilter() const { return node_; }
    QComboBox* deviceFilter() const { return device_; }
    QTableView* table() const { return table_; }
    QPushButton* exportButton() const { return export_; }
    TrailModel* model() const { return model_; }

private:
    void fillFilters();
    void fillDevices();
    bool matches(const TrailEntry& entry) const;
    void exportClicked();

    DbConnection& db_;
    TrailModel* model_;
    QComboBox* node_;
    QComboBox* device_;
    QTableView* table_;
    QPushButton* refresh_;
    QPushButton* export_;
    QLabel* status_;
    ChooseFile chooseFile_;
    QList<TrailEntry> all_; // the newest rows of every node, for the filter lists
};

} // namespace kelcon
