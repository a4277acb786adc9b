#pragma once

namespace kelcon {

class TUstr;

// The open device window chain as the node link sees it: the device record it shows
// (CurrentDevice) and the redraw of the open list window (ActiveListWindow's Refresh).
class OpenDevice {
public:
    virtual ~OpenDevice() = default;
    virtual TUstr* currentDevice() = 0; // null while no device window chain is open
    virtual void refresh() = 0;
};

} // namespace kelcon
