#pragma once

#include <functional>

namespace kelcon {

class TUstr;

// The open device window chain as the node link sees it: the device record it shows
// (CurrentDevice) and the redraw of the open list window (ActiveListWindow's Refresh).
class OpenDevice {
public:
    virtual ~OpenDevice() = default;
    virtual TUstr* currentDevice() const = 0; // null while no device window chain is open
    virtual void showChanges() = 0;
};

// A record and its window's redraw, as a window hands them to the node link while it is open.
class OpenDeviceRecord : public OpenDevice {
public:
    TUstr* device = nullptr;
    std::function<void()> redraw;
    TUstr* currentDevice() const override { return device; }
    void showChanges() override {
        if (redraw)
            redraw();
    }
};

} // namespace kelcon
