#pragma once

#include "core/ConsoleSettings.h"

#include <QFlags>
#include <QHash>
#include <QString>

#include <span>

namespace kelcon {

inline constexpr char kUpdateHostName[] = "update.kelcon.ru";
inline const QString kUpdateHost = QString::fromLatin1(kUpdateHostName);
// Addresses of update servers that no longer exist; a stored one is replaced by kUpdateHost.
inline const QString kRetiredUpdateHost1 = QStringLiteral("203.0.113.17");
inline const QString kRetiredUpdateHost2 = QStringLiteral("198.51.100.40");

// What a changed value makes the running console do again (KelconSystem::applySettings). Keys
// without any are read where they are used, from the console's state.
enum class Restart : quint16 {
    NodeServer = 1 << 0, // the node-link server listens anew
    Bridges = 1 << 1,    // the serial bridges: parameters, listen address, idle time
    Mail = 1 << 2,       // the alarm mail takes its settings
    Update = 1 << 3,     // the update client takes its server and switch
    Mqtt = 1 << 4,       // the broker's connection, topic prefix and inactivity times
    Title = 1 << 5,      // the main window's title
    Trail = 1 << 6,      // how long the command trail keeps its rows
    NodeLimits = 1 << 7, // what one peer of the node link may cost: the server takes them, still listening
};
Q_DECLARE_FLAGS(Restarts, Restart)
Q_DECLARE_OPERATORS_FOR_FLAGS(Restarts)

// Texts as the operator typed them, by key name; a check box is "true" or empty.
using SettingTexts = QHash<QString, QString>;

// One row of PARAM in the settings store, and everything the console does with it: loading into
// ConsoleSettings, the dialog's check and its saving, and what a change restarts. A new setting is
// a row of settingKeys(), its ConsoleSettings member and, when the operator edits it, its control.
struct SettingKey {
    const char* name;  // NameParam as stored: ten characters at most
    const char* group; // what the settings dialog marks when its control is edited; null: not edited there
    // Written back by loading when `usable` refuses the stored text; null: nothing written back.
    const char* fallback;
    bool (*usable)(const QString& stored);
    // The stored text (or the fallback just written, `fresh`) into its member; returns the event
    // line for a text that cannot be used (the member keeps its default), empty otherwise.
    QString (*load)(ConsoleSettings& s, const QString& stored, bool fresh);
    // A typed text into its member; returns the text to store.
    QString (*save)(ConsoleSettings& s, const QString& typed);
    // The member as text, to see what a change touched.
    QString (*value)(const ConsoleSettings& s);
    // The operator's message for typed texts that cannot be stored, empty when they can; null: any
    // text goes. Checked in the order of the rows, the first message wins.
    QString (*check)(const SettingTexts& typed);
    Restarts restarts;
    // What the dialog shows, from the member or the stored text; null: the stored text.
    QString (*shown)(const ConsoleSettings& s, const QString& stored) = nullptr;
    // Read only when that flag holds "true" (the password behind passw_vkl).
    const char* onlyWith = nullptr;
};

// Every setting of PARAM but the address list (adr_disp, many rows) and the web page's own.
std::span<const SettingKey> settingKeys();
const SettingKey* settingKey(const QString& name);

// What a change from `before` to `after` restarts.
Restarts restartsBetween(const ConsoleSettings& before, const ConsoleSettings& after);

// The lists of the settings dialog: baud rates 110 to 256000, 5 to 8 data bits, 1, 1.5 or 2 stop
// bits, no, odd or even parity.
constexpr int kMinBaudIndex = 1;
constexpr int kMaxBaudIndex = 15;
constexpr int kMaxDataBitsIndex = 3;
constexpr int kMaxStopBitsIndex = 2;
constexpr int kMaxParityIndex = 2;

// Character 1 is "1" for on; characters 2-5 the four indexes; the rest the TCP port. Baud indexes
// 10-15 are written as one hex digit "A"-"F" so the later fields keep their places. A parameter
// outside the lists, or port 0, gives empty text: nothing unreadable gets stored.
QString formatComParam(const ComPortParams& p);
// The same layout with the port as typed (the dialog's text, checked before it is stored).
QString comParamText(const ComPortParams& p, const QString& port);
// A field that is not of that form, or an index outside its list, takes its default (the port:
// `defaultPort`) and `error`, when given, names the fields that were wrong; it is left empty for a
// good value. Trailing blanks of a stored value do not count.
ComPortParams parseComParam(const QString& value, quint16 defaultPort, QString* error = nullptr);

// Seconds of idle_com: empty, or a whole number of seconds up to a day; 0 (no limit) otherwise.
int bridgeIdleSeconds(const QString& stored, bool* ok = nullptr);

// The mqtt_* texts (stored or typed) as the broker's settings: trimmed but the password.
MqttSettings mqttSettingsOf(const SettingTexts& texts);

} // namespace kelcon
