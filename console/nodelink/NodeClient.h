#pragma once

#include "can/CanFrame.h"
#include "can/Links.h"
#include "nodelink/Cutter.h"
#include "nodelink/Messages.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteRequests.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

#include <cstdint>

namespace kelcon {

class AlarmPopup;
class EventLog;
class MainView;
class OpenDevice;
class OperatorPrompt;
class ConsoleState;

// The client of remote mode: one connection to another console's node-link server, over which
// this console's lists, trends and requests are served. Alarm forwarding has a connection of its
// own, so what the operator connected to stays connected to.
class NodeClient : public RemoteRequests, public RemoteLink {
    Q_OBJECT
public:
    struct Deps {
        ConsoleState& state;
        EventLog& log;
        MainView* view = nullptr;
        AlarmPopup* popup = nullptr;
        OperatorPrompt* prompt = nullptr;
    };

    explicit NodeClient(Deps deps, QObject* parent = nullptr);
    ~NodeClient() override;

    // RemoteRequests: the open list window (ActiveListWindow) and the trend window.
    void setActiveList(RemoteReplyConsumer* consumer) override { activeList_ = consumer; }
    void setTrend(RemoteReplyConsumer* consumer) override { trend_ = consumer; }
    RemoteReplyConsumer* activeList() const { return activeList_; }
    // The open device window chain: every relayed frame and sensor reading goes to it.
    void setOpenDevice(OpenDevice* open) { open_ = open; }

    // "Соединиться" with an entry of the remote-node list, name + " (" + address + ")".
    void connectTo(const QString& entry);
    // "Отключиться".
    void disconnectRemote();
    // The connect button: connects to `entry` outside remote mode, disconnects in it.
    void toggle(const QString& entry);

    // The main tick's minute step while remote mode is on and the link is down.
    void reconnect() override;
    // Shutdown: the connection goes without a word in the event list.
    void close() override;

    // Requests of the request layer; protected words go scrambled or not at all. False when
    // nothing was written: no connection, or a protected word without changes over the network.
    bool SendRemoteFrame(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count);
    bool SendRemoteRequest(UzelIdent node, std::uint32_t word);
    bool sendDeviceRequest(UzelIdent node, std::uint32_t word) override {
        return SendRemoteRequest(node, word);
    }
    bool sendDeviceFrame(UzelIdent node, std::uint32_t word, const std::uint8_t* data, int count) override {
        return SendRemoteFrame(node, word, data, count);
    }

    // RemoteRequests: a message the windows built; false, with the no-link box shown, without a link.
    bool sendRequest(const QByteArray& message) override;
    // "Нет связи с удаленным узлом: " + entry + "\nВыполните переподключение"
    QString noLinkText() const;
    // The main window's caption in remote mode.
    QString captionSuffix() const;

    const QString& remoteEntry() const { return entry_; }
    QString host() const { return host_; }
    QTcpSocket& socket() { return socket_; }

    // The address part of an entry: between the first "(" and the first ")", trimmed.
    static QString addressOf(const QString& entry);

signals:
    // (remoteLinkChanged comes from RemoteRequests.)
    // Every frame the remote node relays, whether a window shows its controller or not.
    void frameRelayed(const kelcon::TCanFrame& frame, kelcon::UzelIdent node);

private:
    void open();
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onReadyRead();
    void handle(const Received& message);
    void showProgress(const Received& pending);
    void applyRelayedFrame(QByteArrayView message);
    void applySensors(QByteArrayView message);
    bool write(const QByteArray& bytes);
    void post(const QString& text);
    void setLinkUp(bool up);

    Deps d_;
    OpenDevice* open_ = nullptr;
    QTcpSocket socket_;
    ClientReceiver receiver_;
    QString entry_;
    QString host_;
    RemoteReplyConsumer* activeList_ = nullptr;
    RemoteReplyConsumer* trend_ = nullptr;
    bool quiet_ = false; // closing on shutdown: no event lines
};

} // namespace kelcon
