/*
 * Keeps the command trail: request and command words become TrailEntry rows in the ZHURCMD table.
 * When a step or switch went out and the value before it is known, the tracker waits for a decoded
 * frame showing that value moved. requestSent and commandReceived build entries with trailEntryOf
 * and hand them to record, which numbers them from nextId_ (set by open), prunes old rows once per
 * calendar day and inserts. frameSeen decodes every frame into a per-device record and confirms
 * the waits it satisfies, while check, run by a one-second timer, marks waits that ran out as
 * unconfirmed. The newest entry of each node and device key stays in memory for lastCommand and
 * LastCommandWatch, and a database failure is reported once per streak without stopping the
 * tracker.
 */
#include "trail/CommandTracker.h"

#include "can/DeviceRecord.h"
#include "can/Requests.h"
#include "core/DateTime.h"
#include "storage/Db.h"
#include "storage/EventReader.h"
#include "trail/TrailWords.h"

#include <algorithm>

namespace kelcon {

namespace {

constexpr int kSwitchParam = 15;  // a circuit's (or the hot water's) on/off
constexpr int kWeekendParam = 30; // the weekend mode

// Hours and days step round (23 goes up to 0): any change of them is the change asked for.
bool isCyclic(int param) {
    // Exactly the parameter codes that reductions() maps to SnizSutNach, SnizSutKon, SnizNedNach,
    // SnizNedDenNach, SnizNedKon and SnizNedDenKon; moved() accepts any difference for them, not
    // just one in the asked direction.
    return param == 3 || param == 4 || (param >= 6 && param <= 9);
}

// Two lowercase hex digits per byte, the form readTrail turns back into bytes with
// QByteArray::fromHex.
QString hex(const QByteArray& data) {
    return QString::fromLatin1(data.toHex());
}

} // namespace

// These texts are what the SOSTOYAN column stores and what stateOf matches when reading, so
// changing one makes rows stored with the old text read back as Sent.
QString trailStateText(TrailState state) {
    switch (state) {
    case TrailState::Sent:
        return QStringLiteral("отправлено");
    case TrailState::Confirmed:
        return QStringLiteral("подтверждено");
    case TrailState::Unconfirmed:
        return QStringLiteral("нет подтверждения");
    case TrailState::NotSent:
        return QStringLiteral("ошибка передачи");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

namespace {

// Reverse of trailStateText by comparing against each state's text; an unknown text gives nothing,
// which readTrail turns into Sent.
std::optional<TrailState> stateOf(const QString& text) {
    for (TrailState s :
         {TrailState::Sent, TrailState::Confirmed, TrailState::Unconfirmed, TrailState::NotSent})
        if (trailStateText(s) == text)
            return s;
    return std::nullopt;
}

} // namespace

// Switch and weekend parameters get their own wording, so Increase reads as "включить" for param
// 15; other parameters use the plain step words.
QString trailOperationText(const TrailEntry& e) {
    switch (e.op) {
    case TrailOp::Increase:
        if (e.param == kSwitchParam)
            return QStringLiteral("включить");
        if (e.param == kWeekendParam)
            return QStringLiteral("включить режим \"выходные\"");
        return QStringLiteral("увеличить");
    case TrailOp::Decrease:
        if (e.param == kSwitchParam)
            return QStringLiteral("выключить");
        if (e.param == kWeekendParam)
            return QStringLiteral("включить нормальный режим");
        return QStringLiteral("уменьшить");
    case TrailOp::ResetAlarms:
        return QStringLiteral("сброс аварий");
    case TrailOp::ModeCommand:
        return QStringLiteral("команда режима");
    case TrailOp::GroupCommand:
        return QStringLiteral("групповая команда");
    }
    return {};
}

// The field widths are minimums: a type or number wider than 2 or 4 digits is printed in full, not
// cut.
QString trailDeviceText(const TrailEntry& e) {
    return QStringLiteral("KEL-%1 адрес № %2")
        .arg(e.type, 2, 10, QLatin1Char('0'))
        .arg(e.number, 4, 10, QLatin1Char('0'));
}

// Only the time of day is shown, so a command from an earlier day reads like one from today.
QString trailStatusLine(const TrailEntry& e) {
    QString what = trailCommandText(e);
    // The circuit is named as the trail window names it, so the two read alike.
    if (e.op == TrailOp::Increase || e.op == TrailOp::Decrease)
        what += QStringLiteral(" (") + trailSlotText(e) + QStringLiteral(", ") + trailParamText(e) +
                QLatin1Char(')');
    return QStringLiteral("последняя команда: ") + what + QStringLiteral(" в ") +
           e.time.toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" — ") + trailStateText(e.state);
}

// A null `data` means a request word; otherwise a data frame, which is kept only when
// isSettingsWrite accepts the word.
std::optional<TrailEntry> trailEntryOf(UzelIdent node, std::uint32_t word, const std::uint8_t* data,
                                       int count) {
    TrailEntry e;
    e.node = node;
    e.word = word;
    e.number = deviceNumber(word);
    e.type = deviceType(word);
    if (data == nullptr) {
        // The operation is the low four bits; only service requests with operation 1, 2 or 6 are
        // kept, which matches the values of TrailOp::Increase, Decrease and ResetAlarms.
        const int op = int(word & 0xF);
        if ((word & kServiceBit) == 0 || (op != 1 && op != 2 && op != 6))
            return std::nullopt;
        e.op = TrailOp(op);
        // Slot is bits 13–15 and parameter bits 8–12; for example word bits 0x4F00 give slot 2 and
        // parameter 15.
        e.slot = int((word >> 13) & 7);
        e.param = int((word >> 8) & 0x1F);
        // An alarm reset is recorded only when addressed to the device slot itself.
        if (e.op == TrailOp::ResetAlarms && e.slot != kSlotDevice)
            return std::nullopt;
        return e;
    }
    if (!isSettingsWrite(word))
        return std::nullopt;
    // Bits 8–15 equal to kCommandGroup make a group command; every other settings write counts as
    // a mode command.
    e.op = (word & 0xFF00u) == kCommandGroup ? TrailOp::GroupCommand : TrailOp::ModeCommand;
    // The clamp makes a negative count store no bytes and a longer frame store only its first
    // eight.
    e.data = QByteArray(reinterpret_cast<const char*>(data), std::clamp(count, 0, 8));
    if (count > 0) {
        // The first data byte packs slot and parameter like the request word does: 0x4F gives slot
        // 2 (top three bits) and parameter 15 (low five).
        e.slot = data[0] >> 5;
        e.param = data[0] & 0x1F;
    }
    return e;
}

// Nothing back means the change cannot be checked: requestSent then starts no wait, and moved()
// never confirms.
std::optional<int> trailValue(const TUstr& u, int slot, int param) {
    // Parameters 2–9 read the same reduction fields on every kind of circuit, the hot water
    // included.
    auto reductions = [param](const BaseKontur& k) -> std::optional<int> {
        switch (param) {
        case 2:
            return k.SnizSut;
        case 3:
            return k.SnizSutNach;
        case 4:
            return k.SnizSutKon;
        case 5:
            return k.SnizNed;
        case 6:
            return k.SnizNedNach;
        case 7:
            return k.SnizNedDenNach;
        case 8:
            return k.SnizNedKon;
        case 9:
            return k.SnizNedDenKon;
        default:
            return std::nullopt;
        }
    };
    // Kel06 records are matched first and use their zone circuits; a slot outside them gives
    // nothing and is not tried as the hot water or boiler slot.
    if (const auto* z = dynamic_cast<const TUstrKel06*>(&u)) {
        if (slot < 0 || slot >= int(z->KonturZon.size()))
            return std::nullopt;
        const KonturKel06& k = z->KonturZon[std::size_t(slot)];
        // A setpoint of kNoValue reads as nothing, so no wait starts on a value the controller has
        // not reported.
        if (param == 1)
            return k.Ustavka == kNoValue ? std::nullopt : std::optional<int>(k.Ustavka);
        if (param == kWeekendParam)
            return k.Upr.Vyhodn ? 1 : 0;
        return reductions(k);
    }
    // This test runs before the comparisons with kSlotGVS and kSlotKotly, so any slot index inside
    // Kontur is read as a circuit.
    if (slot >= 0 && slot < int(u.Kontur.size())) {
        const TKonturKel& k = u.Kontur[std::size_t(slot)];
        switch (param) {
        case 1:
            return k.TempMin;
        case 11:
            // Lowering the curve below 0 switches the circuit off on older software.
            return k.Status.Otkl ? -1 : k.curveNumber();
        case 13:
            return k.OgranObrat;
        case kSwitchParam:
            return k.Status.Otkl ? 0 : 1;
        case kWeekendParam:
            // On these controllers the weekend mode is device-wide, so every circuit slot reads
            // the same value.
            return u.Rezim[kRezimVyhodn] ? 1 : 0;
        default:
            return reductions(k);
        }
    }
    // On the hot water slot, parameter 11 is the recirculation difference, not a curve.
    if (slot == kSlotGVS) {
        switch (param) {
        case 1:
            return u.GVS.Ustavka;
        case 11:
            return u.GVS.RaznRecirc;
        case kSwitchParam:
            return u.GVS.Status.Otkl ? 0 : 1;
        default:
            return reductions(u.GVS);
        }
    }
    // The boiler slot follows only these four parameters and has no reductions.
    if (slot == kSlotKotly) {
        switch (param) {
        case 2:
            return u.KotUstavka;
        case 3:
            return u.KotMinObrat;
        case 9:
            return u.TempRezervKot;
        case 31:
            return u.Kotelnaya.Rotacia;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

// ID comes from the tracker's own numbering (nextId_), not from the database.
const QString kInsertTrailRow =
    QStringLiteral("insert into ZHURCMD (ID,DATECMD,UZELIDENT,PRIBORNO,TYPENO,SLOT,PARAM,OPER,IDENT,"
                   "DANNYE,ISTOCHNIK,SOSTOYAN,DATESOST) values (:Id,:DateTime,:Uzel,:Pribor,:Tip,:Slot,"
                   ":Param,:Oper,:Ident,:Dannye,:Istochnik,:Sostoyan,:DateSost)");
const QString kUpdateTrailState =
    QStringLiteral("update ZHURCMD set SOSTOYAN=:Sostoyan, DATESOST=:DateSost where ID=:Id");
// Rows dated exactly at `before` stay.
const QString kPruneTrail = QStringLiteral("delete from ZHURCMD where DATECMD < :Before");

// IDENT goes in as a signed 32-bit number, so a word with the top bit set fits a signed column:
// 0x80000001 is stored as -2147483647, and readTrail's cast to uint32 restores it; DATESOST is
// null while stateTime is invalid.
DbParams insertParams(const TrailEntry& e) {
    return {{QStringLiteral("Id"), qint64(e.id)},
            {QStringLiteral("DateTime"), e.time},
            {QStringLiteral("Uzel"), qint64(e.node)},
            {QStringLiteral("Pribor"), e.number},
            {QStringLiteral("Tip"), e.type},
            {QStringLiteral("Slot"), e.slot},
            {QStringLiteral("Param"), e.param},
            {QStringLiteral("Oper"), int(e.op)},
            {QStringLiteral("Ident"), qint64(std::int32_t(e.word))},
            {QStringLiteral("Dannye"), hex(e.data)},
            {QStringLiteral("Istochnik"), e.source},
            {QStringLiteral("Sostoyan"), trailStateText(e.state)},
            {QStringLiteral("DateSost"), e.stateTime.isValid() ? DbValue(e.stateTime) : DbValue()}};
}

DbParams stateParams(qint64 id, TrailState state, const QDateTime& time) {
    return {{QStringLiteral("Sostoyan"), trailStateText(state)},
            {QStringLiteral("DateSost"), time},
            {QStringLiteral("Id"), id}};
}

} // namespace

// Each row is committed on its own.
void insertTrailRow(DbConnection& db, const TrailEntry& e) {
    db.execute(kInsertTrailRow, insertParams(e));
    db.commit();
}

void updateTrailState(DbConnection& db, qint64 id, TrailState state, const QDateTime& time) {
    db.execute(kUpdateTrailState, stateParams(id, state, time));
    db.commit();
}

// The limit is formatted into the statement and raised to at least 1 (a limit of 0 reads one row);
// the filters are bound as parameters. Ordering by ID descending takes the newest rows, then the
// reverse below hands them out oldest first.
QList<TrailEntry> readTrail(DbConnection& db, const TrailFilter& filter) {
    QString sql = QStringLiteral("select first %1 * from ZHURCMD where 1=1").arg(std::max(filter.limit, 1));
    DbParams params;
    if (filter.node) {
        sql += QStringLiteral(" and UZELIDENT=:Uzel");
        params.set(QStringLiteral("Uzel"), qint64(*filter.node));
    }
    if (filter.number) {
        sql += QStringLiteral(" and PRIBORNO=:Pribor");
        params.set(QStringLiteral("Pribor"), *filter.number);
    }
    if (filter.type) {
        sql += QStringLiteral(" and TYPENO=:Tip");
        params.set(QStringLiteral("Tip"), *filter.type);
    }
    sql += QStringLiteral(" order by ID desc");
    QList<TrailEntry> out;
    db.forEach(sql, params, [&out](const DbRow& r) {
        TrailEntry e;
        e.id = r.value(QStringLiteral("ID")).toInt64();
        e.time = r.toDateTime(QStringLiteral("DATECMD"));
        e.node = r.toInt(QStringLiteral("UZELIDENT"));
        e.number = r.toInt(QStringLiteral("PRIBORNO"));
        e.type = r.toInt(QStringLiteral("TYPENO"));
        e.slot = r.toInt(QStringLiteral("SLOT"));
        e.param = r.toInt(QStringLiteral("PARAM"));
        e.op = TrailOp(r.toInt(QStringLiteral("OPER")));
        e.word = std::uint32_t(r.value(QStringLiteral("IDENT")).toInt64());
        e.data = QByteArray::fromHex(r.toString(QStringLiteral("DANNYE")).toLatin1());
        e.source = r.toString(QStringLiteral("ISTOCHNIK"));
        // An unknown or empty state text reads as Sent.
        e.state = stateOf(r.toString(QStringLiteral("SOSTOYAN"))).value_or(TrailState::Sent);
        e.stateTime = r.toDateTime(QStringLiteral("DATESOST"));
        out.append(e);
        return true;
    });
    // Ends the read's transaction.
    db.commit();
    std::reverse(out.begin(), out.end());
    return out;
}

// The read can only return a byte array, so the rows travel through the list both lambdas share;
// the empty array only marks success.
void askTrail(EventReader& reader, const TrailFilter& filter, QObject* context, TrailAnswer done) {
    auto rows = std::make_shared<QList<TrailEntry>>();
    reader.ask(
        context,
        [rows, filter](DbConnection& db) -> std::optional<QByteArray> {
            *rows = readTrail(db, filter);
            return QByteArray();
        },
        [rows, done = std::move(done)](const std::optional<QByteArray>& reply, const QString& error) {
            if (reply)
                done(*rows, QString());
            else
                done(std::nullopt, error);
        });
}

// Returns the affected-row count as reported by execute.
std::uint64_t pruneTrail(DbConnection& db, const QDateTime& before) {
    const auto n = db.execute(kPruneTrail, {{QStringLiteral("Before"), before}});
    db.commit();
    return n;
}

// The text is trimmed, and zero, negative or non-numeric values fall back to the default: " 30 "
// gives 30, "0" gives 365.
int trailDays(const QString& value) {
    bool ok = false;
    const int days = value.trimmed().toInt(&ok);
    return ok && days > 0 ? days : kTrailDefaultDays;
}

// The timer is only configured here; requestSent starts it when the first wait begins.
CommandTracker::CommandTracker(DbConnection& db, const Clock& clock, RequestSender& sender,
                               EventSink postEvent, QObject* parent)
    : QObject(parent), db_(db), clock_(clock), sender_(sender), postEvent_(std::move(postEvent)) {
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &CommandTracker::check);
}

CommandTracker::~CommandTracker() = default;

// prunedOn_ is set to today before the prune runs, so record does not prune again today even if
// this prune failed. The next id follows the largest stored ID; on a failure nextId_ keeps its
// value.
void CommandTracker::open(int keepDays) {
    keepDays_ = keepDays;
    try {
        prunedOn_ = clock_.now().date();
        pruneTrail(db_, clock_.now().addDays(-keepDays_));
        const DbRows rows = db_.query(QStringLiteral("select max(ID) as LAST from ZHURCMD"));
        nextId_ = (rows.empty() ? 0 : rows.front().value(QStringLiteral("LAST")).toInt64()) + 1;
        db_.commit();
    } catch (const DbError& e) {
        dbFailed(e.text());
    }
}

// The streak ends only when record inserts a row successfully; a successful state update does not
// clear the flag.
void CommandTracker::dbFailed(const QString& text) {
    // The console goes on without its trail; one line per failure streak says so.
    if (dbFailing_)
        return;
    dbFailing_ = true;
    if (postEvent_)
        postEvent_(QStringLiteral("Ошибка записи журнала команд: ") + text);
}

// With a writer set, nothing is committed here.
void CommandTracker::write(const QString& sql, const DbParams& params) {
    if (write_) {
        write_(sql, params);
        return;
    }
    db_.execute(sql, params);
    db_.commit();
}

// The id is taken and last_ updated before the write, so numbering and the in-memory last command
// move on even when the database refuses. commandChanged is emitted either way. Pruning runs at
// most once per date of the entry's time.
void CommandTracker::record(TrailEntry& e) {
    e.id = nextId_++;
    e.stateTime = e.time;
    last_[{e.node, makeDeviceKey(e.number, e.type)}] = e;
    try {
        if (prunedOn_ != e.time.date()) {
            prunedOn_ = e.time.date();
            write(kPruneTrail, {{QStringLiteral("Before"), e.time.addDays(-keepDays_)}});
        }
        write(kInsertTrailRow, insertParams(e));
        dbFailing_ = false;
    } catch (const DbError& err) {
        dbFailed(err.text());
    }
    emit commandChanged(e);
}

// last_ is replaced only if it still holds this command, so a late confirmation of an older
// command never hides a newer one.
void CommandTracker::setState(TrailEntry& e, TrailState state) {
    e.state = state;
    e.stateTime = clock_.now();
    const auto key = std::make_pair(e.node, makeDeviceKey(e.number, e.type));
    if (auto it = last_.find(key); it != last_.end() && it->second.id == e.id)
        it->second = e;
    try {
        write(kUpdateTrailState, stateParams(e.id, state, e.stateTime));
    } catch (const DbError& err) {
        dbFailed(err.text());
    }
    emit commandChanged(e);
}

// Only frameSeen creates records; requestSent just looks, so a controller not heard yet has no
// record and gets no wait.
TUstr* CommandTracker::deviceRecord(UzelIdent node, std::uint32_t key, bool create) {
    const auto k = std::make_pair(node, key);
    auto it = records_.find(k);
    if (it != records_.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto rec = createDeviceRecord(deviceType(key), deviceNumber(key), node, 0);
    TUstr* raw = rec.get();
    records_.emplace(k, std::move(rec));
    return raw;
}

// Every trail-worthy request is recorded, failed ones as NotSent. Only a sent Increase or Decrease
// whose current value is known gets a wait, with a deadline 60 seconds on.
void CommandTracker::requestSent(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count,
                                 int result) {
    auto e = trailEntryOf(node, word, data, count);
    if (!e)
        return;
    e->time = clock_.now();
    e->state = result == 0 ? TrailState::Sent : TrailState::NotSent;
    record(*e);
    if (e->state != TrailState::Sent || (e->op != TrailOp::Increase && e->op != TrailOp::Decrease))
        return;

    // A step or switch of one controller is followed; without a value to compare (a parameter
    // the trail cannot read, a controller not heard yet) it stays "отправлено".
    const TUstr* rec = deviceRecord(node, deviceKey(word), false);
    const auto before = rec ? trailValue(*rec, e->slot, e->param) : std::nullopt;
    if (!before)
        return;
    // Several waits may be open for one device; each is confirmed or expires on its own.
    pending_.push_back({*e, before, e->time.addSecs(kConfirmSeconds)});
    if (!timer_.isActive())
        timer_.start();
    // Controllers report their settings only when asked.
    sender_.sendRequest(node, slotDataWord(deviceKey(word), e->slot));
}

// Like requestSent, but the source address is kept and no wait starts, so such commands stay
// "отправлено".
void CommandTracker::commandReceived(const QString& address, UzelIdent node, std::uint32_t word,
                                     const std::uint8_t* data, int count, int result) {
    auto e = trailEntryOf(node, word, data, count);
    if (!e)
        return;
    e->time = clock_.now();
    e->source = address;
    e->state = result == 0 ? TrailState::Sent : TrailState::NotSent;
    record(*e);
}

// For example an Increase from 20 confirms on a report of 21 and keeps waiting on 20. For cyclic,
// switch and weekend parameters any change counts, so 23 stepping up to 0 confirms.
bool CommandTracker::moved(const Pending& p, const TUstr& now) const {
    const auto after = trailValue(now, p.entry.slot, p.entry.param);
    if (!after || !p.before)
        return false;
    if (isCyclic(p.entry.param) || p.entry.param == kSwitchParam || p.entry.param == kWeekendParam)
        return *after != *p.before;
    return p.entry.op == TrailOp::Increase ? *after > *p.before : *after < *p.before;
}

// The frame is decoded before the waits are compared, so they see the newest state. One frame can
// confirm several waits of the same device in this pass.
void CommandTracker::frameSeen(const TCanFrame& frame, UzelIdent node) {
    const std::uint32_t key = deviceKey(frame.ident);
    TUstr* rec = deviceRecord(node, key, true);
    rec->Decode(frame);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->entry.node == node && makeDeviceKey(it->entry.number, it->entry.type) == key &&
            moved(*it, *rec)) {
            TrailEntry e = it->entry;
            // Erased before setState emits commandChanged, so the wait is gone by the time
            // listeners react.
            it = pending_.erase(it);
            setState(e, TrailState::Confirmed);
        } else {
            ++it;
        }
    }
}

// A wait expires once now reaches its deadline; each expiry posts an event naming the command and
// device.
void CommandTracker::check() {
    const QDateTime now = clock_.now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now < it->deadline) {
            ++it;
            continue;
        }
        TrailEntry e = it->entry;
        it = pending_.erase(it);
        setState(e, TrailState::Unconfirmed);
        if (postEvent_)
            postEvent_(QStringLiteral("Нет подтверждения команды \"") + trailCommandText(e) +
                       QStringLiteral("\" (%1, %2) от ").arg(trailSlotText(e), trailParamText(e)) +
                       trailDeviceText(e));
    }
    // requestSent starts the timer again for the next wait.
    if (pending_.empty())
        timer_.stop();
}

