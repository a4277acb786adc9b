#include "alarms/Inactive.h"

#include "can/Adapter.h"
#include "can/AlarmText.h"
#include "can/Links.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/Alarm.h"
#include "core/ConsoleState.h"
#include "core/DbErrors.h"
#include "core/Views.h"
#include "storage/Db.h"

namespace kelcon {

const QString kInactiveDevicesQuery =
    QStringLiteral("select LastDate,NAMEZDAN,NomZdan,TypeNo,min(PRIBORNO) as PriborNo, UZELIDENT\n"
                   "from SpisKel where TypeNo=6 and LastDate < :Neact06\n"
                   "group by LastDate,NAMEZDAN,NomZdan,TypeNo,UZELIDENT\n"
                   "union all select LastDate,NAMEZDAN,NomZdan,TypeNo,PriborNo, UZELIDENT\n"
                   "from SpisKel where TypeNo<>6 and LastDate < :Neact02");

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

DbRows inactiveDevices(DbConnection& db, const QDateTime& threshold02, const QDateTime& threshold06) {
    return db.query(kInactiveDevicesQuery,
                    {{QStringLiteral("Neact02"), threshold02}, {QStringLiteral("Neact06"), threshold06}});
}
} // namespace

void InactivityCheck::CheckInactiveDevices() {
    if (d_.state.settings().remoteControlOnly)
        return;
    // A failing database costs this minute's check, not the rest of the minute's tasks.
    try {
        run();
    } catch (const DbError& e) {
        d_.errors.report(e.text());
    }
}

void InactivityCheck::run() {
    ConsoleState& state = d_.state;
    const QDateTime now = d_.clock.now();
    const QDateTime threshold02 = now.addSecs(-60 * qint64(state.settings().neact02));
    const QDateTime threshold06 = now.addSecs(-60 * qint64(state.settings().neact06));

    const DbRows rows = inactiveDevices(d_.db, threshold02, threshold06);
    if (rows.empty()) {
        state.setInactiveDevicesSeen({}, false);
        return;
    }
    for (const DbRow& row : rows) {
        // Whether the poll got out is not looked at: a device still silent is asked again next minute.
        pollDevice(
            d_, row.toInt(QStringLiteral("UZELIDENT")),
            presencePollWord(row.toInt(QStringLiteral("PRIBORNO")), row.toInt(QStringLiteral("TYPENO"))));
    }
    if (state.inactiveDevicesSeen()) {
        const DbRows still = inactiveDevices(d_.db, threshold02.addSecs(-60), threshold06.addSecs(-60));
        if (!still.empty() && now.time().minute() % 30 == 0) {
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
