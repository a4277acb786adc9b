#include "nodelink/GsmClientDb.h"

#include "nodelink/TunnelMessages.h"

#include "storage/Db.h"

#include <QTcpSocket>

#include <algorithm>

namespace kelcon {

namespace {
constexpr int kFirstTunnelPort = 5000;
constexpr int kMaxIdleMinutes = 10;
} // namespace

namespace {

int highestTunnelPort(DbConnection& db) {
    int highest = 0;
    db.forEach(
        QStringLiteral("select MAX(PORTCOM1) as maxcom1, MAX(PORTCOM2) as maxcom2, MAX(PORT485) as max485 "
                       "from SPISUZEL"),
        {}, [&](const DbRow& row) {
            for (const char* column : {"MAXCOM1", "MAXCOM2", "MAX485"})
                highest = std::max<qint64>(highest, row.value(QString::fromLatin1(column)).toInt64());
            return false;
        });
    return highest;
}

TunnelPorts portsAbove(int highest) {
    const int a = std::max(highest + 1, kFirstTunnelPort);
    return {a, a + 1, a + 2};
}

} // namespace

TunnelPorts chooseTunnelPorts(DbConnection& db) {
    return portsAbove(highestTunnelPort(db));
}

TGSMClientDB::TGSMClientDB(DbConnection& db, EventSink postEvent, CloseLinkFn closeLink)
    : db_(db), postEvent_(std::move(postEvent)), closeLink_(std::move(closeLink)) {}

TGSMClientDB::~TGSMClientDB() = default;

TablUzel* TGSMClientDB::find(UzelIdent ident) const {
    const auto it = byIdent_.find(ident);
    return it == byIdent_.end() ? nullptr : it->second;
}

void TGSMClientDB::setLink(TablUzel& e, QTcpSocket* link) {
    if (e.link == link)
        return;
    if (e.link) {
        const auto it = byLink_.find(e.link);
        if (it != byLink_.end()) {
            std::erase(it->second, &e);
            if (it->second.empty())
                byLink_.erase(it);
        }
        if (e.UzelIdent == 0)
            std::erase(consoleLinks_, e.link);
    }
    e.link = link;
    if (link) {
        byLink_[link].push_back(&e);
        if (e.UzelIdent == 0)
            consoleLinks_.push_back(link);
    }
}

void TGSMClientDB::eraseEntries(const std::vector<TablUzel*>& gone) {
    for (TablUzel* e : gone) {
        setLink(*e, nullptr);
        if (e->UzelIdent != 0)
            byIdent_.erase(e->UzelIdent);
    }
    std::erase_if(entries_, [&gone](const auto& e) {
        return std::find(gone.begin(), gone.end(), e.get()) != gone.end();
    });
}

TablUzel& TGSMClientDB::addNode(UzelIdent ident, const QString& name, TunnelPorts ports) {
    auto e = std::make_unique<TablUzel>();
    e->UzelIdent = ident;
    e->NameUzel = name;
    e->tunnels = std::make_unique<NodeTunnels>(
        ident, name, ports,
        [this, ident](TunnelLine line, const QByteArray& bytes) {
            for (const QByteArray& m : buildTunnelMessages(line, bytes))
                SendToNode(m, ident);
        },
        postEvent_);
    if (admitTunnelClient_)
        e->tunnels->setAdmission(admitTunnelClient_);
    e->tunnels->listen(listenAddress_);
    highestPort_ = std::max({highestPort_, ports.com1, ports.com2, ports.rs485});
    // SPISUZEL has no key on the identifier: a second row of one node is a node already known.
    byIdent_.emplace(ident, e.get());
    entries_.push_back(std::move(e));
    return *entries_.back();
}

void TGSMClientDB::load() {
    std::vector<std::pair<UzelIdent, std::pair<QString, TunnelPorts>>> rows;
    db_.forEach(QStringLiteral("select * from SPISUZEL"), {}, [&](const DbRow& row) {
        const TunnelPorts ports{row.toInt(QStringLiteral("PORTCOM1")), row.toInt(QStringLiteral("PORTCOM2")),
                                row.toInt(QStringLiteral("PORT485"))};
        rows.push_back(
            {row.toInt(QStringLiteral("UZELIDENT")), {row.toString(QStringLiteral("NAMEUZEL")), ports}});
        return true;
    });
    for (const auto& [ident, rest] : rows)
        addNode(ident, rest.first, rest.second);
    loaded_ = true;
}

void TGSMClientDB::write(const QString& sql, const DbParams& params) {
    if (write_)
        write_(sql, params);
    else
        db_.execute(sql, params);
}

void TGSMClientDB::refreshTunnelPorts() {
    highestPort_ = highestTunnelPort(db_);
}

bool TGSMClientDB::isRegistered(UzelIdent ident) const {
    return ident != 0 && find(ident) != nullptr;
}

int TGSMClientDB::gsmNodeCount() const {
    return int(entries_.size() - consoleLinks_.size());
}

void TGSMClientDB::RegisterNode(UzelIdent ident, const QString& name, QTcpSocket* link,
                                const QString& peerName) {
    if (ident == 0) {
        // One entry per connection: a console greeting again renames it rather than adding one.
        TablUzel* same = nullptr;
        if (const auto it = byLink_.find(link); it != byLink_.end()) {
            for (TablUzel* e : it->second) {
                if (e->UzelIdent == 0)
                    same = e;
            }
        }
        if (!same) {
            entries_.push_back(std::make_unique<TablUzel>());
            same = entries_.back().get();
            setLink(*same, link);
        }
        same->NameUzel = name;
        if (postEvent_)
            postEvent_(QStringLiteral("Удаленный клиент (") + peerName + QStringLiteral(") подключился"));
        return;
    }
    if (TablUzel* found = find(ident)) {
        TablUzel& e = *found;
        // The node has come back on a new connection; the old one is dead weight. A greeting
        // repeated on the current connection keeps it.
        QTcpSocket* old = e.link;
        if (old && old != link && closeLink_)
            closeLink_(old);
        setLink(e, link);
        e.NameUzel = name;
        e.IdleMinutes = 0;
        if (e.tunnels)
            e.tunnels->setNameUzel(name);
        write(QStringLiteral("update SPISUZEL set NameUzel=:NamUzel where UzelIdent=:Uzel_ID"),
              {{QStringLiteral("NamUzel"), name}, {QStringLiteral("Uzel_ID"), ident}});
    } else {
        const TunnelPorts ports = portsAbove(highestPort_);
        write(QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485)"
                             "values (:Uzel_ID,:NamUzel,:NomCOM1,:NomCOM2,:Nom485)"),
              {{QStringLiteral("Uzel_ID"), ident},
               {QStringLiteral("NamUzel"), name},
               {QStringLiteral("NomCOM1"), ports.com1},
               {QStringLiteral("NomCOM2"), ports.com2},
               {QStringLiteral("Nom485"), ports.rs485}});
        TablUzel& added = addNode(ident, name, ports);
        setLink(added, link);
        added.DatalessMinutes = 0;
    }
    if (postEvent_)
        postEvent_(QStringLiteral("Удаленный узел (") + name + QStringLiteral(") подключился"));
}

