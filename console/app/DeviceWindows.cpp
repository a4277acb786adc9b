/*
 * Builds the device-window chain, with its trends, charts and child windows, around a running
 * system. It wires device opening to the bus dispatcher, the register mirror, the node client and
 * the server. It then lends the chain and the children to the main window until this object is
 * destroyed.
 */
#include "app/DeviceWindows.h"

#include "app/MainWindow.h"
#include "system/KelconSystem.h"

namespace kelcon {

// charts_ is built from trends_ and children_ from chain_, so the members must stay declared in
// the order chain_, trends_, charts_, children_.
DeviceWindows::DeviceWindows(KelconSystem& system, DevicePrompt& prompt, MainWindow& window)
    : window_(window),
      chain_(system.console().state(), system.console().requests(), prompt, system.console().clock()),
      trends_{system.console().prompt(),
              LinkStatus(system.console().state()),
              system.console().clock(),
              readerTrends(system.console().eventReader()),
              &system.client(),
              {},
              {}},
      charts_(trends_, system.console().requests()), children_(chain_) {
    Console& console = system.console();
    wireOpenDevice(console.dispatcher(), console.registerMirror(), chain_, &system.client(),
                   &system.server());
    chain_.setCharts(&charts_);
    chain_.setShowHelp([&window](const QString& section) { window.showHelp(section); });
    trends_.showHelp = chain_.showHelp();
    children_.setCommandTracker(&system.commands());
    window_.setChildWindows(&children_, &chain_);
}

DeviceWindows::~DeviceWindows() {
    // Null pointers keep the main window from reaching the chain and children, which are destroyed
    // right after this body.
    window_.setChildWindows(nullptr, nullptr);
}

} // namespace kelcon
