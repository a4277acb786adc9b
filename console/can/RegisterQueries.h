#pragma once

#include "storage/EventWriter.h"

#include <QDateTime>

#include <optional>
#include <vector>

namespace kelcon {

class RegisterMirror;

// The register's lists read from memory, row for row what the list statements read from SPISKEL:
// the console's own windows and its minute check see what it has heard, without waiting for the
// event database (which may be slow, lost, or not answering at all).

// Devices heard last before their threshold: KEL-06 rows before `neact06`, grouped by last
// activity, building and node under their lowest device number; every other row before
// `neact02`. Rows without a last activity are never inactive.
struct InactiveDevice {
    UzelIdent node = 0;
    int number = 0;
    int type = 0;
    DbValue nomZdan, nameZdan;
    QDateTime lastDate;
};
std::vector<InactiveDevice> inactiveInRegister(const RegisterMirror& mirror, const QDateTime& neact02,
                                               const QDateTime& neact06);

// The rows of every type but KEL-06, by node name, building name, type and number (names in
// the order of their Windows-1251 bytes, missing names first); the rows stay the register's, good
// until it next changes.
std::vector<const RegisterRow*> pointListRows(const RegisterMirror& mirror);

// One line of the zone list: a zone of a KEL-06 building (grouped), or a KEL-06 row without zone.
struct ZoneListRow {
    UzelIdent node = 0;
    DbValue nameUzel, nameZdan, nomZdan, nameEtaz, nomEtaz, nameZon, nomZon;
    int number = 0; // lowest device number
    DbValue nomKont;
    DbValue minTemp, avgTemp, maxTemp; // NULL where no row has a temperature
    DbValue avar;                      // the highest first alarm word
};
std::vector<ZoneListRow> zoneListRows(const RegisterMirror& mirror);

// The lowest, average (whole degrees, cut toward zero) and highest zone temperature of the
// KEL-06 rows of a node, narrowed to a building, floor and zone where given. NULL without rows.
struct TempSpread {
    DbValue min, avg, max;
};
TempSpread zoneTemperatures(const RegisterMirror& mirror, UzelIdent node, std::optional<int> nomZdan,
                            std::optional<int> nomEtaz, std::optional<int> nomZon);

} // namespace kelcon
