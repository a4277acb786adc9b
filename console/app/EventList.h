#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStringList>

#include <vector>

namespace kelcon {

class LineToolTip;

// The event and alarm lines of this run. Lines are only appended (or all cleared), so a line
// costs the same at any length of the list.
class EventListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(lines_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override;

    void append(const QString& line);
    void clear();
    const QString& line(int row) const { return lines_.at(std::size_t(row)); }
    bool isAlarm(int row) const { return alarm_.at(std::size_t(row)); }

    // "Авария" or "авария" anywhere in the line.
    static bool isAlarmLine(const QString& line);

private:
    std::vector<QString> lines_;
    std::vector<bool> alarm_;
};

// MainList: one line per row, 16 pixels high, alarm lines red; after an append the fifth line from
// the end is the top one.
class EventListView : public QListView {
    Q_OBJECT
public:
    explicit EventListView(QWidget* parent = nullptr);

    EventListModel* lines() const { return model_; }
    LineToolTip* toolTip() const { return tip_; }
    void appendLine(const QString& line);
    void clearLines();

private:
    EventListModel* model_;
    LineToolTip* tip_;
};

} // namespace kelcon
