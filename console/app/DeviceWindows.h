#pragma once

#include "devicewin/DeviceContext.h"
#include "overview/DeviceCharts.h"
#include "overview/DeviceChildren.h"
#include "overview/TrendRequest.h"

namespace kelcon {

class KelconSystem;
class MainWindow;

// The controller windows the lists open and the trend windows those hand over to, around a running
// system: the open device chain is wired to the bus, the node client and the server
// (wireOpenDevice), and the main window's lists open their windows through it. The program and
// kelshots build one; it gives the main window back its placeholders when it goes.
class DeviceWindows {
public:
    DeviceWindows(KelconSystem& system, DevicePrompt& prompt, MainWindow& window);
    ~DeviceWindows();
    DeviceWindows(const DeviceWindows&) = delete;
    DeviceWindows& operator=(const DeviceWindows&) = delete;

    DeviceContext& chain() { return chain_; }

private:
    MainWindow& window_;
    DeviceContext chain_;
    TrendContext trends_;
    DeviceCharts charts_;
    DeviceChildren children_;
};

} // namespace kelcon
