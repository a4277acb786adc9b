#pragma once

#include "alarms/AlarmOutbox.h"
#include "can/CanFrame.h"
#include "core/DateTime.h"
#include "nodelink/Records.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <deque>

namespace kelcon {

class SettingsStore;
class ConsoleState;

// A "SAP" alarm message of a GSM node waiting to be passed on; only the text travels.
struct SpAvarPlata {
    QByteArray text; // the 50 characters as they arrived
    double time = 0; // day count of the moment it was queued
};

// Passes every alarm this node raises on to the dispatcher's console (setting ip_alert) over the
// node link. The alarms wait in two queues; each forwarding connection carries either all queued
// texts or all queued records and is closed once they are written. The connection is the
// forwarder's own: the operator's remote-mode connection is never touched.
class AlarmForwarder : public QObject {
    Q_OBJECT
public:
    struct Deps {
        ConsoleState& state;
        const Clock& clock;
        SettingsStore& settings; // ip_alert as last saved
    };

    explicit AlarmForwarder(Deps deps, QObject* parent = nullptr);
    ~AlarmForwarder() override;

    // A received frame that was recorded as an alarm (identifier 0, length 0: inactive devices).
    void ForwardAlarmRecord(const TCanFrame& frame);
    // A GSM node's "SAP" message as received.
    void ForwardAlarmText(QByteArrayView sapMessage);
    // The main tick's minute step: a forwarding that failed is tried again while anything waits.
    void retry();

    // From here on every queued alarm is also kept in the outbox until a connection that carried
    // it was closed cleanly after its last byte was written.
    void setOutbox(AlarmOutbox* outbox) { outbox_ = outbox; }
    // Alarms an earlier run left in the outbox, back at the end of their queues (retry sends them).
    void restoreRecord(std::uint64_t id, const SpAvar& record);
    void restoreText(std::uint64_t id, const SpAvarPlata& text);

    bool alertMode() const { return alertMode_; }
    QAbstractSocket::SocketState connectionState() const { return socket_.state(); }
    const std::deque<SpAvar>& records() const { return records_; }
    const std::deque<SpAvarPlata>& texts() const { return texts_; }

private:
    void startAttempt();
    bool SendQueuedAlarms();
    void onConnected();
    void onBytesWritten(qint64 n);
    void onClosed();
    void onError(QAbstractSocket::SocketError error);
    void batchDelivered();
    QString dispatcherAddress();

    Deps d_;
    QTcpSocket socket_;
    std::deque<SpAvar> records_;
    std::deque<SpAvarPlata> texts_;
    // The outbox entries of the queues, element by element (0: not kept durably).
    std::deque<std::uint64_t> recordIds_, textIds_;
    AlarmOutbox* outbox_ = nullptr;
    bool alertMode_ = false;
    QDateTime attemptStarted_;
    // What the open connection carries: which queue, how many of its elements, and how many of
    // their bytes are still to be written. Elements leave their queue only once all are written
    // and the connection then closed without an error.
    enum class Batch { None, Texts, Records } batch_ = Batch::None;
    std::size_t batchCount_ = 0;
    qint64 batchUnwritten_ = 0;
    bool batchWritten_ = false;
};

} // namespace kelcon
