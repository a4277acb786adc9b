/*
 * Shows the command trail in a table window with node and device filters, and exports it as CSV.
 * TrailModel holds the rows and turns each entry into cell text. A TrailRead either asks an
 * EventReader, answering later, or reads the database directly, answering at once. The filter
 * boxes come from one unfiltered read and the table from a filtered one. Each request is numbered,
 * so an answer to an older request is dropped. Tracker changes that match the filters are merged
 * into the table as they come. While a read is pending they are also kept and laid again over the
 * rows it brings.
 */
#include "overview/CommandTrailWindow.h"

#include "core/Cp1251.h"
#include "core/DbErrorReporter.h"
#include "storage/Db.h"
#include "storage/EventReader.h"
#include "trail/TrailWords.h"

#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <set>

namespace kelcon {

namespace {

QString stamp(const QDateTime& t) {
    // An invalid time gives an empty cell.
    return t.isValid() ? t.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) : QString();
}

QString csvField(const QString& text) {
    // Quoted only when the text holds ';', '"' or a newline; inner quotes are doubled: a"b becomes
    // "a""b".
    if (!text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Device filter entries carry node, number and type.
QVariant deviceKeyOf(const TrailEntry& e) {
    // The same list is the device box's item data, so findData and matches compare keys by
    // QVariant equality.
    return QVariantList{e.node, e.number, e.type};
}

} // namespace

TrailModel::TrailModel(NodeName nodeName, QObject* parent)
    : QAbstractTableModel(parent), nodeName_(std::move(nodeName)) {}

void TrailModel::setRows(QList<TrailEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void TrailModel::upsert(const TrailEntry& e) {
    // Searched from the end; a row with the same id is replaced in place with dataChanged for all
    // its columns, otherwise the entry is appended as a new row.
    for (qsizetype i = rows_.size() - 1; i >= 0; --i) {
        if (rows_[i].id == e.id) {
            rows_[i] = e;
            emit dataChanged(index(int(i), 0), index(int(i), ColumnCount - 1));
            return;
        }
    }
    beginInsertRows({}, int(rows_.size()), int(rows_.size()));
    rows_.append(e);
    endInsertRows();
}

QString TrailModel::nodeText(UzelIdent node) const {
    // Node 0 is the console's own network. A missing name function or an empty name shows the
    // number.
    if (node == 0)
        return QStringLiteral("своя сеть");
    const QString name = nodeName_ ? nodeName_(node) : QString();
    return name.isEmpty() ? QString::number(node) : name;
}

QString TrailModel::cellText(int row, int column) const {
    const TrailEntry& e = rows_.at(row);
    switch (column) {
    case Time:
        return stamp(e.time);
    case Node:
        return nodeText(e.node);
    case Device:
        return trailDeviceText(e);
    case Slot:
        return trailSlotText(e);
    case Param:
        return trailParamText(e);
    case Operation:
        return trailCommandText(e);
    case Source:
        // An entry with no source was given at this console.
        return e.source.isEmpty() ? QStringLiteral("этот пульт") : e.source;
    case State:
        return trailStateText(e.state);
    case StateTime:
        return stamp(e.stateTime);
    default:
        return {};
    }
}

int TrailModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int TrailModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrailModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    // Tooltip and accessible text repeat the cell, so a cut-off cell can still be read whole.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
        return cellText(index.row(), index.column());
    // A command that did not arrive or was not seen to act is what the operator looks for.
    const TrailState state = rows_.at(index.row()).state;
    // Only the State column is coloured, and only for these two states.
    if (role == Qt::ForegroundRole && index.column() == State &&
        (state == TrailState::Unconfirmed || state == TrailState::NotSent))
        return QColor(Qt::red);
    return {};
}

QVariant TrailModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Must follow the order of the column enum; a section outside it gets an empty value.
    static const char* const names[] = {"Время",    "Узел",     "Устройство", "Слот",    "Параметр",
                                        "Операция", "Источник", "Состояние",  "Изменено"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(names[section]) : QVariant();
}

TrailRead trailThrough(EventReader& reader) {
    // The reader is held by reference and must outlive the returned function; the answer comes
    // later through askTrail, tied to `context`.
    return [&reader](const TrailFilter& filter, QObject* context, TrailAnswer done) {
        askTrail(reader, filter, context, std::move(done));
    };
}

TrailRead trailFrom(DbConnection& db) {
    // Synchronous: done runs before the call returns, and a DbError becomes an empty result with
    // its text. The context is not used.
    return [&db](const TrailFilter& filter, QObject*, TrailAnswer done) {
        try {
            done(readTrail(db, filter), QString());
        } catch (const DbError& e) {
            done(std::nullopt, e.text());
        }
    };
}

// Header line first, then one line per model row; fields are separated by ';' and every line, the
// last too, ends in CRLF.
QString trailCsv(const TrailModel& model) {
    QStringList lines;
    QStringList header;
    for (int c = 0; c < TrailModel::ColumnCount; ++c)
        header << csvField(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    lines << header.join(QLatin1Char(';'));
    for (int r = 0; r < model.rowCount(); ++r) {
        QStringList fields;
        for (int c = 0; c < TrailModel::ColumnCount; ++c)
            fields << csvField(model.cellText(r, c));
        lines << fields.join(QLatin1Char(';'));
    }
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

CommandTrailWindow::CommandTrailWindow(TrailRead read, CommandTracker* tracker, TrailModel::NodeName nodeName,
                                       QWidget* parent)
    : QWidget(parent), read_(std::move(read)) {
    setWindowTitle(QStringLiteral("Журнал команд"));
    model_ = new TrailModel(std::move(nodeName), this);

    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    auto* nodeLabel = new QLabel(QStringLiteral("узел"), this);
    node_ = new QComboBox(this);
    node_->setAccessibleName(QStringLiteral("узел"));
    nodeLabel->setBuddy(node_);
    auto* deviceLabel = new QLabel(QStringLiteral("устройство"), this);
    device_ = new QComboBox(this);
    device_->setAccessibleName(QStringLiteral("устройство"));
    device_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    deviceLabel->setBuddy(device_);
    refresh_ = new QPushButton(QStringLiteral("Обновить"), this);
    export_ = new QPushButton(QStringLiteral("Экспорт в CSV"), this);
    filters->addWidget(nodeLabel);
    filters->addWidget(node_);
    filters->addWidget(deviceLabel);
    filters->addWidget(device_);
    filters->addStretch(1);
    filters->addWidget(refresh_);
    filters->addWidget(export_);
    layout->addLayout(filters);

    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->setAccessibleName(QStringLiteral("Журнал команд"));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->hide();
    // Every column as wide as its texts: a command in words is read whole ("поддерживаемая
    // температура 21 для этажа 1 здания 2"); the last column takes what is left.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setWordWrap(false);
    layout->addWidget(table_, 1);
    status_ = new QLabel(this);
    layout->addWidget(status_);
    resize(1440, 480);

    // Run before the connects below, so filling the boxes at start begins no second read.
    fillFilters();
    reload();

    // A new node refills the device box with its signals blocked, so exactly one reload follows.
    connect(node_, &QComboBox::currentIndexChanged, this, [this] {
        fillDevices();
        reload();
    });
    connect(device_, &QComboBox::currentIndexChanged, this, [this] { reload(); });
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // Refresh rereads the filter lists as well as the rows.
        fillFilters();
        reload();
    });
    connect(export_, &QPushButton::clicked, this, &CommandTrailWindow::exportClicked);
    if (tracker) {
        connect(tracker, &CommandTracker::commandChanged, this, [this](const TrailEntry& e) {
            // Changes outside the chosen node or device are ignored. While the read is pending
            // they are also kept, because the rows it brings replace the whole table.
            if (!matches(e))
                return;
            model_->upsert(e);
            if (!rowsAnswered_)
                changedMeanwhile_.append(e);
        });
    }
}

void CommandTrailWindow::fillFilters() {
    // Each call takes a new number; an answer is shown only if no later call was made meanwhile.
    const quint64 asked = ++filtersAsked_;
    filtersAnswered_ = false;
    read_(TrailFilter{}, this,
          [this, asked](const std::optional<QList<TrailEntry>>& rows, const QString& error) {
              if (asked == filtersAsked_)
                  showFilters(rows, error);
          });
}

void CommandTrailWindow::showFilters(const std::optional<QList<TrailEntry>>& rows, const QString& error) {
    filtersAnswered_ = true;
    // On a failed read the filters offer only the "all" entries, and the error goes to the status
    // line.
    if (rows) {
        all_ = *rows;
    } else {
        status_->setText(QStringLiteral("Ошибка чтения журнала команд: ") + error);
        all_.clear();
    }
    // The choice is kept by its data. findData gives -1 when it is gone, so index 0 ("все узлы")
    // is taken. The blocker stops the rebuild from firing a reload.
    const QVariant keep = node_->currentData();
    const QSignalBlocker block(node_);
    node_->clear();
    node_->addItem(QStringLiteral("все узлы"));
    // The set sorts the nodes and drops repeats.
    std::set<UzelIdent> nodes;
    for (const TrailEntry& e : all_)
        nodes.insert(e.node);
    for (UzelIdent n : nodes)
        node_->addItem(model_->nodeText(n), n);
    node_->setCurrentIndex(std::max(0, node_->findData(keep)));
    fillDevices();
}

void CommandTrailWindow::fillDevices() {
    const QVariant keep = device_->currentData();
    const QSignalBlocker block(device_);
    device_->clear();
    device_->addItem(QStringLiteral("все устройства"));
    // One entry per node, number and type. While all nodes are shown, each entry also names its
    // node.
    std::set<std::tuple<UzelIdent, int, int>> seen;
    const QVariant node = node_->currentData();
    for (const TrailEntry& e : all_) {
        if (node.isValid() && e.node != node.toInt())
            continue;
        if (seen.insert({e.node, e.number, e.type}).second)
            device_->addItem(trailDeviceText(e) + (node.isValid()
                                                       ? QString()
                                                       : QStringLiteral(", ") + model_->nodeText(e.node)),
                             deviceKeyOf(e));
    }
    device_->setCurrentIndex(std::max(0, device_->findData(keep)));
}

bool CommandTrailWindow::matches(const TrailEntry& e) const {
    // Uses the same filter as reload(), so live changes follow the rows shown.
    const QVariant node = node_->currentData();
    if (node.isValid() && e.node != node.toInt())
        return false;
    const QVariant device = device_->currentData();
    return !device.isValid() || device == deviceKeyOf(e);
}

void CommandTrailWindow::reload() {
    TrailFilter f;
    if (const QVariant node = node_->currentData(); node.isValid())
        f.node = node.toInt();
    // A device key carries its node, so it overrides the node box.
    if (const QVariant device = device_->currentData(); device.isValid()) {
        const QVariantList d = device.toList();
        f.node = d.value(0).toInt();
        f.number = d.value(1).toInt();
        f.type = d.value(2).toInt();
    }
    const quint64 asked = ++rowsAsked_;
    rowsAnswered_ = false;
    // Only changes arriving during this read are kept.
    changedMeanwhile_.clear();
    read_(f, this, [this, asked](const std::optional<QList<TrailEntry>>& rows, const QString& error) {
        if (asked != rowsAsked_)
            return;
        rowsAnswered_ = true;
        // A failed read empties the table rather than leave rows of another filter.
        if (!rows) {
            model_->setRows({});
            status_->setText(QStringLiteral("Ошибка чтения журнала команд: ") + error);
            return;
        }
        model_->setRows(*rows);
        // Changes that came while the read was running are laid over its rows, so an older answer
        // does not undo them.
        for (const TrailEntry& e : std::as_const(changedMeanwhile_))
            model_->upsert(e);
        changedMeanwhile_.clear();
        status_->setText(QStringLiteral("записей: %1").arg(model_->rowCount()));
    });
    // If this read is still unanswered after kDbAnswerMs, the status says so; an answer that comes
    // later replaces the text. The timers of older reads are ignored.
    QTimer::singleShot(kDbAnswerMs, this, [this, asked] {
        if (asked == rowsAsked_ && !rowsAnswered_)
            status_->setText(dbNoAnswerText());
    });
}

QString CommandTrailWindow::statusText() const {
    return status_->text();
}

bool CommandTrailWindow::exportCsv(const QString& path) {
    QSaveFile file(path);
    // Written in Windows-1251 through QSaveFile. The target is replaced only on commit, so a
    // failed open or write leaves any existing file as it was. Every failure gives the same
    // message.
    if (!file.open(QIODevice::WriteOnly) || file.write(toCp1251(trailCsv(*model_))) < 0 || !file.commit()) {
        status_->setText(QStringLiteral("Ошибка записи файла ") + path);
        return false;
    }
    status_->setText(QStringLiteral("Журнал сохранен в ") + path);
    return true;
}

void CommandTrailWindow::exportClicked() {
    // A set chooseFile_ replaces the dialog. An empty path, as from a cancelled dialog, exports
    // nothing.
    const QString path =
        chooseFile_
            ? chooseFile_()
            : QFileDialog::getSaveFileName(this, QStringLiteral("Экспорт журнала команд"),
                                           QStringLiteral("zhurnal_cmd.csv"), QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty())
        exportCsv(path);
}

} // namespace kelcon
