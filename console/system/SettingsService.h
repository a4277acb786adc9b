#pragma once

#include "alarms/MailMessage.h"
#include "core/ConsoleSettings.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>

namespace kelcon {

class Console;
class SerialBridge;
class AlarmMail;

// The settings as the operator edits them: texts as typed, so that a wrong one can be named, and
// the groups the operator touched. Only those groups are checked and stored.
struct SettingsEdit {
    QSet<QString> changed; // "portremot", "com1", "adr_disp", "spisuzel", ...

    QString updateHost;
    bool autoUpdate = false;
    bool remoteControlOnly = false;
    bool timeSync = false;
    QString remotePort;
    QString nodeName;
    QString neact02, neact06;
    bool changesOverNetwork = false;
    QString password;
    QString ipAlert; // empty: alarms are not forwarded
    QString bindIp, allowIp;
    QString trailDays;  // trail_days: days the command trail keeps, empty: the default
    QString bridgeIdle; // idle_com: seconds a silent bridge client is kept, empty: no limit
    MqttSettings mqtt;
    struct Com {
        ComPortParams param; // its port is taken from portText
        QString portText;
    };
    std::array<Com, 2> com;
    MailSettings mail;
    // The rows of the address list (address, note) and of the node table (identifier, name,
    // COM1, COM2, RS485 tunnel ports) as the grids hold them, empty rows included.
    QList<QStringList> addresses;
    QList<QStringList> nodeTable;

    bool has(const char* group) const { return changed.contains(QString::fromLatin1(group)); }
};

// '#', '(' and ')' would break an address list entry ("note (address)", rows "address#note").
QString cleanAddressText(QString text);

// The one way settings change while the console runs: the settings dialog's "Сохранить" and the
// node service's SIGHUP. What was stored reaches the running subsystems through
// Console::changeSettings, whose settingsChanged KelconSystem connects to the server, the bridges,
// mail, update, the tunnels and the title.
class SettingsService {
public:
    SettingsService(Console& console, std::array<SerialBridge*, 2> bridges = {}, AlarmMail* mail = nullptr);

    // What the dialog shows: the stored values (the bridges' TCP ports as they run).
    SettingsEdit current();
    // The first value of a changed group that cannot be stored, as the operator's message; empty
    // when all are fine.
    QString validate(const SettingsEdit& edit) const;
    // Checks, stores the changed groups (the node table in the event database's transaction, which
    // commits only once the settings file took every value) and applies them. Returns the problem
    // and stores nothing when a value is wrong; throws DbError when the database refuses. The
    // address texts are cleaned in `edit` as they were stored.
    QString save(SettingsEdit& edit);
    // Reads the whole store again and applies it (SIGHUP).
    void reload();
    // Why the program does not update itself (an install of the package); empty: it does.
    void setSelfUpdateOff(QString why) { selfUpdateOff_ = std::move(why); }
    const QString& selfUpdateOff() const { return selfUpdateOff_; }
    // "тест": one letter with the mail settings as typed, nothing stored.
    void sendTestLetter(const MailSettings& typed);

private:
    void writeNodeTable(const SettingsEdit& edit);

    Console& console_;
    std::array<SerialBridge*, 2> bridges_;
    AlarmMail* mail_;
    QString selfUpdateOff_;
};

} // namespace kelcon
