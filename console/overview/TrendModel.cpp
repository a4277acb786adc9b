/*
 * Turns a node's trend replies into drawable data: temperature points (read as signed bytes) or
 * sensor points (read as floats) become timed samples, pieces of connected points and an axis
 * widened to fit them. thinForView cuts a piece down to what the screen columns can show.
 * timeTicks places time ticks from local midnight. trendCsv and timeLabelFormat format the same
 * samples for export and labels. standardCurve and userCurveLine give reference lines over outdoor
 * temperature from +20 to -20. The functions share no state.
 */
#include "overview/TrendModel.h"

#include "can/CanFrame.h"
#include "core/DateTime.h"
#include "nodelink/Parse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelcon {

// A day count that gives no valid time maps to 0 ms.
qint64 trendMs(double dayCount) {
    const QDateTime t = fromDayCount(dayCount);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

TrendData temperatureTrend(std::span<const SpTrend> points) {
    TrendData d;
    d.isTemperature = true;
    d.axis = kTempAxis;
    d.samples.reserve(points.size());
    std::size_t series = 0;
    // A missing value right after a drawn point bumps series, so the next real point opens a new
    // piece. Further missing values in a row do not bump it again. Example: 10, none, none, 12
    // gives pieces [10] and [12].
    std::size_t lastUsed = 5; // anything but 0: the first real point opens piece 0
    // The starting values mean no points, or one single value (minimum == maximum), leave the
    // default axis as it is.
    int minimum = 100, maximum = -10;
    for (const SpTrend& p : points) {
        const qint64 ms = trendMs(p.dateInf);
        if (p.value == kNoValue) {
            d.samples.push_back({ms, std::nullopt});
            if (series == lastUsed)
                ++series;
            continue;
        }
        // The stored value is read as a signed 8-bit number, so readings below zero come out
        // negative.
        const int v = std::int8_t(p.value);
        d.samples.push_back({ms, double(v)});
        if (series != lastUsed || d.pieces.empty()) {
            d.pieces.emplace_back();
            lastUsed = series;
        }
        d.pieces.back().emplace_back(double(ms), double(v));
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
    }
    if (minimum < maximum) {
        // Whole-number divisions truncate toward zero, as the axis has always been rounded.
        if (maximum > d.axis.max)
            d.axis.max = maximum / 5 * 5 + 10;
        if (minimum < d.axis.min)
            d.axis.min = minimum / 5 * 5 - 5;
    }
    return d;
}

TrendData sensorTrend(std::span<const DatcTrend> points) {
    TrendData d;
    d.isTemperature = false;
    d.axis = kSensorAxis;
    d.samples.reserve(points.size());
    // Sensor trends keep one piece. A non-finite reading leaves a gap in samples only, and the
    // line is drawn across it.
    if (!points.empty())
        d.pieces.emplace_back();
    // Each value widens the range to whole numbers around it. Example: 2.4 gives lower trunc(1.4)
    // = 1 and upper trunc(3.4) = 3. The axis grows only past kSensorAxis.
    double lower = 5, upper = -1;
    for (const DatcTrend& p : points) {
        float v;
        // The record's value bytes are copied as a float in host byte order.
        std::memcpy(&v, p.value, sizeof v);
        const qint64 ms = trendMs(p.dateInf);
        if (!std::isfinite(v)) { // a broken reading would stretch the axis to nothing useful
            d.samples.push_back({ms, std::nullopt});
            continue;
        }
        d.samples.push_back({ms, double(v)});
        d.pieces.back().emplace_back(double(ms), double(v));
        lower = std::min(lower, std::trunc(double(v) - 1));
        upper = std::max(upper, std::trunc(double(v) + 1));
    }
    if (lower < upper) {
        if (upper > d.axis.max)
            d.axis.max = upper;
        if (lower < d.axis.min)
            d.axis.min = lower;
    }
    return d;
}

TrendData trendFromReply(QByteArrayView message) {
    const auto payload = replyPayload(message);
    // A reply with no payload still gives an empty trend of the kind its "QDT" prefix names, with
    // the default axis.
    if (!payload)
        return message.startsWith("QDT") ? sensorTrend({}) : temperatureTrend({});
    if (message.startsWith("QDT")) {
        const auto points = readRecords<DatcTrend>(*payload);
        return sensorTrend(points);
    }
    const auto points = readRecords<SpTrend>(*payload);
    return temperatureTrend(points);
}

std::vector<QPointF> thinForView(std::span<const QPointF> piece, double x0, double x1, int columns) {
    const auto byX = [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); };
    std::vector<QPointF> copy;
    // The points are copied and sorted only when they are out of x order. The stable sort keeps
    // the order of points with equal x.
    if (!std::is_sorted(piece.begin(), piece.end(), byX)) {
        copy.assign(piece.begin(), piece.end());
        std::stable_sort(copy.begin(), copy.end(), byX);
        piece = copy;
    }
    auto first = std::lower_bound(piece.begin(), piece.end(), x0,
                                  [](const QPointF& p, double x) { return p.x() < x; });
    auto last = std::upper_bound(piece.begin(), piece.end(), x1,
                                 [](double x, const QPointF& p) { return x < p.x(); });
    // One point beyond each edge is kept, so the line runs off the view instead of stopping short
    // of it.
    if (first != piece.begin())
        --first;
    if (last != piece.end())
        ++last;
    const auto count = std::distance(first, last);
    columns = std::max(columns, 1);
    // With at most 4 points per column, or an empty or reversed range, the slice is returned
    // unthinned.
    if (count <= 4 * columns || !(x1 > x0))
        return {first, last};

    std::vector<QPointF> out;
    out.reserve(std::size_t(4 * columns + 2));
    const double width = (x1 - x0) / columns;
    auto it = first;
    while (it != last) {
        // The extra point before x0 floors to a negative column and forms its own group.
        const double column = std::floor((it->x() - x0) / width);
        auto end = it;
        const QPointF* lo = &*it;
        const QPointF* hi = &*it;
        while (end != last && std::floor((end->x() - x0) / width) == column) {
            if (end->y() < lo->y())
                lo = &*end;
            if (end->y() > hi->y())
                hi = &*end;
            ++end;
        }
        // In x order, each point once.
        const QPointF* keep[4] = {&*it, lo->x() <= hi->x() ? lo : hi, lo->x() <= hi->x() ? hi : lo,
                                  &*(end - 1)};
        // Only repeats next to each other are skipped, for example when the first point is also
        // the lowest. So each column gives 1 to 4 points.
        const QPointF* previous = nullptr;
        for (const QPointF* p : keep) {
            if (p != previous)
                out.push_back(*p);
            previous = p;
        }
        it = end;
    }
    return out;
}

