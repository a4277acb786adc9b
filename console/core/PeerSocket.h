#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kelcon {

// "10.1.2.3" for an IPv4 peer: a dual-stack listener reports it as ::ffff:10.1.2.3, and the event
// lines, the settings and the peers' tables name addresses the plain way.
inline QString dottedAddress(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

// A peer that vanished without a word (a mobile or VPN link dropped) is noticed within about two
// minutes instead of never, so its slot is freed and its node can come back from a new address.
inline void keepAlive(QTcpSocket* socket) {
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return;
    const int idle = 60, interval = 15, count = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

} // namespace kelcon
