#pragma once

#include "core/ConsoleSettings.h"
#include "core/MailSettings.h"
#include "core/SettingsKeys.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>

namespace kelcon {

class Console;
class SerialBridge;
class AlarmMail;

// The settings as the operator edits them: texts as typed by key (settingKeys()), so that a wrong
// one can be named, and the groups the operator touched. Only those groups are checked and stored.
struct SettingsEdit {
    QSet<QString> changed; // the rows' groups ("portremot", "com1", "mqtt", ...), "adr_disp", "spisuzel"
    SettingTexts values;   // check boxes "true" or empty; a bridge's "com1_param" with the port as typed
    // The rows of the address list (address, note) and of the node table (identifier, name,
    // COM1, COM2, RS485 tunnel ports) as the grids hold them, empty rows included.
    QList<QStringList> addresses;
    QList<QStringList> nodeTable;

    bool has(const char* group) const { return changed.contains(QString::fromLatin1(group)); }
    QString value(const char* key) const { return values.value(QString::fromLatin1(key)); }
};

// '#', '(' and ')' would break an address list entry ("note (address)", rows "address#note").
QString cleanAddressText(QString text);

// The one way settings reach the console: start-up's loading, the settings dialog's "Сохранить"
// and the node service's SIGHUP. What was stored reaches the running subsystems through
// Console::changeSettings, whose settingsChanged KelconSystem connects to the server, the bridges,
// mail, update, the tunnels and the title. The console owns it; KelconSystem attaches the
// bridges (what the dialog shows of them) and the mail (the test letter).
class SettingsService {
public:
    explicit SettingsService(Console& console) : console_(console) {}
    void attach(std::array<SerialBridge*, 2> bridges, AlarmMail* mail) {
        bridges_ = bridges;
        mail_ = mail;
    }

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
    // Reads the whole store and applies it (start-up, SIGHUP). Throws SettingsUnavailable when the
    // settings file cannot be attached.
    void reload();
    // Why the program does not update itself (an install of the package); empty: it does.
    void setSelfUpdateOff(QString why) { selfUpdateOff_ = std::move(why); }
    const QString& selfUpdateOff() const { return selfUpdateOff_; }
    // "тест": one letter with the mail settings as typed, nothing stored.
    void sendTestLetter(const MailSettings& typed);

private:
    void writeNodeTable(const SettingsEdit& edit);

    Console& console_;
    std::array<SerialBridge*, 2> bridges_{};
    AlarmMail* mail_ = nullptr;
    QString selfUpdateOff_;
};

} // namespace kelcon
