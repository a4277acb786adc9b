#include "storage/EventWriter.h"

#include "storage/FrameLog.h"
#include "storage/LogIndex.h"

#include <QElapsedTimer>

#include <chrono>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelcon {

namespace {

// Frames taken per round of the worker: a round's rows stay in memory until their commit.
constexpr std::size_t kTakeFrames = 8192;
// Rows of one EXECUTE BLOCK. Smaller blocks of powers of two take the rest, so a table has at
// most a handful of prepared texts.
constexpr int kBlockRows = 128;
// Consecutive rows that fail alone before the attachment counts as lost.
constexpr int kFailuresBeforeLost = 50;

constexpr std::int64_t kFrameBytes = sizeof(TCanFrame) + 48;

quint64 rowKey(const RegisterRow& r) {
    const quint64 kont = r.nomKont.isNull() ? 0xFFFFu : quint64(r.nomKont.toInt64() & 0xFFFF);
    return (quint64(quint32(r.node)) << 32) | (quint64(r.number & 0xFF) << 24) |
           (quint64(r.type & 0xFF) << 16) | kont;
}

std::int64_t textBytes(const QString& s) {
    return std::int64_t(s.size()) * 2 + 32;
}

std::int64_t rowBytes(const RegisterRow& r) {
    return 256 + textBytes(r.nameUzel.toString()) + textBytes(r.nameZdan.toString()) +
           textBytes(r.nameEtaz.toString()) + textBytes(r.nameZon.toString());
}

QString blockSql(const QString& table, int rows) {
    QString head = QStringLiteral("EXECUTE BLOCK (");
    QString body = QStringLiteral(") AS BEGIN\n");
    for (int i = 0; i < rows; ++i) {
        const QString n = QString::number(i);
        if (i > 0)
            head += u',';
        head += QStringLiteral("d%1 TIMESTAMP=?,i%1 INTEGER=?,u%1 INTEGER=?,l%1 SMALLINT=?,"
                               "a%1 SMALLINT=?,b%1 SMALLINT=?,c%1 SMALLINT=?,e%1 SMALLINT=?")
                    .arg(n);
        body += QStringLiteral("INSERT INTO %1 (DateInf,IdentCAN,UzelIdent,LengData,DataCAN12,DataCAN34,"
                               "DataCAN56,DataCAN78) VALUES (:d%2,:i%2,:u%2,:l%2,:a%2,:b%2,:c%2,:e%2);\n")
                    .arg(table, n);
    }
    return head + body + QStringLiteral("END");
}

// Register rows that already exist, many per round trip: the whole row by its key.
constexpr int kBlockUpdates = 16;

QString updateBlockSql(int rows) {
    QString head = QStringLiteral("EXECUTE BLOCK (");
    QString body = QStringLiteral(") AS BEGIN\n");
    for (int i = 0; i < rows; ++i) {
        const QString n = QString::number(i);
        if (i > 0)
            head += u',';
        head +=
            QStringLiteral("u%1 INTEGER=?,nu%1 VARCHAR(20)=?,p%1 SMALLINT=?,t%1 SMALLINT=?,zd%1 SMALLINT=?,"
                           "nzd%1 VARCHAR(10)=?,et%1 SMALLINT=?,net%1 VARCHAR(10)=?,zn%1 SMALLINT=?,"
                           "k%1 SMALLINT=?,nzn%1 VARCHAR(10)=?,ld%1 TIMESTAMP=?,tz%1 SMALLINT=?,"
                           "a1_%1 SMALLINT=?,a2_%1 SMALLINT=?,a3_%1 SMALLINT=?,a4_%1 SMALLINT=?,"
                           "a5_%1 SMALLINT=?,a6_%1 SMALLINT=?,a7_%1 SMALLINT=?")
                .arg(n);
        body += QStringLiteral(
                    "update SPISKEL set NameUzel=:nu%1, NomZdan=:zd%1, NameZdan=:nzd%1, NomEtaz=:et%1, "
                    "NameEtaz=:net%1, NomZon=:zn%1, NameZon=:nzn%1, LastDate=:ld%1, TempZon=:tz%1, "
                    "SpisAvar1=:a1_%1, SpisAvar2=:a2_%1, SpisAvar3=:a3_%1, SpisAvar4=:a4_%1, "
                    "SpisAvar5=:a5_%1, SpisAvar6=:a6_%1, SpisAvar7=:a7_%1 where UzelIdent=:u%1 and "
                    "PriborNo=:p%1 and TypeNo=:t%1 and NomKont is not distinct from :k%1;\n")
                    .arg(n);
    }
    return head + body + QStringLiteral("END");
}

void appendRow(std::vector<DbValue>& v, const RegisterRow& r) {
    v.emplace_back(r.node);
    v.push_back(r.nameUzel);
    v.emplace_back(r.number);
    v.emplace_back(r.type);
    v.push_back(r.nomZdan);
    v.push_back(r.nameZdan);
    v.push_back(r.nomEtaz);
    v.push_back(r.nameEtaz);
    v.push_back(r.nomZon);
    v.push_back(r.nomKont);
    v.push_back(r.nameZon);
    v.push_back(r.lastDate);
    v.push_back(r.tempZon);
    for (const DbValue& a : r.avar)
        v.push_back(a);
}

void appendValues(std::vector<DbValue>& v, const TCanFrame& f, const QDateTime& time, UzelIdent node) {
    v.emplace_back(time);
    v.emplace_back(int(std::int32_t(f.ident)));
    v.emplace_back(int(node));
    v.emplace_back(int(f.len));
    for (int i = 0; i < 4; ++i)
        v.emplace_back(int(logColumn(f, i)));
}

DbParams rowParams(const RegisterRow& r) {
    DbParams p{{QStringLiteral("Uzel_ID"), r.node},     {QStringLiteral("NamUzel"), r.nameUzel},
               {QStringLiteral("NomerUstr"), r.number}, {QStringLiteral("TypeUstr"), r.type},
               {QStringLiteral("NomerZd"), r.nomZdan},  {QStringLiteral("NamZd"), r.nameZdan},
               {QStringLiteral("NomerEt"), r.nomEtaz},  {QStringLiteral("NamEt"), r.nameEtaz},
               {QStringLiteral("NomerZon"), r.nomZon},  {QStringLiteral("NomerKont"), r.nomKont},
               {QStringLiteral("NamZon"), r.nameZon},   {QStringLiteral("DateTime"), r.lastDate},
               {QStringLiteral("TekTempZ"), r.tempZon}};
    for (int i = 0; i < 7; ++i)
        p.set(QStringLiteral("Avar%1").arg(i + 1), r.avar[std::size_t(i)]);
    return p;
}

bool probe(DbConnection& db) {
    try {
        db.query(QStringLiteral("select 1 from RDB$DATABASE"));
        return true;
    } catch (const DbError&) {
        return false;
    }
}

} // namespace

