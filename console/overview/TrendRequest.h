#pragma once

#include "can/CanFrame.h"
#include "core/ConsoleState.h"
#include "core/DateTime.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QObject;
class QWidget;

namespace kelcon {

class EventReader;
class RemoteRequests;
class OperatorPrompt;
class TUstr;

// What the last trend request asked for; kept between requests for the life of the console.
struct TrendRequestState {
    std::uint32_t identTemplate = 0; // the frame kind the values come in
    std::int32_t selector = 0;       // < 256 temperature byte, 256 outside, > 256 256 + sensor code
    QString title;                   // the chart's title
    QDateTime begin, end;            // the period last asked for
};

// The three kinds a device window asks for.
enum TrendKind : int {
    kTrendTemperature = 0, // a circuit, hot-water or boiler temperature: `code` is its data byte selector
    kTrendOutside = 1,     // the outside temperature (code 256)
    kTrendSensor = 2,      // an analog sensor: `code` is its sensor code
};

// A local trend's values: what `asked` names about the controller at `node` with the identifier
// word `ident`, as the reply bytes a remote console gets for the same question, handed to
// `done` on the window's thread (nothing and the error text when the read failed), never once
// `context` is gone. The read never waits on the caller's thread.
using TrendAnswer = std::function<void(const std::optional<QByteArray>& values, const QString& error)>;
using TrendReader = std::function<void(const TrendRequestState& asked, UzelIdent node, std::uint32_t ident,
                                       QObject* context, TrendAnswer done)>;
// Reads the trends from the event database through the readers, in slices.
TrendReader readerTrends(EventReader& reader);

// What the trend windows use of the running console: its prompts, clock and link, the local
// trends, and in remote mode the client whose "QRT"/"QDT" replies fill the chart.
struct TrendContext {
    OperatorPrompt* prompt = nullptr;
    LinkStatus link;
    const Clock& clock;
    TrendReader read;
    RemoteRequests* client = nullptr;
    TrendRequestState state;
    // F1 in a trend window: the operator's guide at that window's section. Unset: nothing.
    std::function<void(const QString& section)> showHelp;

    void inform(const QString& text) const;
};

// Where the device windows hand over: stores the title and what to chart, asks for the period
// (modally) and shows the chart of the controller `device` (modally). `code` and `kind` as the
// windows' trend table gives them.
void OpenTrendRequest(TrendContext& trends, const TUstr& device, const QString& title, int code, int kind,
                      QWidget* parent = nullptr);

// The identifier word of a trend: the template with the device number and type bits of `device`.
std::uint32_t trendIdentWord(std::uint32_t identTemplate, int number, int type);

} // namespace kelcon
