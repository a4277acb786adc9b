#pragma once

#include "nodelink/Messages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <cstring>
#include <functional>

namespace kelcon {

// Socket traffic in one thread: the loop runs until the condition holds. The limit only keeps a
// broken build from hanging; nothing is measured.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// A peer of the node-link server bound to its own loopback address, so that each one counts as
// another address for the server's limits.
struct Peer {
    QTcpSocket socket;
    QByteArray in;

    Peer(const QString& from, quint16 port, const QString& to = QStringLiteral("127.0.0.1")) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        socket.bind(QHostAddress(from));
        socket.connectToHost(QHostAddress(to), port);
        pumpUntil([this] {
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        });
    }
    void send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    QByteArray take(qsizetype n, int limitMs = 5000) {
        pumpUntil([&] { return in.size() >= n; }, limitMs);
        const QByteArray out = in.left(n);
        in.remove(0, out.size());
        return out;
    }
    // "GNW" answered: everything sent before it has been handled, and the rows it wrote (the
    // register, the node table, the command log) are stored, since the reader waits for them.
    bool roundTrip() {
        send(buildListRequest(Code::GNW));
        if (!pumpUntil([&] { return in.size() >= 7; }, 5000))
            return false;
        std::int32_t length = 0;
        std::memcpy(&length, in.constData() + 3, 4);
        take(7 + length);
        return true;
    }
    bool waitClosed(int ms = 3000) {
        return pumpUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

} // namespace kelcon
