#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRecord.h"
#include "nodelink/Messages.h"

#include <span>
#include <vector>

namespace kelcon {

// The readings of a node's "SDP" records, their names decoded.
std::vector<SensorReading> sensorReadings(std::span<const SdpRecord> sensors);
// Sensor readings of a GSM node into the open device's three analog entries (takeSensorReadings);
// records of another node are skipped. True when an entry changed.
bool applySensorRecords(TUstr& device, UzelIdent node, std::span<const SdpRecord> sensors);

} // namespace kelcon