std::vector<qint64> timeTicks(qint64 fromMs, qint64 toMs, int maxTicks) {
    static constexpr qint64 kSteps[] = {
        1,    2,    5,    10,    15,    30,    60,    120,    300,    600,    900,
        1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 604800, 1209600,
    };
    std::vector<qint64> ticks;
    if (toMs <= fromMs || maxTicks < 1)
        return ticks;
    const qint64 spanSecs = (toMs - fromMs) / 1000;
    qint64 step = kSteps[std::size(kSteps) - 1];
    for (qint64 s : kSteps) {
        // The smallest step that gives fewer than maxTicks ticks is chosen. Example: a 6 h span
        // (21600 s) with maxTicks 10 rejects 1800 (12 ticks) and takes 3600 (6 ticks). If none
        // fits, the two-week step stays.
        if (spanSecs / s < maxTicks) {
            step = s;
            break;
        }
    }
    // Counted from the local midnight of the first day, so ticks fall on whole hours and days
    // as the clock on the wall shows them.
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(fromMs);
    const QDateTime midnight(first.date(), QTime(0, 0));
    // Day-sized steps walk calendar dates from the first midnight at or after fromMs, so days of
    // unusual length do not shift the ticks off midnight.
    if (step >= 86400) {
        const qint64 days = step / 86400;
        QDate d = first.date();
        if (QDateTime(d, QTime(0, 0)).toMSecsSinceEpoch() < fromMs)
            d = d.addDays(1);
        for (; QDateTime(d, QTime(0, 0)).toMSecsSinceEpoch() <= toMs; d = d.addDays(days))
            ticks.push_back(QDateTime(d, QTime(0, 0)).toMSecsSinceEpoch());
        return ticks;
    }
    const qint64 base = midnight.toMSecsSinceEpoch();
    const qint64 stepMs = step * 1000;
    // Rounds up to the next multiple of the step counted from midnight. Example: a 30 min step and
    // fromMs at 01:20 gives a first tick at 01:30.
    qint64 t = base + ((fromMs - base + stepMs - 1) / stepMs) * stepMs;
    for (; t <= toMs; t += stepMs)
        ticks.push_back(t);
    return ticks;
}

