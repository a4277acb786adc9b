#pragma once

#include <QString>

namespace kelcon {

class Adapter;
class AlarmPopup;
class AlarmSink;
class Clock;
class DbConnection;
class DbErrorReporter;
class RequestSender;
class ConsoleState;

// The register's devices that have been silent for longer than their threshold (neact06 minutes
// for KEL-06, neact02 for the rest), KEL-06 zones of one building and node with the same last
// activity once under their lowest device number.
extern const QString kInactiveDevicesQuery;

// The minute check for controllers that stopped broadcasting: every inactive device is polled,
// and a device still silent a minute later raises "Авария - есть неактивные устройства" at each
// half hour while the condition lasts.
class InactivityCheck {
public:
    struct Deps {
        ConsoleState& state;
        const Clock& clock;
        DbConnection& db;
        RequestSender& requests;
        Adapter& adapter; // in remote mode the poll still goes on the own bus
        AlarmSink& alarms;
        DbErrorReporter& errors;
    };

    explicit InactivityCheck(Deps deps) : d_(deps) {}

    // The minute task.
    void CheckInactiveDevices();

private:
    void run();

    Deps d_;
};

} // namespace kelcon
