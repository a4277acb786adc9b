#include "nodelink/NodeServer.h"

#include "can/DeviceRecord.h"
#include "can/FrameDispatcher.h"
#include "can/OpenDevice.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/ConsoleState.h"
#include "core/Cp1251.h"
#include "core/DbErrorReporter.h"
#include "core/EventLog.h"
#include "core/PeerSocket.h"
#include "core/PeerText.h"
#include "core/Views.h"
#include "nodelink/ClientSensors.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"
#include "serial/SerialBridge.h"
#include "storage/EventReader.h"
#include "storage/EventWriter.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelcon {

namespace {

QString sapText(const SapMessage& sap) {
    if (sap.raised()) {
        if (sap.kind == '8')
            return QStringLiteral("Авария: пропало напряжение питания");
        if (sap.kind == 'F')
            return QStringLiteral("Внимание: принята команда включить режим \"выходные\"");
        return QStringLiteral("Авария: ") + peerText(sap.text);
    }
    if (sap.kind == '8')
        return QStringLiteral("Авария снята: питание восстановлено");
    if (sap.kind == 'F')
        return QStringLiteral("Внимание: принята команда включить нормальный режим");
    return QStringLiteral("Авария снята: ") + peerText(sap.text);
}

// Descriptors kept free whatever peers do, for what the rest of the program opens meanwhile: the
// alarm path (logs, database), mail, the update's processes, tunnel and bridge clients.
constexpr int kReservedDescriptors = 64;

QString sourceLineText(const QString& who, const SourceLine& l) {
    QString text =
        QStringLiteral("Удаленный клиент (%1): %2 подключений за минуту").arg(who).arg(l.connections);
    if (l.refused)
        text += QStringLiteral(", из них отклонено: %1").arg(l.refused);
    if (l.dropped)
        text += QStringLiteral(", отброшено сообщений: %1").arg(l.dropped);
    if (l.registrationsRefused)
        text += QStringLiteral(", отклонено регистраций узлов: %1").arg(l.registrationsRefused);
    if (l.overBudget)
        text += QStringLiteral(", сверх допустимой частоты отброшено запросов: %1").arg(l.overBudget);
    return text;
}

QString refusalText(Admission a) {
    switch (a) {
    case Admission::NotAllowed:
        return QStringLiteral("адрес не разрешен (allow_ip)");
    case Admission::AddressCap:
        return QStringLiteral("слишком много подключений с адреса");
    default:
        return QStringLiteral("нет свободных подключений");
    }
}

LinkId linkId(const QTcpSocket* socket) {
    return LinkId(socket);
}

LoggedCommand commandOf(Code code, const FrameCommand& f) {
    LoggedCommand cmd;
    cmd.code = code;
    cmd.ident = f.ident;
    cmd.params = f.data;
    cmd.paramCount = f.count;
    return cmd;
}

} // namespace

Alarm forwardedAlarm(FrameDispatcher& dispatcher, const SpAvar& record, const QString& peerName,
                     const QDateTime& arrival) {
    // A length past the eight data bytes (a peer's garbage) is cut to them.
    TCanFrame f;
    f.ident = record.ident;
    f.len = std::uint8_t(std::min<int>(record.len & 0x0F, int(sizeof record.data)));
    std::memcpy(f.data.data(), record.data, f.len);
    Alarm a;
    a.source = AlarmSource::Forwarded;
    a.text = dispatcher.alarmTextOf(f, 0).text + QStringLiteral(" на: ") + peerName;
    // A time no clock can show (a peer's garbage) gives way to the time of arrival.
    a.time = fromDayCount(record.time);
    if (!a.time.isValid())
        a.time = arrival;
    a.frame = f;
    return a;
}

