#pragma once

#include "core/ConsoleSettings.h"

#include <QString>

namespace kelcon {

// The process-wide state of the running console (what the main window of the Windows version
// kept in its own fields). The program owns one; windows and subsystems read and change it.
struct ConsoleState {
    ConsoleSettings settings; // loaded at start, changed by the settings dialog

    bool adapterReady = false;
    bool adapterLibraryLoaded = false;
    bool remoteLinkUp = false;
    bool alarmForwardBusy = false;
    bool remoteMode = false;
    bool alarmIndicatorOn = false;
    bool inactiveDevicesSeen = false;
    bool listWindowOpen = false; // a list window is open (no update attempt then)
    // Mail failures, the pending mail text and the update attempts live with the mailer and the
    // update client.

    QString remoteNodeName;

    quint32 receivedFrames = 0; // status line counter: polled frames plus relayed records
    quint32 blinkCounter = 0;
    QString spinner;
};

// Remote mode and its link, as a window checks it before it asks the remote node: the one test
// and the one message of "no link".
class LinkStatus {
public:
    explicit LinkStatus(const ConsoleState& state) : state_(state) {}
    bool remote() const { return state_.remoteMode; }
    // Remote mode with the link down: the window shows noLinkText() and does nothing else.
    bool isDown() const { return state_.remoteMode && !state_.remoteLinkUp; }
    QString noLinkText() const {
        return QStringLiteral("Нет связи с удаленным узлом: ") + state_.remoteNodeName +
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
