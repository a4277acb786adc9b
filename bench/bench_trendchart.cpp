// The trend window with a month of one sensor, a reading a minute (44,640 points): building the
// chart from the reply, and one step of panning with the right button (the view redraws what the
// visible span needs, at most four points per pixel column), at the whole month and zoomed to a
// day. Runs under the offscreen platform:
//   QT_QPA_PLATFORM=offscreen bench_trendchart

#include "core/DateTime.h"
#include "nodelink/Messages.h"
#include "overview/Trendform.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineSeries>

#include <cmath>
#include <cstring>

using namespace kelcon;

namespace {

const QDateTime kBegin(QDate(2030, 3, 1), QTime(0, 0));

QByteArray monthReply() {
    QByteArray records;
    for (int i = 0; i < 31 * 1440; ++i) {
        DatcTrend p;
        const float v = 4.0f + 2.0f * float(std::sin(i / 500.0)) + float(i % 13) * 0.01f;
        std::memcpy(p.value, &v, sizeof v);
        p.dateInf = toDayCount(kBegin.addSecs(60LL * i));
        appendRecord(records, p);
    }
    return buildReply(Code::QDT, records);
}

TrendRequestState month() {
    TrendRequestState s;
    s.title = QStringLiteral("давление");
    s.begin = kBegin;
    s.end = kBegin.addMonths(1);
    return s;
}

void fillMonth(benchmark::State& state) {
    const QByteArray reply = monthReply();
    TFormTrend w(month());
    w.resize(1000, 640);
    w.show();
    for (auto _ : state) {
        w.FillSensorTrend(reply);
        QCoreApplication::processEvents();
    }
}

// Argument: the visible span in hours.
void panStep(benchmark::State& state) {
    TFormTrend w(month());
    w.resize(1000, 640);
    w.show();
    w.FillSensorTrend(monthReply());
    const QDateTime from = kBegin.addDays(10);
    w.setVisibleRange(from, from.addSecs(3600 * state.range(0)));
    int direction = 1;
    int steps = 0;
    for (auto _ : state) {
        w.chart()->scroll(8 * direction, 0);
        w.view()->viewport()->repaint();
        if (++steps % 50 == 0)
            direction = -direction;
    }
    state.counters["points drawn"] = double(w.series().front()->count());
}

} // namespace

BENCHMARK(fillMonth)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(panStep)->Arg(31 * 24)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
