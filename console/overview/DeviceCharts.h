#pragma once

#include "devicewin/VirtForm.h"
#include "overview/TrendRequest.h"

namespace kelcon {

class RequestSender;

// The trend and heating-curve windows as the device windows reach them (DeviceContext::charts).
class DeviceCharts : public ChartWindows {
public:
    // The heating curve's "+"/"-" requests go through `requests`.
    DeviceCharts(TrendContext& trends, RequestSender& requests) : trends_(trends), requests_(requests) {}

    void openTrend(const TUstr& device, const QString& title, int code, int kind, QWidget* parent) override;
    void openUserCurve(TUstr& device, int circuit, QWidget* parent,
                       std::function<void()>& whileOpen) override;

private:
    TrendContext& trends_;
    RequestSender& requests_;
};

} // namespace kelcon
