#pragma once

#include "core/ConsoleSettings.h"

#include <QString>

namespace kelcon {

class Adapter;
class AlarmForwarder;
class AlarmRecorder;
class Console;
class InactivityCheck;
class ListWindow;
class NodeClient;

// A key only Owner can make: a setter that asks for one can be called from Owner's code alone,
// so the compiler keeps every flag with the one class that changes it.
template <class Owner> class OwnerKey {
    friend Owner;
    OwnerKey() = default;
};

// The process-wide state of the running console (what the main window of the Windows version
// kept in its own fields). The console holds the one instance; each flag has one owner, named in
// its setter's key, and everyone else reads it.
class ConsoleState {
public:
    ConsoleState() = default;
    ConsoleState(const ConsoleState&) = delete;
    ConsoleState& operator=(const ConsoleState&) = delete;

    // Loaded at start, changed through Console::changeSettings.
    const ConsoleSettings& settings() const { return f_.settings; }
    void setSettings(OwnerKey<Console>, const ConsoleSettings& s) { f_.settings = s; }

    bool adapterReady() const { return f_.adapterReady; }
    void setAdapterReady(OwnerKey<Adapter>, bool on) { f_.adapterReady = on; }
    bool adapterLibraryLoaded() const { return f_.adapterLibraryLoaded; }
    void setAdapterLibraryLoaded(OwnerKey<Adapter>, bool on) { f_.adapterLibraryLoaded = on; }

    bool remoteMode() const { return f_.remoteMode; }
    void setRemoteMode(OwnerKey<NodeClient>, bool on) { f_.remoteMode = on; }
    bool remoteLinkUp() const { return f_.remoteLinkUp; }
    void setRemoteLinkUp(OwnerKey<NodeClient>, bool up) { f_.remoteLinkUp = up; }
    const QString& remoteNodeName() const { return f_.remoteNodeName; }
    void setRemoteNodeName(OwnerKey<NodeClient>, const QString& name) { f_.remoteNodeName = name; }

    bool alarmForwardBusy() const { return f_.alarmForwardBusy; }
    void setAlarmForwardBusy(OwnerKey<AlarmForwarder>, bool on) { f_.alarmForwardBusy = on; }
    bool alarmIndicatorOn() const { return f_.alarmIndicatorOn; }
    void setAlarmIndicatorOn(OwnerKey<AlarmRecorder>, bool on) { f_.alarmIndicatorOn = on; }
    bool inactiveDevicesSeen() const { return f_.inactiveDevicesSeen; }
    void setInactiveDevicesSeen(OwnerKey<InactivityCheck>, bool on) { f_.inactiveDevicesSeen = on; }

    // A list window is open (no update attempt then).
    bool listWindowOpen() const { return f_.listWindowOpen; }
    void setListWindowOpen(OwnerKey<ListWindow>, bool on) { f_.listWindowOpen = on; }

    // The status line's counter: polled frames plus relayed records.
    quint32 receivedFrames() const { return f_.receivedFrames; }
    void addReceivedFrames(OwnerKey<Console>, quint32 n) { f_.receivedFrames += n; }
    quint32 blinkCounter() const { return f_.blinkCounter; }
    void setBlinkCounter(OwnerKey<Console>, quint32 n) { f_.blinkCounter = n; }
    const QString& spinner() const { return f_.spinner; }
    void setSpinner(OwnerKey<Console>, const QString& s) { f_.spinner = s; }

    // Mail failures, the pending mail text and the update attempts live with the mailer and the
    // update client.

private:
    struct Fields {
        ConsoleSettings settings;
        bool adapterReady = false;
        bool adapterLibraryLoaded = false;
        bool remoteMode = false;
        bool remoteLinkUp = false;
        QString remoteNodeName;
        bool alarmForwardBusy = false;
        bool alarmIndicatorOn = false;
        bool inactiveDevicesSeen = false;
        bool listWindowOpen = false;
        quint32 receivedFrames = 0;
        quint32 blinkCounter = 0;
        QString spinner;
    };
    Fields f_;
    // The tests' one way past the owners (tests/support/StateForTests.h); the program has none.
    friend struct ConsoleStateForTests;
};

// Remote mode and its link, as a window checks it before it asks the remote node: the one test
// and the one message of "no link".
class LinkStatus {
public:
    explicit LinkStatus(const ConsoleState& state) : state_(state) {}
    bool remote() const { return state_.remoteMode(); }
    // Remote mode with the link down: the window shows noLinkText() and does nothing else.
    bool isDown() const { return state_.remoteMode() && !state_.remoteLinkUp(); }
    QString noLinkText() const {
        return QStringLiteral("Нет связи с удаленным узлом: ") + state_.remoteNodeName() +
               QStringLiteral("\nВыполните переподключение");
    }

private:
    const ConsoleState& state_;
};

// "Диспетчеризация KEL", or the node name when one is set.
inline QString applicationTitle(const ConsoleSettings& settings) {
    const QString name = settings.nodeName.trimmed();
    return name.isEmpty() ? QStringLiteral("Диспетчеризация KEL") : name;
}

} // namespace kelcon
