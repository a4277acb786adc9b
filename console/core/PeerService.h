#pragma once

#include "core/ConsoleSettings.h"

#include <QString>

namespace kelcon {

// What peers connect to: the node-link server and the serial bridges. Started in order after the
// adapter's set-up, stopped in order at shutdown.
class PeerService {
public:
    virtual ~PeerService() = default;
    // True when it listens; the start-up then posts serviceStartedText().
    virtual bool startService(const ConsoleSettings& settings) = 0;
    virtual QString serviceStartedText() const = 0;
    virtual void stopService() = 0;
};

} // namespace kelcon
