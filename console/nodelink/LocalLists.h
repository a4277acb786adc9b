#pragma once

#include "core/ConsoleState.h"
#include "core/DateTime.h"
#include "core/FrameRecord.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kelcon {

class RegisterMirror;

// QTP and QTZ from the register in memory: this console's list windows and the remote consoles'
// GTP and GTZ, answered at once with what the console has heard before the request.
QByteArray pointListReply(const RegisterMirror& mirror);
QByteArray zoneListReply(const RegisterMirror& mirror);

// QTP built again only when the register changed what it shows: a city's list is tens of
// thousands of rows, and consoles ask for it several times a second while most frames only renew
// a row's time.
class PointListCache {
public:
    explicit PointListCache(const RegisterMirror& mirror) : mirror_(mirror) {}
    QByteArray reply();

private:
    const RegisterMirror& mirror_;
    std::optional<quint64> version_;
    QByteArray reply_;
};

// This console's lists as its own list windows read them: the same reply messages a remote
// console gets over the node link (RemoteQueries), built from the register in memory, so a list
// shows what the console has heard at once, whatever state the event database is in; and the
// one change a list makes to the register.
class LocalLists {
public:
    // The register's delete goes where the register is kept (the event database's writer).
    using RemoveFromRegister = std::function<void(UzelIdent node, int number, int type)>;
    LocalLists(const RegisterMirror& mirror, const Clock& clock, const ConsoleState& state,
               RemoveFromRegister remove)
        : mirror_(mirror), clock_(clock), state_(state), remove_(std::move(remove)) {}

    QByteArray pointList();
    QByteArray zoneList();
    QByteArray zoneSummary(std::uint8_t nomZdan, std::uint8_t nomEtaz);
    // Devices silent longer than the settings' thresholds, now.
    QByteArray inactiveList();
    // "Удалить" of the inactive list: the devices leave the register (SPISKEL) until they are
    // heard again.
    struct Device {
        UzelIdent node = 0;
        int number = 0;
        int type = 0;
    };
    void forget(const std::vector<Device>& devices);

private:
    const RegisterMirror& mirror_;
    const Clock& clock_;
    const ConsoleState& state_;
    RemoveFromRegister remove_;
    PointListCache pointList_{mirror_};
};

} // namespace kelcon