NodeServer::NodeServer(Deps deps, QObject* parent)
    : QObject(parent), d_(deps), registry_(
                                     d_.db, [this](const QString& text) { d_.log.PostEvent(text); },
                                     [this](QTcpSocket* link) { closeConnection(link); }) {
    // The node table changes with the greetings: queued to the writer, never waited for.
    registry_.setWriter(
        [this](const QString& sql, const DbParams& params) { d_.writer.postStatement(sql, params); });
    connect(&server_, &QTcpServer::newConnection, this, &NodeServer::onNewConnection);
    // Out of descriptors, the listener stops accepting; it tries again a second later instead of
    // staying deaf for the rest of the run.
    resumeTimer_.setSingleShot(true);
    resumeTimer_.setInterval(1000);
    connect(&resumeTimer_, &QTimer::timeout, this, [this] { server_.resumeAccepting(); });
    connect(&server_, &QTcpServer::acceptError, this, [this] {
        server_.pauseAccepting();
        resumeTimer_.start();
    });
    listenRetryTimer_.setInterval(60'000);
    connect(&listenRetryTimer_, &QTimer::timeout, this, &NodeServer::retryListen);
    sweepTimer_.setInterval(1000);
    connect(&sweepTimer_, &QTimer::timeout, this, &NodeServer::sweep);
    turnTimer_.setSingleShot(true);
    connect(&turnTimer_, &QTimer::timeout, this, &NodeServer::takeTurn);
    connect(&d_.reader, &EventReader::ready, this, &NodeServer::onReaderReply, Qt::QueuedConnection);
}

NodeServer::~NodeServer() {
    stop();
}

QString NodeServer::serviceStartedText() const {
    return QStringLiteral("Старт сервиса удаленного управления");
}

int NodeServer::relayToNode(UzelIdent node, const TCanFrame& frame) {
    return registry_.SendToNode(buildSrc(frame), node);
}

bool NodeServer::start(quint16 port) {
    // Before the registry loads: its tunnels listen on the bind address too.
    const QHostAddress address = applyAccessSettings();
    if (!registry_.isLoaded()) {
        try {
            registry_.load();
        } catch (const DbError& e) {
            d_.errors.report(e.text());
        }
    }
    if (server_.isListening() && server_.serverPort() == port && server_.serverAddress() == address)
        return true;
    server_.close();
    port_ = port;
    address_ = address;
    listenError_.clear();
    return listen();
}

bool NodeServer::listen() {
    // After a restart of the console a city's GSM nodes all connect again within seconds: Qt's
    // backlog of 50 overflows, and the kernel then drops handshakes whose nodes have already sent
    // their frames. The kernel caps this at net.core.somaxconn.
    server_.setListenBacklogSize(kListenBacklog);
    server_.setMaxPendingConnections(kListenBacklog);
    if (server_.listen(address_, port_)) {
        listenRetryTimer_.stop();
        sweepTimer_.start();
        if (!listenError_.isEmpty())
            d_.log.PostEvent(QStringLiteral("Сервис удаленного управления: TCP порт %1 открыт").arg(port_));
        listenError_.clear();
        if (address_ == QHostAddress::Any && gate_.filter().allowsEveryone())
            d_.log.PostEvent(QStringLiteral("Сервис удаленного управления: подключения принимаются с "
                                            "любых адресов (allow_ip не задан)"));
        return true;
    }
    // Tried again every minute until the port is free; a retry that fails the same way is quiet.
    const QString error = server_.errorString();
    if (error != listenError_) {
        listenError_ = error;
        d_.log.PostEvent(QStringLiteral("Сервис удаленного управления: не удалось открыть TCP порт ") +
                         QString::number(port_) + QStringLiteral(": ") + error);
    }
    listenRetryTimer_.start();
    return false;
}

bool NodeServer::retryListen() {
    if (server_.isListening() || port_ == 0)
        return server_.isListening();
    return listen();
}

void NodeServer::applyLimits() {
    const ConsoleSettings& s = d_.state.settings();
    GateLimits limits = gate_.limits();
    limits.maxConnections = s.maxConnections;
    limits.maxPerAddress = s.maxConnectionsPerAddress;
    limits.registrationsPerMinute = s.maxRegistrationsPerMinute;
    limits.maxRegistrations = s.maxRegistrations;
    limits.registrationsPerMinutePerAddress = s.maxRegistrationsPerAddress;
    limits.nodeFramesPerSecond = s.nodeFramesPerSecond;
    gate_.setLimits(limits);
}

QHostAddress NodeServer::applyAccessSettings() {
    applyLimits();
    const ConsoleSettings& s = d_.state.settings();
    QStringList bad;
    gate_.setFilter(AddressFilter::parse(s.allowIp, &bad));
    if (!bad.isEmpty())
        d_.log.PostEvent(QStringLiteral("Параметр allow_ip: не адрес и не сеть, пропущено: ") +
                         bad.join(QStringLiteral(", ")));
    QHostAddress address = QHostAddress::Any;
    if (!s.bindIp.isEmpty()) {
        if (QHostAddress(s.bindIp).isNull())
            d_.log.PostEvent(QStringLiteral("Параметр bind_ip = \"%1\": не адрес, подключения "
                                            "принимаются на всех адресах")
                                 .arg(s.bindIp));
        else
            address = QHostAddress(s.bindIp);
    }
    registry_.setListenAddress(address);
    registry_.setTunnelAdmission([this](const QHostAddress& peer) { return gate_.filter().allows(peer); });
    return address;
}

qint64 NodeServer::nowMs() const {
    return d_.clock.now().toMSecsSinceEpoch();
}

void NodeServer::sweep() {
    const qint64 now = nowMs();
    for (LinkId id : gate_.expired(now)) {
        const auto it = connections_.find(reinterpret_cast<QTcpSocket*>(id));
        if (it == connections_.end())
            continue;
        QTcpSocket* socket = it->first;
        // Peers that never greeted are summed in their address's line; the others say why.
        if (gate_.hasGreeted(id) && gate_.isStuck(id, now) && gate_.firstStuckInWindow(id, now)) {
            const QString who = registry_.nodeOfLink(socket) != 0
                                    ? QStringLiteral("Удаленный узел (") + registry_.nodeNameOfLink(socket)
                                    : QStringLiteral("Удаленный клиент (") + peerNameOf(*it->second);
            d_.log.PostEvent(who + QStringLiteral("): сообщение не получено целиком за минуту, "
                                                  "соединение закрыто"));
        }
        closeConnection(socket);
    }
    for (const SourceLine& line : gate_.dueLines(now))
        d_.log.PostEvent(sourceLineText(peerNameOf(line.address), line));
    for (const auto& [socket, c] : connections_)
        postRepeats(c->repeats.due(now));
}

void NodeServer::stop() {
    sweepTimer_.stop();
    listenRetryTimer_.stop();
    port_ = 0;
    server_.close();
    std::vector<QTcpSocket*> open;
    for (const auto& [socket, c] : connections_)
        open.push_back(socket);
    for (QTcpSocket* socket : open)
        closeConnection(socket, false);
}

void NodeServer::onNewConnection() {
    // What the process can afford counts everything it has open now, not a guess.
    const int open = openDescriptorCount();
    if (open >= 0)
        gate_.setDescriptorBudget(connectionCount() + descriptorLimit() - open - kReservedDescriptors);
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const QString address = dottedAddress(socket->peerAddress());
        // Refused before a byte is read: accepted only to be closed, so the peer stops waiting.
        AdmissionDetail detail;
        const Admission admission = gate_.admit(address, nowMs(), &detail);
        if (admission != Admission::Accept) {
            if (detail.announce)
                d_.log.PostEvent(QStringLiteral("Удаленный клиент (") + peerNameOf(address) +
                                 QStringLiteral("): подключение отклонено, ") + refusalText(admission));
            socket->abort();
            delete socket;
            continue;
        }
        if (detail.evict) {
            for (const auto& [open, c] : connections_) {
                if (linkId(open) == *detail.evict) {
                    closeConnection(open);
                    break;
                }
            }
        }
        keepAlive(socket);
        gate_.opened(linkId(socket), address, nowMs());
        auto c = std::make_shared<Connection>();
        c->socket = socket;
        c->address = address;
        c->lastProgress = d_.clock.now();
        // What one read may add to the accumulator before the 64 KiB check sees it.
        socket->setReadBufferSize(kMaxServerPending);
        connections_[socket] = c;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { onBytesWritten(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onPeerGone(socket); });
        // Errors are not reported; a connection that failed is closed like one the peer ended.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { onPeerGone(socket); });
    }
}

