/*
 * Runs three TCP listeners for one node, one for each tunnel line (COM1, COM2, RS-485). Each
 * listener keeps its own list of clients. Bytes from any client leave through sendToNode, tagged
 * with that listener's line. sendToClients writes the node's answers to every client of the line.
 * A client that disconnects or fails is removed with forget.
 */
#include "serial/NodeTunnels.h"

#include <QTcpSocket>

namespace kelcon {

NodeTunnels::NodeTunnels(qint32 uzelIdent, const QString& nameUzel, TunnelPorts ports,
                         SendToNodeFn sendToNode, EventSink postEvent, QObject* parent)
    : QObject(parent), uzelIdent_(uzelIdent), nameUzel_(nameUzel), sendToNode_(std::move(sendToNode)),
      postEvent_(std::move(postEvent)) {
    // Element i of lines_ must be the line that index() maps to i, because index() simply casts
    // the enum. The lambda holds a reference to the element, which lives as long as this object.
    const std::array<int, 3> portOf = {ports.com1, ports.com2, ports.rs485};
    const std::array<TunnelLine, 3> lineOf = {TunnelLine::Com1, TunnelLine::Com2, TunnelLine::Rs485};
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        l.line = lineOf[i];
        l.port = portOf[i];
        connect(&l.server, &QTcpServer::newConnection, this, [this, &l] { onNewConnection(l); });
    }
}

// Each client is detached from this object before abort, so the disconnect signals never reach
// forget while the lists are torn down.
NodeTunnels::~NodeTunnels() {
    for (Line& l : lines_) {
        l.server.close();
        for (QTcpSocket* c : l.clients) {
            c->disconnect(this);
            c->abort();
            c->deleteLater();
        }
        l.clients.clear();
    }
}

// Listeners already open are skipped, so calling this again retries only the lines that failed. A
// port outside 1..65535, such as 0 from an unset row, counts as a failure without any attempt to
// bind, and is posted as port 0.
bool NodeTunnels::listen() {
    bool all = true;
    for (Line& l : lines_) {
        if (l.server.isListening())
            continue;
        const bool valid = l.port > 0 && l.port <= 65535;
        if (!valid || !l.server.listen(QHostAddress::Any, static_cast<quint16>(l.port))) {
            all = false;
            if (postEvent_)
                postEvent_(QStringLiteral("Удаленный узел (%1): не удалось открыть TCP порт %2")
                               .arg(nameUzel_)
                               .arg(l.port));
        }
    }
    return all;
}

// If the line has no clients, the bytes are dropped.
void NodeTunnels::sendToClients(TunnelLine line, const QByteArray& bytes) {
    for (QTcpSocket* c : lines_[index(line)].clients)
        c->write(bytes);
}

void NodeTunnels::onNewConnection(Line& l) {
    // Tunnel clients are neither announced nor reported: errors and disconnects only end them.
    while (QTcpSocket* client = l.server.nextPendingConnection()) {
        l.clients.append(client);
        connect(client, &QTcpSocket::readyRead, this, [this, &l, client] { onClientData(l, client); });
        connect(client, &QTcpSocket::disconnected, this, [this, &l, client] { forget(l, client); });
        // A closed remote end is left to the disconnected handler. Any other error ends the client
        // here.
        connect(client, &QTcpSocket::errorOccurred, this, [this, &l, client](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError) {
                forget(l, client);
                client->abort();
            }
        });
    }
}

// The socket is emptied even when there is no sendToNode, so the unread bytes do not pile up.
void NodeTunnels::onClientData(Line& l, QTcpSocket* client) {
    const QByteArray bytes = client->readAll();
    if (!sendToNode_)
        return;
    sendToNode_(l.line, bytes);
}

// Both disconnected and errorOccurred can arrive for one socket. A client that is already gone is
// left alone, so it is never detached or deleted twice.
void NodeTunnels::forget(Line& l, QTcpSocket* client) {
    if (!l.clients.removeOne(client))
        return;
    client->disconnect(this);
    client->deleteLater();
}

} // namespace kelcon
