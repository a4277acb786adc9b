#pragma once

#include "can/CanFrame.h"
#include "storage/Schema.h"
#include "storage/Settings.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>

// What most tests need around a console: a frame from its word and bytes, and settings in place
// before the console first opens its files.

// The tests' short name for a frame from its word and bytes.
inline kelcon::TCanFrame frame(std::uint32_t word, std::initializer_list<std::uint8_t> data) {
    return kelcon::makeFrame(word, data);
}

// The files are created the way start-up creates them and the rows written before the console
// opens them, so the settings hold from its first start.
inline void presetSettings(const QString& folder, const std::map<QString, QString>& values) {
    kelcon::DbConnection eventDb;
    kelcon::openDatabases(folder, eventDb);
    kelcon::SettingsStore store(kelcon::databasePath(folder, kelcon::kSettingsDbFile));
    for (const auto& [name, value] : values) {
        store.read(name); // a missing row is created empty; write only changes rows
        store.write(name, value);
    }
}
