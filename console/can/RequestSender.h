#pragma once

#include "can/CanFrame.h"

#include <cstdint>

namespace kelcon {

class Adapter;
class NodeRegistry;
class RemoteLink;
class ConsoleState;

// Sees every request this console sends of its own accord, with its result (not the gates through
// which other nodes' requests pass). data is null for a remote request.
class RequestObserver {
public:
    virtual ~RequestObserver() = default;
    virtual void requestSent(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count,
                             int result) = 0;
};

// Everything the console asks of a controller goes out here: on the own bus, relayed as "SRC" to
// the GSM node the controller sits behind, or handed to the remote node in remote mode.
// Result 0: handed over; anything else: not ("Ошибка передачи запроса" in the windows).
class RequestSender {
public:
    RequestSender(const ConsoleState& state, Adapter& adapter) : state_(state), adapter_(adapter) {}

    // GSM nodes behind which controllers sit; unset: a relayed request has no connection.
    void setNodeRegistry(NodeRegistry* registry) { registry_ = registry; }
    // The link of remote mode; unset: remote requests are not handed over.
    void setRemoteLink(RemoteLink* link) { link_ = link; }
    NodeRegistry* nodeRegistry() const { return registry_; }
    // The command trail; unset: nobody watches.
    void setObserver(RequestObserver* observer) { observer_ = observer; }

    int sendRequest(UzelIdent node, std::uint32_t word);
    int sendData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

    // Requests received from other nodes: step changes and settings writes pass only while
    // changes over the network are allowed; a refused one is dropped silently with result 0.
    int executeRemoteRequest(UzelIdent node, std::uint32_t word);
    int executeRemoteData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

private:
    int sendLocal(UzelIdent node, const TCanFrame& frame);
    int transmitRequest(UzelIdent node, std::uint32_t word);
    int transmit(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

    const ConsoleState& state_;
    Adapter& adapter_;
    NodeRegistry* registry_ = nullptr;
    RemoteLink* link_ = nullptr;
    RequestObserver* observer_ = nullptr;
};

} // namespace kelcon