EventWriter::EventWriter(QObject* parent) : QObject(parent) {}

EventWriter::~EventWriter() {
    stop();
}

void EventWriter::setLimits(Limits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

void EventWriter::start(const QString& location, int commitMs) {
    if (thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        reopen_ = false;
        working_ = true;
    }
    thread_ = std::thread([this, location, commitMs] { run(location, commitMs); });
}

void EventWriter::reopen(bool renew) {
    {
        std::lock_guard lock(mutex_);
        reopen_ = true;
        renew_ = renew_ || renew;
    }
    wake_.notify_one();
}

void EventWriter::detach(int timeoutMs) {
    if (!thread_.joinable())
        return;
    std::unique_lock lock(mutex_);
    detach_ = true;
    detached_ = false;
    // A reopen asked before is overtaken by this detach; one asked after it is done after it.
    reopen_ = false;
    renew_ = false;
    wake_.notify_one();
    committedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return detached_ || !working_; });
}

void EventWriter::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void EventWriter::dropOldest() {
    // The caller holds the lock.
    if (frames_.empty())
        return;
    frames_.pop_front();
    bytes_ -= kFrameBytes;
    ++dropped_;
    ++committed_;
}

void EventWriter::postFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node) {
    {
        std::lock_guard lock(mutex_);
        while (!frames_.empty() && (std::int64_t(frames_.size()) + held_ >= limits_.maxFrames ||
                                    bytes_ + kFrameBytes > limits_.maxBytes))
            dropOldest();
        frames_.push_back(FrameJob{frame, receiveTime, node});
        bytes_ += kFrameBytes;
        ++posted_;
    }
    wake_.notify_one();
}

