// The chart's data without widgets: pieces between gaps, the left axis, thinning for the screen,
// heating curves and the CSV export.
#include "core/DateTime.h"
#include "nodelink/Messages.h"
#include "overview/TrendModel.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kelcon;

namespace kelcon {
// Lets gtest print an AxisRange as "min..max" in failure messages; gtest finds it by
// argument-dependent lookup, so it must live in namespace kelcon.
void PrintTo(const AxisRange& a, std::ostream* os) {
    *os << a.min << ".." << a.max;
}
} // namespace kelcon

namespace {

// Two minutes before midnight, so four minute-spaced points cross into the next day and month, as
// the CSV rows show.
const QDateTime kT0(QDate(2030, 3, 31), QTime(23, 58));

// One point per minute from kT0. The value is stored as a byte, so negative temperatures are
// passed as their low byte, for example -3 & 0xFF is 253.
std::vector<SpTrend> temps(std::initializer_list<int> values) {
    std::vector<SpTrend> out;
    int minute = 0;
    for (int v : values) {
        SpTrend p;
        p.value = std::uint8_t(v);
        p.dateInf = toDayCount(kT0.addSecs(60 * minute++));
        out.push_back(p);
    }
    return out;
}

// The float's bytes are copied into the record's value field unchanged.
std::vector<DatcTrend> sensors(std::initializer_list<float> values) {
    std::vector<DatcTrend> out;
    int minute = 0;
    for (float v : values) {
        DatcTrend p;
        std::memcpy(p.value, &v, sizeof v);
        p.dateInf = toDayCount(kT0.addSecs(60 * minute++));
        out.push_back(p);
    }
    return out;
}

// Piece sizes and their values.
std::vector<std::vector<double>> valuesOf(const TrendData& d) {
    // Only y values are kept, so the time spacing of the pieces is not compared.
    std::vector<std::vector<double>> out;
    for (const auto& piece : d.pieces) {
        out.emplace_back();
        for (const QPointF& p : piece)
            out.back().push_back(p.y());
    }
    return out;
}

using Pieces = std::vector<std::vector<double>>;

struct TempCase {
    const char* name;
    std::vector<int> values;
    Pieces pieces;
    AxisRange axis;
};

class TemperatureTrend : public ::testing::TestWithParam<TempCase> {};

// Builds the points the same way temps() does, from the case's own vector.
TEST_P(TemperatureTrend, PiecesAndAxis) {
    const TempCase& c = GetParam();
    std::vector<SpTrend> points;
    int minute = 0;
    for (int v : c.values) {
        SpTrend p;
        p.value = std::uint8_t(v);
        p.dateInf = toDayCount(kT0.addSecs(60 * minute++));
        points.push_back(p);
    }
    const TrendData d = temperatureTrend(points);
    EXPECT_EQ(valuesOf(d), c.pieces);
    EXPECT_EQ(d.axis, c.axis);
    EXPECT_EQ(d.samples.size(), c.values.size()) << "every point is kept for the export, gaps included";
}

// In these tables 150 marks a gap: it splits pieces, and leading or trailing gaps leave no empty
// piece. The axis starts at 10..100 and only widens: a maximum of 103 lifts the top to 110, and
// minimums of -7 and -12 lower the bottom to -10 and -15. A value of 200 is read as the signed
// byte -56, giving -60.
INSTANTIATE_TEST_SUITE_P(
    Table, TemperatureTrend,
    ::testing::Values(TempCase{"two_gaps_between_two_points", {21, 150, 150, 22}, {{21}, {22}}, {10, 100}},
                      TempCase{"leading_gap_makes_no_empty_piece", {150, 150, 40, 41}, {{40, 41}}, {10, 100}},
                      TempCase{"trailing_gap", {40, 41, 150}, {{40, 41}}, {10, 100}},
                      TempCase{"only_gaps", {150, 150}, {}, {10, 100}}, TempCase{"empty", {}, {}, {10, 100}},
                      TempCase{"all_equal_keeps_axis", {55, 55, 55}, {{55, 55, 55}}, {10, 100}},
                      TempCase{"maximum_103_gives_110", {50, 103}, {{50, 103}}, {10, 110}},
                      TempCase{"minimum_minus_7_gives_minus_10", {-7 & 0xFF, 20}, {{-7, 20}}, {-10, 100}},
                      TempCase{"minimum_minus_12_gives_minus_15", {-12 & 0xFF, 5}, {{-12, 5}}, {-15, 100}},
                      TempCase{"values_read_as_signed_bytes", {200, 30}, {{-56, 30}}, {-60, 100}},
                      TempCase{
                          "three_pieces", {30, 150, 31, 32, 150, 33}, {{30}, {31, 32}, {33}}, {10, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SensorCase {
    const char* name;
    std::vector<float> values;
    AxisRange axis;
};

class SensorTrend : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SensorTrend, OnePieceAndAxis) {
    const SensorCase& c = GetParam();
    std::vector<DatcTrend> points;
    int minute = 0;
    for (float v : c.values) {
        DatcTrend p;
        std::memcpy(p.value, &v, sizeof v);
        p.dateInf = toDayCount(kT0.addSecs(60 * minute++));
        points.push_back(p);
    }
    const TrendData d = sensorTrend(points);
    EXPECT_EQ(d.pieces.size(), c.values.empty() ? 0u : 1u);
    EXPECT_EQ(d.axis, c.axis);
}

INSTANTIATE_TEST_SUITE_P(Table, SensorTrend,
                         ::testing::Values(SensorCase{"empty", {}, {0, 5}},
                                           SensorCase{"inside_0_5", {1.5f, 2.5f}, {0, 5}},
                                           SensorCase{"pressure_above", {6.2f, 7.9f}, {0, 8}},
                                           SensorCase{"negative", {-3.5f, 1.0f}, {-4, 5}},
                                           SensorCase{"one_value_widens_by_one", {12.0f}, {0, 13}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrendReply, WholeMessagesOfBothKinds) {
    QByteArray qrt;
    for (const SpTrend& p : temps({21, 150, 22}))
        appendRecord(qrt, p);
    // trendFromReply picks the kind from the reply's code; the first sample's time equals kT0, so
    // the day-count conversion round-trips.
    const TrendData t = trendFromReply(buildReply(Code::QRT, qrt));
    EXPECT_TRUE(t.isTemperature);
    EXPECT_EQ(valuesOf(t), (Pieces{{21}, {22}}));
    EXPECT_EQ(t.samples[0].ms, kT0.toMSecsSinceEpoch());

    QByteArray qdt;
    for (const DatcTrend& p : sensors({1.25f, 2.5f}))
        appendRecord(qdt, p);
    const TrendData s = trendFromReply(buildReply(Code::QDT, qdt));
    EXPECT_FALSE(s.isTemperature);
    EXPECT_EQ(valuesOf(s), (Pieces{{1.25, 2.5}}));

    // A temperature reply with no records gives no pieces.
    EXPECT_TRUE(trendFromReply(buildReply(Code::QRT, {})).pieces.empty());
}

// What a line through the kept points looks like per column must equal what all points draw:
// the same first, last, lowest and highest value in every column.
TEST(Thinning, KeepsEveryColumnsExtremesAndTheNeighboursOfTheView) {
    std::vector<QPointF> piece;
    // A sine wave plus a spike of 30 on every 97th minute, so the extremes that thinning must keep
    // are sharp single points.
    for (int i = 0; i < 43200; ++i) // a month, one point a minute
        piece.emplace_back(i * 60000.0, 50 + 20 * std::sin(i / 300.0) + (i % 97 == 0 ? 30 : 0));
    // The view covers minutes 10000 to 30000 of the month.
    const double x0 = 10000 * 60000.0, x1 = 30000 * 60000.0;
    const int columns = 800;
    const auto shown = thinForView(piece, x0, x1, columns);
    // At most four points per column, plus one neighbour on each side of the view.
    EXPECT_LE(shown.size(), std::size_t(4 * columns + 2));
    EXPECT_EQ(shown.front(), piece[9999]) << "one point before the view";
    // Minute 30000 lies exactly on x1, so the first point after the view is minute 30001.
    EXPECT_EQ(shown.back(), piece[30001]) << "one point after the view";
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.x() < b.x(); }));
    // Brute force: for every half-open column, the lowest and highest value of all points must
    // equal those of the kept points.
    const double width = (x1 - x0) / columns;
    for (int c = 0; c < columns; ++c) {
        double lo = 1e9, hi = -1e9, klo = 1e9, khi = -1e9;
        for (const QPointF& p : piece)
            if (p.x() >= x0 + c * width && p.x() < x0 + (c + 1) * width)
                lo = std::min(lo, p.y()), hi = std::max(hi, p.y());
        for (const QPointF& p : shown)
            if (p.x() >= x0 + c * width && p.x() < x0 + (c + 1) * width)
                klo = std::min(klo, p.y()), khi = std::max(khi, p.y());
        ASSERT_EQ(lo, klo) << "column " << c;
        ASSERT_EQ(hi, khi) << "column " << c;
    }
    // A view with few points gets them all, unsorted input sorted.
    std::vector<QPointF> few{{3, 1}, {1, 2}, {2, 3}};
    // Few points come back complete and sorted by x.
    EXPECT_EQ(thinForView(few, 0, 10, 800), (std::vector<QPointF>{{1, 2}, {2, 3}, {3, 1}}));
}

TEST(TimeAxis, LabelsOnRoundTimes) {
    const auto at = [](int d, int m, int h, int min, int sec = 0) {
        return QDateTime(QDate(2030, m, d), QTime(h, min, sec)).toMSecsSinceEpoch();
    };
    const auto texts = [](const std::vector<qint64>& ticks) {
        QStringList out;
        for (qint64 t : ticks)
            out << QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("dd.MM hh:mm:ss"));
        return out;
    };
    struct Row {
        const char* name;
        qint64 from, to;
        int maxTicks;
        QStringList ticks;
    } rows[] = {
        {"yesterday 00:00 to now: every six hours",
         at(31, 3, 0, 0),
         at(1, 4, 12, 0, 5),
         10,
         {"31.03 00:00:00", "31.03 06:00:00", "31.03 12:00:00", "31.03 18:00:00", "01.04 00:00:00",
          "01.04 06:00:00", "01.04 12:00:00"}},
        {"an hour: every ten minutes",
         at(1, 4, 8, 0, 30),
         at(1, 4, 9, 0, 30),
         10,
         {"01.04 08:10:00", "01.04 08:20:00", "01.04 08:30:00", "01.04 08:40:00", "01.04 08:50:00",
          "01.04 09:00:00"}},
        {"a month: every five days from midnight",
         at(1, 3, 0, 0),
         at(1, 4, 0, 0),
         12,
         {"01.03 00:00:00", "06.03 00:00:00", "11.03 00:00:00", "16.03 00:00:00", "21.03 00:00:00",
          "26.03 00:00:00", "31.03 00:00:00"}},
        {"half a minute: every five seconds",
         at(1, 4, 8, 0, 1),
         at(1, 4, 8, 0, 31),
         8,
         {"01.04 08:00:05", "01.04 08:00:10", "01.04 08:00:15", "01.04 08:00:20", "01.04 08:00:25",
          "01.04 08:00:30"}},
        {"empty span", at(1, 4, 8, 0), at(1, 4, 8, 0), 10, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(texts(timeTicks(r.from, r.to, r.maxTicks)), r.ticks) << r.name;

    // The labels' format follows the span: no seconds for a month, no time for a year.
    constexpr qint64 minute = 60 * 1000, day = 24 * 60 * minute;
    EXPECT_EQ(timeLabelFormat(30 * minute), QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    EXPECT_EQ(timeLabelFormat(day), QStringLiteral("dd.MM.yyyy hh:mm"));
    EXPECT_EQ(timeLabelFormat(31 * day), QStringLiteral("dd.MM.yyyy hh:mm"));
    EXPECT_EQ(timeLabelFormat(365 * day), QStringLiteral("dd.MM.yyyy"));
}

TEST(HeatingCurves, StandardCurvesAndTheUserLine) {
    const auto c1 = standardCurve(1);
    // Each standard curve runs from outdoor 20 to outdoor -20.
    EXPECT_EQ(c1.front(), QPointF(20, 20));
    EXPECT_EQ(c1.back(), QPointF(-20, 35));
    const auto c10 = standardCurve(10);
    EXPECT_EQ(c10[3], QPointF(-4, 68));
    EXPECT_EQ(c10[5], QPointF(-20, 107));

    struct Row {
        int plus8, minus8;
        std::optional<std::array<QPointF, 2>> line;
    };
    const Row rows[] = {
        {40, 60, std::array<QPointF, 2>{QPointF(20, 25), QPointF(-20, 75)}},
        {50, 50, std::array<QPointF, 2>{QPointF(20, 50), QPointF(-20, 50)}},
        {45, 70, std::array<QPointF, 2>{QPointF(20, 26.25), QPointF(-20, 88.75)}},
        {0, 60, std::nullopt},
        {40, 0, std::nullopt},
    };
    // The user line passes through the values given for +8 and -8, extended to 20 and -20. For 40
    // and 60 the slope is -1.25 per degree, so 20 gives 40 - 12*1.25 = 25, and -20 gives 75. A
    // zero at either end gives no line.
    for (const Row& r : rows)
        EXPECT_EQ(userCurveLine(r.plus8, r.minus8), r.line) << r.plus8 << " " << r.minus8;
}

TEST(Export, SmallTrendWithAGapExactBytes) {
    const TrendData t = temperatureTrend(temps({21, 150, -3 & 0xFF, 22}));
    const qint64 from = kT0.toMSecsSinceEpoch();
    // Both ends of the span are inclusive, so three minutes give four rows. A gap is written as an
    // empty value, and the stored byte for -3 prints as -3.
    EXPECT_EQ(trendCsv(t, from, from + 3 * 60000),
              QByteArray("\xEF\xBB\xBF") + QStringLiteral("Дата и время;Значение\r\n"
                                                          "31.03.2030 23:58:00;21\r\n"
                                                          "31.03.2030 23:59:00;\r\n"
                                                          "01.04.2030 00:00:00;-3\r\n"
                                                          "01.04.2030 00:01:00;22\r\n")
                                               .toUtf8());
    EXPECT_EQ(trendCsv(t, from + 60000, from + 2 * 60000),
              QByteArray("\xEF\xBB\xBF") + QStringLiteral("Дата и время;Значение\r\n"
                                                          "31.03.2030 23:59:00;\r\n"
                                                          "01.04.2030 00:00:00;-3\r\n")
                                               .toUtf8())
        << "only the visible span";

    const TrendData s = sensorTrend(sensors({2.5f, 0.125f, 10.0f}));
    // Sensor values are written with a comma as the decimal sign and without trailing zeros: 10.0
    // becomes "10".
    EXPECT_EQ(trendCsv(s, from, from + 2 * 60000),
              QByteArray("\xEF\xBB\xBF") + QStringLiteral("Дата и время;Значение\r\n"
                                                          "31.03.2030 23:58:00;2,5\r\n"
                                                          "31.03.2030 23:59:00;0,125\r\n"
                                                          "01.04.2030 00:00:00;10\r\n")
                                               .toUtf8());
}

} // namespace
