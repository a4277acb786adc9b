#pragma once

#include "storage/Schema.h"
#include "storage/SettingsStore.h"

#include <QFile>
#include <QString>

#include <map>

// A console's folder as the tests prepare and read it: settings in place before the console first
// opens its files, and its log files.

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

inline void presetSetting(const QString& folder, const QString& name, const QString& value) {
    presetSettings(folder, {{name, value}});
}

inline QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
