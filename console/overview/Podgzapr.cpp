/*
 * Asks for and shows trend charts of a controller's values over a period. OpenTrendRequest sets
 * the trend state's identifier template and selector from the kind of trend, then runs the period
 * dialog. Each "Вывести" stores the period in the shared state and opens a chart through
 * startTrend. startTrend either sends the request to the remote node or hands it to a local log
 * reader built by readerTrends. The selector chooses the query throughout: exactly
 * kOutsideSelector means outside air, a value below it means a temperature trend whose channel is
 * its low byte, and a value above it means a sensor trend.
 */
#include "overview/Podgzapr.h"

#include "can/DeviceRecord.h"
#include "core/DbErrorReporter.h"
#include "core/Views.h"
#include "nodelink/Messages.h"
#include "nodelink/RemoteQueries.h"
#include "nodelink/RemoteRequests.h"
#include "overview/Trendform.h"
#include "storage/Db.h"
#include "storage/EventReader.h"

#include <QDateEdit>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace kelcon {

namespace {

constexpr std::uint32_t kTemperatureTemplate = 0x8008FF09u;
constexpr std::uint32_t kOutsideTemplate = 0x0008FF05u;
constexpr std::int32_t kOutsideSelector = 256;

} // namespace

void TrendContext::inform(const QString& text) const {
    if (prompt)
        prompt->information(text);
}

// The reader is captured by reference, so it has to outlive the returned function. The query is
// held through a shared pointer, which keeps it alive for as long as the reader keeps the step
// function it is given.
TrendReader readerTrends(EventReader& reader) {
    return [&reader](const TrendRequestState& asked, UzelIdent node, std::uint32_t ident, QObject* context,
                     TrendAnswer done) {
        const double begin = toDayCount(asked.begin);
        const double end = toDayCount(asked.end);
        // Selector 3, for instance, is below kOutsideSelector and gives a temperature query for
        // channel 3.
        auto query = std::make_shared<TrendQuery>(
            asked.selector == kOutsideSelector ? TrendQuery::outside(begin, end, ident, node)
            : asked.selector < kOutsideSelector
                ? TrendQuery::temp(begin, end, ident, std::uint8_t(asked.selector & 0xFF), node)
                : TrendQuery::sensor(begin, end, asked.selector, node));
        reader.ask(
            context, [query](DbConnection& db) { return query->step(db); }, std::move(done));
    };
}

std::uint32_t trendIdentWord(std::uint32_t identTemplate, int number, int type) {
    // The device's number and type bits; whether the frame is extended is the template's.
    return identTemplate | (makeDeviceKey(number, type) & ~kExtendedFlag);
}

TFormZapros::TFormZapros(TrendContext& trends, QWidget* parent) : QDialog(parent), trends_(trends) {
    setWindowTitle(QStringLiteral("Формирование запроса"));
    // The default period runs from midnight of the previous day to the present moment: at 14:05 it
    // is yesterday 00:00 to today 14:05.
    const QDateTime now = trends.clock.now();
    beginTime_ = QTime(0, 0);
    endTime_ = now.time();

    DateBegin = new QDateEdit(now.date().addDays(-1), this);
    DateEnd = new QDateEdit(now.date(), this);
    for (QDateEdit* e : {DateBegin, DateEnd}) {
        e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        e->setCalendarPopup(true);
    }
    DateBegin->setAccessibleName(QStringLiteral("начиная с"));
    DateEnd->setAccessibleName(QStringLiteral("заканчивая по"));
    BtZapr = new QPushButton(QStringLiteral("Вывести"), this);
    BtZapr->setDefault(true);
    connect(BtZapr, &QPushButton::clicked, this, &TFormZapros::BtZaprClick);

    auto* grid = new QGridLayout(this);
    auto* lBegin = new QLabel(QStringLiteral("начиная с"), this);
    auto* lEnd = new QLabel(QStringLiteral("заканчивая по"), this);
    lBegin->setBuddy(DateBegin);
    lEnd->setBuddy(DateEnd);
    grid->addWidget(lBegin, 0, 0);
    grid->addWidget(DateBegin, 0, 1);
    grid->addWidget(lEnd, 1, 0);
    grid->addWidget(DateEnd, 1, 1);
    grid->addWidget(BtZapr, 2, 0, 1, 2, Qt::AlignHCenter);
    // Fixed at the layout's natural size, but never narrower than 280 pixels.
    setFixedSize(sizeHint().expandedTo(QSize(280, 0)));
}

