#include "nodelink/NodeServer.h"

#include "can/DeviceRecord.h"
#include "can/FrameDispatcher.h"
#include "can/OpenDevice.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/ConsoleState.h"
#include "core/Cp1251.h"
#include "core/DbErrors.h"
#include "core/EventLog.h"
#include "core/Views.h"
#include "nodelink/ClientSensors.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"
#include "serial/SerialBridge.h"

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
        return QStringLiteral("Авария: ") + fromCp1251(sap.text);
    }
    if (sap.kind == '8')
        return QStringLiteral("Авария снята: питание восстановлено");
    if (sap.kind == 'F')
        return QStringLiteral("Внимание: принята команда включить нормальный режим");
    return QStringLiteral("Авария снята: ") + fromCp1251(sap.text);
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
    return text;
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

Alarm ForwardedAlarm(FrameDispatcher& dispatcher, const SpAvar& record, const QString& peerName,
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
    sweepTimer_.setInterval(1000);
    connect(&sweepTimer_, &QTimer::timeout, this, &NodeServer::sweep);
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
            registry_.Load();
        } catch (const DbError& e) {
            d_.errors.report(e.text());
        }
    }
    if (server_.isListening() && server_.serverPort() == port && server_.serverAddress() == address)
        return true;
    server_.close();
    if (server_.listen(address, port)) {
        sweepTimer_.start();
        if (address == QHostAddress::Any && gate_.filter().allowsEveryone())
            d_.log.PostEvent(QStringLiteral("Сервис удаленного управления: подключения принимаются с "
                                            "любых адресов (allow_ip не задан)"));
        return true;
    }
    d_.log.PostEvent(QStringLiteral("Сервис удаленного управления: не удалось открыть TCP порт ") +
                     QString::number(port));
    return false;
}

QHostAddress NodeServer::applyAccessSettings() {
    const TSettings& s = d_.state.settings;
    GateLimits limits = gate_.limits();
    limits.maxConnections = s.maxConnections;
    limits.maxPerAddress = s.maxConnectionsPerAddress;
    limits.registrationsPerMinute = s.maxRegistrationsPerMinute;
    limits.maxRegistrations = s.maxRegistrations;
    gate_.setLimits(limits);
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
        for (const auto& [socket, c] : connections_) {
            if (linkId(socket) == id) {
                closeConnection(socket);
                break;
            }
        }
    }
    for (const SourceLine& line : gate_.dueLines(now))
        d_.log.PostEvent(sourceLineText(peerName(line.address), line));
}

void NodeServer::stop() {
    sweepTimer_.stop();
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
        if (gate_.admit(address, nowMs()) != Admission::Accept) {
            socket->abort();
            delete socket;
            continue;
        }
        gate_.opened(linkId(socket), address, nowMs());
        auto c = std::make_shared<Connection>();
        c->socket = socket;
        c->address = address;
        c->lastProgress = d_.clock.now();
        // What one read may add to the accumulator before the 64 KiB check sees it.
        socket->setReadBufferSize(kMaxServerPending);
        connections_[socket] = c;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (const auto it = connections_.find(socket); it != connections_.end())
                it->second->lastProgress = d_.clock.now();
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closeConnection(socket); });
        // Errors are not reported; a connection that failed is closed like one the peer ended.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { closeConnection(socket); });
    }
}