void EventWriter::postOther(Other job, std::int64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (auto* row = std::get_if<RowJob>(&job)) {
            // One row changes many times between two rounds of the worker: the last state is
            // what the table must end with, so it replaces the one still waiting.
            const quint64 key = rowKey(row->row);
            const auto it = pendingRow_.constFind(key);
            if (it != pendingRow_.cend()) {
                RowJob& waiting = std::get<RowJob>(others_[std::size_t(*it - othersFront_)]);
                waiting.row = std::move(row->row);
                return;
            }
            pendingRow_.insert(key, othersFront_ + std::int64_t(others_.size()));
        } else if (std::holds_alternative<SqlJob>(job)) {
            // A statement may touch any row: rows posted after it must not move before it.
            pendingRow_.clear();
        }
        others_.push_back(std::move(job));
        bytes_ += bytes;
        ++posted_;
        // Rows that are never dropped may still push the frames out.
        while (!frames_.empty() && bytes_ > limits_.maxBytes)
            dropOldest();
    }
    wake_.notify_one();
}

void EventWriter::postRow(const RegisterRow& row, bool insert) {
    postOther(RowJob{row, insert}, rowBytes(row));
}

void EventWriter::postAlarm(const QDateTime& time, UzelIdent node, const QString& text) {
    postOther(AlarmJob{time, node, text}, 96 + textBytes(text));
}

void EventWriter::postStatement(const QString& sql, const DbParams& params) {
    postOther(SqlJob{sql, params}, 256 + textBytes(sql));
}

bool EventWriter::waitCommitted(int timeoutMs) {
    std::unique_lock lock(mutex_);
    const std::int64_t target = posted_;
    wake_.notify_one();
    return committedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return committed_ >= target || !working_;
    }) && committed_ >= target;
}

std::int64_t EventWriter::queuedFrames() const {
    std::lock_guard lock(mutex_);
    return std::int64_t(frames_.size()) + held_;
}

std::int64_t EventWriter::droppedFrames() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool EventWriter::attach(DbConnection& db, const QString& location) {
    try {
        db.close();
    } catch (const DbError&) {
        // What the lost attachment held is written again from the worker's own copy.
    }
    try {
        db.open(location);
        tables_.clear();
        const QStringList tables = db.userTables();
        tables_ = QSet<QString>(tables.begin(), tables.end());
        db.commit();
        return true;
    } catch (const DbError& e) {
        emit failed(e.text());
        return false;
    }
}

void EventWriter::indexMonths(DbConnection& db) {
    // Frames wait in the queue meanwhile: an index is built under a lock of its table, which
    // would fail every insert into it from another attachment.
    QStringList missing;
    try {
        missing = logTablesWithoutIndex(db);
        db.commit();
    } catch (const DbError& e) {
        emit failed(e.text());
        return;
    }
    for (const QString& table : missing) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        emit indexBuilding(table);
        QElapsedTimer t;
        t.start();
        try {
            createLogIndex(db, table);
            emit indexBuilt(table, t.elapsed());
        } catch (const DbError& e) {
            try {
                db.rollback();
            } catch (const DbError&) {
            }
            emit failed(e.text());
        }
    }
}

QString EventWriter::tableFor(DbConnection& db, const QDateTime& time) {
    const QString name = frameLogTableName(time.date());
    if (tables_.contains(name))
        return name;
    // A month's first frame: the table comes with its index (FrameLog commits before and after).
    FrameLog log(db);
    log.tableFor(time);
    tables_.insert(name);
    return name;
}

