#pragma once

#include "overview/TrendRequest.h"

#include <QDialog>

#include <QTime>
#include <functional>

#include <memory>

class QDateEdit;
class QKeyEvent;
class QPushButton;

namespace kelcon {

// "Формирование запроса": the period of a trend. "Вывести" checks the link and the dates, stores
// the period in the trend state and closes with Accepted; the caller then shows the chart.
class TFormZapros : public QDialog {
    Q_OBJECT
public:
    TFormZapros(TrendContext& trends, QWidget* parent = nullptr);

    QDateEdit* DateBegin = nullptr; // "начиная с"
    QDateEdit* DateEnd = nullptr;   // "заканчивая по"
    QPushButton* BtZapr = nullptr;  // "Вывести"

    void BtZaprClick();
    // What "Вывести" opens over this window, which stays open beneath it for another period.
    // Unset: the window closes accepted with the period stored.
    std::function<void(QWidget* over)> showChart;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TrendContext& trends_;
    // The pickers show dates only; the times of day of the default period stay with them.
    QTime beginTime_;
    QTime endTime_;
};

class TFormTrend;

// The chart of what `trends.state` asks for about the controller `device`, with the identifier
// word `ident`: asked of the local log's readers, or in remote mode of the remote node, and left
// waiting for the reply (locally the window says after a while that the database does not answer). Nothing
// when the request could not go out (the operator has been told).
std::unique_ptr<TFormTrend> startTrend(TrendContext& trends, UzelIdent node, std::uint32_t ident,
                                       QWidget* parent = nullptr);

} // namespace kelcon