std::array<QPointF, 6> standardCurve(int number) {
    static constexpr int kCurves[10][6] = {
        {20, 23, 26, 29, 32, 35},  {20, 24, 28, 31, 35, 39}, {20, 25, 30, 34, 39, 44},
        {20, 26, 32, 38, 44, 50},  {20, 27, 34, 42, 49, 57}, {20, 28, 37, 46, 55, 65},
        {20, 29, 40, 50, 61, 74},  {20, 31, 43, 55, 69, 84}, {20, 33, 47, 61, 77, 95},
        {20, 35, 51, 68, 86, 107},
    };
    static constexpr int kOutside[6] = {20, 12, 4, -4, -12, -20};
    std::array<QPointF, 6> out{};
    // A number outside 1..10 gives six points at (0, 0).
    if (number < 1 || number > 10)
        return out;
    for (int i = 0; i < 6; ++i)
        out[std::size_t(i)] = QPointF(kOutside[i], kCurves[number - 1][i]);
    return out;
}

std::optional<std::array<QPointF, 2>> userCurveLine(int plus8, int minus8) {
    if (plus8 == 0 || minus8 == 0)
        return std::nullopt;
    const double p = plus8, m = minus8;
    // The line through (8, plus8) and (-8, minus8) is extended to ±20: 12 more degrees at slope
    // (m-p)/-16. Example: 30 and 50 give (20, 15) and (-20, 65). A zero on either side means no
    // line.
    return std::array<QPointF, 2>{QPointF(20, p - 0.75 * (m - p)), QPointF(-20, m + 0.75 * (m - p))};
}

namespace {

QString csvNumber(double v, bool whole) {
    // Whole values are truncated toward zero. The decimal point becomes a comma, which does not
    // clash with the ";" separator.
    QString text = whole ? QString::number(qint64(v)) : QString::number(v, 'g', 7);
    text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
}

} // namespace

QByteArray trendCsv(const TrendData& data, qint64 fromMs, qint64 toMs) {
    QString text = QStringLiteral("Дата и время;Значение\r\n");
    for (const TrendSample& s : data.samples) {
        if (s.ms < fromMs || s.ms > toMs)
            continue;
        text += QDateTime::fromMSecsSinceEpoch(s.ms).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        text += QLatin1Char(';');
        if (s.value)
            text += csvNumber(*s.value, data.isTemperature);
        text += QStringLiteral("\r\n");
    }
    // The text is prefixed with the UTF-8 byte order mark so spreadsheet programs read it as
    // UTF-8.
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QString timeLabelFormat(qint64 spanMs) {
    constexpr qint64 hour = 3600 * 1000;
    // Up to an hour shows seconds, up to 93 days shows minutes, and longer spans show dates only.
    if (spanMs <= hour)
        return QStringLiteral("dd.MM.yyyy hh:mm:ss");
    if (spanMs <= 93 * 24 * hour)
        return QStringLiteral("dd.MM.yyyy hh:mm");
    return QStringLiteral("dd.MM.yyyy");
}

} // namespace kelcon
