/*
 * Provides the base dialog behind the device windows. Refresh goes to the one open child first,
 * then to the window's own controls. A child runs modally while the parent is hidden and a
 * ChainScope covers the context. F1 picks a guide section from the class the window inherits. The
 * free helpers open trend and user-curve windows through the context's ChartWindows, or show a
 * small placeholder dialog when none is set.
 */
#include "devicewin/VirtForm.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

namespace kelcon {

TVirtForm::TVirtForm(DeviceContext& context, QWidget* parent) : QDialog(parent), ctx_(context) {
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
}

TVirtForm::~TVirtForm() = default;

void TVirtForm::Refresh() {
    // The child is refreshed even when no device is selected. The window's own controls are
    // refreshed only when one is. refreshed is emitted every time.
    if (child_)
        child_->Refresh();
    if (ctx_.currentDevice())
        refreshOwn();
    emit refreshed();
}

int TVirtForm::showChildModal(std::unique_ptr<TVirtForm> child, BaseKontur* circuit) {
    // Only the width is remembered. After show, the window gets its old width back and keeps
    // whatever height it has.
    const int width = this->width();
    const bool wasVisible = isVisible();
    hide();
    int result = 0;
    {
        // ChainScope lives only for this block, so whatever it sets in the context ends before
        // this window appears again.
        ChainScope scope(ctx_, nullptr, nullptr, circuit);
        // child_ is set before the child's first Refresh and exec, so Refresh and takeZoneSummary
        // reach the child while it runs. It is cleared before the child is destroyed, so nothing
        // is forwarded to a deleted window.
        child_ = child.get();
        // The child shows what is known already; frames fill in the rest while it is open.
        child->Refresh();
        result = child->exec();
        child_ = nullptr;
        child.reset();
    }
    // A window that was hidden before the call stays hidden.
    if (wasVisible) {
        show();
        resize(width, height());
    }
    return result;
}

QString TVirtForm::helpSection() const {
    static const struct {
        const char* className;
        const char* section;
    } sections[] = {
        {"kelcon::CommWindowBase", "overview"},   {"kelcon::GvsWindowBase", "hotwater"},
        {"kelcon::TFormKontKel06", "zone"},       {"kelcon::TFormKontur", "circuit"},
        {"kelcon::KontKotWindowBase", "boilers"}, {"kelcon::TVFormDop", "modes"},
        {"kelcon::TFormGrupUst", "group"},
    };
    // The first matching entry wins, so a class that inherits two listed classes gets the earlier
    // one's section. Any class not listed gets "devices".
    for (const auto& s : sections)
        if (inherits(s.className))
            return QString::fromLatin1(s.section);
    return QStringLiteral("devices");
}

void TVirtForm::keyPressEvent(QKeyEvent* event) {
    // Without a help callback in the context, F1 falls through to QDialog's own handling.
    if (event->key() == Qt::Key_F1 && ctx_.showHelp()) {
        ctx_.showHelp()(helpSection());
        return;
    }
    QDialog::keyPressEvent(event);
}

void TVirtForm::askTrend(const QString& title, int code, int kind) {
    ctx_.setChartTitle(title);
    OpenTrendRequest(ctx_, code, kind, this);
}

void OpenTrendRequest(DeviceContext& context, int code, int kind, QWidget* parent) {
    // The request is recorded in the context on both paths, before it is known whether a chart
    // window exists.
    context.askedTrend(code, kind);
    if (context.charts() && context.currentDevice()) {
        context.charts()->openTrend(*context.currentDevice(), context.chartTitle(), code, kind, parent);
        return;
    }
    // Stand-in until the trend-period window joins: says which sensor was asked for.
    auto* box = new QDialog(parent);
    // The placeholder box is opened non-modally and deletes itself when closed, so the caller
    // keeps no pointer to it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("trendRequest"));
    box->setWindowTitle(context.chartTitle());
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(new QLabel(
        QStringLiteral("%1\nдатчик %2, вид %3").arg(context.chartTitle()).arg(code).arg(kind), box));
    box->open();
}

void showUserCurve(DeviceContext& context, QWidget* parent, std::function<void()>& whileOpen) {
    if (context.charts() && context.currentDevice()) {
        context.charts()->openUserCurve(*context.currentDevice(), context.currentDevice()->CurKontur, parent,
                                        whileOpen);
        // The callback is cleared once openUserCurve returns, so the circuit window stops passing
        // refreshes to a curve window that is closed.
        whileOpen = nullptr;
        return;
    }
    // Stand-in while no heating-curve window is handed in.
    QDialog box(parent);
    box.setObjectName(QStringLiteral("userCurve"));
    box.setWindowTitle(QStringLiteral("Задание пользовательской кривой"));
    auto* layout = new QVBoxLayout(&box);
    // The current circuit is read as a TKonturKel. With no circuit, the label is empty.
    const auto* k = static_cast<const TKonturKel*>(context.currentCircuit());
    layout->addWidget(new QLabel(
        k ? QStringLiteral("+8 °C: %1, -8 °C: %2").arg(k->KrivPlus8).arg(k->KrivMinus8) : QString(), &box));
    box.exec();
}

void MessageBoxPrompt::information(const QString& text) {
    QMessageBox::information(QApplication::activeWindow(), title_, text);
}

bool MessageBoxPrompt::question(const QString& caption, const QString& text) {
    // Any answer other than Yes, including closing the box, gives false.
    return QMessageBox::question(QApplication::activeWindow(), caption, text,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

} // namespace kelcon