void NodeServer::closeConnection(QTcpSocket* socket, bool announce) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    const std::shared_ptr<Connection> c = it->second;
    connections_.erase(it);
    c->closed = true;
    // A GSM node's going is not news: it comes back by itself. Peers that never greeted are
    // summed into one line a minute per address.
    if (announce && registry_.NodeOfLink(socket) == 0 && gate_.hasGreeted(linkId(socket)))
        d_.log.PostEvent(QStringLiteral("Удаленный клиент (") + peerName(*c) +
                         QStringLiteral(") разорвал соединение..."));
    gate_.closed(linkId(socket), nowMs());
    registry_.Forget(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

QString NodeServer::peerName(const QString& address) const {
    QStringList lines;
    for (const auto& node : d_.remoteNodes)
        lines << node.entry();
    return PeerName(address, lines);
}

QString NodeServer::peerName(const Connection& c) const {
    return peerName(c.address);
}

void NodeServer::onReadyRead(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    // Whoever made this connection speak has seen the alarm by now.
    if (d_.state.alarmIndicatorOn)
        d_.alarms.acknowledge();
    // Handlers may close this very connection (a relay to a console that stopped reading); the
    // connection stays alive until the loop has seen that.
    const std::shared_ptr<Connection> c = it->second;
    c->receiver.append(socket->readAll());
    while (!c->closed) {
        const Received r = c->receiver.next();
        switch (r.status) {
        case CutStatus::Message:
            // GSM-node messages only under the identity the connection greeted with.
            if (!gate_.takes(linkId(socket), r.code, r.message)) {
                gate_.dropped(linkId(socket), nowMs());
                continue;
            }
            gate_.accepted(linkId(socket));
            try {
                handle(*c, r.code, r.message);
            } catch (const DbError& e) {
                d_.errors.report(e.text());
            }
            continue;
        case CutStatus::NeedMore:
            // An "RDC" in progress already shows that its node is alive.
            if (r.node && gate_.mayActAs(linkId(socket), *r.node))
                registry_.TouchNode(*r.node, socket);
            gate_.heard(linkId(socket), nowMs(), c->receiver.holdsPartial());
            return;
        case CutStatus::Unknown:
            gate_.dropped(linkId(socket), nowMs());
            if (registry_.NodeOfLink(socket) == 0) {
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
            const QString who = registry_.NodeOfLink(socket) != 0
                                    ? QStringLiteral("Удаленный узел (") + registry_.NodeNameOfLink(socket)
                                    : QStringLiteral("Удаленный клиент (") + peerName(*c);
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
    const TSettings& settings = d_.state.settings;
    const QByteArray password = toCp1251(settings.networkPassword);
    RequestSender& requests = d_.requests;
    // Protected words travel only scrambled: a plain "CAN" or "ZCN" carrying one would let
    // anyone past the change password, so it is logged and not sent, whatever the setting.
    const auto isProtected = [](std::uint32_t word) { return IsSettingsWrite(word) || IsStepChange(word); };
    switch (code) {
    case Code::CAN:
        if (const auto f = parseCan(msg)) {
            if (!isProtected(f->ident))
                requests.ExecuteRemoteData(f->node, f->ident, f->data.data(), f->count);
            logCommand(c, commandOf(code, *f));
        }
        return;
    case Code::CPM:
        if (const auto f = verifyCpm(msg, password, settings.changesOverNetwork)) {
            const int result = requests.ExecuteRemoteData(f->node, f->ident, f->data.data(), f->count);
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
                requests.ExecuteRemoteRequest(f->node, f->ident);
        }
        return;
    case Code::ZPC:
        if (const auto f = verifyZpc(msg, password, settings.changesOverNetwork)) {
            logCommand(c, commandOf(code, *f));
            const int result = requests.ExecuteRemoteRequest(f->node, f->ident);
            emit controllerCommand(c.address, f->node, f->ident, QByteArray(), result);
        }
        return;
    default:
        return;
    }
}

void NodeServer::handleRequest(Connection& c, Code code, QByteArrayView msg) {
    DbConnection& db = d_.db;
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
            sendToConsole(c, BuildZoneSummary(db, q->nomZdan, q->nomEtaz, q->node));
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
            sendToConsole(c, buildReply(replyCode, {}));
        else if (code == Code::GRT)
            sendToConsole(c,
                          BuildTempTrend(db, q->begin, q->end, q->ident, std::uint8_t(q->selector), q->node));
        else if (code == Code::GDT)
            sendToConsole(c, BuildSensorTrend(db, q->begin, q->end, q->selector, q->node));
        else
            sendToConsole(c, BuildOutsideTrend(db, q->begin, q->end, q->ident, q->node));
        return;
    }
    case Code::DNW:
        if (const auto q = parseDnw(msg)) {
            logCommand(c, cmd);
            db.execute(
                QStringLiteral(
                    "delete from SpisKel where TypeNo=:NType and PriborNo=:NPrib and UZELIDENT=:UzelID"),
                {{QStringLiteral("NType"), int(q->typeNo)},
                 {QStringLiteral("NPrib"), int(q->priborNo)},
                 {QStringLiteral("UzelID"), q->node}});
        }
        return;
    case Code::GTP:
        logCommand(c, cmd);
        sendToConsole(c, BuildPointList(db));
        return;
    case Code::GTZ:
        logCommand(c, cmd);
        sendToConsole(c, BuildZoneList(db));
        return;
    case Code::GNW: {
        logCommand(c, cmd);
        const TSettings& s = d_.state.settings;
        sendToConsole(c, BuildInactiveList(db, d_.clock.now(), s.neact02, s.neact06));
        return;
    }
    case Code::GSA:
        logCommand(c, cmd);
        sendToConsole(c, BuildAlarmLogReply(d_.log.errorFile()));
        return;
    default:
        return;
    }
}

void NodeServer::handlePas(Connection& c, QByteArrayView msg) {
    if (const auto record = parsePas(msg))
        d_.alarms.raise(ForwardedAlarm(d_.dispatcher, *record, peerName(c), d_.clock.now()));
}

void NodeServer::handleGsm(Connection& c, Code code, QByteArrayView msg) {
    QTcpSocket* link = c.socket;
    ConsoleState& state = d_.state;
    switch (code) {
    case Code::RDC:
        if (auto m = parseRdc(msg)) {
            registry_.TouchNode(m->node, link);
            const QDateTime now = d_.clock.now();
            for (const TCanFrame& f : m->frames)
                d_.dispatcher.dispatch(f, now, m->node);
            state.receivedFrames += quint32(m->frames.size());
        }
        return;
    case Code::SAP:
        if (const auto m = parseSap(msg)) {
            registry_.TouchNode(m->node, link);
            Alarm a;
            a.source = AlarmSource::NodeMessage;
            a.text = sapText(*m) + QStringLiteral(" на узле: \"") + registry_.NodeNameOfLink(link) +
                     QLatin1Char('"');
            a.time = d_.clock.now();
            a.node = m->node;
            a.sapMessage = msg.toByteArray();
            d_.alarms.raise(a);
            ++state.receivedFrames;
        }
        return;
    case Code::SDP:
        if (const auto m = parseSdp(msg)) {
            registry_.TouchNode(m->node, link);
            const QDateTime now = d_.clock.now();
            for (const SdpRecord& s : m->sensors)
                d_.dispatcher.dispatch(s.frame(), now, m->node);
            if (open_) {
                if (TUstr* device = open_->currentDevice())
                    ApplySensorRecords(*device, m->node, m->sensors);
                open_->refresh();
            }
            sendToConsoles(msg.toByteArray());
            ++state.receivedFrames;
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
            gate_.greetConsole(linkId(link));
            registry_.RegisterNode(0, g->name, link, peerName(c));
            return;
        }
        const GreetingDecision d = gate_.greetGsm(linkId(link), g->node, registry_.IsRegistered(g->node),
                                                  registry_.GsmNodeCount(), nowMs());
        if (d.verdict == GreetingVerdict::Accept)
            registry_.RegisterNode(g->node, g->name, link, peerName(c));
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

void NodeServer::logCommand(const Connection& c, const LoggedCommand& cmd) {
    const QString name = peerName(c);
    // A console listed under a name is known; only address-only consoles get a row.
    if (const auto parts = dottedParts(name))
        insertCommandRow(d_.db, d_.clock.now(), *parts, cmd);
    d_.log.PostEventAt(CommandText(name, cmd), d_.clock.now());
}

bool NodeServer::closeIfStalled(Connection& c) {
    if (c.closed || c.socket->bytesToWrite() <= kMaxConsoleBacklog ||
        c.lastProgress.secsTo(d_.clock.now()) < kStalledConsoleSeconds)
        return false;
    d_.log.PostEvent(QStringLiteral("Удаленный клиент (") + peerName(c) +
                     QStringLiteral(") не принимает данные, соединение закрыто"));
    closeConnection(c.socket);
    return true;
}

void NodeServer::sendToConsole(Connection& c, const QByteArray& bytes) {
    if (c.closed)
        return;
    // A backlogged console skips what it would not read anyway; what it has begun to receive is
    // never cut.
    if (c.socket->bytesToWrite() > kMaxConsoleBacklog) {
        if (!gate_.hasGreeted(linkId(c.socket))) {
            gate_.dropped(linkId(c.socket), nowMs());
            closeConnection(c.socket);
            return;
        }
        closeIfStalled(c);
        return;
    }
    c.socket->write(bytes);
}

void NodeServer::sendToConsoles(const QByteArray& bytes) {
    // Gathered first: a console cut off for its backlog leaves the map.
    std::vector<std::shared_ptr<Connection>> consoles;
    for (const auto& [socket, c] : connections_) {
        if (registry_.IsConsoleLink(socket))
            consoles.push_back(c);
    }
    for (const auto& c : consoles)
        sendToConsole(*c, bytes);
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

void NodeServer::SendTimeBroadcast() {
    const auto data = TimeBroadcastData(d_.clock.now());
    d_.requests.SendData(0, kTimeBroadcastWord, data.data(), int(data.size()));
    BroadcastRequest(kTimeBroadcastWord, data.data(), int(data.size()));
}

void NodeServer::BroadcastRequest(std::uint32_t word, const std::uint8_t* data, int count) {
    std::vector<UzelIdent> targets;
    for (const auto& [socket, c] : connections_) {
        for (const auto& e : registry_.entries()) {
            if (e->link == socket)
                targets.push_back(e->UzelIdent);
        }
    }
    for (UzelIdent node : targets)
        d_.requests.SendData(node, word, data, count);
}

} // namespace kelcon
