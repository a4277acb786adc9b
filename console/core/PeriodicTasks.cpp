/*
 * Keeps named tasks in a vector in their run order. add and insertBefore place the tasks, and run
 * calls each one in turn with the same time.
 */
#include "core/PeriodicTasks.h"

#include <algorithm>
#include <exception>

namespace kelcon {

void PeriodicTasks::add(const QString& name, Run run) {
    tasks_.push_back({name, std::move(run)});
}

void PeriodicTasks::insertBefore(const QString& before, const QString& name, Run run) {
    // If no task has the name given, find_if returns end and the insert appends. With duplicate
    // names, the first match wins.
    const auto it =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.name == before; });
    tasks_.insert(it, {name, std::move(run)});
}

QStringList PeriodicTasks::names() const {
    QStringList out;
    for (const Task& t : tasks_)
        out << t.name;
    return out;
}

void PeriodicTasks::run(const QDateTime& now,
                        const std::function<void(const QString& task, const std::exception&)>& failed) {
    for (const Task& t : tasks_) {
        // Only std::exception is caught. Anything else thrown leaves the loop, and the tasks after
        // it do not run.
        try {
            t.run(now);
        } catch (const std::exception& e) {
            if (failed)
                failed(t.name, e);
        }
    }
}

} // namespace kelcon