void EventWriter::writeOne(DbConnection& db, const Other& job) {
    if (const auto* r = std::get_if<RowJob>(&job)) {
        if (r->insert) {
            db.execute(QStringLiteral(
                           "insert into SPISKEL (UzelIdent, NameUzel, PriborNo, TypeNo, NomZdan, NameZdan, "
                           "NomEtaz, NameEtaz, NomZon, NomKont, NameZon, LastDate, TempZon, SpisAvar1, "
                           "SpisAvar2, SpisAvar3, SpisAvar4, SpisAvar5, SpisAvar6, SpisAvar7) "
                           "values (:Uzel_ID, :NamUzel, :NomerUstr, :TypeUstr, :NomerZd, :NamZd, :NomerEt, "
                           ":NamEt, :NomerZon, :NomerKont, :NamZon, :DateTime, :TekTempZ, :Avar1, :Avar2, "
                           ":Avar3, :Avar4, :Avar5, :Avar6, :Avar7)"),
                       rowParams(r->row));
        } else {
            db.execute(
                QStringLiteral("update SPISKEL set NameUzel=:NamUzel, NomZdan=:NomerZd, NameZdan=:NamZd, "
                               "NomEtaz=:NomerEt, NameEtaz=:NamEt, NomZon=:NomerZon, NameZon=:NamZon, "
                               "LastDate=:DateTime, TempZon=:TekTempZ, SpisAvar1=:Avar1, "
                               "SpisAvar2=:Avar2, SpisAvar3=:Avar3, SpisAvar4=:Avar4, SpisAvar5=:Avar5, "
                               "SpisAvar6=:Avar6, SpisAvar7=:Avar7 where UzelIdent=:Uzel_ID and "
                               "PriborNo=:NomerUstr and TypeNo=:TypeUstr and "
                               "NomKont is not distinct from :NomerKont"),
                rowParams(r->row));
        }
    } else if (const auto* a = std::get_if<AlarmJob>(&job)) {
        db.execute(QStringLiteral(
                       "insert into SPISAVAR (DateInf,UzelIdent,TextAvar) values (:DateTime,:Uzel,:TAvar)"),
                   {{QStringLiteral("DateTime"), a->time},
                    {QStringLiteral("Uzel"), a->node},
                    {QStringLiteral("TAvar"), a->text.left(50)}});
    } else if (const auto* s = std::get_if<SqlJob>(&job)) {
        db.execute(s->sql, s->params);
    }
}

void EventWriter::writeFrames(DbConnection& db, const std::vector<FrameJob>& frames) {
    std::vector<DbValue> values;
    std::size_t i = 0;
    while (i < frames.size()) {
        // A run of frames of one month.
        const QString table = tableFor(db, frames[i].time);
        std::size_t end = i + 1;
        while (end < frames.size() && frames[end].time.date().month() == frames[i].time.date().month() &&
               frames[end].time.date().year() == frames[i].time.date().year())
            ++end;
        while (i < end) {
            int rows = kBlockRows;
            while (std::size_t(rows) > end - i)
                rows /= 2;
            values.clear();
            values.reserve(std::size_t(rows) * 8);
            for (int k = 0; k < rows; ++k, ++i)
                appendValues(values, frames[i].frame, frames[i].time, frames[i].node);
            db.executePositional(blockSql(table, rows), values);
        }
    }
}

void EventWriter::writeFramesSingly(DbConnection& db, const std::vector<FrameJob>& frames, int& failures,
                                    int& answered, QStringList& errors) {
    FrameLog log(db);
    for (const FrameJob& f : frames) {
        try {
            log.append(f.frame, f.time, f.node);
            ++answered;
            failures = 0;
        } catch (const DbError& e) {
            if (e.rowFault()) {
                ++answered;
            } else if (++failures >= kFailuresBeforeLost || !probe(db)) {
                throw;
            }
            errors << e.text();
        }
    }
}

