#pragma once

#include "core/EventSink.h"

#include "can/CanFrame.h"
#include "can/RequestSender.h"
#include "storage/Db.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelcon {

class EventReader;

class Clock;
class DbConnection;
class TUstr;

enum class TrailState {
    Sent,        // the sender handed it on
    Confirmed,   // a report showed the parameter moved as asked (or the state changed)
    Unconfirmed, // no such report within the minute
    NotSent,     // the sender did not hand it on
};
QString trailStateText(TrailState state);

// What a command did: the request operations 1, 2 and 6, and the two command frames.
enum class TrailOp : int {
    Increase = 1,
    Decrease = 2,
    ResetAlarms = 6,
    ModeCommand = 10,  // a data frame with device key + 0xA000
    GroupCommand = 11, // a data frame with device key + 0xA600
};

// One row of the command trail.
struct TrailEntry {
    qint64 id = 0;
    QDateTime time;
    UzelIdent node = 0;
    int number = 0; // device number
    int type = 0;   // device type
    int slot = 0;
    int param = 0;
    TrailOp op = TrailOp::Increase;
    std::uint32_t word = 0;
    QByteArray data; // a command frame's data bytes
    QString source;  // empty: this console; otherwise the address of the console that sent it
    TrailState state = TrailState::Sent;
    QDateTime stateTime;
};

// "увеличить", "уменьшить", "выключить", "сброс аварий", …
QString trailOperationText(const TrailEntry& entry);
// "KEL-08 адрес № 0005"
QString trailDeviceText(const TrailEntry& entry);
// One line for a device window: "последняя команда: увеличить (t° min) в 03:13:05 — подтверждено".
QString trailStatusLine(const TrailEntry& entry);

// The words the trail keeps: step changes and switches, alarm resets, mode and group commands.
// Polls, data requests and the time broadcast are not commands of an operator.
std::optional<TrailEntry> trailEntryOf(UzelIdent node, std::uint32_t word, const std::uint8_t* data,
                                       int count);

// The value of a slot's parameter as the record shows it; nothing for a parameter the trail cannot
// follow. Switches and modes read as 0/1.
std::optional<int> trailValue(const TUstr& record, int slot, int param);

struct TrailFilter {
    std::optional<UzelIdent> node;
    std::optional<int> number; // device number
    std::optional<int> type;   // device type
    int limit = 5000;          // the newest rows
};

// The table: rows in the order they were written.
void insertTrailRow(DbConnection& db, const TrailEntry& entry);
void updateTrailState(DbConnection& db, qint64 id, TrailState state, const QDateTime& time);
QList<TrailEntry> readTrail(DbConnection& db, const TrailFilter& filter = {});
// readTrail() through the event database's readers: `done` gets the rows, or nothing and the
// error text, on this thread and never once `context` is gone.
using TrailAnswer = std::function<void(const std::optional<QList<TrailEntry>>& rows, const QString& error)>;
void askTrail(EventReader& reader, const TrailFilter& filter, QObject* context, TrailAnswer done);
// Rows written before `before` leave the table; returns how many.
std::uint64_t pruneTrail(DbConnection& db, const QDateTime& before);

// How long the trail is kept, from the settings key "trail_days"; 365 when empty or not a number.
inline const QString kTrailDaysKey = QStringLiteral("trail_days");
constexpr int kTrailDefaultDays = 365;
int trailDays(const QString& settingValue);

// Follows every command this console sends and every command another console has this one send:
// writes it to the trail, and for a step or switch of one controller asks for the circuit's data
// and waits a minute for a report that shows the change.
class CommandTracker : public QObject, public RequestObserver {
    Q_OBJECT
public:
    static constexpr int kConfirmSeconds = 60;

    CommandTracker(DbConnection& db, const Clock& clock, RequestSender& sender, EventSink postEvent,
                   QObject* parent = nullptr);
    ~CommandTracker() override;

    // Once the event database is open: numbering goes on after the last row, old rows go.
    void open(int keepDays);
    // Where the trail's rows go from then on: queued, in order, to the event database's writer,
    // so a command never waits for the database. Unset: written on the tracker's attachment.
    using Write = std::function<void(const QString& sql, const DbParams& params)>;
    void setWriter(Write write) { write_ = std::move(write); }
    // Where the trail is read from then on (the readers' attachments): the newest row of a
    // device is asked off this thread. Unset: read on the tracker's attachment.
    void setReader(EventReader* reader) { reader_ = reader; }
    // From the next pruning on (the settings dialog changed trail_days).
    void setKeepDays(int keepDays) { keepDays_ = keepDays; }

    // A request of this console (the request sender calls it after every send).
    void requestSent(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count,
                     int result) override;
    // A controller command another console had this one send ("address": its address).
    void commandReceived(const QString& address, UzelIdent node, std::uint32_t word, const std::uint8_t* data,
                         int count, int result);
    // Every frame received from a controller, own bus or relayed.
    void frameSeen(const TCanFrame& frame, UzelIdent node);
    // Ends the waits that ran out; the tracker's timer calls it every second.
    void check();

    // The last command sent to a device in this run, else (without a reader) the newest row of
    // the trail.
    std::optional<TrailEntry> lastCommand(UzelIdent node, int number, int type);
    // The newest row of the trail for a device, through the reader: `done` runs on this thread,
    // never once `context` is gone, and not at all when the read failed. False without a reader.
    bool askLastCommand(UzelIdent node, int number, int type, QObject* context,
                        std::function<void(const std::optional<TrailEntry>&)> done);

    int waiting() const { return int(pending_.size()); }

signals:
    // A row was written or its state changed.
    void commandChanged(const kelcon::TrailEntry& entry);

private:
    struct Pending {
        TrailEntry entry;
        std::optional<int> before;
        QDateTime deadline;
    };
    void record(TrailEntry& entry);
    void setState(TrailEntry& entry, TrailState state);
    TUstr* deviceRecord(UzelIdent node, std::uint32_t key, bool create);
    bool moved(const Pending& p, const TUstr& now) const;
    void dbFailed(const QString& text);
    // One statement of the trail, through the writer or on the attachment (then committed).
    void write(const QString& sql, const DbParams& params);

    DbConnection& db_;
    Write write_;
    EventReader* reader_ = nullptr;
    const Clock& clock_;
    RequestSender& sender_;
    EventSink postEvent_;
    QTimer timer_;
    qint64 nextId_ = 1;
    int keepDays_ = kTrailDefaultDays;
    QDate prunedOn_;
    std::vector<Pending> pending_;
    std::map<std::pair<UzelIdent, std::uint32_t>, std::unique_ptr<TUstr>> records_;
    std::map<std::pair<UzelIdent, std::uint32_t>, TrailEntry> last_;
    bool dbFailing_ = false;
};

// The last command of one controller as an open device window shows it: the text follows every
// new command and every change of state.
class LastCommandWatch : public QObject {
    Q_OBJECT
public:
    LastCommandWatch(CommandTracker& tracker, UzelIdent node, int number, int type,
                     QObject* parent = nullptr);

    // trailStatusLine of the last command; empty while there is none.
    QString text() const { return text_; }
    std::optional<TrailEntry> last() const { return last_; }

signals:
    void changed(const QString& text);

private:
    UzelIdent node_;
    int number_, type_;
    std::optional<TrailEntry> last_;
    QString text_;
};

} // namespace kelcon
