#pragma once

#include "alarms/AlarmOutbox.h"

namespace kelcon {

class AlarmForwarder;
class AlarmMail;

// Hands the mail and the forwarder the outbox, and gives them back what an earlier run left in it,
// in the order it was queued. What the current settings would not send any more (mail or
// forwarding switched off since) leaves the outbox with an event line. Sending starts from the
// event loop, once start-up is complete.
// `toBroker` takes the MQTT messages, false while no broker is configured.
void replayAlarmOutbox(AlarmOutbox& outbox, AlarmMail& mail, AlarmForwarder& forwarder, bool forwarding,
                       const EventSink& postEvent,
                       const std::function<bool(const AlarmOutbox::Entry&)>& toBroker = {});

} // namespace kelcon