void TFormZapros::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && trends_.showHelp) {
        trends_.showHelp(QStringLiteral("trendrequest"));
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormZapros::BtZaprClick() {
    // The link is checked before the dates, so without a link the period is neither checked nor
    // stored.
    if (trends_.link.isDown()) {
        trends_.inform(trends_.link.noLinkText());
        return;
    }
    const QDateTime begin(DateBegin->date(), beginTime_);
    const QDateTime end(DateEnd->date(), endTime_);
    // Only a start strictly before the end passes. The same day works when the start time is
    // earlier, as it is with the default 00:00 start.
    if (begin >= end) {
        trends_.inform(QStringLiteral("Дата начала должна быть меньше даты окончания"));
        return;
    }
    trends_.state.begin = begin;
    trends_.state.end = end;
    if (showChart)
        showChart(this);
    else
        accept();
}

std::unique_ptr<TFormTrend> startTrend(TrendContext& trends, UzelIdent node, std::uint32_t ident,
                                       QWidget* parent) {
    const TrendRequestState& s = trends.state;
    const double begin = toDayCount(s.begin);
    const double end = toDayCount(s.end);
    auto chart = std::make_unique<TFormTrend>(s, parent);
    chart->showHelp = trends.showHelp;
    // In remote mode a missing client counts as no link. The chart created above is dropped on
    // every failure.
    if (trends.link.remote()) {
        if (!trends.client || trends.link.isDown()) {
            trends.inform(trends.link.noLinkText());
            return nullptr;
        }
        QByteArray request;
        if (s.selector == kOutsideSelector)
            request = buildGut(node, begin, end, ident);
        else if (s.selector < kOutsideSelector)
            request = buildGrt(node, begin, end, ident, std::uint8_t(s.selector & 0xFF));
        else
            request = buildGdt(node, begin, end, ident, s.selector);
        // Attached before the request goes out: the reply may come in any event after it.
        chart->attachTo(trends.client);
        // A failed send returns nothing, and the chart, already attached to the client, is
        // destroyed along with it.
        if (!trends.client->sendRequest(request))
            return nullptr;
        return chart;
    }
    // Without a local reader, the chart is returned empty with nothing asked for it.
    if (!trends.read)
        return chart;
    // The log is read off this thread; the window opens at once and can be closed while it waits.
    TFormTrend* shown = chart.get();
    const bool sensor = s.selector > kOutsideSelector;
    // Shared by the answer and the timeout, so the later no-answer text never overwrites a result
    // or error that came first.
    auto answered = std::make_shared<bool>(false);
    shown->showStatus(QStringLiteral("Чтение журнала..."));
    trends.read(s, node, ident, shown,
                [shown, sensor, answered, prompt = trends.prompt](const std::optional<QByteArray>& values,
                                                                  const QString& error) {
                    *answered = true;
                    // A failed read shows the error in the chart, and also as a box when a prompt
                    // exists.
                    if (!values) {
                        shown->showStatus(error);
                        if (prompt)
                            prompt->error(error);
                        return;
                    }
                    if (sensor)
                        shown->FillSensorTrend(*values);
                    else
                        shown->FillTempTrend(*values);
                });
    // The chart is the context object, so Qt drops the timer if the chart is destroyed before
    // kDbAnswerMs has passed.
    QTimer::singleShot(kDbAnswerMs, shown, [shown, answered] {
        if (!*answered)
            shown->showStatus(dbNoAnswerText());
    });
    return chart;
}

void OpenTrendRequest(TrendContext& trends, const TUstr& device, const QString& title, int code, int kind,
                      QWidget* parent) {
    TrendRequestState& s = trends.state;
    s.title = title;
    switch (kind) {
    case kTrendOutside:
        s.identTemplate = kOutsideTemplate;
        s.selector = code;
        break;
    case kTrendSensor:
        // Sensor codes are lifted past kOutsideSelector so that startTrend and readerTrends choose
        // the sensor query.
        s.identTemplate = kSensorIdent;
        s.selector = code + 256;
        break;
    default:
        s.identTemplate = kTemperatureTemplate;
        s.selector = code;
        break;
    }
    TFormZapros request(trends, parent);
    // Captures by reference; both outlive the modal exec below. The identifier word is worked out
    // again from the state on each press, and the chart runs modally over the period dialog.
    request.showChart = [&trends, &device](QWidget* over) {
        const TrendRequestState& asked = trends.state;
        const std::uint32_t ident = trendIdentWord(asked.identTemplate, device.NomerUstr, device.TypeUstr);
        if (auto chart = startTrend(trends, device.Uzel, ident, over))
            chart->exec();
    };
    request.exec();
}

} // namespace kelcon
