#pragma once

#include "Plant.h"

#include "app/DeviceWindows.h"
#include "app/MainWindow.h"
#include "overview/AlarmWindows.h"
#include "system/KelconSystem.h"

#include <QDir>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace kelshots {

// Answers every box silently: the pictures are taken without an operator.
struct SilentPrompt : kelcon::OperatorPrompt {
    void information(const QString&) override {}
    bool question(const QString&) override { return false; }
    void error(const QString&) override {}
};
struct SilentDevicePrompt : kelcon::DevicePrompt {
    void information(const QString&) override {}
    bool question(const QString&, const QString&) override { return false; }
};

// A console on the plant's register in a temporary folder, with its main window and pop-up.
struct Fixture {
    Fixture();
    ~Fixture();

    QTemporaryDir dir;
    kelcon::ManualClock clock;
    SilentPrompt prompt;
    std::unique_ptr<kelcon::MainWindow> window;
    std::unique_ptr<kelcon::AlarmPopupWindow> popup;
    std::unique_ptr<kelcon::KelconSystem> system;
    SilentDevicePrompt devicePrompt;
    std::unique_ptr<kelcon::DeviceWindows> devices; // the lists open the program's device windows

    kelcon::Console& console() { return system->console(); }
    kelcon::ListContext& lists() { return window->listContext(); }
};

// Saves a widget as <folder>/<name>.png.
class Camera {
public:
    explicit Camera(QDir folder) : folder_(std::move(folder)) {}
    bool shoot(QWidget& widget, const QString& name);
    int failures() const { return failures_; }
    const QDir& folder() const { return folder_; }

private:
    QDir folder_;
    int failures_ = 0;
};

// One function per group of windows; a new group adds itself to the list in main.cpp.
using ShotGroup = std::function<void(Fixture&, Camera&)>;
void shootMainWindow(Fixture& f, Camera& camera);
void shootAlarmWindows(Fixture& f, Camera& camera);
void shootLists(Fixture& f, Camera& camera);
void shootSettings(Fixture& f, Camera& camera);

} // namespace kelshots
