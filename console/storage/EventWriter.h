#pragma once

#include "core/FrameRecord.h"
#include "storage/Db.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace kelcon {

// One row of SPISKEL as this console last wrote it. Texts are kept as the table gives them back
// (without trailing blanks); numbers that the table may hold as NULL stay DbValue.
struct RegisterRow {
    UzelIdent node = 0;
    int number = 0;
    int type = 0;
    DbValue nomKont;
    DbValue nameUzel, nameZdan, nameEtaz, nameZon; // texts, or NULL where never written
    DbValue nomZdan, nomEtaz, nomZon, lastDate, tempZon;
    std::array<DbValue, 7> avar;
};

// Every column of SPISKEL in the order registerRowOf() reads them; a where clause may follow.
inline QString registerSelect() {
    return QStringLiteral(
        "select UzelIdent, NameUzel, PriborNo, TypeNo, NomZdan, NameZdan, NomEtaz, NameEtaz, "
        "NomZon, NomKont, NameZon, LastDate, TempZon, SpisAvar1, SpisAvar2, SpisAvar3, "
        "SpisAvar4, SpisAvar5, SpisAvar6, SpisAvar7 from SPISKEL");
}
// A row of registerSelect().
RegisterRow registerRowOf(const DbRow& r);

// Names one row of SPISKEL exactly: every bit of node, device number, type and circuit (a
// controller's number has ten bits; two numbers sharing their low eight are different rows).
struct RegisterKey {
    UzelIdent node = 0;
    int number = 0;
    int type = 0;
    bool kontNull = true;
    std::int64_t nomKont = 0;
    bool operator==(const RegisterKey&) const = default;
    static RegisterKey of(const RegisterRow& r);
};
size_t qHash(const RegisterKey& k, size_t seed = 0) noexcept;

// The one writer of the event database's per-frame tables: frame log, SPISKEL, SPISAVAR. It owns
// an attachment of its own on a thread of its own; the console hands it rows through a bounded
// queue and never waits for the database. Rows go in batches (EXECUTE BLOCK), one commit per
// pace. A failing attachment keeps everything queued until reopen() attaches the file again; then
// the queue is written in the order it came.
//
// Bound: at most maxJobs queued (frames, register rows, statements and alarms together) and
// maxBytes of them. Beyond that the oldest frames go first, then the oldest statements; alarms,
// register rows (one per row of the table at most, the newest state replacing the one waiting)
// and register deletes never go. overflow() reports the count at most once a minute.
//
// A register row the table refuses is reported by rowRefused(), so the in-memory register lets
// go of it too; an update that finds no row inserts it.
class EventWriter : public QObject {
    Q_OBJECT
public:
    struct Limits {
        std::int64_t maxJobs = 2'000'000;
        std::int64_t maxBytes = std::int64_t(256) << 20;
    };
    // How far the queue had come at one moment: frames and other jobs posted until then.
    struct Mark {
        std::int64_t frames = 0;
        std::int64_t others = 0;
    };
    // Test hook: called on the worker before each batch and each commit, with the worker's
    // attachment. It may close the attachment (a lost server) or throw DbError (a full disk).
    using FaultHook = std::function<void(DbConnection& db)>;

    explicit EventWriter(QObject* parent = nullptr);
    ~EventWriter() override; // stop()

    // Attaches `location` (a file or "host/port:path") on the worker and writes what is queued.
    // A month table it writes into gets its log index first; older months are indexed by a
    // thread of lower priority beside it, newest first. Harmless when running.
    void start(const QString& location, int commitMs = 250);
    // The minute's reopen: a writer whose attachment failed attaches the file again; `renew`
    // (the hourly one) commits and attaches afresh a healthy one too, so a file moved away or
    // replaced is noticed.
    void reopen(bool renew = false);
    // Commits and lets go of the file until the next reopen(), so that the console's own reopen
    // finds out whether the file is still where it was (the embedded engine would otherwise
    // share this attachment with it). Waits at most `timeoutMs` for the worker.
    void detach(int timeoutMs = 10000);
    // Writes and commits everything queued, then ends the worker. A database that stays lost
    // loses what is queued (reported through failed()). An index build of an older month is
    // cancelled; the next start builds it again.
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    // The worker runs and has its attachment (any thread may ask).
    bool working() const;

    void setLimits(Limits limits);
    void setFaultHook(FaultHook hook);

    void postFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node);
    // The row's whole state; `insert` for a row the table does not have yet.
    void postRow(const RegisterRow& row, bool insert);
    void postAlarm(const QDateTime& time, UzelIdent node, const QString& text);
    // The inactive list's delete: every row of the controller.
    void postRegisterDelete(UzelIdent node, int number, int type);
    // Any other change of the writer's tables (the command log), in order with the rows posted
    // before and after. It must not touch SPISKEL: register rows may be merged across it.
    void postStatement(const QString& sql, const DbParams& params);

    Mark mark() const;
    // Until everything posted before `m` is committed; the worker commits at once instead of at
    // its pace. False after `timeoutMs` or when the writer is not running.
    bool waitFor(Mark m, int timeoutMs);
    // Until everything posted so far is committed. Tests and benchmarks; the console never waits.
    bool waitCommitted(int timeoutMs) { return waitFor(mark(), timeoutMs); }

    std::int64_t queuedFrames() const;
    std::int64_t droppedFrames() const;
    std::int64_t droppedStatements() const;

