#pragma once

#include "nodelink/Records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelcon {

// What the trend window draws and exports, without widgets. Times are milliseconds since the
// epoch (local wall-clock time read as such), the x values a date-time chart axis takes.

// One point as the log holds it; a gap (the no-value mark) has no value.
struct TrendSample {
    qint64 ms = 0;
    std::optional<double> value;
    bool operator==(const TrendSample&) const = default;
};

struct AxisRange {
    double min = 0;
    double max = 0;
    bool operator==(const AxisRange&) const = default;
};

inline constexpr AxisRange kTempAxis{10, 100};
inline constexpr AxisRange kSensorAxis{0, 5};

// The chart's data: every sample in arrival order, the line pieces between the gaps and the left
// axis the values call for.
struct TrendData {
    std::vector<TrendSample> samples;
    std::vector<std::vector<QPointF>> pieces;
    AxisRange axis;
    bool isTemperature = true;
};

qint64 trendMs(double dayCount);

// A temperature trend ("QRT" points): a no-value point ends the current piece, so gaps split the
// curve and leading gaps make no empty piece. The axis grows from 10..100 to take values above
// or below it, on multiples of five.
TrendData temperatureTrend(std::span<const SpTrend> points);
// A sensor trend ("QDT" points): one piece, no gaps; the axis grows from 0..5 to one unit beyond
// the values.
TrendData sensorTrend(std::span<const DatcTrend> points);
// The same from a whole reply message ("QRT"/"QDT", code and length word included).
TrendData trendFromReply(QByteArrayView message);

// The points of one piece worth drawing between x0 and x1 on `columns` pixel columns: the points
// inside plus one on each side so the line runs to the edges; where a column holds more than a
// few points only its first, lowest, highest and last are kept, which draws the same picture.
// The piece is sorted by x.
std::vector<QPointF> thinForView(std::span<const QPointF> piece, double x0, double x1, int columns);

// Where the time axis puts its labels between fromMs and toMs: on whole minutes, hours or days
// (local time) of the smallest round step that gives at most `maxTicks` of them.
std::vector<qint64> timeTicks(qint64 fromMs, qint64 toMs, int maxTicks);

// The format of the time axis' labels for a visible span: seconds only while they tell ticks
// apart (up to an hour), the date and the time of day up to about three months, the date beyond.
QString timeLabelFormat(qint64 spanMs);

// Heating curves: supply temperature against outside temperature.
std::array<QPointF, 6> standardCurve(int number); // 1..10
// The user curve through its +8 °C and -8 °C values, drawn from +20 °C to -20 °C; nothing while
// either value is unset (0).
std::optional<std::array<QPointF, 2>> userCurveLine(int plus8, int minus8);

// Every sample between fromMs and toMs (inclusive) as CSV for spreadsheets of Russian locale:
// UTF-8 with BOM, ";" between fields, decimal comma, "dd.MM.yyyy hh:mm:ss", CRLF, a header row;
// a gap is a row with an empty value.
QByteArray trendCsv(const TrendData& data, qint64 fromMs, qint64 toMs);

} // namespace kelcon
