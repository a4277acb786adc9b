/*
 * Shows one trend in a dialog: a toolbar of zoom, print and export buttons, a chart whose time
 * axis counts milliseconds since the epoch, and a status bar with a progress bar. Data come in
 * through takeReply or the Fill methods. These parse the whole reply into TrendData and pass it to
 * fill, which rebuilds the series; redraw then thins each piece to the visible range and the plot
 * width. Any change of the time axis' range or of the plot area relabels the axis on round times
 * and redraws, so zoom, pan, stretch and restore all work through setVisibleRange and those two
 * signals. While attached to a RemoteRequests client, the window is that client's trend consumer,
 * and it unregisters when replaced or destroyed.
 */
#include "overview/Trendform.h"

#include <QCategoryAxis>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScatterSeries>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <QValueAxis>

#include <cmath>

namespace kelcon {

namespace {

const QString kReady = QStringLiteral("Готово. Левая кнопка мыши - увеличить, правая - переместить график");

// Grid lines every so many degrees: about ten of them, on a round step.
double tickStep(double span) {
    // Takes the first step that gives at most twelve intervals. The default 10..100 axis spans 90:
    // 1, 2 and 5 give 90, 45 and 18, so 10 is chosen and gives nine.
    for (double step : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0}) {
        if (span / step <= 12)
            return step;
    }
    // Spans too wide for the table round up to a power of ten of a tenth of the span. A span of
    // 20000 gives log10(2000) ≈ 3.3, so 10000.
    return std::pow(10.0, std::ceil(std::log10(span / 10)));
}

} // namespace

void TrendChartView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // The right button is taken over completely and never reaches the view, so the view's own
        // right-button handling doesn't run.
        panning_ = true;
        last_ = event->position();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QChartView::mousePressEvent(event);
}

void TrendChartView::mouseMoveEvent(QMouseEvent* event) {
    if (panning_) {
        const QPointF d = event->position() - last_;
        last_ = event->position();
        // The scroll is the negated pixel delta, so the plot follows the mouse. Scrolling changes
        // the axis range, which relabels and redraws through the signals connected in the dialog's
        // constructor.
        chart()->scroll(-d.x(), 0);
        event->accept();
        return;
    }
    QChartView::mouseMoveEvent(event);
}

void TrendChartView::mouseReleaseEvent(QMouseEvent* event) {
    // The view's own right click zooms out; here the right button only pans.
    if (event->button() == Qt::RightButton) {
        panning_ = false;
        unsetCursor();
        event->accept();
        return;
    }
    QChartView::mouseReleaseEvent(event);
}

TFormTrend::TFormTrend(const TrendRequestState& request, QWidget* parent)
    : QDialog(parent), request_(request) {
    setWindowTitle(QStringLiteral(" График температуры"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);

    auto* tools = new QToolBar(this);
    tools->addWidget(new QLabel(QStringLiteral("   горизонтальный масштаб:   "), tools));
    const auto button = [&](const QString& text, void (TFormTrend::*slot)()) {
        auto* b = new QPushButton(text, tools);
        b->setAccessibleName(text);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, slot);
        tools->addWidget(b);
        return b;
    };
    button(QStringLiteral("растянуть"), &TFormTrend::BtStretchClick);
    button(QStringLiteral("вернуть"), &TFormTrend::BtRestoreClick);
    button(QStringLiteral("распечатать"), &TFormTrend::BtPrintClick);
    button(QStringLiteral("экспорт"), &TFormTrend::BtExportClick);

    chart_ = new QChart;
    chart_->setTitle(request.title);
    chart_->legend()->hide();
    chart_->setAnimationOptions(QChart::NoAnimation);
    axisX_ = new QCategoryAxis(chart_);
    axisX_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axisX_->setLabelsAngle(-90);
    axisY_ = new QValueAxis(chart_);
    axisY_->setLabelFormat(QStringLiteral("%g"));
    axisY_->setTickType(QValueAxis::TicksDynamic);
    axisY_->setTickAnchor(0);
    chart_->addAxis(axisX_, Qt::AlignBottom);
    chart_->addAxis(axisY_, Qt::AlignLeft);
    axisY_->setRange(kTempAxis.min, kTempAxis.max);
    axisY_->setTickInterval(tickStep(kTempAxis.max - kTempAxis.min));
    // The first visible range is set before the axis signals are connected, so the relabel at the
    // end of the constructor labels it explicitly. The plot area has no size yet at this point.
    BtRestoreClick();

    view_ = new TrendChartView(chart_, this);
    view_->setRubberBand(QChartView::HorizontalRubberBand);
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setMinimumSize(640, 400);
    view_->setAccessibleName(request.title);

    auto* statusBar = new QStatusBar(this);
    statusBar->setSizeGripEnabled(true);
    status_ =
        new QLabel(QStringLiteral("Идет подготовка данных. Это может занять несколько минут..."), statusBar);
    statusBar->addWidget(status_, 1);
    // A permanent widget of the status bar stays in its right corner whatever the window's size.
    progress_ = new QProgressBar(statusBar);
    progress_->setRange(0, 100);
    progress_->setMaximumWidth(200);
    progress_->hide();
    statusBar->addPermanentWidget(progress_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tools);
    layout->addWidget(view_, 1);
    layout->addWidget(statusBar);
    resize(900, 620);

    // QCategoryAxis is a QValueAxis, so its rangeChanged signal covers zoom, pan, stretch and
    // restore.
    connect(axisX_, &QValueAxis::rangeChanged, this, [this] {
        relabel();
        redraw();
    });
    // A resize changes the number of pixel columns, which sets how far redraw thins the pieces and
    // how many labels fit.
    connect(chart_, &QChart::plotAreaChanged, this, [this] {
        relabel();
        redraw();
    });
    // Labels the range set above, since the connections were not in place when it was set.
    relabel();
}

