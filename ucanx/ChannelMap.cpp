/*
 * Resolves a channel number to a Qt CAN bus plugin and interface. A "ucanx.conf" in the working
 * directory, when it exists, decides alone. Its first Entry line for the number wins, and a file
 * that cannot be opened gives no target rather than a fallback. Without the file, channel N is the
 * Nth device the socketcan plugin lists, counted from 1.
 */
#include "ChannelMap.h"

#include "ChannelConfig.h"

#include <QCanBus>
#include <QFile>
#include <QStringList>

namespace ucanx {

std::optional<ChannelTarget> channelTargetIn(const QString& config, int number) {
    for (const QString& raw : config.split(QLatin1Char('\n'))) {
        const ChannelLine line = readChannelLine(raw);
        // The first usable line of a number wins, so a later duplicate cannot redirect a channel.
        if (line.kind == ChannelLine::Kind::Entry && line.number == number)
            return ChannelTarget{line.plugin, line.interface};
    }
    return std::nullopt;
}

std::optional<ChannelTarget> channelTarget(int number) {
    QFile file(QStringLiteral("ucanx.conf"));
    if (file.exists()) {
        // An existing but unopenable file gives no target; the socketcan fallback is not tried.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return std::nullopt;
        return channelTargetIn(QString::fromUtf8(file.readAll()), number);
    }
    const QString plugin = QStringLiteral("socketcan");
    if (!QCanBus::instance()->plugins().contains(plugin))
        return std::nullopt;
    const auto interfaces = QCanBus::instance()->availableDevices(plugin);
    // Numbers count from 1: with two interfaces, channels 1 and 2 resolve, while 0 and 3 give no
    // target.
    if (number < 1 || number > interfaces.size())
        return std::nullopt;
    return ChannelTarget{plugin, interfaces.at(number - 1).name()};
}

} // namespace ucanx
