#include "storage/EventWriter.h"

#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"

#include <QElapsedTimer>

#include <chrono>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelcon {

RegisterKey RegisterKey::of(const RegisterRow& r) {
    return {r.node, r.number, r.type, r.nomKont.isNull(), r.nomKont.isNull() ? 0 : r.nomKont.toInt64()};
}

size_t qHash(const RegisterKey& k, size_t seed) noexcept {
    return qHashMulti(seed, k.node, k.number, k.type, k.kontNull, k.nomKont);
}

RegisterRow registerRowOf(const DbRow& r) {
    RegisterRow row;
    row.node = UzelIdent(r.at(0).toInt64());
    row.nameUzel = r.at(1);
    row.number = r.at(2).toInt();
    row.type = r.at(3).toInt();
    row.nomZdan = r.at(4);
    row.nameZdan = r.at(5);
    row.nomEtaz = r.at(6);
    row.nameEtaz = r.at(7);
    row.nomZon = r.at(8);
    row.nomKont = r.at(9);
    row.nameZon = r.at(10);
    row.lastDate = r.at(11);
    row.tempZon = r.at(12);
    for (int i = 0; i < 7; ++i)
        row.avar[std::size_t(i)] = r.at(13 + i);
    return row;
}

namespace {

using Clock = std::chrono::steady_clock;

// Frames taken per round of the worker: a round's rows stay in memory until their commit.
constexpr std::size_t kTakeFrames = 8192;
// Rows of one EXECUTE BLOCK. Smaller blocks of powers of two take the rest, so a table has at
// most a handful of prepared texts.
constexpr int kBlockRows = 128;
// Consecutive rows that fail alone before the attachment counts as lost.
constexpr int kFailuresBeforeLost = 50;

constexpr std::int64_t kFrameBytes = sizeof(TCanFrame) + 48;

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
                    "PriborNo=:p%1 and TypeNo=:t%1 and NomKont is not distinct from :k%1;\n"
                    // A row the table lost (refused once, deleted by another program) comes back
                    // whole rather than leaving the register and the table apart.
                    "if (row_count = 0) then insert into SPISKEL (UzelIdent, NameUzel, PriborNo, "
                    "TypeNo, NomZdan, NameZdan, NomEtaz, NameEtaz, NomZon, NomKont, NameZon, LastDate, "
                    "TempZon, SpisAvar1, SpisAvar2, SpisAvar3, SpisAvar4, SpisAvar5, SpisAvar6, "
                    "SpisAvar7) values (:u%1, :nu%1, :p%1, :t%1, :zd%1, :nzd%1, :et%1, :net%1, :zn%1, "
                    ":k%1, :nzn%1, :ld%1, :tz%1, :a1_%1, :a2_%1, :a3_%1, :a4_%1, :a5_%1, :a6_%1, "
                    ":a7_%1);\n")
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

bool probe(DbConnection& db) {
    try {
        db.query(QStringLiteral("select 1 from RDB$DATABASE"));
        return true;
    } catch (const DbError&) {
        return false;
    }
}

} // namespace

struct EventWriter::Worker {
    Worker(QString loc, int ms) : location(std::move(loc)), commitMs(ms) {}
    QString location;
    int commitMs;
    DbConnection db{TransactionMode::ReadCommitted};
    bool lost = true;
    // Rows written in the open transaction, kept until their commit: a failure rolls them back
    // and they are written again.
    Batch uncommitted;
    // Taken from the queue, not yet written. Frames waiting for their month's index stay here
    // while the other jobs go on.
    Batch pending;
    bool framesReady = false;
    bool dirty = false;
    Clock::time_point commitAt;
    // What take() found.
    bool stopping = false, reopen = false, renew = false, detach = false, hurry = false, queueEmpty = false;
    int indexTick = 0;
    std::int64_t droppedReported = 0;
    Clock::time_point lastOverflowLine = Clock::now() - std::chrono::minutes(2);
    QSet<QString> tables;    // the file's tables
    QSet<QString> unindexed; // log tables without their index
};