// Memory is checked first. With a reader set, the database is not read on this thread; the caller
// is left to askLastCommand.
std::optional<TrailEntry> CommandTracker::lastCommand(UzelIdent node, int number, int type) {
    if (auto it = last_.find({node, makeDeviceKey(number, type)}); it != last_.end())
        return it->second;
    if (reader_)
        return std::nullopt;
    try {
        TrailFilter f;
        f.node = node;
        f.number = number;
        f.type = type;
        f.limit = 1;
        const QList<TrailEntry> rows = readTrail(db_, f);
        if (!rows.isEmpty())
            return rows.front();
    } catch (const DbError& err) {
        dbFailed(err.text());
    }
    return std::nullopt;
}

// A failed read is dropped: `done` is not called and the error text is ignored.
bool CommandTracker::askLastCommand(UzelIdent node, int number, int type, QObject* context,
                                    std::function<void(const std::optional<TrailEntry>&)> done) {
    if (!reader_)
        return false;
    TrailFilter f;
    f.node = node;
    f.number = number;
    f.type = type;
    f.limit = 1;
    askTrail(*reader_, f, context,
             [done = std::move(done)](const std::optional<QList<TrailEntry>>& rows, const QString&) {
                 if (rows)
                     done(rows->isEmpty() ? std::nullopt : std::optional<TrailEntry>(rows->front()));
             });
    return true;
}

// The start value comes from lastCommand; when there is none, the trail is asked through the
// reader. Without a reader askLastCommand does nothing, and the text stays empty until a command
// comes.
LastCommandWatch::LastCommandWatch(CommandTracker& tracker, UzelIdent node, int number, int type,
                                   QObject* parent)
    : QObject(parent), node_(node), number_(number), type_(type),
      last_(tracker.lastCommand(node, number, type)) {
    if (last_)
        text_ = trailStatusLine(*last_);
    else
        tracker.askLastCommand(node, number, type, this, [this](const std::optional<TrailEntry>& e) {
            // A command of this run may have come first.
            if (!e || (last_ && e->id <= last_->id))
                return;
            last_ = e;
            text_ = trailStatusLine(*e);
            emit changed(text_);
        });
    // An equal id passes, so state changes of the current command refresh the text; older commands
    // are ignored.
    connect(&tracker, &CommandTracker::commandChanged, this, [this](const TrailEntry& e) {
        if (e.node != node_ || e.number != number_ || e.type != type_ || (last_ && e.id < last_->id))
            return;
        last_ = e;
        text_ = trailStatusLine(e);
        emit changed(text_);
    });
}

} // namespace kelcon
