/*
 * Keeps this console's remote-mode TCP link to another console's node-link server. connectTo
 * stores the entry and its host, turns remote mode on and opens the socket, and onConnected sends
 * the logon greeting and marks the link up. Incoming bytes collect in receiver_, which cuts them
 * into messages; handle routes each message to the active list, the trend window or the open
 * device chain, and long replies that are still arriving show progress. setLinkUp is where the
 * link flag changes, and it emits remoteLinkChanged only when the value actually flips.
 */
#include "nodelink/NodeClient.h"

#include "can/OpenDevice.h"
#include "can/Requests.h"
#include "core/ConsoleState.h"
#include "core/Cp1251.h"
#include "core/EventLog.h"
#include "core/Views.h"
#include "nodelink/ClientSensors.h"
#include "storage/Db.h"

#include <algorithm>
#include <span>

namespace kelcon {

namespace {
// Status text shown while a long reply arrives, both during progress and just before the finished
// reply is handed over.
const QString kReceiving = QStringLiteral("Получаем данные...");

// Only these codes get progress; showProgress sends QSA progress to the active list and the others
// to the trend window.
bool isLongReply(Code code) {
    return code == Code::QRT || code == Code::QDT || code == Code::QSA;
}
} // namespace

NodeClient::NodeClient(Deps deps, QObject* parent) : RemoteRequests(parent), d_(deps) {
    connect(&socket_, &QTcpSocket::connected, this, &NodeClient::onConnected);
    connect(&socket_, &QTcpSocket::disconnected, this, &NodeClient::onDisconnected);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &NodeClient::onError);
    connect(&socket_, &QTcpSocket::readyRead, this, &NodeClient::onReadyRead);
}

NodeClient::~NodeClient() {
    close();
}

QString NodeClient::addressOf(const QString& entry) {
    const qsizetype open = entry.indexOf(QLatin1Char('('));
    const qsizetype close = entry.indexOf(QLatin1Char(')'));
    if (open < 0 || close <= open)
        return {};
    return entry.mid(open + 1, close - open - 1).trimmed();
}

QString NodeClient::noLinkText() const {
    return LinkStatus(d_.state).noLinkText();
}

QString NodeClient::captionSuffix() const {
    return d_.state.remoteMode() ? QStringLiteral(" Подключены к ") + entry_.trimmed() : QString();
}

// quiet_ mutes the event lines that socket signals would post while close() aborts.
void NodeClient::post(const QString& text) {
    if (!quiet_)
        d_.log.PostEvent(text);
}

void NodeClient::toggle(const QString& entry) {
    if (d_.state.remoteMode())
        disconnectRemote();
    else
        connectTo(entry);
}

void NodeClient::connectTo(const QString& entry) {
    if (d_.popup)
        d_.popup->hide();
    ConsoleState& state = d_.state;
    entry_ = entry;
    host_ = addressOf(entry);
    state.setRemoteNodeName({}, entry);
    // Remote mode is on before open(), so reconnect() and captionSuffix() already treat the
    // console as remote; the link flag is usually still false when the signal below goes out.
    state.setRemoteMode({}, true);
    post(QStringLiteral("Попытка соединения..."));
    open();
    if (d_.view)
        d_.view->setTitle((applicationTitle(d_.state.settings()) + captionSuffix()).trimmed());
    emit remoteLinkChanged(true, d_.state.remoteLinkUp());
}

void NodeClient::disconnectRemote() {
    if (d_.popup)
        d_.popup->hide();
    ConsoleState& state = d_.state;
    // Mode is cleared before the abort, so any remoteLinkChanged raised while aborting already
    // reports mode false.
    state.setRemoteMode({}, false);
    socket_.abort();
    state.setRemoteLinkUp({}, false);
    if (d_.view)
        d_.view->setTitle(applicationTitle(d_.state.settings()));
    emit remoteLinkChanged(false, false);
}

void NodeClient::close() {
    quiet_ = true;
    socket_.abort();
    // The flag is reset right after the abort, so only signals fired during the abort are
    // silenced; setLinkUp still emits if the link was up.
    quiet_ = false;
    setLinkUp(false);
}

void NodeClient::reconnect() {
    if (LinkStatus(d_.state).isDown())
        open();
}

void NodeClient::open() {
    socket_.abort();
    // Clearing discards a partial message from the old connection, so its bytes are not joined
    // onto the new stream.
    receiver_.clear();
    // A dotted address is taken as it stands, anything else is resolved; QTcpSocket makes the
    // same distinction itself.
    socket_.connectToHost(host_, d_.state.settings().remotePort);
}

void NodeClient::onConnected() {
    // The greeting is the first thing written, before the link counts as up and any request can go
    // out.
    write(buildConsoleGreeting(d_.state.settings().logon));
    post(QStringLiteral("Подключились к удаленному узлу - ") + entry_);
    setLinkUp(true);
}

void NodeClient::onDisconnected() {
    // Only a connection that was up can break; an attempt that never connected reports its error.
    if (!d_.state.remoteLinkUp())
        return;
    setLinkUp(false);
    post(QStringLiteral("Разорвано соединение с удаленным узлом: ") + entry_);
}

