#pragma once

#include "can/CanFrame.h"

#include <cstdint>

namespace kelcon {

class Adapter;
class NodeRegistry;
class RemoteLink;
struct ConsoleState;

// Everything the console asks of a controller goes out here: on the own bus, relayed as "SRC" to
// the GSM node the controller sits behind, or handed to the remote node in remote mode.
// Result 0: handed over; anything else: not ("Ошибка передачи запроса" in the windows).
class RequestSender {
public:
    RequestSender(ConsoleState& state, Adapter& adapter) : state_(state), adapter_(adapter) {}

    // GSM nodes behind which controllers sit; unset: a relayed request has no connection.
    void setNodeRegistry(NodeRegistry* registry) { registry_ = registry; }
    // The link of remote mode; unset: remote requests are not handed over.
    void setRemoteLink(RemoteLink* link) { link_ = link; }
    NodeRegistry* nodeRegistry() const { return registry_; }

    int SendRequest(UzelIdent node, std::uint32_t word);
    int SendData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

    // Requests received from other nodes: step changes and settings writes pass only while
    // changes over the network are allowed; a refused one is dropped silently with result 0.
    int ExecuteRemoteRequest(UzelIdent node, std::uint32_t word);
    int ExecuteRemoteData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

private:
    int sendLocal(UzelIdent node, const TCanFrame& frame);

    ConsoleState& state_;
    Adapter& adapter_;
    NodeRegistry* registry_ = nullptr;
    RemoteLink* link_ = nullptr;
};

} // namespace kelcon
