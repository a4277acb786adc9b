#pragma once

#include "devicewin/DeviceContext.h"
#include "nodelink/NodeClient.h"

#include <QDialog>

#include <functional>

#include <memory>

namespace kelcon {

// The base of every device and list window: shown modally, one child at a time, refreshed from
// the outside in but drawn from the inside out (the child first, then the window itself).
// A list window is also what the remote client hands its replies to.
class TVirtForm : public QDialog, public RefreshTarget, public RemoteReplyConsumer {
    Q_OBJECT
public:
    TVirtForm(DeviceContext& context, QWidget* parent = nullptr);
    ~TVirtForm() override;

    void Refresh() final;
    void takeReply(Code, QByteArrayView) override {}
    // The zone summary a list asked for goes on to the window it has open (the group window).
    void takeZoneSummary(const ZoneSummary& summary) override {
        if (child_)
            child_->takeZoneSummary(summary);
    }

    TVirtForm* ChildWindow() const { return child_; }
    DeviceContext& context() const { return ctx_; }

    // Hides this window, shows the child modally, destroys it and shows this window again.
    // `circuit`, when given, is CurrentCircuit while the child is open.
    int showChildModal(std::unique_ptr<TVirtForm> child, BaseKontur* circuit = nullptr);

    // The chart title and the trend of one sensor (code and kind of the hand-over table).
    void askTrend(const QString& title, int code, int kind);

    // The window's section of the operator's guide (F1).
    QString helpSection() const;

signals:
    void refreshed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Rewrites the window's own controls from CurrentDevice / CurrentCircuit.
    virtual void refreshOwn() {}
    TUstr* device() const { return ctx_.currentDevice(); }

private:
    DeviceContext& ctx_;
    TVirtForm* child_ = nullptr;
};

// The trend and heating-curve windows sit a layer above the device windows; the program hands
// them in through this (DeviceContext::charts).
class ChartWindows {
public:
    virtual ~ChartWindows() = default;
    // The trend-period request and the chart of one sensor of `device`.
    virtual void openTrend(const TUstr& device, const QString& title, int code, int kind,
                           QWidget* parent) = 0;
    // The user heating-curve window of circuit `circuit` (0-3), modally; while it is open,
    // `whileOpen` holds its refresh so the circuit window can pass its refreshes on.
    virtual void openUserCurve(TUstr& device, int circuit, QWidget* parent,
                               std::function<void()>& whileOpen) = 0;
};

// Opens the trend-period request for a sensor with the chart title stored in the context.
void OpenTrendRequest(DeviceContext& context, int code, int kind, QWidget* parent);

// Opens the user heating-curve window of the circuit being shown, modally.
void showUserCurve(DeviceContext& context, QWidget* parent, std::function<void()>& whileOpen);

// The device windows' boxes: information with the application's title, Yes/No questions.
class MessageBoxPrompt : public DevicePrompt {
public:
    explicit MessageBoxPrompt(QString title) : title_(std::move(title)) {}
    void information(const QString& text) override;
    bool question(const QString& caption, const QString& text) override;

private:
    QString title_;
};

} // namespace kelcon