void EventWriter::Batch::append(Batch&& b) {
    std::move(b.others.begin(), b.others.end(), std::back_inserter(others));
    std::move(b.frames.begin(), b.frames.end(), std::back_inserter(frames));
    b = Batch{};
}

EventWriter::EventWriter(QObject* parent) : QObject(parent) {
    qRegisterMetaType<RegisterKey>();
    qRegisterMetaType<QList<RegisterRow>>();
}

EventWriter::~EventWriter() {
    stop();
}

void EventWriter::setLimits(Limits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

void EventWriter::setFaultHook(FaultHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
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
    {
        std::lock_guard lock(indexMutex_);
        indexStop_ = false;
        olderMonths_.clear();
        wanted_.clear();
        indexed_.clear();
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

void EventWriter::stopIndexing() {
    std::lock_guard lock(indexMutex_);
    indexStop_ = true;
    if (indexDb_)
        indexDb_->cancelOperation();
    indexCv_.notify_all();
}

void EventWriter::stop() {
    // An index build is not waited for: it is rolled back and done again at the next start.
    stopIndexing();
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (indexThread_.joinable())
        indexThread_.join();
}

std::int64_t EventWriter::bytesOf(const Other& job) const {
    if (const auto* r = std::get_if<RowJob>(&job))
        return rowBytes(r->row);
    if (const auto* a = std::get_if<AlarmJob>(&job))
        return 96 + textBytes(a->text);
    if (const auto* s = std::get_if<SqlJob>(&job))
        return 256 + textBytes(s->sql);
    if (std::holds_alternative<DeleteJob>(job))
        return 64;
    return 0;
}

bool EventWriter::dropOldestFrame() {
    if (frames_.empty())
        return false;
    frames_.pop_front();
    bytes_ -= kFrameBytes;
    ++dropped_;
    ++done_.frames;
    return true;
}

bool EventWriter::dropOldestStatement() {
    while (!statements_.empty()) {
        const std::int64_t at = statements_.front() - othersFront_;
        statements_.pop_front();
        if (at < 0 || at >= std::int64_t(others_.size()))
            continue;
        Other& job = others_[std::size_t(at)];
        bytes_ -= bytesOf(job);
        job = std::monostate{};
        --liveOthers_;
        ++droppedStatements_;
        ++done_.others;
        return true;
    }
    return false;
}

void EventWriter::enforceBound() {
    // Everything queued counts, whatever its kind: a lost database must not let register rows
    // and statements grow the queue where frames may not.
    const auto over = [&] {
        return std::int64_t(frames_.size()) + held_ + liveOthers_ > limits_.maxJobs ||
               bytes_ > limits_.maxBytes;
    };
    while (over()) {
        if (!dropOldestFrame() && !dropOldestStatement())
            break;
    }
}

void EventWriter::postFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node) {
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(FrameJob{frame, receiveTime, node});
        bytes_ += kFrameBytes;
        ++posted_.frames;
        enforceBound();
    }
    wake_.notify_one();
}

void EventWriter::postOther(Other job) {
    {
        std::lock_guard lock(mutex_);
        const std::int64_t seq = othersFront_ + std::int64_t(others_.size());
        if (auto* row = std::get_if<RowJob>(&job)) {
            // One row changes many times between two rounds of the worker: the last state is
            // what the table must end with, so it replaces the one still waiting.
            const RegisterKey key = RegisterKey::of(row->row);
            const auto it = pendingRow_.constFind(key);
            if (it != pendingRow_.cend()) {
                RowJob& waiting = std::get<RowJob>(others_[std::size_t(*it - othersFront_)]);
                bytes_ += rowBytes(row->row) - rowBytes(waiting.row);
                waiting.row = std::move(row->row);
                waiting.insert = waiting.insert || row->insert;
                return;
            }
            pendingRow_.insert(key, seq);
        } else if (const auto* del = std::get_if<DeleteJob>(&job)) {
            // A row heard after the delete is a new row: it must not join one waiting before it.
            for (auto it = pendingRow_.begin(); it != pendingRow_.end();) {
                if (it.key().node == del->node && it.key().number == del->number &&
                    it.key().type == del->type)
                    it = pendingRow_.erase(it);
                else
                    ++it;
            }
        } else if (std::holds_alternative<SqlJob>(job)) {
            statements_.push_back(seq);
        }
        bytes_ += bytesOf(job);
        others_.push_back(std::move(job));
        ++liveOthers_;
        ++posted_.others;
        enforceBound();
    }
    wake_.notify_one();
}

void EventWriter::postRow(const RegisterRow& row, bool insert) {
    postOther(RowJob{row, insert});
}

void EventWriter::postAlarm(const QDateTime& time, UzelIdent node, const QString& text) {
    postOther(AlarmJob{time, node, text});
}

void EventWriter::postRegisterDelete(UzelIdent node, int number, int type) {
    postOther(DeleteJob{node, number, type});
}

void EventWriter::postStatement(const QString& sql, const DbParams& params) {
    postOther(SqlJob{sql, params});
}

bool EventWriter::working() const {
    std::lock_guard lock(mutex_);
    return working_ && !lost_;
}

EventWriter::Mark EventWriter::mark() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

bool EventWriter::waitFor(Mark m, int timeoutMs) {
    std::unique_lock lock(mutex_);
    const auto reached = [&] { return done_.frames >= m.frames && done_.others >= m.others; };
    hurryTo_.frames = std::max(hurryTo_.frames, m.frames);
    hurryTo_.others = std::max(hurryTo_.others, m.others);
    wake_.notify_one();
    return committedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return reached() || !working_;
    }) && reached();
}

