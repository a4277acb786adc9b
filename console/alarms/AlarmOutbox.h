#pragma once

#include "core/EventSink.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace kelcon {

// Alarms on their way to the mail server, the dispatcher's console or the MQTT broker, kept in a small
// append-only file of the working folder so that a stop, a kill or a power loss does not forget them. It
// stands apart from the event database on purpose: a broken database is one of the things an alarm may be
// about.
//
// The file is a header and a sequence of records, each a 32-bit length, a CRC-32 of the payload
// and the payload (kind, id, body). Delivered alarms are not cut out of the file: a "done" record
// names them, and the file is rewritten once nothing is waiting or the done records outweigh the
// rest. A record counts as written only after fsync, so an alarm is queued exactly when its record
// can be read back after a crash; a tail cut short by a power loss fails its length or checksum
// and is skipped.
class AlarmOutbox {
public:
    enum class Kind : std::uint8_t {
        MailLine = 1, // an alarm line for the mail, without its CR LF
        Record = 2,   // a forwarded alarm record, the 24 bytes of its "PAS" payload
        Text = 3,     // a GSM node's alarm message: the queue time (8 bytes) and the text
        Broker = 4,   // the alarm's MQTT message (JSON, UTF-8), its id inside
    };
    struct Entry {
        std::uint64_t id = 0;
        Kind kind = Kind::MailLine;
        QByteArray body;
    };

    AlarmOutbox(QString path, EventSink postEvent);

    // Reads what an earlier run left, in the order it was queued. A damaged tail is cut off with an
    // event line; a file that is not an outbox at all is set aside under another name.
    QList<Entry> open();

    // Queues one alarm durably; 0 when the record could not be written (reported once per failure
    // streak: the alarm still goes out from memory, it just does not survive a restart).
    std::uint64_t append(Kind kind, const QByteArray& body) { return append(kind, body, true); }
    // `durable` false: written, and durable only after the next sync(), which takes every record
    // written so far in one disk sync. For a destination that sends nothing before that.
    std::uint64_t append(Kind kind, const QByteArray& body, bool durable);
    // False when the file could not be synced (reported like a failed append).
    bool sync();

    // Delivered or given up: the entries leave the outbox.
    void remove(std::span<const std::uint64_t> ids);

    int waiting() const { return int(live_.size()); }
    const QString& path() const { return path_; }

    // The file's bytes for a payload; exposed for the tests that damage files on purpose.
    static QByteArray frame(const QByteArray& payload);
    static const QByteArray& header();

private:
    bool writeRecord(const QByteArray& payload, bool durable = true);
    void rewrite();
    void reportWriteError();

    QString path_;
    EventSink postEvent_;
    std::map<std::uint64_t, Entry> live_; // ids grow with every append, so this is queue order
    std::uint64_t nextId_ = 1;
    qint64 doneBytes_ = 0;
    bool writeFailing_ = false;
};

// Which outbox entries a queue of alarm lines carries, front first, with their length in the
// queued text, so that a letter that took the first n characters releases exactly its entries.
class OutboxLedger {
public:
    void add(std::uint64_t id, qsizetype length);
    // The entries wholly inside the first n characters; they leave the ledger.
    std::vector<std::uint64_t> take(qsizetype chars);
    std::vector<std::uint64_t> takeAll();
    bool empty() const { return entries_.empty(); }

private:
    // Id 0: a line that could not be written durably; it still takes its place in the text.
    std::deque<std::pair<std::uint64_t, qsizetype>> entries_;
};

} // namespace kelcon
