#pragma once

#include "can/DeviceRecord.h"
#include "core/DateTime.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kelcon {

// What the device windows show, worked out from the device record without any widget.

// A temperature as the controllers send it: the low byte read as a signed number, then "°C".
QString tempText(int t);
// True unless the value is the no-value mark (150 or -106).
inline bool hasReading(int t) {
    return !isNoValue(t) && std::int8_t(t & 0xFF) != kNoValueSigned;
}

// A reduction in °C, 0 shown as "oo".
QString snizText(int v);

// The alarm and message lists of the overview windows, in their order; the dashed line when empty.
QStringList avarListKel08(const TUstr& u);
QStringList avarListKel04(const TUstr& u);
QStringList avarListKel02(const TUstr& u);
extern const QString kNoAvarLine;

// Outside temperature with the stopped or weekend mark; empty without a reading.
QString soobsText(const TUstr& u);
// The make-up valve's open time or pulse count.
QString podpitText(std::uint32_t seconds, std::uint32_t counter);
// Progress of a modulating burner, 0..100.
int modulPosition(int level, int levels);

// Parameter numbers behind the tagged fields of the circuit windows (Tags 1-8 are shared).
int reductionParam(int tag);
// The parameter byte of a request: slot × 32 + parameter, kept to 8 bits.
constexpr int paramByteOf(int slot, int param) {
    return (slot * 32 + param) & 0xFF;
}
// Request word from a parameter byte.
std::uint32_t stepWord(std::uint32_t key, int paramByte, bool increase);

// A decrease that would switch a circuit off: whether it applies and what it sends.
struct SwitchOff {
    bool applies = false;    // the decrease is a switch-off
    bool alreadyOff = false; // nothing to send, only refocus
    int paramByte = 0;       // what the confirmed decrease sends
    QString question;
};
// KEL-02 circuit window: curve 0 on a heating circuit, or minimum 0 on a hot-water circuit.
SwitchOff kel02SwitchOff(const TUstr& u, const TKonturKel& k, int index, int param);
// KEL-04/KEL-08 circuit window: curve 0.
SwitchOff kel08SwitchOff(const TUstr& u, const TKonturKel& k, int index, int param);
// Hot-water windows: set-point 0 (KEL-08 switches with 0x8F from version 3).
SwitchOff gvsSwitchOff(const TUstr& u, int paramByte);
// The parameter number the overview's switch-on of circuit sends.
int switchOnParam(const TUstr& u);
int gvsSwitchOnByte(const TUstr& u);

// The circuit pictures of the panels and the overviews. The pump: one or two pumps, and which
// runs (0 none, 1 or 2; a lone pump shows pump 2 running as stopped).
QString pumpPictureName(bool twoPumps, int running);
// The valve: none, two-way (open or closed) or three-way (opening, closing or still).
enum class ValveMove { Still, Opening, Closing };
QString valvePictureName(bool noValve, bool twoWay, ValveMove move);

// Analog sensor entries with a code, in order: (entry index, entry).
QList<int> configuredSensors(const TUstr& u);
QString sensorValueText(float v);

} // namespace kelcon
