#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRecord.h"
#include "can/Links.h"
#include "core/Alarm.h"
#include "core/DateTime.h"
#include "core/PeerService.h"
#include "nodelink/CommandLog.h"
#include "nodelink/Cutter.h"
#include "nodelink/GsmClientDb.h"
#include "nodelink/LocalLists.h"
#include "nodelink/Messages.h"
#include "nodelink/PeerGate.h"
#include "nodelink/Records.h"
#include "nodelink/RemoteQueries.h"
#include "storage/EventReader.h"
#include "storage/SettingsStore.h"

#include <QByteArray>
#include <QObject>

#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <functional>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class QTcpSocket;

namespace kelcon {

class AlarmPopup;
class DbConnection;
class EventWriter;
class DbErrorReporter;
class EventLog;
class FrameDispatcher;
class OpenDevice;
class RegisterMirror;
class RequestSender;
class ConsoleState;

// The alarm of a "PAS" record: its alarm line + " на: " + the sending console's name, at the
// record's time (the arrival's when the record's is unreadable).
Alarm forwardedAlarm(FrameDispatcher& dispatcher, const SpAvar& record, const QString& peerName,
                     const QDateTime& arrival);

// The node-link server of a console: consoles and GSM nodes on the remote-link port. Every
// connection has its own receiver; a message is handled completely in the read event that
// completes it, and every reply is built whole and written once. Of the console's windows, the
// pop-up alarm list is hidden by any read (someone is at a remote console); alarms from nodes go
// to the alarm sink, database errors to the reporter.
class NodeServer : public QObject, public NodeRegistry, public PeerService {
    Q_OBJECT
public:
    struct Deps {
        EventLog& log;
        const ConsoleState& state;
        DbConnection& db; // the GSM nodes' table (SPISUZEL), which the settings dialog edits too
        const Clock& clock;
        RequestSender& requests;
        FrameDispatcher& dispatcher;
        AlarmSink& alarms;
        DbErrorReporter& errors;
        // The remote-node list, which names the consoles that connect (PeerName).
        const QList<SettingsStore::RemoteNode>& remoteNodes;
        AlarmPopup* popup;
        // The event database off this thread: the command log's rows go to the writer, remote
        // data queries to the reader (replies go out in the order each console asked), and the
        // inactive list's delete to where the register is kept.
        EventWriter& writer;
        EventReader& reader;
        std::function<void(UzelIdent node, int number, int type)> removeFromRegister;
        // The register in memory: the point and zone lists are answered from it at once.
        const RegisterMirror& mirror;
    };

    // What a console has not taken yet. Replies are never skipped: beyond this backlog of replies
    // the console is read no further (its requests wait in TCP) until it drains. Relayed frames
    // wait behind the replies, up to this much; beyond it they are skipped. A console that takes
    // nothing for kStalledConsoleSeconds while over it is closed, so memory cannot grow without end.
    static constexpr qint64 kMaxConsoleBacklog = qint64(4) * 1024 * 1024;
    static constexpr qint64 kStalledConsoleSeconds = 60;
    // A connection over its request budget is not read for this long: cutting a flood only to
    // drop it would cost the server as much as answering it.
    static constexpr int kBudgetPauseMs = 50;
    // Connections the kernel may hold for the server before it is told of them.
    static constexpr int kListenBacklog = 4096;
    // Connections other than consoles take turns, this much each per turn of the event loop, so
    // that a console's request waits for one turn at most, however many nodes push.
    static constexpr qint64 kTurnBytes = 16 * 1024;
    // Relayed frames handed to a console's socket at a time: a reply overtakes the rest.
    static constexpr qint64 kRelayWindow = 64 * 1024;
    // Past this many frames waiting for the event database's writer, nodes are read in smaller
    // portions, and past twice as many not at all (looked at again after kSlowTurnMs), long
    // before the writer's bound would drop a frame.
    static constexpr std::int64_t kWriterHighWater = 500'000;
    static constexpr int kSlowTurnMs = 100;

    explicit NodeServer(Deps deps, QObject* parent = nullptr);
    ~NodeServer() override;

    // The open device window chain: the GSM nodes' sensor readings ("SDP") go to it.
    void setOpenDevice(OpenDevice* open) { open_ = open; }

    // Loads the registry on the first call; listens on `port` (again, when it was another one).
    bool start(quint16 port);
    void stop();
    bool isListening() const { return server_.isListening(); }
    // A port that was taken at the start is tried again every minute, and by this (SIGHUP).
    bool retryListen();
    quint16 serverPort() const { return server_.serverPort(); }
    int connectionCount() const { return int(connections_.size()); }
    void setWriterHighWater(std::int64_t frames) { writerHighWater_ = frames; }

    TGSMClientDB& registry() { return registry_; }
    // The limits on what one peer may cost, from the settings; connections stay as they are.
    void applyLimits();
    PeerGate& gate() { return gate_; }

    // Connections that said nothing in time are closed and the per-address summary lines of
    // the minute gone by are posted; a timer calls it every second.
    void sweep();

    void ExpireIdleNodes();
    // The daily clock: on the own bus (or the remote node), then to every peer connected.
    void sendTimeBroadcast();
    void BroadcastRequest(std::uint32_t word, const std::uint8_t* data, int count);

