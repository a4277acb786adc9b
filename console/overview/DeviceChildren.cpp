#include "overview/DeviceChildren.h"

#include "can/CanFrame.h"
#include "can/Requests.h"
#include "devicewin/CommWindows.h"
#include "devicewin/CommandWindows.h"
#include "devicewin/KonturWindows.h"
#include "devicewin/KotelWindows.h"
#include "trail/CommandTracker.h"

namespace kelcon {

namespace {

// One device window chain over a record the list owns; the window is the chain's outermost one.
class DeviceChild : public ChildWindow {
public:
    // `circuit`: the zone circuit a KEL-06's window shows.
    DeviceChild(DeviceContext& context, TUstr& device, std::unique_ptr<TVirtForm> window,
                BaseKontur* circuit = nullptr, CommandTracker* commands = nullptr)
        : context_(context), device_(device), window_(std::move(window)), circuit_(circuit) {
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
        ChainScope scope(context_, &device_, window_.get(), circuit_);
        window_->Refresh(); // what is known already; frames fill in the rest
        return window_->exec();
    }
    void showChanges() override { window_->Refresh(); }
    void takeReply(Code, QByteArrayView) override {}
    void takeZoneSummary(const ZoneSummary& s) override { window_->takeZoneSummary(s); }

    TVirtForm* window() const { return window_.get(); }

private:
    DeviceContext& context_;
    TUstr& device_;
    std::unique_ptr<TVirtForm> window_;
    BaseKontur* circuit_ = nullptr;
    std::unique_ptr<LastCommandWatch> watch_;
};

} // namespace

std::unique_ptr<ChildWindow> DeviceChildren::deviceWindow(TUstr& device, QWidget* parent) {
    // The record is the list's; the windows reach it as CurrentDevice while the chain is open, and
    // as they are built.
    BaseKontur* circuit = nullptr;
    if (auto* zone = dynamic_cast<TUstrKel06*>(&device))
        circuit = &zone->KonturZon[zone->CurZona % 6];
    ChainScope building(context_, &device, nullptr, circuit);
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
    default:
        w = std::make_unique<TFormKontKel06>(context_, parent);
        break;
    }
    return std::make_unique<DeviceChild>(context_, device, std::move(w), circuit, commands_);
}

std::unique_ptr<ChildWindow> DeviceChildren::groupWindow(TUstrKel06& group, QWidget* parent) {
    ChainScope building(context_, &group, nullptr);
    return std::make_unique<DeviceChild>(context_, group, std::make_unique<TFormGrupUst>(context_, parent));
}

} // namespace kelcon
