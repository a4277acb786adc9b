/*
 * Builds sensor readings (channel, code, value, decoded name) from a node's SDP records and
 * applies them to a device record only when it belongs to that node.
 */
#include "nodelink/ClientSensors.h"

#include "can/DeviceRecord.h"
#include "core/PeerText.h"

namespace kelcon {

std::vector<SensorReading> sensorReadings(std::span<const SdpRecord> sensors) {
    std::vector<SensorReading> readings;
    readings.reserve(sensors.size());
    for (const SdpRecord& s : sensors)
        readings.push_back({s.channel(), {s.code(), s.value(), peerText(s.name())}});
    return readings;
}

bool applySensorRecords(TUstr& device, UzelIdent node, std::span<const SdpRecord> sensors) {
    if (node != device.Uzel)
        return false;
    return takeSensorReadings(device, sensorReadings(sensors));
}

} // namespace kelcon