void TGSMClientDB::TouchNode(UzelIdent ident, QTcpSocket* link, bool data) {
    if (ident == 0)
        return;
    if (TablUzel* e = find(ident)) {
        e->IdleMinutes = 0;
        setLink(*e, link);
        if (data)
            e->DatalessMinutes = -1;
    }
}

UzelIdent TGSMClientDB::nodeOfLink(const QTcpSocket* link) const {
    const auto it = byLink_.find(link);
    return it == byLink_.end() ? 0 : it->second.front()->UzelIdent;
}

bool TGSMClientDB::isConsoleLink(const QTcpSocket* link) const {
    const auto it = byLink_.find(link);
    return it != byLink_.end() && std::any_of(it->second.begin(), it->second.end(),
                                              [](const TablUzel* e) { return e->UzelIdent == 0; });
}

QString TGSMClientDB::nodeNameOfLink(const QTcpSocket* link) const {
    const auto it = byLink_.find(link);
    return it == byLink_.end() ? QString() : it->second.front()->NameUzel;
}

QString TGSMClientDB::NodeName(UzelIdent ident) const {
    if (ident == 0) {
        // A console's entry, as the first such entry in the table answered before.
        for (const auto& e : entries_) {
            if (e->UzelIdent == 0)
                return e->NameUzel;
        }
        return {};
    }
    const TablUzel* e = find(ident);
    return e ? e->NameUzel : QString();
}

