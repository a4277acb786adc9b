/*
 * Connects a local serial port to TCP clients. The listener admits at most kMaxClients clients,
 * after an optional address check, and the serial port opens with the first admitted client. Every
 * client's bytes go to the port, but serial data goes only to the earliest client. Any disconnect,
 * error or idle timeout closes the port; the next new connection reopens it. Refusals are reported
 * once per address and then summed by refusalTimer_, and idleTimer_ closes clients that have been
 * quiet for too long.
 */
#include "serial/SerialBridge.h"

#include "core/PeerSocket.h"
#include "serial/PortSettings.h"

#include <QTcpSocket>

#include <algorithm>

namespace kelcon {

namespace {

// The largest single read from a client socket; onClientData loops until everything buffered has
// been read.
constexpr qint64 kReadChunk = 1024;
constexpr int kRefusalWindowMs = 60 * 1000;

} // namespace

// A non-empty KELCON_COMn wins. Otherwise COM n maps to /dev/ttyS(n-1), so COM1 becomes
// /dev/ttyS0.
QString serialDeviceName(int comNumber) {
    const QByteArray var = "KELCON_COM" + QByteArray::number(comNumber);
    const QString device = qEnvironmentVariable(var.constData());
    if (!device.isEmpty())
        return device;
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}

// These are the defaults until load or apply: COM1 at 4800 baud, other ports at 9600, 8N1 with no
// flow control. The TCP port is chosen by COM number.
SerialBridge::SerialBridge(int comNumber, EventSink postEvent, QObject* parent)
    : QObject(parent), comNumber_(comNumber), postEvent_(std::move(postEvent)),
      peerName_([](const QHostAddress& a) { return dottedAddress(a); }) {
    serial_.setPortName(serialDeviceName(comNumber));
    serial_.setBaudRate(comNumber == 1 ? 4800 : 9600);
    serial_.setDataBits(QSerialPort::Data8);
    serial_.setStopBits(QSerialPort::OneStop);
    serial_.setParity(QSerialPort::NoParity);
    serial_.setFlowControl(QSerialPort::NoFlowControl);
    tcpPort_ = comNumber == 2 ? kDefaultCom2Port : kDefaultCom1Port;

    refusalTimer_.setInterval(kRefusalWindowMs);
    connect(&refusalTimer_, &QTimer::timeout, this, &SerialBridge::postRefusals);
    connect(&idleTimer_, &QTimer::timeout, this, &SerialBridge::closeIdleClients);

    connect(&server_, &QTcpServer::newConnection, this, &SerialBridge::onNewConnection);
    connect(&serial_, &QSerialPort::readyRead, this, &SerialBridge::onSerialData);
    connect(&serial_, &QSerialPort::errorOccurred, this, &SerialBridge::onSerialError);
}

QString SerialBridge::serviceStartedText() const {
    return QStringLiteral("COM%1: Старт сервиса удаленного доступа").arg(comNumber_);
}

SerialBridge::~SerialBridge() {
    stopListening();
}

// No start line is posted here; only a failure to open the TCP port is posted, by startListening.
void SerialBridge::load(const ComPortParams& p) {
    apply(p);
    if (p.on)
        startListening();
}

// A line is posted only when the listening state changes. If apply stopped the listener because
// the port changed, the "on" branch restarts it on the new port and posts the start line.
void SerialBridge::reconfigure(const ComPortParams& p) {
    apply(p);
    if (p.on && !isListening()) {
        if (startListening())
            post(QStringLiteral("Старт сервиса удаленного доступа"));
    } else if (!p.on && isListening()) {
        stopListening();
        post(QStringLiteral("Остановлен сервис удаленного доступа"));
    }
}

// Stopping the listener also drops the clients and closes the serial port.
void SerialBridge::apply(const ComPortParams& p) {
    serial_.setBaudRate(baudRateOfIndex(p.baudIndex));
    serial_.setDataBits(dataBitsOfIndex(p.dataBitsIndex));
    serial_.setStopBits(stopBitsOfIndex(p.stopBitsIndex));
    serial_.setParity(parityOfCode(p.parityIndex));
    if (p.port != tcpPort_ && isListening())
        stopListening();
    tcpPort_ = p.port;
}

bool SerialBridge::startListening() {
    if (isListening())
        return true;
    if (!server_.listen(listenAddress_, tcpPort_)) {
        post(QStringLiteral("Не удалось открыть TCP порт %1").arg(tcpPort_));
        return false;
    }
    return true;
}

// The list is emptied before any socket is touched, so clientCount is 0 at once and forget finds
// none of them. Clearing refusals_ and stopping the timer means no summary line follows a stop.
void SerialBridge::stopListening() {
    server_.close();
    refusals_.clear();
    refusalTimer_.stop();
    // Stopping the service drops its clients without the per-client lines.
    const auto clients = clients_;
    clients_.clear();
    for (const Client& c : clients) {
        c.socket->disconnect(this);
        c.socket->abort();
        c.socket->deleteLater();
    }
    if (serial_.isOpen())
        serial_.close();
}

void SerialBridge::onNewConnection() {
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        // Refused before a byte of it is read or reaches the port.
        const bool full = clients_.size() >= kMaxClients;
        if (full || (admit_ && !admit_(client->peerAddress()))) {
            refuse(client,
                   full ? QStringLiteral("слишком много подключений") : QStringLiteral("адрес не разрешен"));
            continue;
        }
        keepAlive(client);
        clients_.append({client, client->peerAddress(), {}});
        // Idle time is counted from the moment of connection until the first byte arrives.
        clients_.last().quiet.start();
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientData(client); });
        connect(client, &QTcpSocket::disconnected, this, [this, client] { onClientDisconnected(client); });
        connect(client, &QTcpSocket::errorOccurred, this,
                [this, client](QAbstractSocket::SocketError e) { onClientError(client, e); });

        if (!serial_.isOpen()) {
            if (!serial_.open(QIODevice::ReadWrite))
                continue; // the client stays, silent; what it sends is dropped
            // Pseudo-terminals refuse the modem lines; that is no reason to give up the port.
            serial_.setDataTerminalReady(true);
            serial_.setRequestToSend(true);
            serial_.clearError();
        }
        post(QStringLiteral("Удаленный клиент (%1) подключился").arg(nameOf(client)));
    }
}

