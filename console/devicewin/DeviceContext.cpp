/*
 * Holds the state of the one open device window chain and carries everything between its windows
 * and the rest of the console. Frames and sensor readings arrive through the OpenDevice overrides.
 * They are decoded into the shown record and stamp lastReport_ before the redraw target refreshes.
 * Requests go out through hand, which addresses them to the open device's node and emits
 * requestSent. ChainScope sets and restores the device, redraw target and circuit around each
 * window, and wireOpenDevice connects the dispatcher and registers the context with the node
 * client and server.
 */
#include "devicewin/DeviceContext.h"

#include "can/FrameDispatcher.h"
#include "can/RegisterQueries.h"
#include "can/RequestSender.h"
#include "core/ConsoleState.h"
#include "nodelink/NodeClient.h"
#include "nodelink/NodeServer.h"

#include <QPointer>

namespace kelcon {

DeviceContext::DeviceContext(const ConsoleState& state, RequestSender& sender, DevicePrompt& prompt,
                             const Clock& clock, QObject* parent)
    : QObject(parent), state_(state), sender_(sender), prompt_(prompt), clock_(clock) {}

// Unhooks from the client and server so neither calls into a destroyed context; the QPointer
// members are already null if those objects went first.
DeviceContext::~DeviceContext() {
    if (client_)
        client_->setOpenDevice(nullptr);
    if (server_)
        server_->setOpenDevice(nullptr);
}

TUstr& DeviceContext::createDevice(UzelIdent node, int number, int type, std::uint8_t nomZdan) {
    setDevice(createDeviceRecord(type, number, node, nomZdan));
    // A new record has not been heard yet, so the report time goes invalid rather than keeping the
    // previous device's time.
    lastReport_ = {};
    return *device_;
}

void DeviceContext::takeFrame(const TCanFrame& frame, UzelIdent node) {
    // Without a redraw target nothing is decoded either, so a chain with no window to redraw
    // ignores frames.
    if (!redraw_ || !device_)
        return;
    // Both the device key taken from the identifier and the node must match, because the same key
    // on another node is another controller.
    if (deviceKey(frame.ident) != device_->KeyUstr || node != device_->Uzel)
        return;
    device_->Decode(frame);
    lastReport_ = clock_.now();
    redraw_->Refresh();
}

void DeviceContext::takeSensors(UzelIdent node, std::span<const SensorReading> readings) {
    // Another node's readings, or none of this controller's building, say nothing of it: a
    // silent controller stays silent.
    if (!device_ || device_->Uzel != node || !takeSensorReadings(*device_, readings))
        return;
    showChanges();
}

void DeviceContext::refreshChain() {
    if (redraw_)
        redraw_->Refresh();
}

// previous_ is captured before redraw_ is replaced, so nested windows give the redraw back to
// their outer window when they close.
ChainScope::ChainScope(DeviceContext& context, TUstr* device, RefreshTarget* redraw, BaseKontur* circuit)
    : context_(context), previous_(context.redraw_), redraws_(redraw != nullptr),
      ownsDevice_(device || redraw) {
    if (device)
        context_.showDevice(device);
    if (redraw)
        context_.redraw_ = redraw;
    if (circuit)
        context_.circuit_ = circuit;
}

ChainScope::~ChainScope() {
    if (redraws_)
        context_.redraw_ = previous_;
    // The circuit is cleared even when this scope set none.
    context_.circuit_ = nullptr;
    if (ownsDevice_)
        context_.freeDevice();
}

int DeviceContext::hand(std::uint32_t word, const std::uint8_t* data, int count, bool isData) {
    // With no device open, requests are addressed to node 0.
    const UzelIdent node = device_ ? device_->Uzel : 0;
    const int result = isData ? sender_.sendData(node, word, data, count) : sender_.sendRequest(node, word);
    emit requestSent(word, isData ? QByteArray(reinterpret_cast<const char*>(data), count) : QByteArray(),
                     result);
    return result;
}

int DeviceContext::sendRequest(std::uint32_t word) {
    return hand(word, nullptr, 0, false);
}

int DeviceContext::sendCommand(std::uint32_t word, const std::uint8_t* data, int count) {
    return hand(word, data, count, true);
}

bool DeviceContext::remoteMode() const {
    return state_.remoteMode();
}

bool DeviceContext::linkDown() const {
    return LinkStatus(state_).isDown();
}

// Commands are always allowed locally; in remote mode only when the settings allow changes over
// the network.
bool DeviceContext::commandsAllowed() const {
    return !state_.remoteMode() || state_.settings().changesOverNetwork;
}

QString DeviceContext::remoteName() const {
    return state_.remoteNodeName().trimmed();
}

void DeviceContext::showNoLink() {
    prompt_.information(LinkStatus(state_).noLinkText());
}

void DeviceContext::showSendError() {
    prompt_.information(QStringLiteral("Ошибка передачи запроса"));
}

bool DeviceContext::ask(const QString& caption, const QString& text) {
    return prompt_.question(caption, text);
}

void DeviceContext::inform(const QString& text) {
    prompt_.information(text);
}

std::optional<ZoneTemps> DeviceContext::zoneTemps(UzelIdent node, int zdan, int etaz, int zon) {
    if (!mirror_ || state_.remoteMode())
        return std::nullopt;
    // The register holds the zones of every node, and zone numbers repeat from node to node.
    const TempSpread t = zoneTemperatures(*mirror_, node, zdan, etaz, zon);
    // A null minimum means the register had no entry for that zone.
    if (t.min.isNull())
        return std::nullopt;
    return ZoneTemps{t.min.toInt(), t.avg.toInt(), t.max.toInt()};
}

void wireOpenDevice(FrameDispatcher& dispatcher, const RegisterMirror& mirror, DeviceContext& context,
                    NodeClient* client, NodeServer* server) {
    // Set before the connection so the zone windows can already ask for temperatures.
    context.setRegister(&mirror);
    // The dispatcher emits this only outside remote mode; in remote mode the frames come relayed.
    QObject::connect(&dispatcher, &FrameDispatcher::frameForOpenDevice, &context, &DeviceContext::takeFrame,
                     Qt::UniqueConnection);
    context.client_ = client;
    context.server_ = server;
    // Registered with each side only when it exists; the destructor clears these registrations
    // again.
    if (client)
        client->setOpenDevice(&context);
    if (server)
        server->setOpenDevice(&context);
}

} // namespace kelcon
