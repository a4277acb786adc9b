#pragma once

#include "can/CanFrame.h"
#include "nodelink/Messages.h"
#include "serial/NodeTunnels.h"
#include "storage/Db.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QTcpSocket;

namespace kelcon {

class DbConnection;

// One peer the server knows: a console that greeted, or a GSM node (loaded from SPISUZEL or
// greeted for the first time). Entries are kept for the run; `link` is the server connection the
// peer last spoke on, null while it has none. Keying by the connection itself, not by its remote
// port, keeps two peers on different hosts with the same port number apart.
struct TablUzel {
    std::int32_t UzelIdent = 0; // 0: a console
    QString NameUzel;
    QTcpSocket* link = nullptr;
    int IdleMinutes = 0;
    // Minutes since a greeting registered the node, until its first data message; -1 once it
    // has sent one, or when it was registered before this run.
    int DatalessMinutes = -1;
    std::unique_ptr<NodeTunnels> tunnels; // GSM nodes only
};

// The first free trio of tunnel ports: one above the largest port in SPISUZEL, 5000 at least.
TunnelPorts chooseTunnelPorts(DbConnection& db);

// The node registry of the server. Connections are closed through `closeLink`, so the server
// decides what a close costs; the registry only forgets a connection when told by forget().
// A city has thousands of nodes and every relayed frame asks about links, so entries are found
// by identifier and by link through hashes, and the consoles' links are kept apart.
class TGSMClientDB {
public:
    using CloseLinkFn = std::function<void(QTcpSocket*)>;

    TGSMClientDB(DbConnection& db, EventSink postEvent, CloseLinkFn closeLink);
    ~TGSMClientDB();

    // The GSM nodes of SPISUZEL with their tunnel listeners.
    void load();
    // Where the changes of SPISUZEL go from then on: queued to the event database's writer, so
    // a greeting never waits for the database. Unset: executed on the registry's attachment.
    using Write = std::function<void(const QString& sql, const DbParams& params)>;
    void setWriter(Write write) { write_ = std::move(write); }
    // Tunnel listeners open on this address (the node link's bind address); Any by default.
    void setListenAddress(const QHostAddress& address) { listenAddress_ = address; }
    // Who may use the tunnels: the node link's allow-list.
    void setTunnelAdmission(AdmitClientFn admit) { admitTunnelClient_ = std::move(admit); }
    // The highest tunnel port is kept, not asked of SPISUZEL at every greeting; whoever rewrites
    // the table (the settings dialog) calls this afterwards.
    void refreshTunnelPorts();
    bool isRegistered(UzelIdent ident) const;
    int gsmNodeCount() const;
    // A greeting: `peerName` is how a console is shown.
    void RegisterNode(UzelIdent ident, const QString& name, QTcpSocket* link, const QString& peerName);
    // `data`: a data message ("RDC", "SDP", "SAP", "SNM"), not only a sign of life.
    void TouchNode(UzelIdent ident, QTcpSocket* link, bool data = true);

    UzelIdent nodeOfLink(const QTcpSocket* link) const;
    bool isConsoleLink(const QTcpSocket* link) const;
    QString nodeNameOfLink(const QTcpSocket* link) const;
    QString NodeName(UzelIdent ident) const;

    // 0 sent, 1 the node has no connection.
    int SendToNode(const QByteArray& bytes, UzelIdent ident);
    void SendToTunnelClients(TunnelLine line, const QByteArray& bytes, UzelIdent ident);

    // The minute tick: a GSM node that said nothing for more than ten minutes loses its connection;
    // one registered by a greeting alone that sent no data within an hour is removed with its
    // ports (what a flood of greetings would otherwise leave for good).
    void ExpireIdleNodes();
    static constexpr int kDatalessMinutes = 60;

    // A connection has gone; entries that pointed at it have none now.
    void forget(const QTcpSocket* link);
    // Closes every tunnel listener (the server stops).
    void clear();

    const std::vector<std::unique_ptr<TablUzel>>& entries() const { return entries_; }
    // The links of the consoles that greeted, in the order they did.
    const std::vector<QTcpSocket*>& consoleLinks() const { return consoleLinks_; }
    bool isLoaded() const { return loaded_; }

private:
    TablUzel& addNode(UzelIdent ident, const QString& name, TunnelPorts ports);
    void removeDataless(UzelIdent ident);
    void write(const QString& sql, const DbParams& params);
    TablUzel* find(UzelIdent ident) const;
    // Every change of an entry's link goes through here, so that the index by link stays true.
    void setLink(TablUzel& e, QTcpSocket* link);
    void eraseEntries(const std::vector<TablUzel*>& gone);

    DbConnection& db_;
    Write write_;
    EventSink postEvent_;
    CloseLinkFn closeLink_;
    QHostAddress listenAddress_ = QHostAddress::Any;
    AdmitClientFn admitTunnelClient_;
    int highestPort_ = 0;
    std::vector<std::unique_ptr<TablUzel>> entries_;
    std::unordered_map<UzelIdent, TablUzel*> byIdent_; // GSM nodes
    // The entries that last spoke on a link, oldest first (a connection may greet again as
    // another node; its console entry comes and goes with it).
    std::unordered_map<const QTcpSocket*, std::vector<TablUzel*>> byLink_;
    std::vector<QTcpSocket*> consoleLinks_;
    bool loaded_ = false;
};

} // namespace kelcon
