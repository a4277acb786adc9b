#pragma once

#include "can/CanFrame.h"
#include "nodelink/RemoteRequests.h"

#include <QWidget>

#include <memory>

namespace kelcon {

class TUstr;
class TUstrKel06;

// A window opened from a list (ChildWindow): a controller's window or the group settings. The
// list hands it what arrives for it while it is open.
class ChildWindow : public RemoteReplyConsumer {
public:
    virtual int exec() = 0; // modal; returns when the operator closed it
    // The open controller's record changed (a frame or sensor readings came in): redraw.
    virtual void showChanges() {}
};

// Where the lists get their child windows from. The device windows replace the plain
// placeholders below by implementing this.
class ChildWindows {
public:
    virtual ~ChildWindows() = default;
    // The controller's window over `device` (CurrentDevice), which outlives the window.
    virtual std::unique_ptr<ChildWindow> deviceWindow(TUstr& device, QWidget* parent) = 0;
    // The group settings of all buildings (building 0), one building (floor 0) or one floor.
    virtual std::unique_ptr<ChildWindow> groupWindow(TUstrKel06& group, QWidget* parent) = 0;
};

// A plain window naming the device and listing what arrives for it, so that a list's request
// path can be followed end to end before the real controller windows exist.
class PlaceholderWindows : public ChildWindows {
public:
    std::unique_ptr<ChildWindow> deviceWindow(TUstr& device, QWidget* parent) override;
    std::unique_ptr<ChildWindow> groupWindow(TUstrKel06& group, QWidget* parent) override;
};

// "KEL-08 адрес № 0005" and the building of a device record.
QString deviceTitle(const TUstr& device);

} // namespace kelcon
