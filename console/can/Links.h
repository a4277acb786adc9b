#pragma once

#include "can/CanFrame.h"

#include <QString>

#include <cstdint>

namespace kelcon {

// The node-link server's registry as the bus side needs it: GSM nodes a controller sits behind,
// consoles that watch this bus, and the names of nodes.
class NodeRegistry {
public:
    virtual ~NodeRegistry() = default;
    // The frame as "SRC" to the GSM node: 0 sent, 1 that node has no connection.
    virtual int relayToNode(UzelIdent node, const TCanFrame& frame) = 0;
    // A received frame to every console connected to this one.
    virtual void relayToConsoles(const TCanFrame& frame, UzelIdent node) = 0;
    // Empty for an unknown node.
    virtual QString nameOfNode(UzelIdent node) const = 0;
};

// The link of remote mode to another console. Sends report whether the request was handed to the
// link: false when it is down or refused it (a protected request without changes over the network).
class RemoteLink {
public:
    virtual ~RemoteLink() = default;
    virtual bool sendDeviceRequest(UzelIdent node, std::uint32_t word) = 0;
    virtual bool sendDeviceFrame(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count) = 0;
    // The minute's reconnection while remote mode has no link.
    virtual void reconnect() = 0;
    // Shutdown: closes without an event line.
    virtual void close() = 0;
};

} // namespace kelcon
