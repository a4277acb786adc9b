/*
 * Runs queued database reads on kWorkers threads, each with its own ReadCommitted connection, and
 * reports replies through Qt signals. post, postSteps and ask all go through enqueue, which files
 * an Entry under its asker's queue and puts the asker in the round-robin turn list. Workers in run
 * take one entry at a time with take. A step job that returns nothing goes back to the front of
 * its asker's queue. Queues, turn list, live connections and the generation and plan counters are
 * shared under mutex_, and wake_ rouses workers; enqueue refuses every job until start has
 * launched threads.
 */
#include "storage/EventReader.h"

#include <QPointer>

#include <algorithm>
#include <chrono>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelcon {

EventReader::EventReader(QObject* parent) : QObject(parent) {}

EventReader::~EventReader() {
    stop();
}

void EventReader::start(const QString& location) {
    // A second start while workers exist does nothing; stopping_ is cleared so a reader stopped
    // earlier can run again.
    if (!threads_.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    for (int i = 0; i < kWorkers; ++i)
        threads_.emplace_back([this, location] { run(location); });
}

void EventReader::stop() {
    if (threads_.empty())
        return;
    {
        // Waiting jobs are dropped and each worker's running statement is asked to cancel, so the
        // joins below need not wait out a long query.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        turn_.clear();
        for (DbConnection* db : live_)
            db->cancelOperation();
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
}

void EventReader::detach(int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (threads_.empty())
        return;
    // A new generation makes each worker's wait predicate true; each closes its connection and
    // raises acked_. With two workers and one of them in a long query, the wait ends after
    // timeoutMs with acked_ at 1.
    ++generation_;
    acked_ = 0;
    wake_.notify_all();
    ackCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return acked_ >= int(threads_.size()) || stopping_; });
}

void EventReader::forgetStatements() {
    std::lock_guard lock(mutex_);
    // Each worker compares this with its own copy before its next job.
    ++plans_;
}

void EventReader::post(quint64 ticket, quint64 asker, Job job, Reads reads) {
    // The wrapped Job always yields a value, so a posted job finishes in a single step.
    if (enqueue(
            ticket, asker,
            [job = std::move(job)](DbConnection& db) -> std::optional<QByteArray> { return job(db); }, reads))
        return;
    // A refused ticket still gets an empty ready(), which askers already treat as a failed query.
    emit refused(ticket);
    emit ready(ticket, QByteArray());
}

bool EventReader::enqueue(quint64 ticket, quint64 asker, StepJob&& job, Reads reads) {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(asker);
    // find rather than operator[] keeps a refused asker from leaving an empty queue in waiting_.
    if ((it != waiting_.end() && it->second.size() >= kMaxJobs) || threads_.empty())
        return false;
    std::deque<Entry>& queue = waiting_[asker];
    // An asker is in turn_ once, exactly while its queue is non-empty; it joins only when its
    // queue was empty.
    if (queue.empty())
        turn_.push_back(asker);
    EventWriter::Mark after = writer_ ? writer_->mark() : EventWriter::Mark{};
    // Only the register and command-log count then: a mark of {frames 5000, others 12} waits for
    // others ≥ 12 alone.
    if (reads == Reads::Register)
        after.frames = 0;
    queue.push_back(Entry{ticket, asker, std::move(job), after});
    wake_.notify_one();
    return true;
}

void EventReader::postSteps(quint64 ticket, quint64 asker, StepJob job) {
    if (enqueue(ticket, asker, std::move(job)))
        return;
    emit refused(ticket);
    emit ready(ticket, QByteArray());
}

