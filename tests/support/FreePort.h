#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A port nobody listens on, on any address, at the moment of asking.
inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}
