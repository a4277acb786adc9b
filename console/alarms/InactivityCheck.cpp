#include "alarms/InactivityCheck.h"

#include "can/Adapter.h"
#include "can/AlarmText.h"
#include "can/Links.h"
#include "can/RegisterQueries.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/Alarm.h"
#include "core/ConsoleState.h"
#include "core/DbErrorReporter.h"
#include "core/Views.h"

namespace kelcon {

namespace {
// The devices of the register are this node's own (its bus and its GSM nodes). In remote mode the
// request layer serves the remote node, whose bus does not have them, so the poll is put on the
// own bus and relayed to the GSM node here.
void pollDevice(const InactivityCheck::Deps& d, UzelIdent node, std::uint32_t word) {
    if (!d.state.remoteMode()) {
        d.requests.sendRequest(node, word);
        return;
    }
    const TCanFrame f = makeRequestFrame(word);
    d.adapter.send(f);
    if (node != 0 && d.requests.nodeRegistry())
        d.requests.nodeRegistry()->relayToNode(node, f);
}

} // namespace

void InactivityCheck::CheckInactiveDevices() {
    ConsoleState& state = d_.state;
    if (state.settings().remoteControlOnly)
        return;
    const QDateTime now = d_.clock.now();
    const QDateTime threshold02 = now.addSecs(-60 * qint64(state.settings().neact02));
    const QDateTime threshold06 = now.addSecs(-60 * qint64(state.settings().neact06));

    const std::vector<InactiveDevice> silent = inactiveInRegister(d_.mirror, threshold02, threshold06);
    if (silent.empty()) {
        state.setInactiveDevicesSeen({}, false);
        return;
    }
    for (const InactiveDevice& device : silent) {
        // Whether the poll got out is not looked at: a device still silent is asked again next minute.
        pollDevice(d_, device.node, presencePollWord(device.number, device.type));
    }
    if (state.inactiveDevicesSeen()) {
        const bool still =
            !inactiveInRegister(d_.mirror, threshold02.addSecs(-60), threshold06.addSecs(-60)).empty();
        if (still && now.time().minute() % 30 == 0) {
            Alarm a;
            a.source = AlarmSource::Inactivity;
            a.text = inactivityAlarmText();
            a.time = now;
            d_.alarms.raise(a);
        }
    }
    state.setInactiveDevicesSeen({}, true);
}

} // namespace kelcon