TFormTrend::~TFormTrend() {
    // Unregisters so the client does not keep passing replies to a destroyed window.
    if (client_)
        client_->setTrend(nullptr);
}

void TFormTrend::attachTo(RemoteRequests* client) {
    // Only one client holds this window at a time: the previous one is detached before the new one
    // takes it.
    if (client_)
        client_->setTrend(nullptr);
    client_ = client;
    if (client_)
        client_->setTrend(this);
}

// Reply codes other than QDT and QRT are ignored.
void TFormTrend::takeReply(Code code, QByteArrayView message) {
    if (code == Code::QDT)
        FillSensorTrend(message);
    else if (code == Code::QRT)
        FillTempTrend(message);
}

void TFormTrend::showStatus(const QString& text) {
    status_->setText(text);
}

void TFormTrend::showProgress(int percent) {
    // Out-of-range values are clamped, so 130 shows 100 and -5 shows 0; the bar appears on the
    // first report and stays until hideProgress.
    progress_->setValue(std::clamp(percent, 0, 100));
    progress_->show();
}

void TFormTrend::hideProgress() {
    progress_->hide();
}

QString TFormTrend::statusText() const {
    return status_->text();
}

void TFormTrend::FillTempTrend(QByteArrayView message) {
    showStatus(QStringLiteral("Построение таблицы..."));
    fill(trendFromReply(message));
}

void TFormTrend::FillSensorTrend(QByteArrayView message) {
    showStatus(QStringLiteral("Построение таблицы..."));
    fill(trendFromReply(message));
}

void TFormTrend::fill(TrendData data) {
    // The old series are removed and deleted before data_ is replaced, because linePieces_ indexes
    // into the pieces of the data being replaced.
    for (QXYSeries* s : std::as_const(series_)) {
        chart_->removeSeries(s);
        delete s;
    }
    series_.clear();
    linePieces_.clear();
    dotPoints_.clear();
    if (dots_) {
        chart_->removeSeries(dots_);
        delete dots_;
        dots_ = nullptr;
    }
    data_ = std::move(data);
    // The axes only grow with the values, so a chart of 40..60 stays on the familiar 10..100.
    axisY_->setRange(data_.axis.min, data_.axis.max);
    axisY_->setTickInterval(tickStep(data_.axis.max - data_.axis.min));
    const auto attach = [this](QXYSeries* s) {
        chart_->addSeries(s);
        s->attachAxis(axisX_);
        s->attachAxis(axisY_);
    };
    const QPen pen(Qt::red, 1.5);
    // With piece sizes {3, 1, 5} this makes two line series with linePieces_ {0, 2}, and the
    // single point of piece 1 becomes a dot.
    for (std::size_t i = 0; i < data_.pieces.size(); ++i) {
        // A reading alone between two gaps has no line to draw: all of them go into one series of
        // dots, since a sensor that keeps dropping out would otherwise make thousands of series.
        if (data_.pieces[i].size() == 1) {
            dotPoints_.push_back(data_.pieces[i].front());
            continue;
        }
        auto* s = new QLineSeries(chart_);
        s->setPen(pen);
        attach(s);
        series_ << s;
        linePieces_.push_back(i);
    }
    if (!dotPoints_.empty()) {
        dots_ = new QScatterSeries(chart_);
        dots_->setColor(Qt::red);
        dots_->setBorderColor(Qt::red);
        dots_->setMarkerSize(5);
        attach(dots_);
    }
    redraw();
    showStatus(kReady);
}

