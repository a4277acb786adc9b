#include "alarms/Forward.h"

#include "core/ConsoleState.h"
#include "nodelink/Messages.h"
#include "storage/Settings.h"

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
    // Errors are swallowed: the queues stay and the minute retry tries again.
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this] { batch_ = Batch::None; });
}

AlarmForwarder::~AlarmForwarder() {
    socket_.disconnect(this);
    socket_.abort();
}

void AlarmForwarder::ForwardAlarmRecord(const TCanFrame& frame) {
    if (!d_.state.settings.forwardAlarms)
        return;
    SpAvar a;
    a.ident = frame.ident;
    a.len = std::uint8_t(frame.len & 0x0F);
    std::memcpy(a.data, frame.data.data(), std::min<std::size_t>(a.len, sizeof a.data));
    a.time = toDayCount(d_.clock.now());
    records_.push_back(a);
    startAttempt();
}

void AlarmForwarder::ForwardAlarmText(QByteArrayView sapMessage) {
    if (!d_.state.settings.forwardAlarms)
        return;
    texts_.push_back({sapMessage.toByteArray(), toDayCount(d_.clock.now())});
    startAttempt();
}

void AlarmForwarder::retry() {
    if ((records_.empty() && texts_.empty()) || !d_.state.settings.forwardAlarms)
        return;
    if (socket_.state() == QAbstractSocket::UnconnectedState ||
        attemptStarted_.secsTo(d_.clock.now()) >= kStuckAttemptSeconds) {
        socket_.abort();
        startAttempt();
    }
}

QString AlarmForwarder::dispatcherAddress() {
    // The settings dialog may have changed the address since start; the stored value is the one.
    try {
        return d_.settings.read(QStringLiteral("ip_alert")).trimmed();
    } catch (const DbError&) {
        return d_.state.settings.ipAlert.trimmed();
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
    d_.state.alarmForwardBusy = true;
    attemptStarted_ = d_.clock.now();
    batch_ = Batch::None;
    socket_.connectToHost(host, d_.state.settings.remotePort);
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
        d_.state.alarmForwardBusy = false;
    }
}

void AlarmForwarder::onBytesWritten(qint64 n) {
    if (batch_ == Batch::None)
        return;
    batchUnwritten_ -= n;
    if (batchUnwritten_ > 0)
        return;
    if (batch_ == Batch::Texts)
        texts_.erase(texts_.begin(), texts_.begin() + std::ptrdiff_t(batchCount_));
    else
        records_.erase(records_.begin(), records_.begin() + std::ptrdiff_t(batchCount_));
    batch_ = Batch::None;
    alertMode_ = false;
    d_.state.alarmForwardBusy = false;
    socket_.disconnectFromHost();
}

void AlarmForwarder::onClosed() {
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