std::int64_t EventWriter::queuedFrames() const {
    std::lock_guard lock(mutex_);
    return std::int64_t(frames_.size()) + held_;
}

std::int64_t EventWriter::droppedFrames() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::int64_t EventWriter::droppedStatements() const {
    std::lock_guard lock(mutex_);
    return droppedStatements_;
}

void EventWriter::hook(DbConnection& db) {
    FaultHook h;
    {
        std::lock_guard lock(mutex_);
        h = hook_;
    }
    if (h)
        h(db);
}

bool EventWriter::attach(Worker& w) {
    try {
        w.db.close();
    } catch (const DbError&) {
        // What the lost attachment held is written again from the worker's own copy.
    }
    QStringList unindexed;
    try {
        w.db.open(w.location);
        const QStringList tables = w.db.userTables();
        w.tables = QSet<QString>(tables.begin(), tables.end());
        unindexed = logTablesWithoutIndex(w.db);
        w.unindexed = QSet<QString>(unindexed.begin(), unindexed.end());
        w.db.commit();
    } catch (const DbError& e) {
        emit failed(e.text());
        return false;
    }
    {
        std::lock_guard lock(indexMutex_);
        for (const QString& table : unindexed) {
            if (!indexed_.contains(table) && indexing_ != table && !olderMonths_.contains(table))
                olderMonths_ << table;
        }
    }
    indexCv_.notify_all();
    if (!indexThread_.joinable())
        indexThread_ = std::thread([this, location = w.location] { indexOlderMonths(location); });
    return true;
}