// The socket is deleted at once: it has no signal connections yet and is not in clients_. It is
// named before the abort, while its peer address can still be read.
void SerialBridge::refuse(QTcpSocket* client, const QString& reason) {
    const QString who = nameOf(client);
    client->abort();
    delete client;
    // The first refusal of an address in its minute is told at once; the rest are counted, so a
    // flood of connections writes one line a minute, not one each.
    const auto it = refusals_.find(who);
    if (it != refusals_.end()) {
        ++*it;
        return;
    }
    // A count of 0 marks an address that has already been reported; later refusals in the same
    // window raise the count.
    refusals_.insert(who, 0);
    post(QStringLiteral("Удаленный клиент (%1) не допущен: %2").arg(who, reason));
    if (!refusalTimer_.isActive())
        refusalTimer_.start();
}

// For example, an address refused five times in a minute gets its first line at once and then one
// line saying four more. In the next window with no refusals, its entry is erased.
void SerialBridge::postRefusals() {
    for (auto it = refusals_.begin(); it != refusals_.end();) {
        if (it.value() == 0) {
            it = refusals_.erase(it); // quiet for a window: its next refusal is told at once
            continue;
        }
        post(QStringLiteral("Удаленный клиент (%1): не допущено еще %2 подключений за минуту")
                 .arg(it.key())
                 .arg(it.value()));
        // The address stays in the table with count 0, so a refusal in the next window is counted
        // rather than reported at once.
        it.value() = 0;
        ++it;
    }
    if (refusals_.isEmpty())
        refusalTimer_.stop();
}