void NodeServer::closeConnection(QTcpSocket* socket, bool announce) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    const std::shared_ptr<Connection> c = it->second;
    connections_.erase(it);
    c->closed = true;
    postRepeats(c->repeats.due(std::nullopt));
    // A GSM node's going is not news: it comes back by itself. Peers that never greeted are
    // summed into one line a minute per address.
    if (announce && registry_.nodeOfLink(socket) == 0 && gate_.hasGreeted(linkId(socket)))
        d_.log.PostEvent(QStringLiteral("Удаленный клиент (") + peerNameOf(*c) +
                         QStringLiteral(") разорвал соединение..."));
    gate_.closed(linkId(socket), nowMs());
    registry_.forget(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

QString NodeServer::peerNameOf(const QString& address) const {
    QStringList lines;
    for (const auto& node : d_.remoteNodes)
        lines << node.entry();
    return PeerName(address, lines);
}

QString NodeServer::peerNameOf(const Connection& c) const {
    return peerNameOf(c.address);
}

void NodeServer::onReadyRead(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    // Whoever made this connection speak has seen the alarm by now.
    if (d_.state.alarmIndicatorOn())
        d_.alarms.acknowledge();
    const std::shared_ptr<Connection> c = it->second;
    if (c->paused || c->closed)
        return;
    // A console's requests are served at once; everyone else's bytes wait for their turn.
    if (registry_.isConsoleLink(socket))
        serve(c, -1);
    else
        enqueue(c);
}

void NodeServer::enqueue(const std::shared_ptr<Connection>& c) {
    if (!c->queued) {
        c->queued = true;
        ready_.push_back(c);
    }
    if (!turnTimer_.isActive())
        turnTimer_.start(slow_ ? kSlowTurnMs / 10 : 0);
}

void NodeServer::takeTurn() {
    // The writer's queue is looked at once a turn, not once a frame. Past the high-water mark
    // nodes are read in smaller portions; past twice that not at all until it drains, so that
    // the rate taken follows what the writer stores and TCP holds the rest at the nodes.
    const std::int64_t queued = d_.writer.queuedFrames();
    slow_ = queued > writerHighWater_;
    if (queued > 2 * writerHighWater_) {
        turnTimer_.start(kSlowTurnMs);
        return;
    }
    const qint64 share = slow_ ? kTurnBytes / 4 : kTurnBytes;
    for (std::size_t n = ready_.size(); n > 0 && !ready_.empty(); --n) {
        const std::shared_ptr<Connection> c = ready_.front().lock();
        ready_.pop_front();
        if (!c)
            continue;
        c->queued = false;
        if (c->closed || c->paused)
            continue;
        serve(c, share);
        if (!c->closed && !c->paused && !c->heldForBacklog && c->socket->bytesAvailable() > 0)
            enqueue(c);
    }
}

namespace {

// Frames a node's data message carries, for its budget.
int framesOf(Code code, QByteArrayView msg) {
    switch (code) {
    case Code::RDC:
        return msg.size() >= kRdcHeaderSize ? int(readHex(msg.sliced(11, 2), true).value_or(0)) : 0;
    case Code::SDP:
        return msg.size() > 27 ? std::max(1, msg[27] - '0') : 1;
    case Code::SAP:
        return 1;
    default:
        return 0;
    }
}

} // namespace

void NodeServer::serve(const std::shared_ptr<Connection>& c, qint64 limit) {
    QTcpSocket* socket = c->socket;
    const LinkId id = linkId(socket);
    // Handlers may close this very connection (a relay to a console that stopped reading); the
    // connection stays alive until the loop has seen that.
    // What was left when the budget ran out is cut first; new bytes are taken only after it.
    bool fed = false;
    qint64 taken = 0;
    bool completed = false;
    while (!c->closed) {
        // A console whose replies pile up is read no further: its requests wait in TCP until it
        // has taken them.
        if (!c->closing && overReplyBacklog(*c)) {
            c->heldForBacklog = true;
            return;
        }
        // A node over its data budget waits unread; TCP holds the rest back.
        if (const qint64 wait = c->closing ? 0 : gate_.dataWaitMs(id, nowMs()); wait > 0) {
            pauseReading(c, int(std::min<qint64>(wait, 1000)));
            return;
        }
        const Received r = c->receiver.next();
        switch (r.status) {
        case CutStatus::Message:
            completed = true;
            // GSM-node messages only under the identity the connection greeted with.
            if (!gate_.takes(id, r.code, r.message)) {
                gate_.dropped(id, nowMs());
                continue;
            }
            // Cut from the stream and not yet handled: a request over the budget costs nothing more,
            // however and wherever it would be answered.
            if (!gate_.withinBudget(id, r.code, nowMs())) {
                pauseReading(c);
                return;
            }
            gate_.accepted(id);
            if (PeerGate::isNodeData(r.code))
                gate_.spendData(id, framesOf(r.code, r.message), nowMs());
            try {
                handle(*c, r.code, r.message);
            } catch (const DbError& e) {
                d_.errors.report(e.text());
            }
            continue;
        case CutStatus::NeedMore:
            if (!fed || (limit >= 0 && taken < limit && socket->bytesAvailable() > 0)) {
                fed = true;
                const QByteArray chunk = limit < 0 ? socket->readAll() : socket->read(limit - taken);
                taken += chunk.size();
                c->receiver.append(chunk);
                if (!chunk.isEmpty())
                    continue;
            }
            // An "RDC" in progress already shows that its node is alive.
            if (r.node && gate_.mayActAs(id, *r.node))
                registry_.TouchNode(*r.node, socket, false);
            gate_.heard(id, nowMs(), c->receiver.holdsPartial(), completed);
            return;
        case CutStatus::Unknown:
            gate_.dropped(linkId(socket), nowMs());
            if (registry_.nodeOfLink(socket) == 0) {
                closeConnection(socket);
                return;
            }
            continue;
        case CutStatus::Overflow: {
            if (!gate_.hasGreeted(linkId(socket))) {
                gate_.dropped(linkId(socket), nowMs());
                closeConnection(socket);
                return;
            }
            const QString who = registry_.nodeOfLink(socket) != 0
                                    ? QStringLiteral("Удаленный узел (") + registry_.nodeNameOfLink(socket)
                                    : QStringLiteral("Удаленный клиент (") + peerNameOf(*c);
            d_.log.PostEvent(who +
                             QStringLiteral("): более 64 КБ необработанных данных, соединение закрыто"));
            closeConnection(socket);
            return;
        }
        default:
            closeConnection(socket);
            return;
        }
    }
}

void NodeServer::pauseReading(const std::shared_ptr<Connection>& c, int ms) {
    // Unread, the peer's bytes wait in its socket and then in its own sending; the request that
    // found the budget spent is dropped, the next ones are read when there may be budget again.
    c->paused = true;
    QTimer::singleShot(ms, this, [this, weak = std::weak_ptr<Connection>(c)] {
        const auto c = weak.lock();
        if (!c || c->closed)
            return;
        c->paused = false;
        onReadyRead(c->socket);
    });
}

void NodeServer::onPeerGone(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    // What the peer sent before it went and is still waiting for its turn is handled now: a node
    // that ends its connection loses no frame it sent.
    const std::shared_ptr<Connection> c = it->second;
    c->closing = true;
    for (;;) {
        const qint64 before = socket->bytesAvailable();
        if (before == 0 || c->closed)
            break;
        serve(c, -1);
        if (c->closed || socket->bytesAvailable() >= before)
            break;
    }
    closeConnection(socket);
}

void NodeServer::onBytesWritten(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    const std::shared_ptr<Connection> c = it->second;
    c->lastProgress = d_.clock.now();
    flushRelays(*c);
    if (c->heldForBacklog && !overReplyBacklog(*c)) {
        c->heldForBacklog = false;
        onReadyRead(socket);
    }
}

void NodeServer::handle(Connection& c, Code code, QByteArrayView msg) {
    switch (code) {
    case Code::CAN:
    case Code::CPM:
    case Code::ZCN:
    case Code::ZPC:
        handleFrameCommand(c, code, msg);
        return;
    case Code::GTT:
    case Code::GRT:
    case Code::GDT:
    case Code::GUT:
    case Code::DNW:
    case Code::GTP:
    case Code::GTZ:
    case Code::GNW:
    case Code::GSA:
        handleRequest(c, code, msg);
        return;
    case Code::PAS:
        handlePas(c, msg);
        return;
    default:
        handleGsm(c, code, msg);
        return;
    }
}

void NodeServer::handleFrameCommand(Connection& c, Code code, QByteArrayView msg) {
    const ConsoleSettings& settings = d_.state.settings();
    const QByteArray password = toCp1251(settings.networkPassword);
    RequestSender& requests = d_.requests;
    // Protected words travel only scrambled: a plain "CAN" or "ZCN" carrying one would let
    // anyone past the change password, so it is logged and not sent, whatever the setting.
    const auto isProtected = [](std::uint32_t word) { return isSettingsWrite(word) || isStepChange(word); };
    switch (code) {
    case Code::CAN:
        if (const auto f = parseCan(msg)) {
            if (!isProtected(f->ident))
                requests.executeRemoteData(f->node, f->ident, f->data.data(), f->count);
            logCommand(c, commandOf(code, *f));
        }
        return;
    case Code::CPM:
        if (const auto f = verifyCpm(msg, password, settings.changesOverNetwork)) {
            const int result = requests.executeRemoteData(f->node, f->ident, f->data.data(), f->count);
            logCommand(c, commandOf(code, *f));
            emit controllerCommand(c.address, f->node, f->ident,
                                   QByteArray(reinterpret_cast<const char*>(f->data.data()), f->count),
                                   result);
        }
        return;
    case Code::ZCN:
        if (const auto f = parseZcn(msg)) {
            logCommand(c, commandOf(code, *f));
            if (!isProtected(f->ident))
                requests.executeRemoteRequest(f->node, f->ident);
        }
        return;
    case Code::ZPC:
        if (const auto f = verifyZpc(msg, password, settings.changesOverNetwork)) {
            logCommand(c, commandOf(code, *f));
            const int result = requests.executeRemoteRequest(f->node, f->ident);
            emit controllerCommand(c.address, f->node, f->ident, QByteArray(), result);
        }
        return;
    default:
        return;
    }
}

void NodeServer::handleRequest(Connection& c, Code code, QByteArrayView msg) {
    LoggedCommand cmd;
    cmd.code = code;
    switch (code) {
    case Code::GTT:
        if (const auto q = parseGtt(msg)) {
            cmd.building = q->nomZdan;
            cmd.floor = q->nomEtaz;
            cmd.params[0] = q->nomZdan;
            cmd.params[1] = q->nomEtaz;
            cmd.paramCount = 2;
            logCommand(c, cmd);
            answer(c,
                   [q = *q](DbConnection& db) { return BuildZoneSummary(db, q.nomZdan, q.nomEtaz, q.node); });
        }
        return;
    case Code::GRT:
    case Code::GDT:
    case Code::GUT: {
        const auto q = code == Code::GRT ? parseGrt(msg) : code == Code::GDT ? parseGdt(msg) : parseGut(msg);
        if (!q)
            return;
        cmd.ident = q->ident;
        cmd.selector = q->selector;
        if (code != Code::GUT) {
            cmd.params[0] = std::uint8_t(q->selector & 0xFF);
            cmd.paramCount = 1;
        }
        logCommand(c, cmd);
        const Code replyCode = code == Code::GDT ? Code::QDT : Code::QRT;
        if (!isServableTrendPeriod(q->begin, q->end))
            answerNow(c, buildReply(replyCode, {}));
        else if (code == Code::GRT)
            answerInSteps(c,
                          TrendQuery::temp(q->begin, q->end, q->ident, std::uint8_t(q->selector), q->node));
        else if (code == Code::GDT)
            answerInSteps(c, TrendQuery::sensor(q->begin, q->end, q->selector, q->node));
        else
            answerInSteps(c, TrendQuery::outside(q->begin, q->end, q->ident, q->node));
        return;
    }
    case Code::DNW:
        if (const auto q = parseDnw(msg)) {
            logCommand(c, cmd);
            d_.removeFromRegister(q->node, int(q->priborNo), int(q->typeNo));
        }
        return;
    case Code::GTP:
        logCommand(c, cmd);
        answerNow(c, pointList_.reply());
        return;
    case Code::GTZ:
        logCommand(c, cmd);
        answerNow(c, zoneListReply(d_.mirror));
        return;
    case Code::GNW: {
        logCommand(c, cmd);
        const ConsoleSettings& s = d_.state.settings();
        answer(
            c,
            [now = d_.clock.now(), neact02 = s.neact02, neact06 = s.neact06](DbConnection& db) {
                return BuildInactiveList(db, now, neact02, neact06);
            },
            EventReader::Reads::Register);
        return;
    }
    case Code::GSA:
        logCommand(c, cmd);
        answerNow(c, readAlarmLogReply(d_.log.errorFile()));
        return;
    default:
        return;
    }
}

void NodeServer::handlePas(Connection& c, QByteArrayView msg) {
    if (const auto record = parsePas(msg))
        d_.alarms.raise(forwardedAlarm(d_.dispatcher, *record, peerNameOf(c), d_.clock.now()));
}

void NodeServer::handleGsm(Connection& c, Code code, QByteArrayView msg) {
    QTcpSocket* link = c.socket;
    switch (code) {
    case Code::RDC:
        if (auto m = parseRdc(msg)) {
            registry_.TouchNode(m->node, link);
            const QDateTime now = d_.clock.now();
            for (const TCanFrame& f : m->frames)
                d_.dispatcher.dispatch(f, now, m->node);
            emit recordsReceived(quint32(m->frames.size()));
        }
        return;
    case Code::SAP:
        if (const auto m = parseSap(msg)) {
            registry_.TouchNode(m->node, link);
            Alarm a;
            a.source = AlarmSource::NodeMessage;
            a.text = sapText(*m) + QStringLiteral(" на узле: \"") + registry_.nodeNameOfLink(link) +
                     QLatin1Char('"');
            a.time = d_.clock.now();
            a.node = m->node;
            a.sapMessage = msg.toByteArray();
            d_.alarms.raise(a);
            emit recordsReceived(1);
        }
        return;
    case Code::SDP:
        if (const auto m = parseSdp(msg)) {
            registry_.TouchNode(m->node, link);
            const QDateTime now = d_.clock.now();
            for (const SdpRecord& s : m->sensors)
                d_.dispatcher.dispatch(s.frame(), now, m->node);
            const std::vector<SensorReading> readings = sensorReadings(m->sensors);
            // In remote mode the open controller is the remote console's, as with frames.
            if (open_ && !d_.state.remoteMode())
                open_->takeSensors(m->node, readings);
            emit sensorsReceived(m->node, readings);
            sendToConsoles(msg.toByteArray());
            emit recordsReceived(1);
        }
        return;
    case Code::SNM:
        if (const auto node = parseSnm(msg))
            registry_.TouchNode(*node, link);
        return;
    case Code::SNU: {
        const auto g = parseSnu(msg);
        if (!g)
            return;
        if (g->node == 0) {
            // What waits in the system's buffer is ahead of any reply; the relays wait here instead.
            link->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(kRelayWindow) * 4);
            gate_.greetConsole(linkId(link));
            registry_.RegisterNode(0, g->name, link, peerNameOf(c));
            return;
        }
        const GreetingDecision d = gate_.greetGsm(linkId(link), g->node, registry_.isRegistered(g->node),
                                                  registry_.gsmNodeCount(), nowMs());
        if (d.verdict == GreetingVerdict::Accept)
            registry_.RegisterNode(g->node, g->name, link, peerNameOf(c));
        else if (d.verdict == GreetingVerdict::HeldElsewhere)
            refuseTakeover(c, g->node, d.holderAddress);
        return;
    }
    case Code::RC1:
    case Code::RC2:
    case Code::RC4:
        if (const auto t = parseRc(msg)) {
            registry_.TouchNode(t->node, link);
            registry_.SendToTunnelClients(t->line, t->data, t->node);
        }
        return;
    default:
        return;
    }
}

