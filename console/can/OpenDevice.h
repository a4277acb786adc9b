#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRecord.h"

#include <span>

namespace kelcon {

// The open device window chain as the bus and the node link feed it. Whoever receives a frame or a
// GSM node's sensor readings hands them here; the chain alone decides whether they are its
// device's, decodes them into its record and redraws its windows once.
class OpenDevice {
public:
    virtual ~OpenDevice() = default;
    // A frame from the own bus, relayed by a GSM node or by a remote console, with its node.
    virtual void takeFrame(const TCanFrame& frame, UzelIdent node) = 0;
    // A GSM node's sensor readings ("SDP"), from the node itself or relayed by a remote console.
    virtual void takeSensors(UzelIdent node, std::span<const SensorReading> readings) = 0;
};

} // namespace kelcon
