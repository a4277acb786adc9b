#pragma once

#include "core/DateTime.h"

#include <QDateTime>
#include <QString>

#include <map>

namespace kelcon {

class EventLog;
class OperatorPrompt;

// A window whose read of the event database has had no answer for kDbAnswerMs says so (the
// server may be stopped or its network silent); it stays open and can be closed meanwhile.
constexpr int kDbAnswerMs = 2000;
inline QString dbNoAnswerText() {
    return QStringLiteral("База данных не отвечает");
}

// Database failures as the operator sees them. A failing database fails every frame, so each
// distinct text is shown (event line and window) at most once a minute and its repeats are only
// counted; when the database is back one line says so with the number of failures in between.
class DbErrorReporter {
public:
    static constexpr qint64 kQuietSeconds = 60;

    DbErrorReporter(EventLog& log, const Clock& clock) : log_(log), clock_(clock) {}
    void setPrompt(OperatorPrompt* prompt) { prompt_ = prompt; }

    void report(const QString& text);
    // Something failed since the last recovery (or since start).
    bool failing() const { return failing_; }
    // The database works again: "База данных снова доступна" with the count, once per outage.
    void recovered();

    int failuresSinceRecovery() const { return failures_; }

private:
    struct Shown {
        QDateTime at;
        int repeats = 0;
    };

    EventLog& log_;
    const Clock& clock_;
    OperatorPrompt* prompt_ = nullptr;
    std::map<QString, Shown> shown_;
    bool failing_ = false;
    int failures_ = 0;
};

} // namespace kelcon
