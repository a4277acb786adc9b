#pragma once

#include "nodelink/RemoteRequests.h"
#include "overview/TrendModel.h"
#include "overview/TrendRequest.h"

#include <QChartView>
#include <QDialog>
#include <QList>

#include <functional>

class QCategoryAxis;
class QLabel;
class QLineSeries;
class QScatterSeries;
class QXYSeries;
class QPrinter;
class QProgressBar;
class QPushButton;
class QValueAxis;

namespace kelcon {

// The chart: dragging with the left button zooms into the time span swept, dragging with the
// right button pans.
class TrendChartView : public QChartView {
    Q_OBJECT
public:
    using QChartView::QChartView;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool panning_ = false;
    QPointF last_;
};

// " График температуры": one trend over the period asked for. Filled at once from the local log,
// or by the remote node's reply while the window is the client's trend window.
class TFormTrend : public QDialog, public RemoteReplyConsumer {
    Q_OBJECT
public:
    explicit TFormTrend(const TrendRequestState& request, QWidget* parent = nullptr);
    ~TFormTrend() override;

    // Replies of the remote node come here while the window lives.
    void attachTo(RemoteRequests* client);

    // Whole "QRT" / "QDT" replies, local or remote.
    void FillTempTrend(QByteArrayView message);
    void FillSensorTrend(QByteArrayView message);

    void takeReply(Code code, QByteArrayView message) override;
    void showStatus(const QString& text) override;
    void showProgress(int percent) override;
    void hideProgress() override;

    void BtStretchClick(); // "растянуть"
    void BtRestoreClick(); // "вернуть"
    void BtPrintClick();   // "распечатать"
    void BtExportClick();  // "экспорт"

    // The chart inset on the printer's page.
    void printChart(QPrinter& printer);
    // Every sample of the visible time span as CSV.
    QByteArray exportBytes() const;
    bool exportTo(const QString& file);

    const TrendData& data() const { return data_; }
    QChart* chart() const { return chart_; }
    TrendChartView* view() const { return view_; }
    // The time axis counts milliseconds since the epoch; its labels sit on round times.
    QCategoryAxis* axisX() const { return axisX_; }
    QDateTime visibleBegin() const;
    QDateTime visibleEnd() const;
    void setVisibleRange(const QDateTime& begin, const QDateTime& end);
    QValueAxis* axisY() const { return axisY_; }
    // The line pieces, and the readings alone between gaps as dots (nullptr without any).
    const QList<QLineSeries*>& series() const { return series_; }
    QScatterSeries* dots() const { return dots_; }
    QString statusText() const;
    QProgressBar* progress() const { return progress_; }

    // F1: the operator's guide at the chart's section. Unset: nothing.
    std::function<void(const QString& section)> showHelp;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fill(TrendData data);
    void redraw();
    void setVisibleRange(qint64 fromMs, qint64 toMs);
    void relabel();

    TrendRequestState request_;
    TrendData data_;
    QChart* chart_ = nullptr;
    TrendChartView* view_ = nullptr;
    QCategoryAxis* axisX_ = nullptr;
    bool relabelling_ = false;
    QValueAxis* axisY_ = nullptr;
    QList<QLineSeries*> series_;
    std::vector<std::size_t> linePieces_; // the piece each line series draws
    QScatterSeries* dots_ = nullptr;
    std::vector<QPointF> dotPoints_;
    QLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    RemoteRequests* client_ = nullptr;
};

} // namespace kelcon
