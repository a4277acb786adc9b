#pragma once

#include "can/CanFrame.h"

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace kelcon {

class Adapter;
struct ConsoleState;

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
    RequestSender(ConsoleState& state, Adapter& adapter) : state_(state), adapter_(adapter) {}

    // The node registry: 0 sent, 1 no connection to that node.
    std::function<int(UzelIdent, const QByteArray&)> sendToNode;
    // The node-link client of remote mode.
    std::function<void(UzelIdent, std::uint32_t word)> sendRemoteRequest;
    std::function<void(UzelIdent, std::uint32_t word, const std::uint8_t* data, int count)> sendRemoteFrame;

    void setObserver(RequestObserver* observer) { observer_ = observer; }

    int SendRequest(UzelIdent node, std::uint32_t word);
    int SendData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

    // Requests received from other nodes: step changes and settings writes pass only while
    // changes over the network are allowed; a refused one is dropped silently with result 0.
    int ExecuteRemoteRequest(UzelIdent node, std::uint32_t word);
    int ExecuteRemoteData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

private:
    int sendLocal(UzelIdent node, const TCanFrame& frame);
    int sendRequest(UzelIdent node, std::uint32_t word);
    int sendData(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);

    ConsoleState& state_;
    Adapter& adapter_;
    RequestObserver* observer_ = nullptr;
};

} // namespace kelcon
