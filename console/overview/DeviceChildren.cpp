#include "overview/DeviceChildren.h"

#include "can/CanFrame.h"
#include "can/Requests.h"
#include "devicewin/Windows.h"
#include "trail/CommandTrail.h"

namespace kelcon {

namespace {

// One device window chain over a record the list owns; the window is the chain's outermost one.
class DeviceChild : public ChildWindow {
public:
    DeviceChild(DeviceContext& context, TUstr& device, std::unique_ptr<TVirtForm> window,
                CommandTracker* commands = nullptr)
        : context_(context), device_(device), window_(std::move(window)) {
        auto* overview = qobject_cast<CommWindowBase*>(window_.get());
        if (!commands || !overview)
            return;
        // The number is known from the key before the first frame fills NomerUstr.
        watch_ = std::make_unique<LastCommandWatch>(*commands, device.Uzel, deviceNumber(device.KeyUstr),
                                                    device.TypeUstr);
        overview->showLastCommand(watch_->text());
        QObject::connect(watch_.get(), &LastCommandWatch::changed, overview,
                         &CommWindowBase::showLastCommand);
    }

    int exec() override {
        context_.showDevice(&device_);
        RefreshTarget* list = context_.ActiveListWindow;
        context_.ActiveListWindow = window_.get();
        window_->Refresh(); // what is known already; frames fill in the rest
        const int result = window_->exec();
        context_.ActiveListWindow = list;
        context_.CurrentCircuit = nullptr;
        context_.freeDevice();
        return result;
    }
    void showChanges() override { window_->Refresh(); }
    void takeReply(Code, QByteArrayView) override {}
    void takeZoneSummary(const ZoneSummary& s) override { window_->takeZoneSummary(s); }

    TVirtForm* window() const { return window_.get(); }

private:
    DeviceContext& context_;
    TUstr& device_;
    std::unique_ptr<TVirtForm> window_;
    std::unique_ptr<LastCommandWatch> watch_;
};

} // namespace

std::unique_ptr<ChildWindow> DeviceChildren::deviceWindow(TUstr& device, QWidget* parent) {
    // The record is the list's; the windows reach it as CurrentDevice while the chain is open.
    context_.showDevice(&device);
    std::unique_ptr<TVirtForm> w;
    switch (device.TypeUstr) {
    case 8:
        w = std::make_unique<TFormCommKel08>(context_, parent);
        break;
    case 4:
        w = std::make_unique<TFormCommKel04>(context_, parent);
        break;
    case 2:
        w = std::make_unique<TFormCommKel02>(context_, parent);
        break;
    default: {
        auto* zone = dynamic_cast<TUstrKel06*>(&device);
        if (zone)
            context_.CurrentCircuit = &zone->KonturZon[zone->CurZona % 6];
        w = std::make_unique<TFormKontKel06>(context_, parent);
        break;
    }
    }
    context_.freeDevice();
    return std::make_unique<DeviceChild>(context_, device, std::move(w), commands_);
}

std::unique_ptr<ChildWindow> DeviceChildren::groupWindow(TUstrKel06& group, QWidget* parent) {
    context_.showDevice(&group);
    auto w = std::make_unique<TFormGrupUst>(context_, parent);
    context_.freeDevice();
    return std::make_unique<DeviceChild>(context_, group, std::move(w));
}

} // namespace kelcon