void NodeServer::refuseTakeover(Connection& c, UzelIdent node, const QString& holderAddress) {
    if (gate_.firstRefusalInWindow(linkId(c.socket), nowMs()))
        d_.log.PostEvent(QStringLiteral("Отклонено: узел (%1) уже подключен с адреса %2, подключение с "
                                        "адреса %3 закрыто")
                             .arg(registry_.NodeName(node), holderAddress, c.address));
    closeConnection(c.socket, false);
}

void NodeServer::postRepeats(const std::vector<RepeatFolder::Repeat>& repeats) {
    for (const RepeatFolder::Repeat& r : repeats)
        d_.log.PostEvent(r.text + QStringLiteral(" (повторено еще %1 раз за секунду)").arg(r.count));
}

void NodeServer::logCommand(Connection& c, const LoggedCommand& cmd) {
    const QString name = peerNameOf(c);
    // A command repeated within the second is one line and one row, with its count after it.
    const QString text = commandText(name, cmd);
    if (!c.repeats.first(text, nowMs()))
        return;
    // A console listed under a name is known; only address-only consoles get a row.
    if (const auto parts = dottedParts(name)) {
        const CommandRow row = commandRow(d_.clock.now(), *parts, cmd);
        d_.writer.postStatement(row.sql, row.params);
    }
    d_.log.PostEventAt(text, d_.clock.now());
}