void EventWriter::writeBatch(DbConnection& db, const Batch& b) {
    std::vector<const RegisterRow*> updates;
    std::vector<DbValue> values;
    const auto flushUpdates = [&] {
        std::size_t i = 0;
        while (i < updates.size()) {
            int rows = kBlockUpdates;
            while (std::size_t(rows) > updates.size() - i)
                rows /= 2;
            values.clear();
            for (int k = 0; k < rows; ++k, ++i)
                appendRow(values, *updates[i]);
            db.executePositional(updateBlockSql(rows), values);
        }
        updates.clear();
    };
    for (const Other& job : b.others) {
        const auto* r = std::get_if<RowJob>(&job);
        if (r && !r->insert) {
            updates.push_back(&r->row);
            continue;
        }
        flushUpdates();
        writeOne(db, job);
    }
    flushUpdates();
    writeFrames(db, b.frames);
}

void EventWriter::run(QString location, int commitMs) {
    using Clock = std::chrono::steady_clock;
#ifdef __linux__
    // The embedded engine works on the calling thread: when the processor is short, the
    // console's thread (bus, windows) goes first; the queue absorbs the difference.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
#endif
    DbConnection db(TransactionMode::ReadCommitted);
    bool lost = !attach(db, location);
    if (!lost)
        indexMonths(db);

    // Rows written in the open transaction, kept until their commit: a failure rolls them back
    // and they are written again.
    Batch uncommitted;
    std::size_t uncommittedCount = 0;
    Batch pending; // taken from the queue, not yet written
    bool dirty = false;
    Clock::time_point commitAt;
    std::int64_t droppedReported = 0;
    Clock::time_point lastOverflowLine = Clock::now() - std::chrono::minutes(2);

    const auto fail = [&](const QString& text) {
        try {
            db.rollback();
        } catch (const DbError&) {
        }
        // Written-but-lost rows go first again, then what was pending.
        std::move(pending.others.begin(), pending.others.end(), std::back_inserter(uncommitted.others));
        std::move(pending.frames.begin(), pending.frames.end(), std::back_inserter(uncommitted.frames));
        pending = std::move(uncommitted);
        uncommitted = Batch{};
        uncommittedCount = 0;
        dirty = false;
        if (!lost)
            emit failed(text);
        lost = true;
    };

    const auto commit = [&] {
        try {
            db.commit();
        } catch (const DbError& e) {
            fail(e.text());
            return;
        }
        dirty = false;
        std::lock_guard lock(mutex_);
        committed_ += std::int64_t(uncommittedCount);
        held_ -= std::int64_t(uncommitted.frames.size());
        uncommitted = Batch{};
        uncommittedCount = 0;
        committedCv_.notify_all();
    };

    for (;;) {
        bool stopping = false, reopen = false, renew = false, detach = false;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] {
                return stopping_ || reopen_ || detach_ || (!lost && (!frames_.empty() || !others_.empty()));
            };
            const Clock::time_point until = dirty ? commitAt : Clock::now() + std::chrono::seconds(1);
            wake_.wait_until(lock, until, ready);
            stopping = stopping_;
            reopen = std::exchange(reopen_, false);
            renew = std::exchange(renew_, false);
            detach = std::exchange(detach_, false);
            if (!lost && pending.empty()) {
                std::move(others_.begin(), others_.end(), std::back_inserter(pending.others));
                for (const Other& o : others_) {
                    if (const auto* r = std::get_if<RowJob>(&o))
                        bytes_ -= rowBytes(r->row);
                    else if (const auto* a = std::get_if<AlarmJob>(&o))
                        bytes_ -= 96 + textBytes(a->text);
                    else
                        bytes_ -= 256 + textBytes(std::get<SqlJob>(o).sql);
                }
                othersFront_ += std::int64_t(others_.size());
                others_.clear();
                pendingRow_.clear();
                const std::size_t n = std::min(frames_.size(), kTakeFrames);
                pending.frames.assign(frames_.begin(), frames_.begin() + std::ptrdiff_t(n));
                frames_.erase(frames_.begin(), frames_.begin() + std::ptrdiff_t(n));
                bytes_ -= std::int64_t(n) * kFrameBytes;
                held_ += std::int64_t(n);
            }
            if (dropped_ > droppedReported && Clock::now() - lastOverflowLine >= std::chrono::minutes(1)) {
                droppedReported = dropped_;
                lastOverflowLine = Clock::now();
                emit overflow(dropped_);
            }
        }

        if (detach) {
            if (!lost)
                commit();
            try {
                db.close();
            } catch (const DbError&) {
            }
            // Held like a lost attachment, without a failure to report: reopen() attaches again.
            lost = true;
            {
                std::lock_guard lock(mutex_);
                detached_ = true;
                committedCv_.notify_all();
            }
            // A reopen asked while the detach waited its turn comes after it, never instead.
            if (!reopen)
                continue;
        }
        if (renew && !lost) {
            commit();
            if (!lost && !attach(db, location)) {
                // Whatever is taken stays for the next attachment.
                lost = true;
            }
        }
        if (lost && (reopen || stopping)) {
            if (attach(db, location)) {
                lost = false;
                emit recovered();
            }
        }

        if (!lost && !pending.empty()) {
            if (!dirty) {
                dirty = true;
                commitAt = Clock::now() + std::chrono::milliseconds(commitMs);
            }
            try {
                writeBatch(db, pending);
                uncommittedCount += pending.size();
                std::move(pending.others.begin(), pending.others.end(),
                          std::back_inserter(uncommitted.others));
                std::move(pending.frames.begin(), pending.frames.end(),
                          std::back_inserter(uncommitted.frames));
                pending = Batch{};
            } catch (const DbError& e) {
                // One bad row must not hold the queue: while the attachment answers, the round is
                // written again a row at a time and a row that fails alone is reported and left out.
                try {
                    db.rollback();
                } catch (const DbError&) {
                }
                const bool answers = probe(db);
                if (!answers) {
                    fail(e.text());
                } else {
                    Batch again = std::move(uncommitted);
                    std::move(pending.others.begin(), pending.others.end(), std::back_inserter(again.others));
                    std::move(pending.frames.begin(), pending.frames.end(), std::back_inserter(again.frames));
                    uncommitted = Batch{};
                    pending = Batch{};
                    uncommittedCount = 0;
                    // A row is left out only when it is the row, not the database: rows beside it
                    // went in, or the database refused the row itself (a constraint, a trigger).
                    // A round where nothing goes in for any other reason is kept whole for the
                    // next attachment, alarms included (a full disk looks like that); it is tried
                    // again with whatever has come since.
                    QStringList errors;
                    int answered = 0, failures = 0;
                    try {
                        for (const Other& job : again.others) {
                            try {
                                writeOne(db, job);
                                ++answered;
                                failures = 0;
                            } catch (const DbError& one) {
                                if (one.rowFault())
                                    ++answered;
                                else if (++failures >= kFailuresBeforeLost || !probe(db))
                                    throw;
                                errors << one.text();
                            }
                        }
                        writeFramesSingly(db, again.frames, failures, answered, errors);
                        if (answered == 0)
                            throw DbError(errors.value(0, e.text()));
                        for (const QString& text : errors)
                            emit failed(text);
                        uncommitted = std::move(again);
                        uncommittedCount = uncommitted.size();
                        commit();
                    } catch (const DbError& lostNow) {
                        try {
                            db.rollback();
                        } catch (const DbError&) {
                        }
                        pending = std::move(again);
                        fail(lostNow.text());
                    }
                }
            }
        }

        bool queueEmpty = false;
        {
            std::lock_guard lock(mutex_);
            queueEmpty = frames_.empty() && others_.empty();
        }
        if (dirty && !lost && (Clock::now() >= commitAt || (stopping && queueEmpty && pending.empty())))
            commit();
        if (stopping && (lost || (queueEmpty && pending.empty() && !dirty)))
            break;
    }
    try {
        db.close();
    } catch (const DbError&) {
    }
    std::lock_guard lock(mutex_);
    working_ = false;
    committedCv_.notify_all();
}

} // namespace kelcon
