/*
 * A dialog that shows the heating curve of one circuit of a controller, with supply temperature
 * plotted against outside temperature. Refresh reads the circuit's curve number and its +8/-8
 * values from the device record. It draws the standard curve for numbers 1..10, the user line for
 * 11, or nothing for any other number, and shows the editing row only for 11. The +/- buttons
 * don't change the record: they send a request to the controller, and the shown values change only
 * when Refresh runs again. Refresh redraws only when the curve number or the user values differ
 * from what was last drawn.
 */
#include "overview/Usercurve.h"

#include "can/DeviceRecord.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/Views.h"
#include "overview/TrendModel.h"

#include <QChartView>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValueAxis>

namespace kelcon {

namespace {

// The curve number Refresh treats as the user curve.
constexpr int kUserCurve = 11;
// Parameter numbers that the +8 and -8 buttons pass to requestWord.
constexpr int kParamPlus8 = 14;
constexpr int kParamMinus8 = 16;

QString valueText(int v) {
    // 0 means unset, so it shows as an empty field, the same rule userCurveLine uses.
    return v == 0 ? QString() : QString::number(v);
}

} // namespace

TFormUserCurve::TFormUserCurve(OperatorPrompt* prompt, LinkStatus link, RequestSender& requests,
                               TUstr& device, int circuit, QWidget* parent)
    : QDialog(parent), prompt_(prompt), link_(link), requests_(requests), device_(device),
      circuit_(std::clamp(circuit, 0, 3)) {
    chart_ = new QChart;
    chart_->legend()->hide();
    chart_->setAnimationOptions(QChart::NoAnimation);
    auto* axisX = new QValueAxis(chart_);
    axisX->setRange(-20, 20);
    axisX->setReverse(true); // warm on the left, cold on the right
    // 11 ticks over -20..20 put a grid line every 4 °C; the 13 on the supply axis below put one
    // every 10 °C.
    axisX->setTickCount(11);
    axisX->setLabelFormat(QStringLiteral("%d"));
    axisX->setTitleText(QStringLiteral("температура наружного воздуха, °C"));
    auto* axisY = new QValueAxis(chart_);
    axisY->setRange(0, 120);
    axisY->setTickCount(13);
    axisY->setLabelFormat(QStringLiteral("%d"));
    axisY->setTitleText(QStringLiteral("температура подачи, °C"));
    chart_->addAxis(axisX, Qt::AlignBottom);
    chart_->addAxis(axisY, Qt::AlignLeft);
    curve_ = new QLineSeries(chart_);
    curve_->setPen(QPen(Qt::red, 2));
    curve_->setPointsVisible(true);
    second_ = new QLineSeries(chart_);
    for (QLineSeries* s : {curve_, second_}) {
        chart_->addSeries(s);
        s->attachAxis(axisX);
        s->attachAxis(axisY);
    }
    view_ = new QChartView(chart_, this);
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setMinimumSize(520, 360);

    userRow_ = new QWidget(this);
    auto* row = new QGridLayout(userRow_);
    row->setContentsMargins(0, 0, 0, 0);
    const auto field = [&](int column, const QString& label, const QString& hint, QLineEdit*& edit,
                           QPushButton*& inc, QPushButton*& dec, int parameter) {
        auto* l = new QLabel(label, userRow_);
        edit = new QLineEdit(userRow_);
        // Read-only: the values change only through the buttons' requests and the next Refresh.
        edit->setReadOnly(true);
        edit->setToolTip(hint);
        edit->setAccessibleName(hint);
        edit->setMaximumWidth(60);
        l->setBuddy(edit);
        inc = new QPushButton(QStringLiteral("+"), userRow_);
        dec = new QPushButton(QStringLiteral("-"), userRow_);
        inc->setAccessibleName(hint + QStringLiteral(": увеличить"));
        dec->setAccessibleName(hint + QStringLiteral(": уменьшить"));
        for (QPushButton* b : {inc, dec}) {
            b->setAutoDefault(false);
            b->setFixedWidth(32);
        }
        // Operation 1 raises the parameter and 2 lowers it, as passed to RequestOp in step.
        connect(inc, &QPushButton::clicked, this, [this, parameter] { step(parameter, 1); });
        connect(dec, &QPushButton::clicked, this, [this, parameter] { step(parameter, 2); });
        row->addWidget(l, 0, column);
        row->addWidget(edit, 0, column + 1);
        row->addWidget(inc, 0, column + 2);
        row->addWidget(dec, 0, column + 3);
    };
    field(0, QStringLiteral("при +8°C "), QStringLiteral("Значение кривой при +8"), EPlus8, BtPlus8Inc,
          BtPlus8Dec, kParamPlus8);
    row->setColumnMinimumWidth(4, 24);
    field(5, QStringLiteral("при -8°C "), QStringLiteral("Значение кривой при -8"), EMinus8, BtMinus8Inc,
          BtMinus8Dec, kParamMinus8);
    row->setColumnStretch(9, 1);

    LNote = new QLabel(QStringLiteral("Графики действительны для приборов с 10 кривыми"), this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_, 1);
    layout->addWidget(userRow_);
    layout->addWidget(LNote);
    // Draws the circuit's current curve and sets the title and rows before the dialog is shown.
    Refresh();
}

void TFormUserCurve::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && showHelp) {
        showHelp(QStringLiteral("curve"));
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormUserCurve::Refresh() {
    const TKonturKel& k = device_.Kontur[std::size_t(circuit_)];
    EPlus8->setText(valueText(k.KrivPlus8));
    EMinus8->setText(valueText(k.KrivMinus8));
    const int number = k.curveNumber();
    if (number == kUserCurve) {
        userRow_->show();
        LNote->hide();
        setWindowTitle(QStringLiteral("Задание пользовательской кривой"));
        const auto line = userCurveLine(k.KrivPlus8, k.KrivMinus8);
        const std::pair<int, int> values{k.KrivPlus8, k.KrivMinus8};
        // drawnLine_ is empty after a standard curve was drawn, so switching to curve 11 always
        // redraws.
        if (drawnLine_ != values) {
            // Until both values are set there is no user line; the standard curve drawn before
            // would be taken for it.
            if (line)
                curve_->replace(QList<QPointF>(line->begin(), line->end()));
            else
                curve_->clear();
            drawnLine_ = values;
            // Clearing the other record makes a later switch back to a standard curve redraw it.
            drawnCurve_.reset();
            // Counts only the times the curve was actually replaced.
            ++redraws_;
        }
    } else {
        userRow_->hide();
        LNote->show();
        setWindowTitle(QStringLiteral("График кривой №") + QString::number(number));
        if (drawnCurve_ != number) {
            // Numbers other than 1..10 and 11, such as 0, leave the chart empty, and the title
            // still shows the number.
            if (number >= 1 && number <= 10) {
                const auto points = standardCurve(number);
                curve_->replace(QList<QPointF>(points.begin(), points.end()));
            } else {
                curve_->clear();
            }
            drawnCurve_ = number;
            drawnLine_.reset();
            ++redraws_;
        }
    }
    // The second series is emptied on every Refresh, whichever curve is drawn.
    second_->clear();
}

void TFormUserCurve::step(int parameter, int operation) {
    // With the link down, nothing is sent and the operator is told why, when there is a prompt to
    // tell.
    if (link_.isDown()) {
        if (prompt_)
            prompt_->information(link_.noLinkText());
        return;
    }
    const std::uint32_t word = requestWord(device_.KeyUstr, circuit_, parameter, RequestOp(operation));
    // A nonzero result from sendRequest counts as a failed transmission.
    if (requests_.sendRequest(device_.Uzel, word) != 0) {
        if (prompt_)
            prompt_->information(QStringLiteral("Ошибка передачи запроса"));
    }
}

} // namespace kelcon
