#pragma once

#include "core/Views.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace kelcon {

// The console's windows for a service: every event and alarm line goes to standard error with a
// syslog priority prefix, which journald turns into the entry's priority. Alarms are warnings
// ("<4>"), events notices of information ("<6>"), failures shown in a box errors ("<3>").
// Questions get fixed answers, logged with the question.
class HeadlessViews final : public QObject, public OperatorPrompt, public MainView, public AlarmPopup {
    Q_OBJECT
public:
    using Sink = std::function<void(const QByteArray& line)>; // one line, without its line end
    explicit HeadlessViews(Sink sink = {}, QObject* parent = nullptr);
    ~HeadlessViews() override;

    // The fixed answer a service gives to a question of the desktop program.
    static bool answer(const QString& question);

    void information(const QString& text) override;
    bool question(const QString& text) override;
    void error(const QString& text) override;

    void appendEventLine(const QString& line) override;
    void setStatusText(const QString&) override {}
    void setTrayHint(const QString&) override {}
    void setTitle(const QString&) override {}
    void restoreFromTray() override {}

    void addAlarmLine(const QString& line) override;
    bool isShown() const override { return false; } // nobody to ring for
    void hide() override {}
    bool shapesVisible() const override { return shapes_; }
    void setShapesVisible(bool visible) override { shapes_ = visible; }
    void playAlert() override {}

    // Writes a held event line now; it is otherwise written once the event loop runs again.
    void flush();

private:
    void write(const char* priority, const QString& text);

    Sink sink_;
    // An alarm reaches the event list first and the alarm list right after: the event line is
    // held until then, so an alarm is written once, as a warning.
    QString held_;
    QString lastAlarm_; // an alarm that reached the alarm list before the event list
    bool flushQueued_ = false;
    bool shapes_ = false;
};

} // namespace kelcon
