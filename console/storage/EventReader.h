#pragma once

#include "storage/Db.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelcon {

// Answers remote data queries (lists, trends, the command log) off the console's thread. Each
// worker has an attachment of its own; jobs come in through one bounded queue and their replies
// go back through ready(), queued to the thread the reader lives in. Two workers: a long trend
// for one console keeps one busy while the other answers the next list.
//
// Bound: kMaxJobs waiting; a job beyond that is answered at once with an empty reply (the asking
// console sees no answer, as for a failed query) and refused() says so.
class EventReader : public QObject {
    Q_OBJECT
public:
    using Job = std::function<QByteArray(DbConnection& db)>;
    static constexpr std::size_t kMaxJobs = 1024;
    static constexpr int kWorkers = 2;

    explicit EventReader(QObject* parent = nullptr);
    ~EventReader() override; // stop()

    void start(const QString& location);
    void stop(); // the job running is cancelled, waiting ones are dropped
    bool isRunning() const { return !threads_.empty(); }

    // Each worker lets go of its attachment and attaches again at its next query; waits at most
    // `timeoutMs` (a worker in a long query lets go when it is done).
    void detach(int timeoutMs = 10000);

    // Each worker prepares its statements afresh before its next query (a log index was built);
    // does not wait.
    void forgetStatements();

    // The ticket names the reply in ready(); an empty reply means the query failed.
    void post(quint64 ticket, Job job);

signals:
    void ready(quint64 ticket, const QByteArray& reply);
    void failed(const QString& text);
    void refused(quint64 ticket);

private:
    struct Entry {
        quint64 ticket;
        Job job;
    };
    void run(QString location);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> jobs_;
    std::vector<DbConnection*> live_; // the workers' attachments, for cancelling at stop
    bool stopping_ = false;
    int generation_ = 0; // raised by detach()
    int acked_ = 0;      // workers that have let go since
    int plans_ = 0;      // raised by forgetStatements()
    std::condition_variable ackCv_;
    std::vector<std::thread> threads_;
};

} // namespace kelcon
