#pragma once

#include "trail/CommandTracker.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;

namespace kelcon {

class DbConnection;
class EventReader;

// Reads the trail: `done` gets the rows, or nothing and the error text, never once `context`
// is gone.
using TrailRead = std::function<void(const TrailFilter& filter, QObject* context, TrailAnswer done)>;
// Through the event database's readers, off the window's thread: the program's trail.
TrailRead trailThrough(EventReader& reader);
// On `db`, answered before it returns: a trail file of its own (tests, screenshots).
TrailRead trailFrom(DbConnection& db);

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

    // The window asks `read` and never waits for it: it says so when no answer has come for a
    // while, and it can be closed meanwhile.
    CommandTrailWindow(TrailRead read, CommandTracker* tracker, TrailModel::NodeName nodeName,
                       QWidget* parent = nullptr);

    void setChooseFile(ChooseFile choose) { chooseFile_ = std::move(choose); }
    // Reads the trail again with the filters as they are set.
    void reload();
    // No read is waiting for its answer.
    bool answered() const { return rowsAnswered_ && filtersAnswered_; }
    QString statusText() const;
    bool exportCsv(const QString& path);

    QComboBox* nodeFilter() const { return node_; }
    QComboBox* deviceFilter() const { return device_; }
    QTableView* table() const { return table_; }
    QPushButton* exportButton() const { return export_; }
    TrailModel* model() const { return model_; }

private:
    void fillFilters();
    void showFilters(const std::optional<QList<TrailEntry>>& rows, const QString& error);
    void fillDevices();
    bool matches(const TrailEntry& entry) const;
    void exportClicked();

    TrailRead read_;
    TrailModel* model_;
    QComboBox* node_;
    QComboBox* device_;
    QTableView* table_;
    QPushButton* refresh_;
    QPushButton* export_;
    QLabel* status_;
    ChooseFile chooseFile_;
    QList<TrailEntry> all_; // the newest rows of every node, for the filter lists
    // The reads asked last; an older answer is dropped. Rows the tracker changes while the rows
    // are read go on top of the answer.
    quint64 rowsAsked_ = 0, filtersAsked_ = 0;
    bool rowsAnswered_ = true, filtersAnswered_ = true;
    QList<TrailEntry> changedMeanwhile_;
};

} // namespace kelcon
