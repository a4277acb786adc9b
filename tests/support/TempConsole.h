#pragma once

#include "HeadlessEnv.h"
#include "support/ConsoleFiles.h"

#include "storage/Schema.h"
#include "system/KelconSystem.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

// A console over a temporary folder: its database files, a manual clock, the recorders in place of
// its windows and the whole system around it, started by the test. The trend, trail, two-console
// and settings tests build on it.
struct TempConsole {
    explicit TempConsole(const QDateTime& now) : clock(now) {}

    // Settings written before the console first opens its files.
    void preset(const std::map<QString, QString>& values) { presetSettings(dir.path(), values); }

    // The test drives the tick; without the adapter the console runs with no bus at all.
    void start(bool withAdapter = true, const std::function<void(kelcon::ConsoleEnv&)>& adjust = {}) {
        kelcon::ConsoleEnv env = headlessEnv(dir.path(), clock, views);
        env.ownTimer = false;
        if (!withAdapter)
            env.loadAdapterLibrary = [] { return std::unique_ptr<kelcon::UcanxLibrary>(); };
        if (adjust)
            adjust(env);
        system = std::make_unique<kelcon::KelconSystem>(env, kelcon::KelconSystem::Options{});
        ASSERT_TRUE(system->start()) << views.texts().join('\n').toStdString();
    }

    kelcon::Console& console() { return system->console(); }

    QTemporaryDir dir;
    kelcon::ManualClock clock;
    RecordingViews views;
    std::unique_ptr<kelcon::KelconSystem> system;
};