void TFormTrend::redraw() {
    const double x0 = axisX_->min();
    const double x1 = axisX_->max();
    // At least one column, so the thinning still gets a valid count before layout gives the plot
    // area a width.
    const int columns = std::max(1, int(chart_->plotArea().width()));
    // Thinning happens on every range or size change, so zooming in brings back the detail that a
    // wide view dropped.
    const auto show = [&](QXYSeries* s, std::span<const QPointF> points) {
        const std::vector<QPointF> shown = thinForView(points, x0, x1, columns);
        s->replace(QList<QPointF>(shown.begin(), shown.end()));
    };
    for (qsizetype i = 0; i < series_.size(); ++i)
        show(series_[i], data_.pieces[linePieces_[std::size_t(i)]]);
    if (dots_)
        show(dots_, dotPoints_);
}

void TFormTrend::setVisibleRange(qint64 fromMs, qint64 toMs) {
    axisX_->setRange(double(fromMs), double(toMs));
}

void TFormTrend::setVisibleRange(const QDateTime& begin, const QDateTime& end) {
    setVisibleRange(begin.toMSecsSinceEpoch(), end.toMSecsSinceEpoch());
}

QDateTime TFormTrend::visibleBegin() const {
    // The axis holds doubles; rounding gives back whole milliseconds.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(axisX_->min())));
}

QDateTime TFormTrend::visibleEnd() const {
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(axisX_->max())));
}

void TFormTrend::relabel() {
    // If the axis edits below come back through the connected signals, this returns at once
    // instead of starting a nested rebuild.
    if (relabelling_)
        return;
    relabelling_ = true;
    // Every old category is removed first, so labels from the previous range never remain.
    for (const QString& label : axisX_->categoriesLabels())
        axisX_->remove(label);
    const qint64 from = qint64(std::llround(axisX_->min()));
    const qint64 to = qint64(std::llround(axisX_->max()));
    // A rotated label needs about a line's height; one every 60 pixels stays readable.
    const int room = chart_ ? int(chart_->plotArea().width()) : 0;
    // The first category starts at the left edge of the visible range.
    axisX_->setStartValue(double(from));
    const QString format = timeLabelFormat(to - from);
    for (qint64 t : timeTicks(from, to, std::max(2, room > 0 ? room / 60 : 10)))
        axisX_->append(QDateTime::fromMSecsSinceEpoch(t).toString(format), double(t));
    relabelling_ = false;
}

void TFormTrend::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && showHelp) {
        showHelp(QStringLiteral("trend"));
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormTrend::BtStretchClick() {
    const qint64 lo = visibleBegin().toMSecsSinceEpoch();
    const qint64 hi = visibleEnd().toMSecsSinceEpoch();
    // Cuts a quarter off each side: a view of 00:00..24:00 becomes 06:00..18:00.
    const qint64 d = qint64(double(hi - lo) * 0.25);
    setVisibleRange(lo + d, hi - d);
}

void TFormTrend::BtRestoreClick() {
    // Undoes a rubber-band zoom before the asked-for period is set again.
    if (chart_->isZoomed())
        chart_->zoomReset();
    QDateTime begin = request_.begin, end = request_.end;
    // An unset, empty or reversed period falls back to the last day up to now.
    if (!begin.isValid() || !end.isValid() || begin >= end) {
        end = QDateTime::currentDateTime();
        begin = end.addDays(-1);
    }
    setVisibleRange(begin, end);
}

void TFormTrend::printChart(QPrinter& printer) {
    QPainter painter(&printer);
    // Leaves a margin of 100 device units on each side; with HighResolution these are printer
    // dots.
    const QRect page = painter.viewport().adjusted(100, 100, -100, -100);
    // The view's whole viewport is scaled into the inset page rectangle.
    view_->render(&painter, page, view_->viewport()->rect());
}

void TFormTrend::BtPrintClick() {
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageOrientation(QPageLayout::Landscape);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        printChart(printer);
}

QByteArray TFormTrend::exportBytes() const {
    return trendCsv(data_, visibleBegin().toMSecsSinceEpoch(), visibleEnd().toMSecsSinceEpoch());
}

bool TFormTrend::exportTo(const QString& file) {
    QFile f(file);
    // Truncate, so a shorter export does not leave the tail of an older file.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Fails when write reports -1 or the flush fails.
    return f.write(exportBytes()) >= 0 && f.flush();
}

void TFormTrend::BtExportClick() {
    QString name = request_.title.trimmed();
    // A '/' in the title would turn part of it into a directory in the suggested name.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("экспорт"),
                                                      (name.isEmpty() ? QStringLiteral("trend") : name) +
                                                          QStringLiteral(".csv"),
                                                      QStringLiteral("CSV (*.csv)"));
    // A cancelled dialog returns an empty name and nothing is written; only a failed write is
    // reported, in the status bar.
    if (!file.isEmpty() && !exportTo(file))
        showStatus(QStringLiteral("Не удалось записать файл ") + file);
}

} // namespace kelcon