void EventWriter::indexOlderMonths(QString location) {
#ifdef __linux__
    // The month being written goes at the writer's pace; older months wait for an idle processor
    // (on Linux the nice value is the thread's own, and it can only be raised).
    const pid_t tid = pid_t(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 5);
    bool lowered = false;
#endif
    DbConnection db(TransactionMode::ReadCommitted);
    const auto closeDb = [&] {
        {
            std::lock_guard lock(indexMutex_);
            indexDb_ = nullptr;
        }
        try {
            db.close();
        } catch (const DbError&) {
        }
    };
    for (;;) {
        QString table;
        bool wanted = false;
        {
            std::unique_lock lock(indexMutex_);
            if (olderMonths_.isEmpty() && !indexStop_) {
                // Idle: the file is let go, so that a reopen finds out whether it moved.
                lock.unlock();
                closeDb();
                lock.lock();
                indexCv_.wait(lock, [&] { return indexStop_ || !olderMonths_.isEmpty(); });
            }
            if (indexStop_)
                break;
            table = olderMonths_.takeFirst();
            wanted = wanted_.contains(table);
            indexing_ = table;
        }
#ifdef __linux__
        if (!wanted && !lowered) {
            setpriority(PRIO_PROCESS, tid, 19);
            lowered = true;
        }
#endif
        QElapsedTimer timer;
        timer.start();
        bool built = false;
        try {
            if (!db.isOpen()) {
                db.open(location);
                std::lock_guard lock(indexMutex_);
                indexDb_ = &db;
            }
            if (!db.indexExists(logIndexName(table))) {
                emit indexBuilding(table);
                createLogIndex(db, table);
                built = true;
            }
            db.commit();
        } catch (const DbError& e) {
            try {
                db.rollback();
            } catch (const DbError&) {
            }
            bool stopped = false;
            {
                std::lock_guard lock(indexMutex_);
                stopped = indexStop_;
            }
            if (stopped)
                break;
            emit failed(e.text());
            closeDb();
        }
        if (built)
            emit indexBuilt(table, timer.elapsed());
        {
            std::lock_guard lock(indexMutex_);
            indexing_.clear();
            indexed_.insert(table);
        }
        {
            std::lock_guard lock(mutex_);
            ++indexTick_;
        }
        wake_.notify_one();
    }
    {
        std::lock_guard lock(indexMutex_);
        indexing_.clear();
    }
    closeDb();
    {
        std::lock_guard lock(mutex_);
        ++indexTick_;
    }
    wake_.notify_one();
}

bool EventWriter::indexReady(Worker& w, const QString& table) {
    std::lock_guard lock(indexMutex_);
    if (indexStop_ || indexed_.contains(table)) {
        // Built, failed, or the builder is stopping: the frames go in, with or without it.
        w.unindexed.remove(table);
        return true;
    }
    if (indexing_ != table && !wanted_.contains(table)) {
        olderMonths_.removeAll(table);
        olderMonths_.prepend(table);
        wanted_.insert(table);
        indexCv_.notify_all();
    }
    return false;
}

bool EventWriter::prepareTables(Worker& w) {
    const std::vector<FrameJob>& frames = w.pending.frames;
    bool ready = true;
    std::size_t i = 0;
    while (i < frames.size()) {
        const QDate month = frames[i].time.date();
        while (i < frames.size() && frames[i].time.date().month() == month.month() &&
               frames[i].time.date().year() == month.year())
            ++i;
        const QString name = frameLogTableName(month);
        if (w.unindexed.contains(name)) {
            ready = indexReady(w, name) && ready;
            continue;
        }
        if (w.tables.contains(name))
            continue;
        // A month's first frame: what the round before wrote is committed first, as rows that
        // count as stored, so a CREATE that fails rolls back alone.
        if (w.dirty)
            commit(w);
        if (w.lost)
            return false;
        try {
            w.db.execute(QStringLiteral("CREATE TABLE ") + name +
                         QStringLiteral(" (DATEINF TIMESTAMP, IDENTCAN INTEGER, UZELIDENT INTEGER DEFAULT 0, "
                                        "LENGDATA SMALLINT, DATACAN12 SMALLINT, DATACAN34 SMALLINT, "
                                        "DATACAN56 SMALLINT, DATACAN78 SMALLINT)"));
            w.db.commit();
            // An empty table indexes at once; later the index costs each insert little.
            createLogIndex(w.db, name);
        } catch (const DbError&) {
            // What we remember may be stale (the file was replaced under a reopened attachment).
            try {
                w.db.rollback();
            } catch (const DbError&) {
            }
            if (!w.db.tableExists(name))
                throw;
            w.db.commit();
        }
        w.tables.insert(name);
    }
    return ready;
}

