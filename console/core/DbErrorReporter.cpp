/*
 * Shows each distinct database error text at most once per quiet period, counts the repeats in
 * between, and ends an outage with one summary line.
 */
#include "core/DbErrorReporter.h"

#include "core/EventLog.h"
#include "core/Views.h"

namespace kelcon {

void DbErrorReporter::report(const QString& text) {
    failing_ = true;
    ++failures_;
    const QDateTime now = clock_.now();
    const auto it = shown_.find(text);
    // A text is only counted when it was last shown less than 60 s ago and not after now. A clock
    // set back shows it again.
    if (it != shown_.end() && it->second.at.isValid() && it->second.at.secsTo(now) < kQuietSeconds &&
        it->second.at <= now) {
        ++it->second.repeats;
        return;
    }
    QString line = text;
    // Repeats are counted since the text was last shown; the entry written next resets them to 0.
    if (it != shown_.end() && it->second.repeats > 0)
        line += QStringLiteral(" (повторов за минуту: %1)").arg(it->second.repeats);
    shown_[text] = Shown{now, 0};
    log_.PostEvent(line);
    if (prompt_)
        prompt_->error(line);
}

void DbErrorReporter::recovered() {
    if (!failing_)
        return;
    log_.PostEvent(QStringLiteral("База данных снова доступна (ошибок за время сбоя: %1)").arg(failures_));
    failing_ = false;
    failures_ = 0;
    shown_.clear();
}

} // namespace kelcon
