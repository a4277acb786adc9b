#pragma once

#include "core/ConsoleState.h"

#include <QDialog>

#include <functional>
#include <optional>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QChart;
class QChartView;

namespace kelcon {

class OperatorPrompt;
class RequestSender;
class TUstr;

// The heating curve of one circuit of a KEL-02 or KEL-08: one of the ten standard curves, or the
// user curve with its +8 °C and -8 °C values and their "+"/"-" requests. Refresh runs with every
// refresh of the circuit window that opened it.
class TFormUserCurve : public QDialog {
    Q_OBJECT
public:
    // `circuit` indexes device.Kontur (0-3). The "+"/"-" requests go through `requests` unless
    // `link` is down; `prompt` shows why one did not go.
    TFormUserCurve(OperatorPrompt* prompt, LinkStatus link, RequestSender& requests, TUstr& device,
                   int circuit, QWidget* parent = nullptr);

    void Refresh();

    QLineEdit* EPlus8 = nullptr;        // "при +8°C " (the curve's value, per device)
    QLineEdit* EMinus8 = nullptr;       // "при -8°C " (the curve's value, per device)
    QPushButton* BtPlus8Inc = nullptr;  // "+"
    QPushButton* BtPlus8Dec = nullptr;  // "-"
    QPushButton* BtMinus8Inc = nullptr; // "+"
    QPushButton* BtMinus8Dec = nullptr; // "-"
    QLabel* LNote = nullptr; // "Графики действительны для приборов с 10 кривыми"

    QChart* chart() const { return chart_; }
    QLineSeries* curve() const { return curve_; }
    int redraws() const { return redraws_; }

    // F1: the operator's guide at the curve's section. Unset: nothing.
    std::function<void(const QString& section)> showHelp;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void step(int parameter, int operation);

    OperatorPrompt* prompt_;
    LinkStatus link_;
    RequestSender& requests_;
    TUstr& device_;
    int circuit_;
    QChart* chart_ = nullptr;
    QChartView* view_ = nullptr;
    QLineSeries* curve_ = nullptr;
    QLineSeries* second_ = nullptr;
    QWidget* userRow_ = nullptr;
    // What was drawn last: the standard curve's number, or the user line's two values.
    std::optional<int> drawnCurve_;
    std::optional<std::pair<int, int>> drawnLine_;
    int redraws_ = 0;
};

} // namespace kelcon
