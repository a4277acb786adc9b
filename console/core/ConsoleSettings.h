#pragma once

#include "core/MailSettings.h"
#include "core/MqttSettings.h"

#include <QString>

#include <optional>

namespace kelcon {

constexpr quint16 kDefaultRemotePort = 4462;
constexpr quint16 kDefaultCom1Port = 5000;
constexpr quint16 kDefaultCom2Port = 5001;

// One serial bridge from com1_param/com2_param: the serial port's settings as indexes into the
// serial-port lists and the TCP port of the bridge.
struct ComPortParams {
    bool on = false;
    int baudIndex = 7;     // 9600
    int dataBitsIndex = 3; // 8 bits
    int stopBitsIndex = 0; // one
    int parityIndex = 0;   // none
    quint16 port = 0;

    bool operator==(const ComPortParams&) const = default;
};

// The settings the running console works with, loaded from the settings store by the rows of
// settingKeys() (core/SettingsKeys.h); KelconSystem applies them to the sockets, the serial ports,
// mail, update and MQTT (nothing here opens a port).
struct ConsoleSettings {
    bool changesOverNetwork = false;         // passw_vkl
    QString networkPassword;                 // passw_upr, only when passw_vkl is "true"
    QString logon;                           // logon_vkl
    QString nodeName;                        // name_serv
    QString updateHost;                      // hostupdate
    quint16 remotePort = kDefaultRemotePort; // portremot: client and server
    bool autoUpdate = true;                  // autoupdate
    int neact02 = 5;                         // minutes, all types but KEL-06
    int neact06 = 60;                        // minutes, KEL-06
    QString ipAlert;                         // ip_alert
    bool forwardAlarms = false;              // ip_alert not empty
    bool remoteControlOnly = false;          // only_remot
    bool timeSync = false;                   // time_sync
    QString bindIp;                          // bind_ip: listen address of the server, empty = all
    QString allowIp;                         // allow_ip: addresses and networks let in, empty = all

    // What one peer of the node link may cost. Rows older versions do not have and ignore.
    int maxConnections = 256;           // maxconn: node-link connections in all
    int maxConnectionsPerAddress = 32;  // maxconnip: from one address
    int maxRegistrationsPerMinute = 10; // maxregmin: new GSM node identities a minute
    int maxRegistrations = 1000;        // maxreg: GSM nodes in all
    int maxRegistrationsPerAddress = 3; // maxregip: new identities a minute from one address
    int nodeFramesPerSecond = 20000;    // nodefps: what one GSM node may push, frames a second

    // Empty: the value's first character is not "1" and not blank: leave the port as it is.
    // Otherwise configure the serial port; listen when `on`.
    std::optional<ComPortParams> com1;
    std::optional<ComPortParams> com2;

    MailSettings mail;  // send_mail, smtp_*, *_mail: the alarm mail
    MqttSettings mqtt;  // mqtt_*; cleared (off) when a stored value is bad
    QString trailDays;  // trail_days as stored; empty: the command trail's default
    int bridgeIdle = 0; // idle_com: seconds a serial bridge client may stay silent; 0: no limit
};

} // namespace kelcon
