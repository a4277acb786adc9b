#pragma once

#include "core/DateTime.h"
#include "core/EventSink.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace kelcon {

class MainView;

// "dd.mm.yyyy hh:nn:ss ->text"
QString logLine(const QDateTime& time, const QString& text);

// Event messages: the main list and "Kelcon.log"; alarm lines also go to "KelError.log" (where else
// an alarm goes is AlarmRecorder's). The files are UTF-8, opened and closed for every line so other
// programs can read or move them in between. Lines a file cannot take (a full disk) wait in memory,
// up to kMaxUnwritten bytes per file, and go out before the next line that can be written.
class EventLog {
public:
    static constexpr qsizetype kMaxUnwritten = 1024 * 1024;

    EventLog(QString folder, const Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

    void setMainView(MainView* view) { view_ = view; }

    void PostEvent(const QString& text) { PostEventAt(text, clock_.now()); }
    void PostEventAt(const QString& text, const QDateTime& time);
    // An alarm's log line (logLine) for "KelError.log".
    void appendErrorLine(const QString& line) { appendToFile(errorFile(), line); }

    QString eventFile() const;
    QString errorFile() const;

    // A log file's lines without their line ends; a line that is not UTF-8 is read as
    // Windows-1251 (a working folder brought over from the Windows version). Nothing when the file
    // cannot be read.
    static std::optional<QStringList> readLines(const QString& path);

private:
    void appendToFile(const QString& path, const QString& line);

    QString folder_;
    const Clock& clock_;
    MainView* view_ = nullptr;
    std::map<QString, QByteArray> unwritten_;
};

} // namespace kelcon
