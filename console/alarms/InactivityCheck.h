#pragma once

#include <QString>

namespace kelcon {

class Adapter;
class AlarmPopup;
class AlarmSink;
class Clock;
class DbErrorReporter;
class RegisterMirror;
class RequestSender;
class ConsoleState;

// The minute check for controllers that stopped broadcasting: every inactive device is polled,
// and a device still silent a minute later raises "Авария - есть неактивные устройства" at each
// half hour while the condition lasts. It reads the register in memory, what the console has
// heard: a database that is slow or gone neither holds the minute nor makes devices look silent.
class InactivityCheck {
public:
    struct Deps {
        ConsoleState& state;
        const Clock& clock;
        const RegisterMirror& mirror;
        RequestSender& requests;
        Adapter& adapter; // in remote mode the poll still goes on the own bus
        AlarmSink& alarms;
        DbErrorReporter& errors;
    };

    explicit InactivityCheck(Deps deps) : d_(deps) {}

    // The minute task.
    void CheckInactiveDevices();

    Deps d_;
};

} // namespace kelcon
