/*
 * Records one alarm at every destination that its source calls for. destinationsOf builds the
 * table for each source, raise looks it up, and RecordAlarm takes the frame table with the window,
 * signal and forwarding switched off. record then walks the destinations in a fixed order. Mail,
 * forwarding and the broker are reached only when a delivery object has been set.
 */
#include "alarms/AlarmRecorder.h"

#include "core/ConsoleState.h"
#include "core/DbErrorReporter.h"
#include "core/EventLog.h"
#include "core/Views.h"
#include "storage/Db.h"

namespace kelcon {

// Every source gets the window, signal, event line and broker. Frame adds the table, pop-up, mail,
// error file and record forwarding. NodeMessage adds text forwarding, Inactivity adds record
// forwarding, and Forwarded adds nothing.
AlarmDestinations destinationsOf(AlarmSource source) {
    AlarmDestinations d;
    d.restoreWindow = true;
    d.indicator = true;
    d.eventLine = true;
    d.broker = true;
    switch (source) {
    case AlarmSource::Frame:
        d.table = d.popup = d.mail = d.errorFile = d.forwardRecord = true;
        break;
    case AlarmSource::NodeMessage:
        d.forwardText = true;
        break;
    case AlarmSource::Forwarded:
        break;
    case AlarmSource::Inactivity:
        d.forwardRecord = true;
        break;
    }
    return d;
}

AlarmRecorder::AlarmRecorder(Deps deps, QObject* parent) : QObject(parent), d_(deps) {}

void AlarmRecorder::raise(const Alarm& alarm) {
    record(alarm, destinationsOf(alarm.source));
}

void AlarmRecorder::RecordAlarm(const QString& text, const QDateTime& time, UzelIdent node) {
    AlarmDestinations to = destinationsOf(AlarmSource::Frame);
    to.restoreWindow = to.indicator = to.forwardRecord = false;
    Alarm a;
    a.text = text;
    a.time = time;
    a.node = node;
    record(a, to);
}

void AlarmRecorder::acknowledge() {
    if (d_.popup)
        d_.popup->hide();
    d_.state.setAlarmIndicatorOn({}, false);
}

void AlarmRecorder::record(const Alarm& alarm, const AlarmDestinations& to) {
    const QString line = logLine(alarm.time, alarm.text);
    if (to.restoreWindow && d_.view)
        d_.view->restoreFromTray();
    if (to.indicator)
        d_.state.setAlarmIndicatorOn({}, true);
    if (to.eventLine)
        d_.log.PostEventAt(alarm.text, alarm.time);
    // When a table writer is set, the row goes only to it and the direct insert is skipped. Either
    // way the text is cut to 50 characters.
    if (to.table && tableWriter_) {
        tableWriter_(alarm.time, alarm.node, alarm.text.left(50));
    } else if (to.table) {
        try {
            // The node number is spliced into the SQL text, while the time and text are bound
            // parameters.
            d_.db.execute(
                QStringLiteral("insert into SPISAVAR (DateInf,UzelIdent,TextAvar) values (:DateTime,") +
                    QString::number(alarm.node) + QStringLiteral(",:TAvar)"),
                {{QStringLiteral("DateTime"), alarm.time}, {QStringLiteral("TAvar"), alarm.text.left(50)}});
        } catch (const DbError& e) {
            // A failed insert costs only the row; the destinations after it are still reached.
            d_.errors.report(e.text());
        }
    }
    if (to.popup && d_.popup)
        d_.popup->addAlarmLine(line);
    if (to.mail && delivery_)
        delivery_->mailLine(line);
    if (to.errorFile)
        d_.log.appendErrorLine(line);
    if (to.forwardRecord && delivery_)
        delivery_->forwardRecord(alarm.frame);
    if (to.forwardText && delivery_)
        delivery_->forwardText(alarm.sapMessage);
    if (to.broker && delivery_)
        delivery_->publish(alarm);
}

} // namespace kelcon
