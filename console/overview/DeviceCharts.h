#pragma once

#include "devicewin/VirtForm.h"
#include "overview/TrendRequest.h"

namespace kelcon {

// The trend and heating-curve windows as the device windows reach them (DeviceContext::charts).
class DeviceCharts : public ChartWindows {
public:
    explicit DeviceCharts(TrendContext& trends) : trends_(trends) {}

    void openTrend(const TUstr& device, const QString& title, int code, int kind, QWidget* parent) override;
    void openUserCurve(TUstr& device, int circuit, QWidget* parent,
                       std::function<void()>& whileOpen) override;

private:
    TrendContext& trends_;
};

} // namespace kelcon