// The check interval is seconds×100 ms, clamped to 100..10000. So 30 s checks every 3 s, while 200
// s checks every 10 s, because of the clamp. A negative value counts as 0, which turns the check
// off.
void SerialBridge::setIdleTimeout(int seconds) {
    idleSeconds_ = std::max(0, seconds);
    if (idleSeconds_ == 0) {
        idleTimer_.stop();
        return;
    }
    // Looked at ten times within the timeout, so a client goes at most a tenth late.
    idleTimer_.start(std::clamp(idleSeconds_ * 100, 100, 10000));
}

void SerialBridge::closeIdleClients() {
    if (idleSeconds_ == 0)
        return;
    const qint64 limitMs = qint64(idleSeconds_) * 1000;
    // Idle clients are collected first because forget removes entries from clients_, which the
    // loop is walking.
    QList<QTcpSocket*> idle;
    for (const Client& c : clients_) {
        if (c.quiet.elapsed() >= limitMs)
            idle.append(c.socket);
    }
    for (QTcpSocket* client : idle) {
        post(QStringLiteral("Удаленный клиент (%1) молчит %2 с, соединение закрыто")
                 .arg(nameOf(client))
                 .arg(idleSeconds_));
        if (serial_.isOpen())
            serial_.close();
        forget(client);
        client->abort();
    }
}

// Any data restarts the client's quiet time. Bytes still have to be read when the port is closed,
// but they are then dropped.
void SerialBridge::onClientData(QTcpSocket* client) {
    for (Client& c : clients_) {
        if (c.socket == client)
            c.quiet.start();
    }
    // Everything waiting is taken: a socket does not signal again for bytes already buffered.
    while (client->bytesAvailable() > 0) {
        const QByteArray bytes = client->read(kReadChunk);
        if (serial_.isOpen())
            serial_.write(bytes);
    }
}

// The port closes even when other clients remain connected. The line is posted before forget so
// that nameOf can still find the stored address.
void SerialBridge::onClientDisconnected(QTcpSocket* client) {
    if (serial_.isOpen())
        serial_.close();
    post(QStringLiteral("Удаленный клиент (%1) разорвал соединение...").arg(nameOf(client)));
    forget(client);
}

// forget detaches the socket before abort, so the abort's own disconnect never reaches
// onClientDisconnected and never posts a second line.
void SerialBridge::onClientError(QTcpSocket* client, QAbstractSocket::SocketError error) {
    // A peer closing its end is an ordinary disconnect, reported by onClientDisconnected.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (serial_.isOpen())
        serial_.close();
    post(QStringLiteral("Ошибка удаленной связи!"));
    forget(client);
    client->abort();
}

// A socket already removed by another handler is neither detached nor deleted again.
void SerialBridge::forget(QTcpSocket* client) {
    const auto n = clients_.removeIf([client](const Client& c) { return c.socket == client; });
    if (n == 0)
        return;
    client->disconnect(this);
    client->deleteLater();
}

// The port is always read empty. The data is dropped when not listening or when no client is
// connected.
void SerialBridge::onSerialData() {
    const QByteArray bytes = serial_.readAll();
    if (isListening() && !bytes.isEmpty() && !clients_.isEmpty())
        clients_.first().socket->write(bytes);
}

void SerialBridge::onSerialError(QSerialPort::SerialPortError error) {
    // A device that went away (USB adapter pulled) would otherwise signal without end.
    if (error == QSerialPort::ResourceError && serial_.isOpen())
        serial_.close();
}

// Without an event sink, lines are silently dropped.
void SerialBridge::post(const QString& text) const {
    if (postEvent_)
        postEvent_(prefix() + text);
}

QString SerialBridge::prefix() const {
    return QStringLiteral("COM%1: ").arg(comNumber_);
}

// The stored address wins over the socket's own, because a socket that has disconnected reports
// none. A socket that is not in the list, such as one being refused, is named by its own peer
// address.
QString SerialBridge::nameOf(const QTcpSocket* client) const {
    QHostAddress address = client->peerAddress();
    for (const Client& c : clients_) {
        if (c.socket == client)
            address = c.address;
    }
    return peerName_ ? peerName_(address) : dottedAddress(address);
}

} // namespace kelcon