int TGSMClientDB::SendToNode(const QByteArray& bytes, UzelIdent ident) {
    const TablUzel* e = ident == 0 ? nullptr : find(ident);
    if (e && e->link && e->link->state() == QAbstractSocket::ConnectedState) {
        e->link->write(bytes);
        return 0;
    }
    return 1;
}

void TGSMClientDB::SendToTunnelClients(TunnelLine line, const QByteArray& bytes, UzelIdent ident) {
    const TablUzel* e = ident == 0 ? nullptr : find(ident);
    if (e && e->tunnels)
        e->tunnels->sendToClients(line, bytes);
}

void TGSMClientDB::ExpireIdleNodes() {
    std::vector<QTcpSocket*> expired;
    for (auto& e : entries_) {
        ++e->IdleMinutes;
        if (e->UzelIdent != 0 && e->IdleMinutes > kMaxIdleMinutes && e->link &&
            std::find(expired.begin(), expired.end(), e->link) == expired.end())
            expired.push_back(e->link);
    }
    // Closing tells the registry through Forget, so the list is gathered first.
    for (QTcpSocket* link : expired) {
        if (closeLink_)
            closeLink_(link);
    }
    std::vector<UzelIdent> dataless;
    for (auto& e : entries_) {
        if (e->UzelIdent != 0 && e->DatalessMinutes >= 0 && ++e->DatalessMinutes >= kDatalessMinutes)
            dataless.push_back(e->UzelIdent);
    }
    for (UzelIdent ident : dataless)
        removeDataless(ident);
}

void TGSMClientDB::removeDataless(UzelIdent ident) {
    const TablUzel* e = find(ident);
    if (!e)
        return;
    const QString name = e->NameUzel;
    if (QTcpSocket* link = e->link; link && closeLink_)
        closeLink_(link);
    write(QStringLiteral("delete from SPISUZEL where UzelIdent=:Uzel_ID"),
          {{QStringLiteral("Uzel_ID"), ident}});
    // Found again: closing the link may have changed the table.
    if (TablUzel* still = find(ident))
        eraseEntries({still});
    if (postEvent_)
        postEvent_(QStringLiteral("Удаленный узел (%1): за час после подключения не передал данных, "
                                  "регистрация и порты удалены")
                       .arg(name));
}

void TGSMClientDB::forget(const QTcpSocket* link) {
    const auto it = byLink_.find(link);
    if (it == byLink_.end())
        return;
    // A console's entry lives as long as its connection; a GSM node's for the run.
    const std::vector<TablUzel*> onLink = it->second;
    std::vector<TablUzel*> consoles;
    for (TablUzel* e : onLink) {
        if (e->UzelIdent == 0)
            consoles.push_back(e);
        else
            setLink(*e, nullptr);
    }
    eraseEntries(consoles);
}

void TGSMClientDB::clear() {
    entries_.clear();
    byIdent_.clear();
    byLink_.clear();
    consoleLinks_.clear();
    highestPort_ = 0;
    loaded_ = false;
}

} // namespace kelcon
