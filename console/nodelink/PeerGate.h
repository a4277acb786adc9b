#pragma once

#include "can/CanFrame.h"
#include "nodelink/Messages.h"

#include <QByteArrayView>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelcon {

// Addresses and networks allowed to connect, as the allow_ip setting holds them
// ("10.1.0.0/16;192.168.5.7"). An empty list lets everyone in, as before the setting existed.
class AddressFilter {
public:
    // Entries that are neither an address nor a network are left out and named in `bad`.
    static AddressFilter parse(const QString& text, QStringList* bad = nullptr);

    bool allowsEveryone() const { return networks_.empty(); }
    bool allows(const QHostAddress& address) const;
    bool allows(const QString& address) const { return allows(QHostAddress(address)); }

private:
    std::vector<std::pair<QHostAddress, int>> networks_;
};

// What one peer may cost. The node link has no authentication, so these only keep a hostile or
// broken peer from starving the others; no plant comes near them.
struct GateLimits {
    int maxConnections = 256;
    int maxPerAddress = 32;
    int registrationsPerMinute = 10;
    int maxRegistrations = 1000;
    int registrationsPerMinutePerAddress = 3;
    qint64 greetingTimeoutMs = 60'000;    // nothing complete and valid said since the connect
    qint64 partialTimeoutMs = 60'000;     // a message begun and not finished
    qint64 anonymousLifetimeMs = 300'000; // never greeted, whatever it keeps sending
    qint64 lineWindowMs = 60'000;         // one summary line per source address this often
    // Requests (queries, commands, greetings) a connection and an address may make: a steady rate
    // a second and a burst. A console asks a few a minute; a node's data is not counted, nor are
    // greetings against their address.
    double requestsPerSecond = 20;
    double requestBurst = 50;
    double addressRequestsPerSecond = 40;
    double addressRequestBurst = 100;
    // Frames a second a GSM node may push (its frames, readings and alarms), a second's worth at
    // once. A GSM link carries a few hundred; beyond this its connection waits unread.
    double nodeFramesPerSecond = 20000;
};

// A token bucket; starts full.
class RequestBudget {
public:
    RequestBudget() = default;
    RequestBudget(double perSecond, double burst, qint64 now)
        : perSecond_(perSecond), burst_(burst), tokens_(burst), last_(now) {}
    bool canSpend(qint64 now);
    // May spend past empty: the debt is paid off by the refill before anything more is taken.
    void spend(double n = 1) { tokens_ -= n; }
    bool full(qint64 now);
    // 0 while something is left, otherwise how long until it is.
    qint64 waitMs(qint64 now);

private:
    void refill(qint64 now);
    double perSecond_ = 0;
    double burst_ = 0;
    double tokens_ = 0;
    qint64 last_ = 0;
};

// Identical commands of one connection within a second: the first is logged, the rest are
// counted and given as one line when the second is over.
class RepeatFolder {
public:
    static constexpr qint64 kWindowMs = 1000;
    struct Repeat {
        QString text;
        int count = 0;
    };
    // True: the command is the first of its kind in its second and is logged now.
    bool first(const QString& text, qint64 now);
    // Seconds over with repeats; all of them when `now` is empty (the connection ends).
    std::vector<Repeat> due(std::optional<qint64> now);

private:
    struct Window {
        qint64 since = 0;
        int repeats = 0;
    };
    std::map<QString, Window> windows_;
};

using LinkId = quintptr;

enum class Admission { Accept, NotAllowed, TotalCap, AddressCap };

struct AdmissionDetail {
    // Accept with the table full: this connection, the oldest that never greeted, gives way.
    std::optional<LinkId> evict;
    // A refusal that is the address's first in its minute: worth a line now, not counted for
    // the summary.
    bool announce = false;
};

enum class GreetingVerdict {
    Accept,
    HeldElsewhere,   // the identity is alive on a connection from another address
    RegistrationCap, // a new identity beyond the registrations allowed
};

struct GreetingDecision {
    GreetingVerdict verdict = GreetingVerdict::Accept;
    QString holderAddress;          // HeldElsewhere: where the node is connected from
    std::optional<LinkId> replaces; // Accept: the connection that held the identity until now
};

// One summary line: what peers that never greeted did from one address within a minute.
struct SourceLine {
    QString address;
    int connections = 0; // ended or refused
    int refused = 0;     // of those, refused at the door
    int dropped = 0;     // messages and garbage not taken
    int registrationsRefused = 0;
    int overBudget = 0; // requests beyond the budget, dropped unanswered
};

// Who may connect and what a connection may do, without sockets: the server tells it what
// happens (with its clock's time in milliseconds) and asks what to do. Connections are known by
// an opaque id; addresses are the peers' text addresses.
class PeerGate {
public:
    explicit PeerGate(GateLimits limits = {}) : limits_(limits) {}

    void setLimits(const GateLimits& limits) { limits_ = limits; }
    const GateLimits& limits() const { return limits_; }
    void setFilter(AddressFilter filter) { filter_ = std::move(filter); }
    const AddressFilter& filter() const { return filter_; }
    // Connections the process has descriptors for besides everything else it keeps open.
    void setDescriptorBudget(int budget) { descriptorBudget_ = budget; }
    int connectionCap() const;

