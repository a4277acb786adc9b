#pragma once

#include "core/FrameRecord.h"
#include "storage/Db.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// The one writer of the event database's per-frame tables: frame log, SPISKEL, SPISAVAR. It owns
// an attachment of its own on a thread of its own; the console hands it rows through a bounded
// queue and never waits for the database. Rows go in batches (EXECUTE BLOCK for the frame log),
// one commit per pace. A failing attachment keeps everything queued until reopen() attaches the
// file again; then the queue is written in the order it came.
//
// Bound: at most maxFrames frames or maxBytes of queued rows; beyond that the oldest frames are
// dropped (register rows, alarm rows and statements never are), and overflow() reports the count
// at most once a minute.
class EventWriter : public QObject {
    Q_OBJECT
public:
    struct Limits {
        std::int64_t maxFrames = 2'000'000;
        std::int64_t maxBytes = std::int64_t(256) << 20;
    };

    explicit EventWriter(QObject* parent = nullptr);
    ~EventWriter() override; // stop()

    // Attaches `location` (a file or "host/port:path") on the worker, builds the log index of
    // every monthly table that lacks it, then writes what is queued. Harmless when running.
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
    // loses what is queued (reported through failed()).
    void stop();
    bool isRunning() const { return thread_.joinable(); }

    void setLimits(Limits limits);

    void postFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node);
    // The row's whole state; `insert` for a row the table does not have yet.
    void postRow(const RegisterRow& row, bool insert);
    void postAlarm(const QDateTime& time, UzelIdent node, const QString& text);
    // Any other change of the writer's tables, in order with the rows posted before and after.
    void postStatement(const QString& sql, const DbParams& params);

    // Until everything posted so far is committed; false after `timeoutMs` or when the writer
    // is not running. Tests and benchmarks; the console never waits.
    bool waitCommitted(int timeoutMs);

    std::int64_t queuedFrames() const;
    std::int64_t droppedFrames() const;

signals:
    // Delivered queued to the thread the writer lives in.
    void failed(const QString& text);
    void recovered();
    void overflow(qint64 droppedFrames);
    void indexBuilding(const QString& table);
    void indexBuilt(const QString& table, qint64 milliseconds);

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
    using Other = std::variant<RowJob, AlarmJob, SqlJob>;
    struct Batch {
        std::vector<Other> others;
        std::vector<FrameJob> frames;
        bool empty() const { return others.empty() && frames.empty(); }
        std::size_t size() const { return others.size() + frames.size(); }
    };

    void run(QString location, int commitMs);
    bool attach(DbConnection& db, const QString& location);
    void indexMonths(DbConnection& db);
    void writeBatch(DbConnection& db, const Batch& b);
    void writeOne(DbConnection& db, const Other& job);
    void writeFrames(DbConnection& db, const std::vector<FrameJob>& frames);
    // Rows one at a time; `answered` counts the rows the database took or refused on their own
    // merits (rowFault), which shows that the database itself works.
    void writeFramesSingly(DbConnection& db, const std::vector<FrameJob>& frames, int& failures,
                           int& answered, QStringList& errors);
    QString tableFor(DbConnection& db, const QDateTime& time);
    void postOther(Other job, std::int64_t bytes);
    void dropOldest();

    // Shared with the worker, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable committedCv_;
    std::deque<FrameJob> frames_;
    std::deque<Other> others_;
    std::int64_t othersFront_ = 0;            // sequence number of others_.front()
    QHash<quint64, std::int64_t> pendingRow_; // register key -> sequence number in others_
    std::int64_t bytes_ = 0;
    std::int64_t held_ = 0; // frames the worker has taken and not yet committed
    std::int64_t dropped_ = 0;
    std::int64_t posted_ = 0, committed_ = 0;
    Limits limits_;
    bool stopping_ = false;
    bool reopen_ = false;
    bool renew_ = false;
    bool detach_ = false;
    bool detached_ = false;
    bool working_ = false;

    std::thread thread_;
    // The worker's own.
    QSet<QString> tables_;
};

} // namespace kelcon
