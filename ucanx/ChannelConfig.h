#pragma once

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace ucanx {

// One line of "ucanx.conf": "<number> = <plugin>:<interface>"; blank lines and lines starting with
// '#' or ';' say nothing.
struct ChannelLine {
    enum class Kind { Nothing, Entry, Unreadable };
    Kind kind = Kind::Nothing;
    int number = 0;
    QString plugin;
    QString interface;
};

inline ChannelLine readChannelLine(const QString& raw) {
    ChannelLine out;
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
        return out;
    out.kind = ChannelLine::Kind::Unreadable;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0)
        return out;
    bool ok = false;
    const int n = line.left(eq).trimmed().toInt(&ok, 10);
    if (!ok)
        return out;
    // Only the first colon separates the plugin: interface names may carry their own (URLs).
    const QString device = line.mid(eq + 1).trimmed();
    const qsizetype colon = device.indexOf(QLatin1Char(':'));
    if (colon <= 0 || colon == device.size() - 1)
        return out;
    out.kind = ChannelLine::Kind::Entry;
    out.number = n;
    out.plugin = device.left(colon).trimmed();
    out.interface = device.mid(colon + 1).trimmed();
    return out;
}

// The lines of a configuration text that say something unreadable: their numbers (from 1) and text.
inline std::vector<std::pair<int, QString>> unreadableChannelLines(const QString& config) {
    std::vector<std::pair<int, QString>> out;
    const QStringList lines = config.split(QLatin1Char('\n'));
    for (int i = 0; i < int(lines.size()); ++i) {
        if (readChannelLine(lines[i]).kind == ChannelLine::Kind::Unreadable)
            out.emplace_back(i + 1, lines[i].trimmed());
    }
    return out;
}

} // namespace ucanx
