#pragma once

#include <QString>

#include <functional>

namespace kelcon {

// Where a subsystem posts its event lines; the program hands each one EventLog::PostEvent.
using EventSink = std::function<void(const QString& line)>;

} // namespace kelcon
