/*
 * Opens a device's trend window and its modal heating-curve window, each built on the shared trend
 * context.
 */
#include "overview/DeviceCharts.h"

#include "overview/Usercurve.h"

namespace kelcon {

void DeviceCharts::openTrend(const TUstr& device, const QString& title, int code, int kind, QWidget* parent) {
    OpenTrendRequest(trends_, device, title, code, kind, parent);
}

void DeviceCharts::openUserCurve(TUstr& device, int circuit, QWidget* parent,
                                 std::function<void()>& whileOpen) {
    TFormUserCurve curve(trends_.prompt, trends_.link, requests_, device, circuit, parent);
    curve.showHelp = trends_.showHelp;
    // The caller can refresh the curve through whileOpen while exec runs; it is reset before curve
    // is destroyed, because the lambda holds a reference to it.
    whileOpen = [&curve] { curve.Refresh(); };
    curve.exec();
    whileOpen = nullptr;
}

} // namespace kelcon
