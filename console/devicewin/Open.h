#pragma once

#include "can/CanFrame.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace kelcon {

class DeviceContext;
class TVirtForm;
class TFormGrupUst;

// The list windows' way into the device windows. Each creates CurrentDevice for the controller,
// asks it for its data, shows the window modally over `list` (which is hidden meanwhile and is
// ActiveListWindow unless one is set already) and frees the record when the window closes.
// The result is the window's exec() result, or -1 when nothing could be opened (remote mode
// without a link: the no-link box was shown; a type without an overview).

// The overview of a KEL-02, KEL-04 or KEL-08.
int openDeviceWindows(DeviceContext& context, TVirtForm& list, UzelIdent node, int number, int type,
                      std::uint8_t nomZdan);

// The circuit or zone window of zone circuit `index` (0-5) of a KEL-06.
int openZoneWindow(DeviceContext& context, TVirtForm& list, UzelIdent node, int number, std::uint8_t nomZdan,
                   int index);

// Group settings for all buildings (zdan 0), a building, a floor or a zone. While it is open,
// the list's ChildWindow() is the TFormGrupUst that takes the zone summary (showZoneSummary).
struct GroupTarget {
    int zdan = 0;
    int etaz = 0;
    int zon = 0;
    QString zdanName;
    QString etazName;
};
int openGroupSettings(DeviceContext& context, TVirtForm& list, const GroupTarget& target);

} // namespace kelcon
