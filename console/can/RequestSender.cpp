/*
 * Sends the console's requests and data frames either through the remote link in remote mode, or
 * onto its own bus with an optional relay to the GSM node behind which the controller sits. The
 * public sends report every result to the observer when one is set. Requests from other nodes
 * first pass the network-change gates, then always take the local path and are not reported.
 */
#include "can/RequestSender.h"

#include "can/Adapter.h"
#include "can/Links.h"
#include "can/Requests.h"
#include "core/ConsoleState.h"

#include <algorithm>

namespace kelcon {

// The frame always goes onto the own bus first. For node 0 the adapter's status is the result; for
// any other node the relay's result replaces it, and without a registry the result is 1.
int RequestSender::sendLocal(UzelIdent node, const TCanFrame& frame) {
    const int status = adapter_.send(frame);
    if (node == 0)
        return status;
    return registry_ ? registry_->relayToNode(node, frame) : 1;
}

int RequestSender::sendRequest(UzelIdent node, std::uint32_t word) {
    const int result = transmitRequest(node, word);
    if (observer_)
        observer_->requestSent(node, word, nullptr, 0, result);
    return result;
}

int RequestSender::sendData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count) {
    const int result = transmit(node, word, data, count);
    if (observer_)
        observer_->requestSent(node, word, data, count, result);
    return result;
}

int RequestSender::transmitRequest(UzelIdent node, std::uint32_t word) {
    // Remote mode never touches the own bus: a link that is down or unset gives 1, and the link's
    // success flag becomes 0 or 1.
    if (state_.remoteMode()) {
        if (!state_.remoteLinkUp() || !link_)
            return 1;
        return link_->sendDeviceRequest(node, word) ? 0 : 1;
    }
    return sendLocal(node, makeRequestFrame(word));
}

int RequestSender::transmit(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count) {
    if (state_.remoteMode()) {
        if (!state_.remoteLinkUp() || !link_)
            return 1;
        return link_->sendDeviceFrame(node, word, data, count) ? 0 : 1;
    }
    return sendLocal(node, makeDataFrame(word, data, count));
}

int RequestSender::executeRemoteRequest(UzelIdent node, std::uint32_t word) {
    // A refused request returns 0, the same as a handed-over one, so the caller cannot tell the
    // two apart.
    if (!state_.settings().changesOverNetwork && isStepChange(word))
        return 0;
    return sendLocal(node, makeRequestFrame(word));
}

int RequestSender::executeRemoteData(UzelIdent node, std::uint32_t word, const std::uint8_t* data,
                                     int count) {
    if (!state_.settings().changesOverNetwork && isSettingsWrite(word))
        return 0;
    return sendLocal(node, makeDataFrame(word, data, count));
}

} // namespace kelcon