qint64 NodeServer::backlog(const Connection& c) {
    return c.socket->bytesToWrite() + c.relayBytes;
}

bool NodeServer::overReplyBacklog(const Connection& c) const {
    return c.socket->bytesToWrite() > kMaxConsoleBacklog;
}

bool NodeServer::closeIfStalled(Connection& c) {
    if (c.closed || backlog(c) <= kMaxConsoleBacklog ||
        c.lastProgress.secsTo(d_.clock.now()) < kStalledConsoleSeconds)
        return false;
    d_.log.PostEvent(QStringLiteral("Удаленный клиент (") + peerNameOf(c) +
                     QStringLiteral(") не принимает данные, соединение закрыто"));
    closeConnection(c.socket);
    return true;
}

void NodeServer::writeReply(Connection& c, const QByteArray& bytes) {
    if (c.closed)
        return;
    // A peer that never greeted and reads nothing of what it asks for is not kept.
    if (overReplyBacklog(c) && !gate_.hasGreeted(linkId(c.socket))) {
        gate_.dropped(linkId(c.socket), nowMs());
        closeConnection(c.socket);
        return;
    }
    // Ahead of the relays still waiting: a list asked for is not queued behind a flood's frames.
    c.socket->write(bytes);
}

void NodeServer::relayTo(Connection& c, const QByteArray& bytes) {
    if (c.closed)
        return;
    // Beyond the backlog a console skips relayed frames it would not read anyway.
    if (backlog(c) > kMaxConsoleBacklog) {
        closeIfStalled(c);
        return;
    }
    if (c.relays.empty() && c.socket->bytesToWrite() < kRelayWindow) {
        c.socket->write(bytes);
        return;
    }
    if (c.relays.empty() || c.relays.back().size() >= kRelayWindow / 4)
        c.relays.emplace_back();
    c.relays.back().append(bytes);
    c.relayBytes += bytes.size();
    flushRelays(c);
}

