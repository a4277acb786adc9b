#include "alarms/Forward.h"

#include "can/AlarmText.h"
#include "core/Console.h"
#include "core/Views.h"
#include "nodelink/Messages.h"

#include <QPointer>

#include <algorithm>
#include <cstring>

namespace kelcon {

namespace {
// An attempt that has neither failed nor finished after this long is started again.
constexpr qint64 kStuckAttemptSeconds = 60;
} // namespace

AlarmForwarder::AlarmForwarder(Console& console, QObject* parent) : QObject(parent), console_(console) {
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
    if (!console_.state().settings.forwardAlarms)
        return;
    SpAvar a;
    a.ident = frame.ident;
    a.len = std::uint8_t(frame.len & 0x0F);
    std::memcpy(a.data, frame.data.data(), std::min<std::size_t>(a.len, sizeof a.data));
    a.time = toDayCount(console_.clock().now());
    records_.push_back(a);
    recordIds_.push_back(outbox_ ? outbox_->append(AlarmOutbox::Kind::Record,
                                                   QByteArray(reinterpret_cast<const char*>(&a), sizeof a))
                                 : 0);
    startAttempt();
}

void AlarmForwarder::ForwardAlarmText(QByteArrayView sapMessage) {
    if (!console_.state().settings.forwardAlarms)
        return;
    texts_.push_back({sapMessage.toByteArray(), toDayCount(console_.clock().now())});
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
    if ((records_.empty() && texts_.empty()) || !console_.state().settings.forwardAlarms)
        return;
    if (socket_.state() == QAbstractSocket::UnconnectedState ||
        attemptStarted_.secsTo(console_.clock().now()) >= kStuckAttemptSeconds) {
        // An aborted connection may drop what it still held: its batch counts as not delivered.
        batch_ = Batch::None;
        socket_.abort();
        startAttempt();
    }
}

QString AlarmForwarder::dispatcherAddress() {
    // The settings dialog may have changed the address since start; the stored value is the one.
    try {
        return console_.settings().read(QStringLiteral("ip_alert")).trimmed();
    } catch (const DbError&) {
        return console_.state().settings.ipAlert.trimmed();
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
    console_.state().alarmForwardBusy = true;
    attemptStarted_ = console_.clock().now();
    batch_ = Batch::None;
    batchWritten_ = false;
    socket_.connectToHost(host, console_.state().settings.remotePort);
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
        console_.state().alarmForwardBusy = false;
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
    console_.state().alarmForwardBusy = false;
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

namespace {

// A length past the eight data bytes (a peer's garbage) is cut to them.
QString ForwardedAlarmText(Console& console, const SpAvar& alarm, const QString& peerName) {
    TCanFrame f;
    f.ident = alarm.ident;
    f.len = std::uint8_t(std::min<int>(alarm.len & 0x0F, int(sizeof alarm.data)));
    std::memcpy(f.data.data(), alarm.data, f.len);
    QString text;
    try {
        text = console.dispatcher().alarmText ? console.dispatcher().alarmText(f, 0).text
                                              : AlarmText(f, 0, AlarmNames{}).text;
    } catch (const DbError&) {
        // Without the register the line goes out without the building's name.
        text = AlarmText(f, 0, AlarmNames{}).text;
    }
    return text + QStringLiteral(" на: ") + peerName;
}

} // namespace

void PostForwardedAlarm(Console& console, const SpAvar& alarm, const QString& peerName) {
    const QString text = ForwardedAlarmText(console, alarm, peerName);
    console.state().alarmIndicatorOn = true;
    if (MainView* view = console.view())
        view->restoreFromTray();
    // A time no clock can show (a peer's garbage) gives way to the time of arrival.
    QDateTime time = fromDayCount(alarm.time);
    if (!time.isValid())
        time = console.clock().now();
    console.log().PostEventAt(text, time);
}

void attachAlarmForwarder(Console& console, AlarmForwarder& forwarder) {
    QPointer<AlarmForwarder> f(&forwarder);
    console.dispatcher().forwardAlarm = [f](const TCanFrame& frame, const QDateTime&, UzelIdent) {
        if (f)
            f->ForwardAlarmRecord(frame);
    };
    console.hooks().retryAlarmForwarding = [f] {
        if (f)
            f->retry();
    };
}

} // namespace kelcon
