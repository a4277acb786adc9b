#include "alarms/AlarmForwarder.h"

#include "core/ConsoleState.h"
#include "nodelink/Messages.h"
#include "storage/SettingsStore.h"

#include <QPointer>

#include <algorithm>
#include <cstring>

namespace kelcon {

namespace {
// An attempt that has neither failed nor finished after this long is started again.
constexpr qint64 kStuckAttemptSeconds = 60;
} // namespace

AlarmForwarder::AlarmForwarder(Deps deps, QObject* parent) : QObject(parent), d_(deps) {
    connect(&socket_, &QTcpSocket::connected, this, &AlarmForwarder::onConnected);
    connect(&socket_, &QTcpSocket::bytesWritten, this, &AlarmForwarder::onBytesWritten);
    connect(&socket_, &QTcpSocket::disconnected, this, &AlarmForwarder::onClosed);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &AlarmForwarder::onError);
}

AlarmForwarder::~AlarmForwarder() {
    socket_.disconnect(this);
    socket_.abort();
}

void AlarmForwarder::ForwardAlarmRecord(const TCanFrame& frame) {
    if (!d_.state.settings().forwardAlarms)
        return;
    SpAvar a;
    a.ident = frame.ident;
    a.len = std::uint8_t(frame.len & 0x0F);
    std::memcpy(a.data, frame.data.data(), std::min<std::size_t>(a.len, sizeof a.data));
    a.time = toDayCount(d_.clock.now());
    records_.push_back(a);
    recordIds_.push_back(outbox_ ? outbox_->append(AlarmOutbox::Kind::Record,
                                                   QByteArray(reinterpret_cast<const char*>(&a), sizeof a))
                                 : 0);
    startAttempt();
}

void AlarmForwarder::ForwardAlarmText(QByteArrayView sapMessage) {
    if (!d_.state.settings().forwardAlarms)
        return;
    texts_.push_back({sapMessage.toByteArray(), toDayCount(d_.clock.now())});
    QByteArray body(sizeof(double), '\0');
    std::memcpy(body.data(), &texts_.back().time, sizeof(double));
    textIds_.push_back(outbox_ ? outbox_->append(AlarmOutbox::Kind::Text, body + texts_.back().text) : 0);
    startAttempt();
}

void AlarmForwarder::restoreRecord(std::uint64_t id, const SpAvar& record) {
    records_.push_back(record);
    recordIds_.push_back(id);
}

void AlarmForwarder::restoreText(std::uint64_t id, const SpAvarPlata& text) {
    texts_.push_back(text);
    textIds_.push_back(id);
}

void AlarmForwarder::retry() {
    if ((records_.empty() && texts_.empty()) || !d_.state.settings().forwardAlarms)
        return;
    if (socket_.state() == QAbstractSocket::UnconnectedState ||
        attemptStarted_.secsTo(d_.clock.now()) >= kStuckAttemptSeconds) {
        // An aborted connection may drop what it still held: its batch counts as not delivered.
        batch_ = Batch::None;
        socket_.abort();
        startAttempt();
    }
}

QString AlarmForwarder::dispatcherAddress() {
    // The settings dialog may have changed the address since start; the stored value is the one.
    try {
        return d_.settings.read(QStringLiteral("ip_alert")).trimmed();
    } catch (const DbError&) {
        return d_.state.settings().ipAlert.trimmed();
    }
}

void AlarmForwarder::startAttempt() {
    // An attempt under way takes whatever has been queued by the time it connects; one that is
    // sending now is followed by the next as soon as it is done.
    if (socket_.state() != QAbstractSocket::UnconnectedState)
        return;
    const QString host = dispatcherAddress();
    if (host.isEmpty())
        return;
    alertMode_ = true;
    d_.state.setAlarmForwardBusy({}, true);
    attemptStarted_ = d_.clock.now();
    batch_ = Batch::None;
    batchWritten_ = false;
    socket_.connectToHost(host, d_.state.settings().remotePort);
}

bool AlarmForwarder::SendQueuedAlarms() {
    QByteArray out;
    if (!texts_.empty()) {
        for (const SpAvarPlata& t : texts_)
            out += t.text;
        batch_ = Batch::Texts;
        batchCount_ = texts_.size();
    } else if (!records_.empty()) {
        for (const SpAvar& r : records_)
            out += buildPas(r);
        batch_ = Batch::Records;
        batchCount_ = records_.size();
    } else {
        return false;
    }
    batchUnwritten_ = out.size();
    socket_.write(out);
    return true;
}

void AlarmForwarder::onConnected() {
    if (!SendQueuedAlarms()) {
        // Nothing left to say: an idle connection would only block the next attempt.
        socket_.disconnectFromHost();
        alertMode_ = false;
        d_.state.setAlarmForwardBusy({}, false);
    }
}

void AlarmForwarder::onBytesWritten(qint64 n) {
    if (batch_ == Batch::None)
        return;
    batchUnwritten_ -= n;
    if (batchUnwritten_ > 0 || batchWritten_)
        return;
    batchWritten_ = true;
    alertMode_ = false;
    d_.state.setAlarmForwardBusy({}, false);
    socket_.disconnectFromHost();
}

void AlarmForwarder::onError(QAbstractSocket::SocketError error) {
    // Errors are swallowed: the queues stay and the minute retry tries again. A peer that closes
    // first once everything was written has still taken it all.
    if (!(batchWritten_ && error == QAbstractSocket::RemoteHostClosedError))
        batch_ = Batch::None;
}

void AlarmForwarder::batchDelivered() {
    auto drop = [this](auto& queue, std::deque<std::uint64_t>& ids) {
        const auto n = std::ptrdiff_t(std::min(batchCount_, queue.size()));
        queue.erase(queue.begin(), queue.begin() + n);
        std::vector<std::uint64_t> done(ids.begin(), ids.begin() + n);
        ids.erase(ids.begin(), ids.begin() + n);
        if (outbox_)
            outbox_->remove(done);
    };
    if (batch_ == Batch::Texts)
        drop(texts_, textIds_);
    else
        drop(records_, recordIds_);
    batch_ = Batch::None;
    batchWritten_ = false;
}

void AlarmForwarder::onClosed() {
    if (batch_ != Batch::None && batchWritten_)
        batchDelivered();
    else
        batch_ = Batch::None; // closed before all was written: it stays queued for the next attempt
    // A connection that delivered its batch is followed at once by the next one for what is still
    // queued (the records behind the texts, alarms raised meanwhile); a failed one waits for the
    // minute retry.
    if (alertMode_ || (records_.empty() && texts_.empty()))
        return;
    QPointer<AlarmForwarder> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->startAttempt();
        },
        Qt::QueuedConnection);
}

} // namespace kelcon