signals:
    // Delivered queued to the thread the writer lives in.
    void failed(const QString& text);
    void recovered();
    void overflow(qint64 droppedFrames);
    void indexBuilding(const QString& table);
    void indexBuilt(const QString& table, qint64 milliseconds);
    // The database refused a register row: `stored` is what the table holds under its key (none
    // for a refused insert), for the in-memory register to take instead.
    void rowRefused(const kelcon::RegisterKey& key, const QList<kelcon::RegisterRow>& stored);

private:
    struct FrameJob {
        TCanFrame frame;
        QDateTime time;
        UzelIdent node;
    };
    struct RowJob {
        RegisterRow row;
        bool insert;
    };
    struct AlarmJob {
        QDateTime time;
        UzelIdent node;
        QString text;
    };
    struct SqlJob {
        QString sql;
        DbParams params;
    };
    struct DeleteJob {
        UzelIdent node;
        int number;
        int type;
    };
    // std::monostate: a statement dropped by the bound, left in place so positions hold.
    using Other = std::variant<std::monostate, RowJob, AlarmJob, SqlJob, DeleteJob>;
    struct Batch {
        std::vector<Other> others;
        std::vector<FrameJob> frames;
        bool empty() const { return others.empty() && frames.empty(); }
        void append(Batch&& b);
    };
    // The worker's state between its steps.
    struct Worker;

    void run(QString location, int commitMs);
    // The steps of one round.
    void take(Worker& w);
    void control(Worker& w);
    void write(Worker& w);
    void retrySingly(Worker& w, const DbError& cause);
    void commit(Worker& w);
    void fail(Worker& w, const QString& text);
    void setLost(Worker& w, bool lost);

    bool attach(Worker& w);
    // The month tables of the waiting frames exist before a row goes in: creating one commits,
    // which must not happen in the middle of a round. False while a table's index is being built
    // (its frames wait, everything else is written).
    bool prepareTables(Worker& w);
    bool indexReady(Worker& w, const QString& table);
    void writeBatch(DbConnection& db, const Batch& b);
    void writeOne(Worker& w, const Other& job);
    // An alarm row, a statement or a register delete; register rows go in blocks or by writeOne.
    static void writeStatement(DbConnection& db, const Other& job);
    void refused(Worker& w, const RegisterRow& row);
    void writeFrameRow(DbConnection& db, const FrameJob& f);
    void hook(DbConnection& db);

    void indexOlderMonths(QString location);
    void stopIndexing();

    std::int64_t bytesOf(const Other& job) const;
    void postOther(Other job);
    // Under the lock.
    void enforceBound();
    bool dropOldestFrame();
    bool dropOldestStatement();

    // Shared with the worker, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable committedCv_;
    std::deque<FrameJob> frames_;
    std::deque<Other> others_;
    std::int64_t othersFront_ = 0;                // sequence number of others_.front()
    QHash<RegisterKey, std::int64_t> pendingRow_; // row -> sequence number in others_
    std::deque<std::int64_t> statements_;         // sequence numbers of SqlJobs in others_
    std::int64_t bytes_ = 0;
    std::int64_t liveOthers_ = 0; // others_ without the dropped ones
    std::int64_t held_ = 0;       // frames the worker has taken and not yet committed
    std::int64_t dropped_ = 0, droppedStatements_ = 0;
    Mark posted_, done_; // done: committed or dropped
    Mark hurryTo_;       // waitFor() wants a commit up to here
    int indexTick_ = 0;  // raised when the index builder finishes a table
    Limits limits_;
    bool stopping_ = false;
    bool reopen_ = false;
    bool renew_ = false;
    bool detach_ = false;
    bool detached_ = false;
    bool working_ = false;
    bool lost_ = false;  // the worker has no attachment
    bool hurry_ = false; // someone waits for a commit
    FaultHook hook_;

    std::thread thread_;

    // The older months' index builder: the tables it has yet to do, the one it is on.
    std::mutex indexMutex_;
    std::condition_variable indexCv_;
    QStringList olderMonths_; // next first
    QSet<QString> wanted_;    // tables the worker holds frames for
    QSet<QString> indexed_;   // done (or failed: the worker writes without the index then)
    QString indexing_;
    DbConnection* indexDb_ = nullptr;
    bool indexStop_ = false;
    std::thread indexThread_;
};

} // namespace kelcon

Q_DECLARE_METATYPE(kelcon::RegisterRow)
Q_DECLARE_METATYPE(kelcon::RegisterKey)
