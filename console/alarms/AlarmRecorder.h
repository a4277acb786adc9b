#pragma once

#include "core/Alarm.h"

#include <QObject>

#include <functional>

namespace kelcon {

class AlarmPopup;
class DbConnection;
class DbErrorReporter;
class EventLog;
class MainView;
class ConsoleState;

// Which destinations an alarm of one source reaches, in this order.
struct AlarmDestinations {
    bool restoreWindow = false; // the main window comes up from the tray
    bool indicator = false;     // the alarm signal (lamp and sound) goes on
    bool eventLine = false;     // main list and Kelcon.log
    bool table = false;         // SPISAVAR, the one destination that needs the database
    bool popup = false;         // the pop-up alarm list
    bool mail = false;          // the pending alarm mail
    bool errorFile = false;     // KelError.log
    bool forwardRecord = false; // to the dispatcher as "PAS"
    bool forwardText = false;   // to the dispatcher as the "SAP" text
    bool broker = false;        // the MQTT broker
};

// A forwarded alarm is never forwarded again; the inactive-devices alarm is an event line that is
// forwarded, not written to the error log, the table or the mail; a GSM node's line is shown and
// forwarded as it came.
AlarmDestinations destinationsOf(AlarmSource source);

// Recording an alarm: one operation with one table of destinations per source. A database error
// storing it is reported and costs the table row only.
class AlarmRecorder : public QObject, public AlarmSink {
    Q_OBJECT
public:
    struct Deps {
        EventLog& log;
        ConsoleState& state;
        DbConnection& db;
        DbErrorReporter& errors;
        MainView* view = nullptr;
        AlarmPopup* popup = nullptr;
    };

    explicit AlarmRecorder(Deps deps, QObject* parent = nullptr);

    // Forwarding and mail; without one, alarms stay on this console.
    void setDelivery(AlarmDelivery* delivery) { delivery_ = delivery; }

    // Where the SPISAVAR row goes instead of the attachment of Deps (the event database's writer).
    using TableWriter = std::function<void(const QDateTime& time, UzelIdent node, const QString& text)>;
    void setTableWriter(TableWriter writer) { tableWriter_ = std::move(writer); }

    void raise(const Alarm& alarm) override;
    void acknowledge() override;

    // An alarm line recorded without a frame behind it (no signal, no forwarding): main list,
    // SPISAVAR, pop-up, mail and KelError.log.
    void RecordAlarm(const QString& text, const QDateTime& time, UzelIdent node);

private:
    void record(const Alarm& alarm, const AlarmDestinations& to);

    Deps d_;
    AlarmDelivery* delivery_ = nullptr;
    TableWriter tableWriter_;
};

} // namespace kelcon