void EventWriter::refused(Worker& w, const RegisterRow& row) {
    // The register in memory takes what the table holds instead of the row it refused.
    const RegisterKey key = RegisterKey::of(row);
    QList<RegisterRow> stored;
    w.db.forEach(registerSelect() + QStringLiteral(" where UzelIdent=:U and PriborNo=:P and TypeNo=:T and "
                                                   "NomKont is not distinct from :K"),
                 {{QStringLiteral("U"), row.node},
                  {QStringLiteral("P"), row.number},
                  {QStringLiteral("T"), row.type},
                  {QStringLiteral("K"), row.nomKont}},
                 [&](const DbRow& r) {
                     stored << registerRowOf(r);
                     return true;
                 });
    emit rowRefused(key, stored);
}

void EventWriter::writeOne(Worker& w, const Other& job) {
    if (const auto* r = std::get_if<RowJob>(&job)) {
        std::vector<DbValue> values;
        appendRow(values, r->row);
        try {
            w.db.executePositional(updateBlockSql(1), values);
        } catch (const DbError& e) {
            if (e.rowFault())
                refused(w, r->row);
            throw;
        }
        return;
    }
    writeStatement(w.db, job);
}

void EventWriter::writeStatement(DbConnection& db, const Other& job) {
    if (const auto* a = std::get_if<AlarmJob>(&job)) {
        db.execute(QStringLiteral(
                       "insert into SPISAVAR (DateInf,UzelIdent,TextAvar) values (:DateTime,:Uzel,:TAvar)"),
                   {{QStringLiteral("DateTime"), a->time},
                    {QStringLiteral("Uzel"), a->node},
                    {QStringLiteral("TAvar"), a->text.left(50)}});
    } else if (const auto* s = std::get_if<SqlJob>(&job)) {
        db.execute(s->sql, s->params);
    } else if (const auto* d = std::get_if<DeleteJob>(&job)) {
        db.execute(QStringLiteral(
                       "delete from SpisKel where TypeNo=:NType and PriborNo=:NPrib and UZELIDENT=:UzelID"),
                   {{QStringLiteral("NType"), d->type},
                    {QStringLiteral("NPrib"), d->number},
                    {QStringLiteral("UzelID"), d->node}});
    }
}

void EventWriter::writeFrameRow(DbConnection& db, const FrameJob& f) {
    std::vector<DbValue> values;
    appendValues(values, f.frame, f.time, f.node);
    db.executePositional(blockSql(frameLogTableName(f.time.date()), 1), values);
}

void EventWriter::writeBatch(DbConnection& db, const Batch& b) {
    std::vector<const RegisterRow*> rows;
    std::vector<DbValue> values;
    const auto flushRows = [&] {
        std::size_t i = 0;
        while (i < rows.size()) {
            int n = kBlockUpdates;
            while (std::size_t(n) > rows.size() - i)
                n /= 2;
            values.clear();
            for (int k = 0; k < n; ++k, ++i)
                appendRow(values, *rows[i]);
            db.executePositional(updateBlockSql(n), values);
        }
        rows.clear();
    };
    for (const Other& job : b.others) {
        if (const auto* r = std::get_if<RowJob>(&job)) {
            rows.push_back(&r->row);
            continue;
        }
        flushRows();
        writeStatement(db, job);
    }
    flushRows();

    const std::vector<FrameJob>& frames = b.frames;
    std::size_t i = 0;
    while (i < frames.size()) {
        // A run of frames of one month.
        const QString table = frameLogTableName(frames[i].time.date());
        std::size_t end = i + 1;
        while (end < frames.size() && frames[end].time.date().month() == frames[i].time.date().month() &&
               frames[end].time.date().year() == frames[i].time.date().year())
            ++end;
        while (i < end) {
            int n = kBlockRows;
            while (std::size_t(n) > end - i)
                n /= 2;
            values.clear();
            values.reserve(std::size_t(n) * 8);
            for (int k = 0; k < n; ++k, ++i)
                appendValues(values, frames[i].frame, frames[i].time, frames[i].node);
            db.executePositional(blockSql(table, n), values);
        }
    }
}

