#include "storage/EventReader.h"

#include <algorithm>

namespace kelcon {

EventReader::EventReader(QObject* parent) : QObject(parent) {}

EventReader::~EventReader() {
    stop();
}

void EventReader::start(const QString& location) {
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
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        for (DbConnection* db : live_)
            db->cancelOperation();
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
}

void EventReader::post(quint64 ticket, Job job) {
    {
        std::lock_guard lock(mutex_);
        if (jobs_.size() < kMaxJobs && !threads_.empty()) {
            jobs_.push_back(Entry{ticket, std::move(job)});
            wake_.notify_one();
            return;
        }
    }
    emit refused(ticket);
    emit ready(ticket, QByteArray());
}

void EventReader::run(QString location) {
    DbConnection db(TransactionMode::ReadCommitted);
    {
        std::lock_guard lock(mutex_);
        live_.push_back(&db);
    }
    for (;;) {
        Entry e;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                break;
            e = std::move(jobs_.front());
            jobs_.pop_front();
        }
        QByteArray reply;
        try {
            if (!db.isOpen())
                db.open(location);
            reply = e.job(db);
            db.commit();
        } catch (const DbError& error) {
            // The next query attaches afresh: the file may have been moved or the server restarted.
            try {
                db.close();
            } catch (const DbError&) {
            }
            emit failed(error.text());
        } catch (const std::exception& error) {
            emit failed(QString::fromLocal8Bit(error.what()));
        }
        emit ready(e.ticket, reply);
    }
    std::lock_guard lock(mutex_);
    live_.erase(std::find(live_.begin(), live_.end(), &db));
    try {
        db.close();
    } catch (const DbError&) {
    }
}

} // namespace kelcon
