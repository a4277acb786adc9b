#pragma once

#include "trail/CommandTracker.h"

#include <QString>

namespace kelcon {

// The parameter as the window that sends it labels it ("t° min", "поддерж. t° ГВС", "величина
// суточного понижения", …); the number when no window sends it; empty for an alarm reset.
QString trailParamText(const TrailEntry& entry);

// What a command acted on, as the trail window names it: "контур 2", "ГВС", "котлы", "устройство",
// "группа".
QString trailSlotText(const TrailEntry& entry);

// What a command did, in words: a step or switch as trailOperationText says it, a mode or group
// command by its meaning ("режим \"выходные\" для всех зданий", "поддерживаемая температура 21 для
// здания 2, этажа 1").
QString trailCommandText(const TrailEntry& entry);

} // namespace kelcon
