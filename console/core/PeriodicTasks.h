#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace kelcon {

// The minute or hour tasks of the tick, kept in the order they run. A task that throws costs
// itself only: the caller's handler sees the failure and the next task runs.
class PeriodicTasks {
public:
    using Run = std::function<void(const QDateTime& now)>;

    // At the end of the list.
    void add(const QString& name, Run run);
    // Before the task of that name (at the end when there is none).
    void insertBefore(const QString& before, const QString& name, Run run);
    QStringList names() const;

    void run(const QDateTime& now,
             const std::function<void(const QString& task, const std::exception&)>& failed);

private:
    struct Task {
        QString name;
        Run run;
    };
    std::vector<Task> tasks_;
};

} // namespace kelcon
