#include "alarms/AlarmOutbox.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <array>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace kelcon {

namespace {

constexpr std::uint8_t kDone = 0x7F;
constexpr qsizetype kRecordHead = 8;          // length and checksum
constexpr qsizetype kPayloadHead = 9;         // kind and id
constexpr quint32 kLargestPayload = 1u << 20; // an alarm is a line; anything this long is damage
constexpr qint64 kRewriteAfterDoneBytes = 64 * 1024;

constexpr std::array<quint32, 256> makeCrcTable() {
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

quint32 crc32(QByteArrayView bytes) {
    static constexpr std::array<quint32, 256> table = makeCrcTable();
    quint32 c = 0xFFFFFFFFu;
    for (char b : bytes)
        c = table[(c ^ std::uint8_t(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

QByteArray payload(std::uint8_t kind, std::uint64_t id, const QByteArray& body) {
    QByteArray p(kPayloadHead, '\0');
    p[0] = char(kind);
    qToLittleEndian<quint64>(id, p.data() + 1);
    return p + body;
}

bool syncFile(QFile& file) {
    return file.flush() && ::fsync(file.handle()) == 0;
}

// A rename is durable only once the folder's entry is on disk too.
void syncFolder(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

AlarmOutbox::AlarmOutbox(QString path, EventSink postEvent)
    : path_(std::move(path)), postEvent_(std::move(postEvent)) {}

const QByteArray& AlarmOutbox::header() {
    static const QByteArray h("KOUTBOX1", 8);
    return h;
}

QByteArray AlarmOutbox::frame(const QByteArray& payload) {
    QByteArray out(kRecordHead, '\0');
    qToLittleEndian<quint32>(quint32(payload.size()), out.data());
    qToLittleEndian<quint32>(crc32(payload), out.data() + 4);
    return out + payload;
}

QList<AlarmOutbox::Entry> AlarmOutbox::open() {
    live_.clear();
    nextId_ = 1;
    doneBytes_ = 0;

    QFile file(path_);
    QByteArray bytes;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            reportWriteError();
            return {};
        }
        bytes = file.readAll();
        file.close();
    }
    if (!bytes.startsWith(header())) {
        // A header cut short is a file that was being created: nothing was queued in it yet.
        if (!header().startsWith(bytes)) {
            // Not ours, or its first bytes never reached the disk: kept for a look, not replayed.
            // Numbered past the ones already set aside: an earlier one may be the only copy of
            // what it held.
            QString aside = path_ + QStringLiteral(".bad");
            for (int n = 1; QFile::exists(aside); ++n)
                aside = path_ + QStringLiteral(".bad.%1").arg(n);
            QFile::rename(path_, aside);
            if (postEvent_)
                postEvent_(QStringLiteral("Файл очереди аварий не распознан и отложен как ") +
                           QFileInfo(aside).fileName());
        }
        rewrite();
        return {};
    }

    qsizetype at = header().size();
    while (at < bytes.size()) {
        if (bytes.size() - at < kRecordHead)
            break;
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        const quint32 crc = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        if (length < kPayloadHead || length > kLargestPayload ||
            bytes.size() - at - kRecordHead < qsizetype(length))
            break;
        const QByteArrayView p(bytes.constData() + at + kRecordHead, length);
        if (crc32(p) != crc)
            break;
        const auto kind = std::uint8_t(p[0]);
        const quint64 id = qFromLittleEndian<quint64>(p.data() + 1);
        const QByteArrayView body = p.sliced(kPayloadHead);
        if (kind == kDone) {
            for (qsizetype i = 0; i + 8 <= body.size(); i += 8)
                live_.erase(qFromLittleEndian<quint64>(body.data() + i));
            doneBytes_ += kRecordHead + length;
        } else if (kind >= std::uint8_t(Kind::MailLine) && kind <= std::uint8_t(Kind::Broker)) {
            live_[id] = Entry{id, Kind(kind), body.toByteArray()};
            nextId_ = std::max<std::uint64_t>(nextId_, id + 1);
        }
        at += kRecordHead + length;
    }

    if (at < bytes.size()) {
        // A power loss in the middle of an append: what follows the last whole record is lost.
        if (postEvent_)
            postEvent_(QStringLiteral("Очередь аварий: поврежденный конец файла пропущен (%1 байт)")
                           .arg(bytes.size() - at));
        if (file.open(QIODevice::ReadWrite)) {
            file.resize(at);
            syncFile(file);
            file.close();
        }
    }
    if (live_.empty() ? at > header().size() : doneBytes_ > kRewriteAfterDoneBytes)
        rewrite();

    QList<Entry> entries;
    for (const auto& [id, e] : live_)
        entries.append(e);
    return entries;
}

std::uint64_t AlarmOutbox::append(Kind kind, const QByteArray& body, bool durable) {
    const std::uint64_t id = nextId_;
    if (!writeRecord(payload(std::uint8_t(kind), id, body), durable)) {
        reportWriteError();
        return 0;
    }
    writeFailing_ = false;
    ++nextId_;
    live_[id] = Entry{id, kind, body};
    return id;
}

void AlarmOutbox::remove(std::span<const std::uint64_t> ids) {
    QByteArray done;
    for (std::uint64_t id : ids) {
        if (live_.erase(id)) {
            QByteArray le(8, '\0');
            qToLittleEndian<quint64>(id, le.data());
            done += le;
        }
    }
    if (done.isEmpty())
        return;
    if (live_.empty()) {
        // Nothing waits: cutting the file back to its header is one sync, where a rewrite takes
        // three. A crash before the cut replays what was delivered last, at worst.
        QFile file(path_);
        if (file.open(QIODevice::ReadWrite) && file.size() >= header().size() &&
            file.resize(header().size()) && syncFile(file)) {
            doneBytes_ = 0;
            return;
        }
        rewrite();
        return;
    }
    const QByteArray p = payload(kDone, 0, done);
    if (!writeRecord(p)) {
        // Not fatal: the entries go out again after a restart, which is the safe side.
        reportWriteError();
        return;
    }
    doneBytes_ += kRecordHead + p.size();
    if (doneBytes_ > kRewriteAfterDoneBytes)
        rewrite();
}

bool AlarmOutbox::writeRecord(const QByteArray& p, bool durable) {
    QFile file(path_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    if (file.size() == 0 && file.write(header()) != header().size())
        return false;
    const QByteArray bytes = frame(p);
    if (file.write(bytes) != bytes.size())
        return false;
    return durable ? syncFile(file) : file.flush();
}

bool AlarmOutbox::sync() {
    // The records written without a sync are in the file's cached pages; a sync of any descriptor
    // of the file takes them to the disk.
    QFile file(path_);
    if (file.open(QIODevice::ReadWrite | QIODevice::Append) && syncFile(file))
        return true;
    reportWriteError();
    return false;
}

void AlarmOutbox::rewrite() {
    // The waiting entries go to a new file that replaces the old one in one rename, so a crash
    // leaves either file whole.
    const QString temp = path_ + QStringLiteral(".tmp");
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        reportWriteError();
        return;
    }
    QByteArray bytes = header();
    for (const auto& [id, e] : live_)
        bytes += frame(payload(std::uint8_t(e.kind), id, e.body));
    const bool written = file.write(bytes) == bytes.size() && syncFile(file);
    file.close();
    if (!written ||
        std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path_).constData()) != 0) {
        QFile::remove(temp);
        reportWriteError();
        return;
    }
    syncFolder(path_);
    doneBytes_ = 0;
}

void AlarmOutbox::reportWriteError() {
    if (writeFailing_)
        return;
    writeFailing_ = true;
    if (postEvent_)
        postEvent_(QStringLiteral("Ошибка записи файла очереди аварий ") + QFileInfo(path_).fileName());
}

void OutboxLedger::add(std::uint64_t id, qsizetype length) {
    entries_.emplace_back(id, length);
}

std::vector<std::uint64_t> OutboxLedger::take(qsizetype chars) {
    std::vector<std::uint64_t> ids;
    while (!entries_.empty() && entries_.front().second <= chars) {
        chars -= entries_.front().second;
        if (entries_.front().first != 0)
            ids.push_back(entries_.front().first);
        entries_.pop_front();
    }
    return ids;
}

std::vector<std::uint64_t> OutboxLedger::takeAll() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, length] : entries_)
        if (id != 0)
            ids.push_back(id);
    entries_.clear();
    return ids;
}

} // namespace kelcon
