// Appending a line to the main window's event list, shown and scrolled, with the list already
// holding 100, 10,000 or 100,000 lines: the cost must not grow with the length of the run.
#include "app/EventList.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace {

void AppendLine(benchmark::State& state) {
    kelcon::EventListView view;
    view.resize(720, 380);
    view.show();
    const QString alarm =
        QStringLiteral("01.04.2030 09:26:27 ->Авария 1 насоса 1 контура  на KEL-08 (Школа №5) "
                       "адрес № 0005");
    const QString plain = QStringLiteral("01.04.2030 09:26:27 ->Прием разрешен");
    for (int64_t i = 0; i < state.range(0); ++i)
        view.appendLine(i % 7 ? plain : alarm);
    QApplication::processEvents();
    int i = 0;
    for (auto _ : state) {
        view.appendLine(++i % 7 ? plain : alarm);
        // Every line is drawn before the next one comes, as under a burst from the bus.
        QApplication::processEvents();
    }
}
BENCHMARK(AppendLine)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
