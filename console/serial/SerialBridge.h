#pragma once

#include "core/EventSink.h"
#include "core/PeerService.h"
#include "storage/SettingsStore.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace kelcon {

// How a peer is named in event lines; the default is its dotted IPv4 address.
using PeerNameFn = std::function<QString(const QHostAddress&)>;

// "COM1"/"COM2" of the settings are /dev/ttyS0 and /dev/ttyS1 unless KELCON_COM1 / KELCON_COM2
// names another device (a USB adapter, or a pseudo-terminal).
QString serialDeviceName(int comNumber);

// Local serial port n exposed on a TCP port. The port is opened by the first client and closed
// at the first disconnect; every client may write to it, answers go to the earliest client.
class SerialBridge : public QObject, public PeerService {
    Q_OBJECT
public:
    SerialBridge(int comNumber, EventSink postEvent, QObject* parent = nullptr);
    ~SerialBridge() override;

    void setPeerName(PeerNameFn peerName) { peerName_ = std::move(peerName); }
    // Who may connect (allow_ip), asked before anything is read from a new client. Unset: anyone.
    void setAdmission(std::function<bool(const QHostAddress&)> admit) { admit_ = std::move(admit); }
    static constexpr int kMaxClients = 16; // as a tunnel line takes
    // A client that sends nothing for this long is closed, so dead sessions (a VPN that dropped
    // them without a word) do not hold the port's client slots; 0: never. TCP keep-alive notices a
    // peer that is gone within about two minutes as well.
    void setIdleTimeout(int seconds);
    int idleTimeout() const { return idleSeconds_; }
    // Refusals of one address after its first line are summed into one line at the end of this
    // window (a minute; tests make it shorter).
    void setRefusalWindow(int ms) { refusalTimer_.setInterval(ms); }

    // Start-up (the console's configureBridge): serial settings and TCP port, listening when on.
    // The console posts the start line once every bridge is configured.
    void load(const ComPortParams& p);

    // The settings dialog: apply everything, start or stop the listener, post what changed.
    void reconfigure(const ComPortParams& p);

    // Serial settings and TCP port only; a listener running on another port is stopped.
    void apply(const ComPortParams& p);
    bool startListening(); // posts a line when the TCP port cannot be opened
    void stopListening();

    // PeerService: the bridge listens from its loading on; the start-up only announces it.
    bool startService(const ConsoleSettings&) override { return isListening(); }
    QString serviceStartedText() const override;
    void stopService() override {}

    int comNumber() const { return comNumber_; }
    bool isListening() const { return server_.isListening(); }
    quint16 tcpPort() const { return tcpPort_; }
    // The address the listener opens on (bind_ip); Any by default. Takes effect at the next start.
    void setListenAddress(const QHostAddress& address) { listenAddress_ = address; }
    bool isSerialOpen() const { return serial_.isOpen(); }
    int clientCount() const { return static_cast<int>(clients_.size()); }
    const QSerialPort& serialPort() const { return serial_; }

private:
    void onNewConnection();
    void onClientData(QTcpSocket* client);
    void onClientDisconnected(QTcpSocket* client);
    void onClientError(QTcpSocket* client, QAbstractSocket::SocketError error);
    void onSerialData();
    void onSerialError(QSerialPort::SerialPortError error);
    void forget(QTcpSocket* client);
    void refuse(QTcpSocket* client, const QString& reason);
    void postRefusals();
    void closeIdleClients();
    void post(const QString& text) const;
    QString prefix() const;
    QString nameOf(const QTcpSocket* client) const;

    const int comNumber_;
    EventSink postEvent_;
    PeerNameFn peerName_;
    std::function<bool(const QHostAddress&)> admit_;
    QTcpServer server_;
    QSerialPort serial_;
    quint16 tcpPort_ = 0;
    QHostAddress listenAddress_ = QHostAddress::Any;
    struct Client {
        QTcpSocket* socket;
        QHostAddress address; // kept: a socket forgets its peer once it has disconnected
        QElapsedTimer quiet;  // since it last sent something
    };
    QList<Client> clients_; // in the order they connected
    int idleSeconds_ = 0;
    QTimer idleTimer_;
    // Per refused address (as named in the lines): refusals since its line of this window.
    QHash<QString, int> refusals_;
    QTimer refusalTimer_;
};

} // namespace kelcon