void NodeServer::flushRelays(Connection& c) {
    while (!c.closed && !c.relays.empty() && c.socket->bytesToWrite() < kRelayWindow) {
        c.relayBytes -= c.relays.front().size();
        c.socket->write(c.relays.front());
        c.relays.pop_front();
    }
}

quint64 NodeServer::awaitReply(Connection& c) {
    const quint64 ticket = ++lastTicket_;
    c.replies.push_back({ticket, false, {}});
    tickets_[ticket] = c.socket;
    return ticket;
}

void NodeServer::answer(Connection& c, std::function<QByteArray(DbConnection&)> build,
                        EventReader::Reads reads) {
    const quint64 ticket = awaitReply(c);
    d_.reader.post(ticket, quint64(quintptr(c.socket)), std::move(build), reads);
}

void NodeServer::answerInSteps(Connection& c, TrendQuery trend) {
    const quint64 ticket = awaitReply(c);
    d_.reader.postSteps(ticket, quint64(quintptr(c.socket)),
                        [trend = std::move(trend)](DbConnection& db) mutable { return trend.step(db); });
}

void NodeServer::answerNow(Connection& c, const QByteArray& bytes) {
    if (c.replies.empty())
        writeReply(c, bytes);
    else
        c.replies.push_back({0, true, bytes});
}

