#pragma once

#include "devicewin/DeviceContext.h"
#include "overview/ChildWindows.h"

namespace kelcon {

class CommandTracker;

// The controller windows and the group settings as the lists open them: the list keeps the
// record and feeds it, the device windows show it through the context.
class DeviceChildren : public ChildWindows {
public:
    explicit DeviceChildren(DeviceContext& context) : context_(context) {}

    // The controller windows show the state of the last command sent to their controller.
    void setCommandTracker(CommandTracker* commands) { commands_ = commands; }

    std::unique_ptr<ChildWindow> deviceWindow(TUstr& device, QWidget* parent) override;
    std::unique_ptr<ChildWindow> groupWindow(TUstrKel06& group, QWidget* parent) override;

private:
    DeviceContext& context_;
    CommandTracker* commands_ = nullptr;
};

} // namespace kelcon