    // NodeRegistry
    int relayToNode(UzelIdent node, const TCanFrame& frame) override;
    void relayToConsoles(const TCanFrame& frame, UzelIdent node) override;
    QString nameOfNode(UzelIdent node) const override { return registry_.NodeName(node); }

    // PeerService: listens on the remote-link port.
    bool startService(const ConsoleSettings& settings) override { return start(settings.remotePort); }
    QString serviceStartedText() const override;
    void stopService() override { stop(); }

signals:
    // A controller command of another console ("CPM", "ZPC") that was passed to the bus, with the
    // console's address and the sender's result.
    void controllerCommand(const QString& address, kelcon::UzelIdent node, quint32 word,
                           const QByteArray& data, int result);
    // Frames and records the GSM nodes relayed ("RDC" frames, an "SAP" or "SDP" line each): the
    // status line counts them with the polled frames.
    void recordsReceived(quint32 count);
    // A GSM node's sensor readings ("SDP"), for the controllers of its site.
    void sensorsReceived(kelcon::UzelIdent node, const std::vector<kelcon::SensorReading>& readings);

public:
private:
    struct Connection {
        QTcpSocket* socket = nullptr;
        ServerReceiver receiver;
        QString address; // dotted IPv4 as the peer connected
        bool closed = false;
        QDateTime lastProgress; // connected, or last took bytes
        RepeatFolder repeats;
        bool paused = false;         // over its budget: read again by a timer
        bool queued = false;         // waiting for its turn
        bool heldForBacklog = false; // replies pile up: read again once they drain
        bool closing = false;        // the peer has gone: what it sent is handled at once
        // Relayed frames not yet handed to the socket, in chunks of whole messages.
        std::deque<QByteArray> relays;
        qint64 relayBytes = 0;
        // Replies in the order of the requests; a query's reply waits here for the reader.
        struct Reply {
            quint64 ticket = 0;
            bool ready = false;
            QByteArray bytes;
        };
        std::deque<Reply> replies;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    // Cuts and handles what the connection sent; `limit`: bytes taken from the socket this time
    // (negative: what is there).
    void serve(const std::shared_ptr<Connection>& c, qint64 limit);
    void enqueue(const std::shared_ptr<Connection>& c);
    void takeTurn();
    void pauseReading(const std::shared_ptr<Connection>& c, int ms = kBudgetPauseMs);
    void onBytesWritten(QTcpSocket* socket);
    void onPeerGone(QTcpSocket* socket);
    void closeConnection(QTcpSocket* socket, bool announce = true);
    void handle(Connection& c, Code code, QByteArrayView msg);
    void handleFrameCommand(Connection& c, Code code, QByteArrayView msg);
    void handleRequest(Connection& c, Code code, QByteArrayView msg);
    void handleGsm(Connection& c, Code code, QByteArrayView msg);
    void handlePas(Connection& c, QByteArrayView msg);
    void logCommand(Connection& c, const LoggedCommand& cmd);
    void writeReply(Connection& c, const QByteArray& bytes);
    void relayTo(Connection& c, const QByteArray& bytes);
    void flushRelays(Connection& c);
    static qint64 backlog(const Connection& c);
    bool overReplyBacklog(const Connection& c) const;
    // A query's reply, built by the reader; the console's queries take their turn there with
    // other consoles', a trend a slice at a time.
    quint64 awaitReply(Connection& c);
    void answer(Connection& c, std::function<QByteArray(DbConnection&)> build,
                EventReader::Reads reads = EventReader::Reads::Everything);
    void answerInSteps(Connection& c, TrendQuery trend);
    // A reply that needs no database, after the ones still being built for that console.
    void answerNow(Connection& c, const QByteArray& bytes);
    void onReaderReply(quint64 ticket, const QByteArray& bytes);
    void sendToConsoles(const QByteArray& bytes);
    // True when the console has been closed for taking nothing while backlogged.
    bool closeIfStalled(Connection& c);
    QString peerNameOf(const Connection& c) const;
    QString peerNameOf(const QString& address) const;
    // Caps, allow-list and bind address from the settings; the listen address.
    QHostAddress applyAccessSettings();
    qint64 nowMs() const;
    void refuseTakeover(Connection& c, UzelIdent node, const QString& holderAddress);
    void postRepeats(const std::vector<RepeatFolder::Repeat>& repeats);
    bool listen();

    Deps d_;
    PointListCache pointList_{d_.mirror};
    quint64 lastTicket_ = 0;
    std::map<quint64, QTcpSocket*> tickets_;
    OpenDevice* open_ = nullptr;
    QTcpServer server_;
    TGSMClientDB registry_;
    PeerGate gate_;
    QTimer sweepTimer_;
    QTimer resumeTimer_; // accepting again after the process ran out of descriptors
    QTimer listenRetryTimer_;
    quint16 port_ = 0;
    QHostAddress address_;
    QString listenError_; // the last one posted: each distinct one once
    std::unordered_map<QTcpSocket*, std::shared_ptr<Connection>> connections_;
    std::deque<std::weak_ptr<Connection>> ready_; // connections waiting for their turn
    QTimer turnTimer_;
    bool slow_ = false; // the writer's queue is past its high-water mark
    std::int64_t writerHighWater_ = kWriterHighWater;
};

} // namespace kelcon