void EventWriter::take(Worker& w) {
    std::unique_lock lock(mutex_);
    const auto hurry = [&] { return done_.frames < hurryTo_.frames || done_.others < hurryTo_.others; };
    const auto ready = [&] {
        return stopping_ || reopen_ || detach_ || (w.dirty && hurry()) || indexTick_ != w.indexTick ||
               (!w.lost && (!others_.empty() || (!frames_.empty() && w.pending.frames.empty())));
    };
    const Clock::time_point until = w.dirty ? w.commitAt : Clock::now() + std::chrono::seconds(1);
    wake_.wait_until(lock, until, ready);
    w.stopping = stopping_;
    w.reopen = std::exchange(reopen_, false);
    w.renew = std::exchange(renew_, false);
    w.detach = std::exchange(detach_, false);
    w.indexTick = indexTick_;
    if (!w.lost && w.pending.others.empty()) {
        for (Other& o : others_) {
            if (std::holds_alternative<std::monostate>(o))
                continue;
            bytes_ -= bytesOf(o);
            w.pending.others.push_back(std::move(o));
        }
        othersFront_ += std::int64_t(others_.size());
        liveOthers_ = 0;
        others_.clear();
        pendingRow_.clear();
        statements_.clear();
    }
    if (!w.lost && w.pending.frames.empty()) {
        const std::size_t n = std::min(frames_.size(), kTakeFrames);
        w.pending.frames.assign(frames_.begin(), frames_.begin() + std::ptrdiff_t(n));
        frames_.erase(frames_.begin(), frames_.begin() + std::ptrdiff_t(n));
        bytes_ -= std::int64_t(n) * kFrameBytes;
        held_ += std::int64_t(n);
    }
    w.hurry = hurry();
    w.queueEmpty = frames_.empty() && others_.empty();
    if (dropped_ + droppedStatements_ > w.droppedReported &&
        Clock::now() - w.lastOverflowLine >= std::chrono::minutes(1)) {
        w.droppedReported = dropped_ + droppedStatements_;
        w.lastOverflowLine = Clock::now();
        emit overflow(dropped_);
    }
}

void EventWriter::control(Worker& w) {
    if (w.detach) {
        if (!w.lost)
            commit(w);
        try {
            w.db.close();
        } catch (const DbError&) {
        }
        // Held like a lost attachment, without a failure to report: reopen() attaches again,
        // at once after the hourly detach, so whoever waits for a commit goes on waiting.
        w.lost = true;
        {
            std::lock_guard lock(mutex_);
            detached_ = true;
            committedCv_.notify_all();
        }
        // A reopen asked while the detach waited its turn comes after it, never instead.
        if (!w.reopen)
            return;
    }
    if (w.renew && !w.lost) {
        commit(w);
        // Whatever is taken stays for the next attachment.
        if (!w.lost && !attach(w))
            setLost(w, true);
    }
    if (w.lost && (w.reopen || w.stopping)) {
        if (attach(w)) {
            setLost(w, false);
            emit recovered();
        }
    }
}

void EventWriter::setLost(Worker& w, bool lost) {
    w.lost = lost;
    std::lock_guard lock(mutex_);
    lost_ = lost;
}

void EventWriter::fail(Worker& w, const QString& text) {
    try {
        w.db.rollback();
    } catch (const DbError&) {
    }
    // Written-but-lost rows go first again, then what was pending.
    w.uncommitted.append(std::move(w.pending));
    w.pending = std::move(w.uncommitted);
    w.uncommitted = Batch{};
    w.dirty = false;
    if (!w.lost)
        emit failed(text);
    setLost(w, true);
}

void EventWriter::commit(Worker& w) {
    try {
        hook(w.db);
        w.db.commit();
    } catch (const DbError& e) {
        fail(w, e.text());
        return;
    }
    w.dirty = false;
    std::lock_guard lock(mutex_);
    done_.others += std::int64_t(w.uncommitted.others.size());
    done_.frames += std::int64_t(w.uncommitted.frames.size());
    held_ -= std::int64_t(w.uncommitted.frames.size());
    w.uncommitted = Batch{};
    committedCv_.notify_all();
}

