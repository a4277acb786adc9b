#pragma once

#include "core/FrameRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kelcon {

// Where an alarm comes from; each source has its own destinations (AlarmRecorder says which).
enum class AlarmSource {
    Frame,       // a controller's alarm or conflict report, of the own bus or of a GSM node
    NodeMessage, // a GSM node's "SAP" line
    Forwarded,   // a "PAS" record another console forwarded to this dispatcher
    Inactivity,  // "Авария - есть неактивные устройства"
};

struct Alarm {
    AlarmSource source = AlarmSource::Frame;
    QString text;
    QDateTime time;
    UzelIdent node = 0;
    TCanFrame frame;       // Frame: the report; Inactivity: word 0, length 0
    QByteArray sapMessage; // NodeMessage: the message as received, for forwarding
};

// Raising an alarm is one call, whatever fails on the way: the destinations that do not need the
// database are always reached.
class AlarmSink {
public:
    virtual ~AlarmSink() = default;
    virtual void raise(const Alarm& alarm) = 0;
    // The operator has seen the alarms (closed the pop-up, cleared the lists, or a peer spoke to
    // this console): the alarm indicator stops and the pop-up hides. The one place the indicator
    // is switched off.
    virtual void acknowledge() = 0;
};

// Where a recorded alarm leaves this console: forwarding to the dispatcher, the alarm mail and the
// MQTT broker.
class AlarmDelivery {
public:
    virtual ~AlarmDelivery() = default;
    virtual void forwardRecord(const TCanFrame& frame) = 0;
    virtual void forwardText(const QByteArray& sapMessage) = 0;
    virtual void mailLine(const QString& line) = 0;
    // Every recorded alarm, whatever its source, to the site's MQTT broker when one is set.
    virtual void publish(const Alarm&) {}
};

} // namespace kelcon
