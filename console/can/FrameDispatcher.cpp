/*
 * Runs every received frame through a fixed chain of steps, each guarded so that a database error
 * is reported and the following steps still run. Register and frame-log writes go to the store
 * when one is set, and otherwise to the dispatcher's own register and log.
 */
#include "can/FrameDispatcher.h"

#include "can/DeviceRegister.h"
#include "can/Links.h"
#include "core/Alarm.h"
#include "core/ConsoleState.h"
#include "core/DbErrorReporter.h"
#include "storage/Db.h"
#include "storage/FrameLog.h"

namespace kelcon {

// Reports a DbError raised by the step and swallows it; any other exception passes on.
template <class Step> void FrameDispatcher::run(Step&& step) {
    try {
        step();
    } catch (const DbError& e) {
        d_.errors.report(e.text());
    }
}

AlarmTextResult FrameDispatcher::alarmTextOf(const TCanFrame& frame, UzelIdent node) {
    try {
        return alarmText(frame, node, names_);
    } catch (const DbError& e) {
        d_.errors.report(e.text());
        // After a database failure the line is built again without the building-name lookup, so an
        // alarm still gets its text.
        AlarmNames withoutRegister = names_;
        withoutRegister.buildingName = nullptr;
        return alarmText(frame, node, withoutRegister);
    }
}

void FrameDispatcher::dispatch(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node) {
    if (!store_)
        run([&] { d_.frameLog.tableFor(receiveTime); });
    if (registry_)
        run([&] { registry_->relayToConsoles(frame, node); });
    if (store_)
        store_->updateRegister(frame, node);
    else
        run([&] { d_.reg.update(frame, node); });
    const AlarmTextResult alarm = alarmTextOf(frame, node);
    // Only flag 1 raises an alarm; the frame is logged either way.
    if (alarm.flag == 1) {
        Alarm a;
        a.source = AlarmSource::Frame;
        a.text = alarm.text;
        a.time = receiveTime;
        a.node = node;
        a.frame = frame;
        d_.alarms.raise(a);
    }
    if (store_)
        store_->logFrame(frame, receiveTime, node);
    else
        run([&] { d_.frameLog.append(frame, receiveTime, node); });
    // Remote mode skips the signal to the open device window.
    if (!d_.state.remoteMode())
        emit frameForOpenDevice(frame, node);
}

} // namespace kelcon