void EventWriter::write(Worker& w) {
    if (w.lost || w.pending.empty())
        return;
    try {
        w.framesReady = prepareTables(w);
    } catch (const DbError& e) {
        fail(w, e.text());
        return;
    }
    if (w.lost)
        return;
    Batch round;
    round.others = std::move(w.pending.others);
    w.pending.others.clear();
    if (w.framesReady) {
        round.frames = std::move(w.pending.frames);
        w.pending.frames.clear();
    }
    if (round.empty())
        return;
    if (!w.dirty) {
        w.dirty = true;
        w.commitAt = Clock::now() + std::chrono::milliseconds(w.commitMs);
    }
    try {
        hook(w.db);
        writeBatch(w.db, round);
        w.uncommitted.append(std::move(round));
    } catch (const DbError& e) {
        round.append(std::move(w.pending));
        w.pending = std::move(round);
        retrySingly(w, e);
    }
}

void EventWriter::retrySingly(Worker& w, const DbError& cause) {
    // One bad row must not hold the queue: while the attachment answers, the round is written
    // again a row at a time and a row that fails alone is reported and left out.
    try {
        w.db.rollback();
    } catch (const DbError&) {
    }
    if (!probe(w.db)) {
        fail(w, cause.text());
        return;
    }
    Batch again = std::move(w.uncommitted);
    w.uncommitted = Batch{};
    Batch held; // frames still waiting for their month's index
    std::move(w.pending.others.begin(), w.pending.others.end(), std::back_inserter(again.others));
    if (w.framesReady)
        std::move(w.pending.frames.begin(), w.pending.frames.end(), std::back_inserter(again.frames));
    else
        held.frames = std::move(w.pending.frames);
    w.pending = Batch{};
    // A row is left out only when it is the row, not the database: rows beside it went in, or
    // the database refused the row itself (a constraint, a trigger). A round where nothing goes
    // in for any other reason is kept whole for the next attachment, alarms included (a full
    // disk looks like that); it is tried again with whatever has come since.
    QStringList errors;
    int answered = 0, failures = 0;
    const auto one = [&](auto&& write) {
        try {
            write();
            ++answered;
            failures = 0;
        } catch (const DbError& e) {
            if (e.rowFault())
                ++answered;
            else if (++failures >= kFailuresBeforeLost || !probe(w.db))
                throw;
            errors << e.text();
        }
    };
    try {
        hook(w.db);
        for (const Other& job : again.others)
            one([&] { writeOne(w, job); });
        for (const FrameJob& f : again.frames)
            one([&] { writeFrameRow(w.db, f); });
        if (answered == 0)
            throw DbError(errors.value(0, cause.text()));
        for (const QString& text : errors)
            emit failed(text);
        w.uncommitted = std::move(again);
        w.pending = std::move(held);
        w.dirty = true;
        commit(w);
    } catch (const DbError& lostNow) {
        try {
            w.db.rollback();
        } catch (const DbError&) {
        }
        again.append(std::move(held));
        w.pending = std::move(again);
        fail(w, lostNow.text());
    }
}

void EventWriter::run(QString location, int commitMs) {
#ifdef __linux__
    // The embedded engine works on the calling thread: when the processor is short, the
    // console's thread (bus, windows) goes first; the queue absorbs the difference.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
#endif
    Worker w(std::move(location), commitMs);
    setLost(w, !attach(w));
    for (;;) {
        take(w);
        control(w);
        if (w.detach && !w.reopen)
            continue;
        write(w);
        const bool drained = w.queueEmpty && w.pending.empty();
        if (w.dirty && !w.lost && (Clock::now() >= w.commitAt || w.hurry || (w.stopping && drained)))
            commit(w);
        if (w.stopping && (w.lost || (drained && !w.dirty)))
            break;
    }
    try {
        w.db.close();
    } catch (const DbError&) {
    }
    std::lock_guard lock(mutex_);
    working_ = false;
    committedCv_.notify_all();
}

} // namespace kelcon
