#pragma once

#include "storage/Db.h"
#include "storage/EventWriter.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelcon {

// Answers remote data queries (lists, trends, the command log) off the console's thread. Each
// worker has an attachment of its own; replies go back through ready(), queued to the thread the
// reader lives in.
//
// Jobs wait in one queue per asker (a console's connection) and the workers take the askers in
// turn. A long job (a trend over weeks) runs in steps, and after each step its asker goes to
// the back of the turn: another console's list waits for at most one step of each job running,
// never for a whole trend.
//
// Bound: kMaxJobs waiting per asker; a job beyond that is answered at once with an empty reply
// (the asking console sees no answer, as for a failed query) and refused() says so. One console
// asking too much fills its own queue, never another's.
//
// A job sees every change posted to the writer before the job was: it waits (at most
// kWriterWaitMs) until the writer has committed them, so a list asked right after a delete or
// after a controller was first heard shows it. A job that reads only the register and the command
// log waits for their rows alone, which the writer takes ahead of the frames: a list is not held
// up by a flood of frames still queued for the log.
class EventReader : public QObject {
    Q_OBJECT
public:
    using Job = std::function<QByteArray(DbConnection& db)>;
    // One step of a job; the reply once the job is done, nothing while steps remain. Each step
    // is committed on its own: a job keeps no cursor or transaction between steps, so any worker
    // may take the next one.
    using StepJob = std::function<std::optional<QByteArray>(DbConnection& db)>;
    static constexpr std::size_t kMaxJobs = 1024; // per asker
    static constexpr int kWriterWaitMs = 5000;
    static constexpr int kWorkers = 2;

    explicit EventReader(QObject* parent = nullptr);
    ~EventReader() override; // stop()

    void start(const QString& location);
    // The writer whose changes a job must see; unset: none is waited for.
    void setWriter(EventWriter* writer) { writer_ = writer; }
    void stop(); // the job running is cancelled, waiting ones are dropped
    bool isRunning() const { return !threads_.empty(); }

    // Each worker lets go of its attachment and attaches again at its next query; waits at most
    // `timeoutMs` (a worker in a long query lets go when it is done).
    void detach(int timeoutMs = 10000);

    // Each worker prepares its statements afresh before its next query (a log index was built);
    // does not wait.
    void forgetStatements();

    // What a job reads of the writer's tables: the frame log too, or only the register and the
    // command log.
    enum class Reads { Everything, Register };
    // The ticket names the reply in ready(); an empty reply means the query failed. Jobs of
    // one asker start in the order posted.
    void post(quint64 ticket, quint64 asker, Job job, Reads reads = Reads::Everything);
    void postSteps(quint64 ticket, quint64 asker, StepJob job);

    // A read of this console's own windows, which take their turn as one more asker (no remote
    // console's asker is 0). `done` gets the reply, or nothing and the error text, on the
    // reader's thread, and never once `context` is gone: a window closed meanwhile is not
    // called. A refused job is answered at once with an error.
    static constexpr quint64 kOwnConsole = 0;
    using Answer = std::function<void(const std::optional<QByteArray>& reply, const QString& error)>;
    void ask(QObject* context, StepJob job, Answer done);

signals:
    void ready(quint64 ticket, const QByteArray& reply);
    void failed(const QString& text);
    void refused(quint64 ticket);

private:
    struct Entry {
        quint64 ticket = 0;
        quint64 asker = 0;
        StepJob job;
        EventWriter::Mark after; // the writer's queue when the job came
        bool started = false;
    };
    void run(QString location);
    // Under the lock.
    bool hasWork() const { return !turn_.empty(); }
    // False when the asker's queue is full or no reader runs; the job is then left with the caller.
    bool enqueue(quint64 ticket, quint64 asker, StepJob&& job, Reads reads = Reads::Everything);
    Entry take();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<quint64, std::deque<Entry>> waiting_; // by asker
    std::deque<quint64> turn_;                     // askers with jobs waiting, next first
    std::vector<DbConnection*> live_;              // the workers' attachments, for cancelling at stop
    bool stopping_ = false;
    int generation_ = 0; // raised by detach()
    int acked_ = 0;      // workers that have let go since
    int plans_ = 0;      // raised by forgetStatements()
    std::condition_variable ackCv_;
    std::vector<std::thread> threads_;
    EventWriter* writer_ = nullptr;
};

} // namespace kelcon