void NodeClient::onError(QAbstractSocket::SocketError error) {
    // The peer closing is the disconnect event's to report.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    // Read before setLinkUp clears it; the abort below happens only if there was a live connection
    // to drop.
    const bool wasUp = d_.state.remoteLinkUp();
    setLinkUp(false);
    post(QStringLiteral("Ошибка подключения к удаленному узлу - ") + entry_);
    if (wasUp || socket_.state() == QAbstractSocket::ConnectedState)
        socket_.abort();
}

void NodeClient::setLinkUp(bool up) {
    if (d_.state.remoteLinkUp() == up)
        return;
    d_.state.setRemoteLinkUp({}, up);
    emit remoteLinkChanged(d_.state.remoteMode(), up);
}

bool NodeClient::write(const QByteArray& bytes) {
    // Success means the whole buffer went into the socket's write buffer; false when not connected
    // or on a short write.
    return socket_.state() == QAbstractSocket::ConnectedState && socket_.write(bytes) == bytes.size();
}

bool NodeClient::sendRequest(const QByteArray& message) {
    // The check uses the link flag rather than the socket state; true means the message was handed
    // to write, whatever write returned.
    if (!d_.state.remoteLinkUp()) {
        if (d_.prompt)
            d_.prompt->information(noLinkText());
        return false;
    }
    write(message);
    return true;
}

bool NodeClient::SendRemoteFrame(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count) {
    const ConsoleSettings& s = d_.state.settings();
    // A negative count gives an empty span, a count above kMaxFrameData is cut to it, and null
    // data gives no bytes.
    const auto bytes =
        std::span<const std::uint8_t>(data, data ? std::size_t(std::clamp(count, 0, kMaxFrameData)) : 0u);
    if (isSettingsWrite(word)) {
        // Without changes over the network this console keeps setting changes to itself, and the
        // window is told that nothing went out.
        return s.changesOverNetwork && write(buildCpm(node, word, bytes, toCp1251(s.networkPassword)));
    }
    return write(buildCan(node, word, bytes));
}

bool NodeClient::SendRemoteRequest(UzelIdent node, std::uint32_t word) {
    const ConsoleSettings& s = d_.state.settings();
    if (isStepChange(word))
        return s.changesOverNetwork && write(buildZpc(node, word, toCp1251(s.networkPassword)));
    return write(buildZcn(node, word));
}

void NodeClient::onReadyRead() {
    // Bytes are appended before cutting, so a message split across reads is finished here.
    receiver_.append(socket_.readAll());
    try {
        for (;;) {
            const Received r = receiver_.next();
            switch (r.status) {
            case CutStatus::Message:
                handle(r);
                continue;
            case CutStatus::Unknown:
                continue;
            case CutStatus::NeedMore:
                showProgress(r);
                return;
            default:
                // A length word no server sends: what follows cannot be cut any more.
                receiver_.clear();
                socket_.abort();
                return;
            }
        }
    } catch (const DbError& e) {
        post(e.text());
        if (d_.prompt)
            d_.prompt->error(e.text());
    }
}

void NodeClient::showProgress(const Received& pending) {
    if (!isLongReply(pending.code))
        return;
    RemoteReplyConsumer* c = pending.code == Code::QSA ? activeList_ : trend_;
    if (!c)
        return;
    c->showStatus(kReceiving);
    const qsizetype have = receiver_.pendingSize();
    // For example, 3000 bytes of 12000 needed gives 25; the 64-bit product keeps have*100 from
    // overflowing.
    if (have >= kReplyHeaderSize && pending.needed > 0)
        c->showProgress(int(qint64(have) * 100 / qint64(pending.needed)));
}

void NodeClient::handle(const Received& m) {
    switch (m.code) {
    case Code::QTP:
    case Code::QTZ:
    case Code::QNW:
        if (activeList_)
            activeList_->takeReply(m.code, m.message);
        break;
    case Code::QRT:
    case Code::QDT:
        if (trend_) {
            trend_->showStatus(kReceiving);
            trend_->hideProgress();
            trend_->takeReply(m.code, m.message);
        }
        break;
    case Code::QSA:
        if (activeList_) {
            activeList_->showStatus(kReceiving);
            activeList_->hideProgress();
            // Only the list reply is marked done before it is handed over; the trend window keeps
            // the receiving text.
            activeList_->showStatus(QStringLiteral("Готово"));
            activeList_->takeReply(m.code, m.message);
        }
        break;
    case Code::QTT:
        if (const auto summary = parseQtt(m.message); summary && activeList_)
            activeList_->takeZoneSummary(*summary);
        break;
    case Code::CAN:
        applyRelayedFrame(m.message);
        break;
    case Code::SDP:
        applySensors(m.message);
        break;
    // Also covers any other code the cutter delivers.
    default: // "SNM": a GSM node's keep-alive means nothing to a console
        break;
    }
}

void NodeClient::applyRelayedFrame(QByteArrayView message) {
    const auto relayed = parseRelayedCan(message);
    if (!relayed)
        return;
    // Emitted even when no device window is open; open_ receives the frame only when one is.
    emit frameRelayed(relayed->frame, relayed->node);
    if (open_)
        open_->takeFrame(relayed->frame, relayed->node);
}

void NodeClient::applySensors(QByteArrayView message) {
    const auto sdp = parseSdp(message);
    if (sdp && open_)
        open_->takeSensors(sdp->node, sensorReadings(sdp->sensors));
}

} // namespace kelcon
