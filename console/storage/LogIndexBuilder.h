#pragma once

#include "storage/Db.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace kelcon {

// Every trend query asks for one identifier word of one node within a period; without an index
// on those columns each query reads every row of every month of the period.
QString logIndexName(const QString& table);
bool isLogTable(const QString& table); // CAN_INFR and the monthly CAN_mmyy tables
// Creates and commits the index of one log table.
void createLogIndex(DbConnection& db, const QString& table);
// The log tables that lack their index, the newest month first (the one trends ask for most);
// CAN_INFR last.
QStringList logTablesWithoutIndex(DbConnection& db);

// Builds the missing indexes of an event database at start. A year of log takes minutes, so the
// work runs on a thread of its own with an attachment of its own, while the console's thread
// goes on polling and answering; the two share nothing but the signals below, delivered to the
// thread the builder lives in. Queries asked meanwhile simply run without the index.
class LogIndexBuilder : public QObject {
    Q_OBJECT
public:
    explicit LogIndexBuilder(QObject* parent = nullptr);
    ~LogIndexBuilder() override; // stops the work in progress and waits for the thread

    // Starts unless running; the file is attached anew on the worker thread. `busyTable` is left
    // alone: Firebird builds an index under a lock of its table, which would fail every frame
    // stored meanwhile, so the month being written gets its index once it is over.
    // False when a build is still running.
    bool start(const QString& eventDbFile, const QString& busyTable = {});
    // Cancels the statement running on the worker and waits for the thread to end. A cancelled
    // index is rolled back whole and built at the next start.
    void stop();
    bool isRunning() const { return running_; }

signals:
    void tableIndexed(const QString& table, qint64 milliseconds);
    void tableFailed(const QString& table, const QString& error); // no table: the file could not be read
    void finished();

private:
    void run(const QString& file, const QString& busyTable);

    std::thread thread_;
    std::mutex mutex_;             // guards live_
    DbConnection* live_ = nullptr; // the worker's attachment while it exists
    std::atomic<bool> stopping_{false};
    bool running_ = false;
};

} // namespace kelcon