void EventReader::ask(QObject* context, StepJob job, Answer done) {
    // Checked on this thread, where the context lives and dies.
    const QPointer<QObject> asking(context);
    // done runs through a queued call on this object's thread, where the QPointer is checked.
    const auto answer = [this, asking, done](std::optional<QByteArray> reply, QString error) {
        QMetaObject::invokeMethod(
            this,
            [asking, done, reply = std::move(reply), error = std::move(error)] {
                if (asking)
                    done(reply, error);
            },
            Qt::QueuedConnection);
    };
    // Errors reach done and are rethrown, so run also emits failed and ends the job; an empty
    // optional means more steps, so nothing is answered yet.
    StepJob step = [job = std::move(job), answer](DbConnection& db) -> std::optional<QByteArray> {
        std::optional<QByteArray> reply;
        try {
            reply = job(db);
        } catch (const DbError& error) {
            answer(std::nullopt, error.text());
            throw;
        } catch (const std::exception& error) {
            answer(std::nullopt, QString::fromLocal8Bit(error.what()));
            throw;
        }
        if (reply)
            answer(reply, QString());
        return reply;
    };
    if (enqueue(0, kOwnConsole, std::move(step)))
        return;
    answer(std::nullopt, QStringLiteral("Очередь запросов к базе данных переполнена"));
}

EventReader::Entry EventReader::take() {
    // Caller holds the lock and turn_ is non-empty. With turn [A,B] and two jobs for A, A's first
    // job is returned and turn becomes [B,A].
    const quint64 asker = turn_.front();
    turn_.pop_front();
    const auto queue = waiting_.find(asker);
    Entry e = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty())
        waiting_.erase(queue);
    else
        turn_.push_back(asker);
    return e;
}

void EventReader::run(QString location) {
#ifdef __linux__
    // The embedded engine works on the calling thread: when the processor is short, the
    // console's thread (bus, windows) goes first; the queue absorbs the difference.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
#endif
    DbConnection db(TransactionMode::ReadCommitted);
    {
        std::lock_guard lock(mutex_);
        // Registered so stop() can cancel this connection's operation.
        live_.push_back(&db);
    }
    int generation = 0, plans = 0;
    for (;;) {
        Entry e;
        bool detach = false, forget = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || hasWork() || generation != generation_; });
            if (stopping_)
                break;
            // A detach goes before any work this round; the entries stay queued.
            detach = generation != generation_;
            generation = generation_;
            if (!detach) {
                e = take();
                forget = plans != plans_;
                plans = plans_;
            }
        }
        if (detach) {
            try {
                db.close();
            } catch (const DbError&) {
            }
            std::lock_guard lock(mutex_);
            ++acked_;
            ackCv_.notify_all();
            continue;
        }
        // Only a job's first step waits for the writer: 5000 ms in 50 ms slices, up to 100 checks
        // of stopping_.
        if (writer_ && !e.started) {
            // Read your writes: in short waits, so that stop() is not held up.
            for (int waited = 0; waited < kWriterWaitMs; waited += 50) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_)
                        break;
                }
                // A lost database has nothing to wait for: the list is what the file holds.
                if (!writer_->working() || writer_->waitFor(e.after, 50))
                    break;
            }
        }
        // Set before running so a requeued step skips the writer wait.
        e.started = true;
        std::optional<QByteArray> reply;
        try {
            // The connection opens lazily, again after a detach or failure.
            if (!db.isOpen())
                db.open(location);
            else if (forget)
                db.forgetStatements();
            reply = e.job(db);
            // Each step commits on its own, so another worker may take the next one.
            db.commit();
        } catch (const DbError& error) {
            // The next query attaches afresh: the file may have been moved or the server restarted.
            try {
                db.close();
            } catch (const DbError&) {
            }
            emit failed(error.text());
            // An engaged empty reply ends the job and tells the asker it failed.
            reply = QByteArray();
        } catch (const std::exception& error) {
            emit failed(QString::fromLocal8Bit(error.what()));
            reply = QByteArray();
        }
        if (reply) {
            emit ready(e.ticket, *reply);
            continue;
        }
        // More steps: first of its asker's jobs again, the asker behind those waiting now.
        std::lock_guard lock(mutex_);
        if (stopping_)
            break;
        std::deque<Entry>& queue = waiting_[e.asker];
        if (queue.empty())
            turn_.push_back(e.asker);
        // Front of the queue keeps the asker's job order.
        queue.push_front(std::move(e));
        wake_.notify_one();
    }
    std::lock_guard lock(mutex_);
    live_.erase(std::find(live_.begin(), live_.end(), &db));
    try {
        db.close();
    } catch (const DbError&) {
    }
}

} // namespace kelcon