void NodeServer::onReaderReply(quint64 ticket, const QByteArray& bytes) {
    const auto t = tickets_.find(ticket);
    if (t == tickets_.end())
        return;
    const auto it = connections_.find(t->second);
    tickets_.erase(t);
    if (it == connections_.end())
        return; // the console left meanwhile
    const std::shared_ptr<Connection> c = it->second;
    for (auto& r : c->replies) {
        if (r.ticket == ticket) {
            r.ready = true;
            r.bytes = bytes;
        }
    }
    while (!c->replies.empty() && c->replies.front().ready) {
        const QByteArray out = std::move(c->replies.front().bytes);
        c->replies.pop_front();
        // An empty reply is a query that failed: nothing goes out, as before.
        if (!out.isEmpty())
            writeReply(*c, out);
    }
}

void NodeServer::sendToConsoles(const QByteArray& bytes) {
    // Gathered first: a console cut off for its backlog leaves the map.
    std::vector<std::shared_ptr<Connection>> consoles;
    for (QTcpSocket* socket : registry_.consoleLinks()) {
        if (const auto it = connections_.find(socket); it != connections_.end())
            consoles.push_back(it->second);
    }
    for (const auto& c : consoles)
        relayTo(*c, bytes);
}

void NodeServer::relayToConsoles(const TCanFrame& frame, UzelIdent node) {
    if (!connections_.empty())
        sendToConsoles(buildRelayedCan(node, frame));
}

void NodeServer::ExpireIdleNodes() {
    registry_.ExpireIdleNodes();
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [socket, c] : connections_)
        open.push_back(c);
    for (const auto& c : open)
        closeIfStalled(*c);
}

void NodeServer::sendTimeBroadcast() {
    const auto data = timeBroadcastData(d_.clock.now());
    d_.requests.sendData(0, kTimeBroadcastWord, data.data(), int(data.size()));
    BroadcastRequest(kTimeBroadcastWord, data.data(), int(data.size()));
}

void NodeServer::BroadcastRequest(std::uint32_t word, const std::uint8_t* data, int count) {
    std::vector<UzelIdent> targets;
    for (const auto& e : registry_.entries()) {
        if (e->link && connections_.count(e->link))
            targets.push_back(e->UzelIdent);
    }
    for (UzelIdent node : targets)
        d_.requests.sendData(node, word, data, count);
}

} // namespace kelcon
