// Pictures of the trend windows: the period request, a temperature trend with a gap, a sensor
// trend, a month-long trend and both heating-curve windows. The trends come out of a real event
// database through the same builders the windows use.
#include "can/DeviceRecord.h"
#include "core/DateTime.h"
#include "nodelink/Messages.h"
#include "overview/Podgzapr.h"
#include "overview/Trendform.h"
#include "overview/Usercurve.h"
#include "storage/FrameLog.h"
#include "system/Console.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>

#include <cmath>
#include <cstring>

namespace {

using namespace kelcon;

const QDateTime kNow(QDate(2030, 4, 1), QTime(12, 0, 5));

void save(QWidget& w, const QString& outDir, const QString& name) {
    w.show();
    QCoreApplication::processEvents();
    // A chart reads its log through the readers: the picture waits for the points.
    if (auto* chart = qobject_cast<TFormTrend*>(&w)) {
        QDeadlineTimer deadline(10000);
        while (chart->statusText().startsWith(QStringLiteral("Чтение")) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    w.grab().save(QDir(outDir).filePath(name));
    w.hide();
}

} // namespace

void shootTrendWindows(const QString& outDir) {
    QDir().mkpath(outDir);
    QTemporaryDir dir;
    ManualClock clock(kNow);
    ConsoleEnv env;
    env.folder = dir.path();
    env.clock = &clock;
    env.ownTimer = false;
    env.pause = [](int) {};
    env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
    Console console(env);
    if (!console.start())
        return;
    TrendContext trends{console.prompt(),
                        LinkStatus(console.state()),
                        console.clock(),
                        readerTrends(console.eventReader()),
                        nullptr,
                        {},
                        {}};

    // A day of the supply line of circuit 1 of KEL-08 number 12, a frame a minute, with the
    // sensor lost for two and a half hours in the night; and its outside pressure sensor.
    const std::uint32_t word = trendIdentWord(0x8008FF09u, 12, 8);
    FrameLog log(console.eventDb());
    const QDateTime from(QDate(2030, 3, 31), QTime(0, 0));
    for (int minute = 0; minute < 36 * 60; ++minute) {
        const QDateTime t = from.addSecs(60LL * minute);
        const double hour = minute / 60.0;
        const bool lost = hour >= 2.5 && hour < 5.0;
        const int supply =
            int(std::lround(62 + 9 * std::cos((hour - 5) / 24 * 2 * M_PI) + 2 * std::sin(minute / 7.0)));
        log.append(
            makeFrame(word, {0x00, std::uint8_t(lost ? 150 : supply), 0x0C, std::uint8_t(supply - 14)}), t,
            0);
        if (minute % 5 == 0) {
            const float bar = float(4.2 + 0.6 * std::sin(hour / 3) + (hour > 20 && hour < 21 ? -1.8 : 0));
            std::uint8_t v[4];
            std::memcpy(v, &bar, 4);
            log.append(makeFrame(kSensorIdent, {2, 1, v[0], v[1], v[2], v[3], 0, 0}), t, 0);
        }
    }
    console.eventDb().commit();

    {
        trends.state.identTemplate = 0x8008FF09u;
        trends.state.selector = 0;
        TFormZapros request(trends);
        save(request, outDir, QStringLiteral("trend_request.png"));
    }
    const auto chartOf = [&](const QString& title, std::uint32_t templ, std::int32_t selector,
                             const QDateTime& begin, const QDateTime& end) {
        trends.state.title = title;
        trends.state.identTemplate = templ;
        trends.state.selector = selector;
        trends.state.begin = begin;
        trends.state.end = end;
        return startTrend(trends, 0, trendIdentWord(templ, 12, 8));
    };
    if (auto chart = chartOf(QStringLiteral("КЕЛ-08 № 12: температура подающей линии 1 контура"), 0x8008FF09u,
                             0, from, kNow)) {
        chart->resize(1000, 640);
        save(*chart, outDir, QStringLiteral("trend_temperature_gap.png"));
    }
    if (auto chart = chartOf(QStringLiteral("КЕЛ-08 № 12: давление в обратной линии, бар"), kSensorIdent,
                             256 + 2, from, kNow)) {
        chart->resize(1000, 640);
        save(*chart, outDir, QStringLiteral("trend_sensor.png"));
    }

    // A remote reply on its way: the status line and the progress bar in the lower right corner.
    {
        TrendRequestState s;
        s.title = QStringLiteral("КЕЛ-08 № 12: температура подающей линии 1 контура");
        s.begin = from;
        s.end = kNow;
        TFormTrend chart(s);
        chart.resize(1000, 640);
        chart.showStatus(QStringLiteral("Получаем данные..."));
        chart.showProgress(37);
        save(chart, outDir, QStringLiteral("trend_receiving.png"));
    }

    // A month of the outside temperature, a point a minute: drawn per pixel column.
    {
        TrendRequestState s;
        s.title = QStringLiteral("КЕЛ-08 № 12: температура наружного воздуха, март");
        s.begin = QDateTime(QDate(2030, 3, 1), QTime(0, 0));
        s.end = QDateTime(QDate(2030, 4, 1), QTime(0, 0));
        QByteArray records;
        for (int minute = 0; minute < 31 * 1440; ++minute) {
            const double day = minute / 1440.0;
            SpTrend p;
            const int v = int(std::lround(-6 + day * 0.35 + 5 * std::sin((day - 0.3) * 2 * M_PI) +
                                          3 * std::sin(day / 4.3)));
            p.value = (day > 17.2 && day < 18.1) ? std::uint8_t(150) : std::uint8_t(std::int8_t(v));
            p.dateInf = toDayCount(s.begin.addSecs(60LL * minute));
            appendRecord(records, p);
        }
        TFormTrend chart(s);
        chart.resize(1000, 640);
        chart.FillTempTrend(buildReply(Code::QRT, records));
        save(chart, outDir, QStringLiteral("trend_month.png"));
    }

    TUstr device;
    device.TypeUstr = 8;
    device.NomerUstr = 12;
    device.KeyUstr = makeDeviceKey(12, 8);
    device.Kontur[0].Kriv = 6;
    {
        TFormUserCurve curve(console.prompt(), LinkStatus(console.state()), console.requests(), device, 0);
        save(curve, outDir, QStringLiteral("curve_standard.png"));
    }
    device.Kontur[0].Kriv = 11;
    device.Kontur[0].KrivPlus8 = 45;
    device.Kontur[0].KrivMinus8 = 70;
    {
        TFormUserCurve curve(console.prompt(), LinkStatus(console.state()), console.requests(), device, 0);
        save(curve, outDir, QStringLiteral("curve_user.png"));
    }
    console.shutDown();
}
