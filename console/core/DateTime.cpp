/*
 * Converts between QDateTime and a day count from 1899-12-30, where the fraction is the time of
 * day; it also formats log times and gives the controllers' week-day names.
 */
#include "DateTime.h"

#include <cmath>

namespace kelcon {

namespace {
const QDate kEpoch(1899, 12, 30);
}

double toDayCount(const QDateTime& t) {
    // For example, 1900-01-01 12:00 gives 2 days plus 43200000/86400000, which is 2.5.
    const double days = double(kEpoch.daysTo(t.date()));
    const double ms = double(t.time().msecsSinceStartOfDay());
    return days + ms / 86400000.0;
}

QDateTime fromDayCount(double days) {
    // Beyond a few thousand years the value is garbage, not a date.
    if (!std::isfinite(days) || days < -700000.0 || days > 3000000.0)
        return {};
    // floor, not truncation, keeps the fraction positive: -0.25 gives day -1 (1899-12-29) plus
    // 0.75, which is 18:00.
    const double whole = std::floor(days);
    qint64 ms = std::llround((days - whole) * 86400000.0);
    QDate date = kEpoch.addDays(qint64(whole));
    // A fraction that rounds to a full 86400000 ms carries into the next date at 00:00.
    if (ms >= 86400000) {
        date = date.addDays(1);
        ms -= 86400000;
    }
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(ms)));
}

QString logTimeText(const QDateTime& t) {
    return t.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

QStringList dayNames() {
    return {QStringLiteral("понедельник"), QStringLiteral("вторник"), QStringLiteral("среда"),
            QStringLiteral("четверг"),     QStringLiteral("пятница"), QStringLiteral("суббота"),
            QStringLiteral("воскресенье")};
}

std::optional<QString> dayName(int day) {
    if (day < 0 || day > 6)
        return std::nullopt;
    return dayNames().at(day);
}

} // namespace kelcon