    // A new connection, before anything is read. A refusal is counted for the address's line.
    // With `detail`, a full table makes room by evicting the oldest connection that never
    // greeted, and the address's first refusal in a minute is announced instead of counted.
    Admission admit(const QString& address, qint64 now, AdmissionDetail* detail = nullptr);
    void opened(LinkId id, const QString& address, qint64 now);
    // The connection has gone, whoever ended it.
    void closed(LinkId id, qint64 now);

    // Bytes arrived; `holdsPartial`: a message has begun and is not complete; `completed`: at
    // least one message ended since the last call, so what is pending now is a new message.
    void heard(LinkId id, qint64 now, bool holdsPartial, bool completed = false);
    // A complete message that was taken.
    void accepted(LinkId id);
    // A message not taken (another node's identity, no greeting) or garbage at the head.
    void dropped(LinkId id, qint64 now);

    // A complete message cut from the connection's stream, before it is handled: false when it
    // is a request over the connection's or the address's budget, to be dropped unanswered.
    bool withinBudget(LinkId id, Code code, qint64 now);
    // Messages that cost budget: everything but a node's own data.
    // What a GSM node sends of its own site (frames, alarms, readings, names, tunnel lines): it
    // names its node, and costs no request budget.
    static bool isNodeData(Code code);
    static bool isRequest(Code code);
    // A GSM node's data budget: `frames` were taken now. dataWaitMs() is 0 while the node may be
    // read, otherwise how long until it may be again.
    void spendData(LinkId id, int frames, qint64 now);
    qint64 dataWaitMs(LinkId id, qint64 now);

    // A GSM-node message naming `node` is taken only from the connection that greeted as it.
    bool mayActAs(LinkId id, UzelIdent node) const;
    // A whole message as the cutter handed it over: the GSM-node messages that name a node are
    // taken only under the identity of the connection's greeting; everything else is taken.
    bool takes(LinkId id, Code code, QByteArrayView message) const;
    bool isGsmNode(LinkId id) const;
    bool hasGreeted(LinkId id) const;

    // A GSM node's greeting. `registered`: the registry knows the identity; `registeredCount`:
    // how many GSM nodes it knows.
    GreetingDecision greetGsm(LinkId id, UzelIdent node, bool registered, int registeredCount, qint64 now);
    void greetConsole(LinkId id);
    // A takeover refusal is worth a line of its own the first time in a window; true then.
    bool firstRefusalInWindow(LinkId id, qint64 now);

    // Connections to close now: silent since the connect, or a message left unfinished.
    std::vector<LinkId> expired(qint64 now) const;
    // Of those, one whose message stayed unfinished; true the first time in the address's minute
    // (worth a line then).
    bool isStuck(LinkId id, qint64 now) const;
    bool firstStuckInWindow(LinkId id, qint64 now);
    // Summary lines whose minute has passed; they are forgotten once returned.
    std::vector<SourceLine> dueLines(qint64 now);

    int openCount() const { return int(links_.size()); }
    int openCount(const QString& address) const;
    std::optional<LinkId> holderOf(UzelIdent node) const;

private:
    enum class Kind { Unknown, Console, GsmNode };
    struct Link {
        QString address;
        Kind kind = Kind::Unknown;
        UzelIdent node = 0;
        qint64 openedAt = 0;
        qint64 lastHeard = 0;
        std::optional<qint64> partialSince;
        bool spoke = false;   // a complete message was taken
        bool greeted = false; // ever, as a console or a node
        RequestBudget budget;
        RequestBudget data; // frames a GSM node may push
    };
    struct Source {
        qint64 since = 0;
        SourceLine line;
        bool refusalPosted = false;
        bool admissionRefusalPosted = false;
        bool stuckPosted = false;
    };

    Source& source(const QString& address, qint64 now);
    std::optional<LinkId> oldestAnonymous() const;
    bool registrationAllowed(const QString& address, qint64 now);
    void release(LinkId id, Link& link);

    GateLimits limits_;
    AddressFilter filter_;
    int descriptorBudget_ = -1; // unknown: only the setting counts
    std::unordered_map<LinkId, Link> links_;
    std::map<QString, int> perAddress_;
    std::unordered_map<UzelIdent, LinkId> holders_;
    std::map<QString, Source> sources_;
    std::deque<qint64> registrations_; // times of new identities within the last minute
    std::map<QString, std::deque<qint64>> registrationsByAddress_;
    // Kept past the address's last connection, so that reconnecting does not refill it; an
    // address's bucket goes once it is full again and nothing is open from there.
    std::map<QString, RequestBudget> addressBudgets_;
};

// Raises the soft limit of open descriptors to the hard one; returns the soft limit now in force.
int raiseDescriptorLimit();
// The soft limit of open descriptors.
int descriptorLimit();
// Descriptors this process has open now (-1 when it cannot tell).
int openDescriptorCount();

} // namespace kelcon
