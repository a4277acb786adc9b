/*
 * Admission and policing for the node link, kept apart from the sockets. Admission checks an
 * address against the AddressFilter's networks and against the per-address and total caps.
 * PeerGate then tracks each connection in links_: its per-connection and per-address RequestBudget
 * token buckets, its read timing, and which GSM node identity it holds in holders_. The server
 * calls admit, then opened; for each message it calls heard, withinBudget, takes and the greet
 * methods; finally it calls closed, and it polls expired and dueLines on a timer. Refusals and
 * drops from peers that never greeted are summed per address in sources_, one SourceLine per
 * lineWindowMs. The free functions at the end read and raise the process's descriptor limit.
 */
#include "nodelink/PeerGate.h"

#include "nodelink/Parse.h"

#include <QRegularExpression>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace kelcon {

namespace {

// Sources counted at once; beyond this, addresses are summed under one line so that a sweep over
// a whole network cannot grow the table without end.
constexpr std::size_t kMaxSources = 4096;
// Key and address of the merged line once kMaxSources addresses are tracked; dueLines reports it
// under this name.
const QString kOtherSources = QStringLiteral("прочие адреса");

} // namespace

AddressFilter AddressFilter::parse(const QString& text, QStringList* bad) {
    AddressFilter f;
    const QStringList entries =
        text.split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        if (entry.contains(u'/')) {
            const auto net = QHostAddress::parseSubnet(entry);
            if (net.second >= 0 && !net.first.isNull()) {
                f.networks_.push_back(net);
                continue;
            }
        } else {
            const QHostAddress a(entry);
            if (!a.isNull()) {
                f.networks_.push_back({a, a.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32});
                continue;
            }
        }
        // Reached by an entry that fits neither branch; `bad` may be null.
        if (bad)
            bad->append(entry);
    }
    return f;
}

bool AddressFilter::allows(const QHostAddress& address) const {
    if (networks_.empty())
        return true;
    // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QHostAddress a = isV4 ? QHostAddress(v4) : address;
    return std::any_of(networks_.begin(), networks_.end(),
                       [&](const auto& net) { return a.isInSubnet(net.first, net.second); });
}

// Adds the elapsed time times the rate, capped at the burst: at 20 a second, 100 ms adds 2 tokens.
// last_ never moves back, so a stale `now` refills nothing and cannot refill the same span twice.
void RequestBudget::refill(qint64 now) {
    if (now > last_)
        tokens_ = std::min(burst_, tokens_ + double(now - last_) * perSecond_ / 1000.0);
    last_ = std::max(last_, now);
}

bool RequestBudget::canSpend(qint64 now) {
    refill(now);
    return tokens_ >= 1;
}

bool RequestBudget::full(qint64 now) {
    refill(now);
    return tokens_ >= burst_;
}

qint64 RequestBudget::waitMs(qint64 now) {
    refill(now);
    if (tokens_ > 0 || perSecond_ <= 0)
        return 0;
    return std::max<qint64>(1, qint64((1 - tokens_) * 1000.0 / perSecond_));
}

// A worked trace: the text at t=0 returns true; at 300 it counts repeats=1; at 1200 the second is
// over, but the repeat is not yet reported, so it counts repeats=2 and keeps since=0. The text is
// fresh again only after due() has removed the window.
bool RepeatFolder::first(const QString& text, qint64 now) {
    auto it = windows_.find(text);
    if (it == windows_.end() || now - it->second.since >= kWindowMs) {
        // A second over whose repeats `due` has not given yet goes on counting them, so that
        // none is lost; one without repeats simply begins again.
        if (it != windows_.end() && it->second.repeats > 0) {
            ++it->second.repeats;
            return false;
        }
        windows_[text] = Window{now, 0};
        return true;
    }
    ++it->second.repeats;
    return false;
}

// With `now`, only windows whose second has passed are taken; without it, every window is. Each
// one taken is removed, and it is reported only if it has repeats.
std::vector<RepeatFolder::Repeat> RepeatFolder::due(std::optional<qint64> now) {
    std::vector<Repeat> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now && *now - it->second.since < kWindowMs) {
            ++it;
            continue;
        }
        if (it->second.repeats > 0)
            out.push_back({it->first, it->second.repeats});
        it = windows_.erase(it);
    }
    return out;
}

// A negative budget means unknown, so only the setting caps connections. A known budget lowers the
// cap, never below 0.
int PeerGate::connectionCap() const {
    if (descriptorBudget_ < 0)
        return limits_.maxConnections;
    return std::max(0, std::min(limits_.maxConnections, descriptorBudget_));
}

// An address already tracked keeps its own entry even past kMaxSources. A new address beyond the
// limit is summed under kOtherSources. `since` starts the entry's window for dueLines.
PeerGate::Source& PeerGate::source(const QString& address, qint64 now) {
    auto it = sources_.find(address);
    if (it == sources_.end()) {
        const QString& key = sources_.size() >= kMaxSources ? kOtherSources : address;
        it = sources_.find(key);
        if (it == sources_.end()) {
            it = sources_.emplace(key, Source{}).first;
            it->second.since = now;
            it->second.line.address = key;
        }
    }
    return it->second;
}

// The ungreeted link with the smallest openedAt. Ties go to whichever one the unordered map yields
// first, and the result is empty when every link has greeted.
std::optional<LinkId> PeerGate::oldestAnonymous() const {
    std::optional<LinkId> oldest;
    qint64 since = 0;
    for (const auto& [id, link] : links_) {
        if (!link.greeted && (!oldest || link.openedAt < since)) {
            oldest = id;
            since = link.openedAt;
        }
    }
    return oldest;
}

// The checks run in this order: the filter, the per-address cap (off when negative), then the
// total cap. Without `detail`, a full table always refuses. An evicted link stays in links_ until
// closed() is called for it.
Admission PeerGate::admit(const QString& address, qint64 now, AdmissionDetail* detail) {
    Admission a = Admission::Accept;
    if (detail)
        *detail = {};
    if (!filter_.allows(address)) {
        a = Admission::NotAllowed;
    } else if (limits_.maxPerAddress >= 0 && openCount(address) >= limits_.maxPerAddress) {
        a = Admission::AddressCap;
    } else if (openCount() >= connectionCap()) {
        // Peers that said who they are keep their slots; anonymous ones make room, oldest first,
        // so that a table filled by them never shuts a newcomer out. One goes for one: what is
        // open does not grow, however short of descriptors the process is.
        const auto victim = detail ? oldestAnonymous() : std::nullopt;
        if (victim)
            detail->evict = victim;
        else
            a = Admission::TotalCap;
    }
    // The address's first refusal with `detail` is announced rather than counted; later ones count
    // as a connection and a refusal. The flag resets when dueLines drops the Source.
    if (a != Admission::Accept) {
        Source& s = source(address, now);
        if (detail && !s.admissionRefusalPosted) {
            s.admissionRefusalPosted = true;
            detail->announce = true;
        } else {
            ++s.line.connections;
            ++s.line.refused;
        }
    }
    return a;
}

bool PeerGate::isNodeData(Code code) {
    switch (code) {
    case Code::RDC:
    case Code::SAP:
    case Code::SDP:
    case Code::SNM:
    case Code::RC1:
    case Code::RC2:
    case Code::RC4:
        return true;
    default:
        return false;
    }
}

bool PeerGate::isRequest(Code code) {
    return !isNodeData(code);
}

// Node data always passes, and an unknown id never does. Both buckets are tested before either is
// spent, so a refused request costs nothing.
bool PeerGate::withinBudget(LinkId id, Code code, qint64 now) {
    if (!isRequest(code))
        return true;
    const auto it = links_.find(id);
    if (it == links_.end())
        return false;
    Link& link = it->second;
    auto ab = addressBudgets_.find(link.address);
    // An address's bucket is created full on its first request and outlives its connections.
    if (ab == addressBudgets_.end())
        ab = addressBudgets_
                 .emplace(link.address,
                          RequestBudget(limits_.addressRequestsPerSecond, limits_.addressRequestBurst, now))
                 .first;
    // A greeting is never lost to its address's budget: many GSM nodes behind one NAT greet at
    // once after a restart, and a node whose greeting was dropped stays connected unregistered,
    // its frames refused. Greetings have limits of their own (registrations a minute, per address).
    const bool greeting = code == Code::SNU;
    if (!link.budget.canSpend(now) || (!greeting && !ab->second.canSpend(now))) {
        ++source(link.address, now).line.overBudget;
        return false;
    }
    link.budget.spend();
    if (!greeting)
        ab->second.spend();
    return true;
}

// Reusing a known id closes the old link first, so that perAddress_ is not counted twice. The data
// bucket's burst equals its rate: one second's worth.
void PeerGate::opened(LinkId id, const QString& address, qint64 now) {
    if (links_.count(id))
        closed(id, now);
    Link link;
    link.address = address;
    link.openedAt = now;
    link.lastHeard = now;
    link.budget = RequestBudget(limits_.requestsPerSecond, limits_.requestBurst, now);
    link.data = RequestBudget(limits_.nodeFramesPerSecond, limits_.nodeFramesPerSecond, now);
    links_.emplace(id, link);
    ++perAddress_[address];
}

// The holder entry is erased only if it still points at this id; greetGsm may already have handed
// the node to another connection.
void PeerGate::release(LinkId id, Link& link) {
    if (link.kind == Kind::GsmNode) {
        const auto h = holders_.find(link.node);
        if (h != holders_.end() && h->second == id)
            holders_.erase(h);
    }
    link.kind = Kind::Unknown;
    link.node = 0;
}

// A greeted link is not counted on its address's line.
void PeerGate::closed(LinkId id, qint64 now) {
    const auto it = links_.find(id);
    if (it == links_.end())
        return;
    Link& link = it->second;
    // Peers that greeted keep their own lines; the others are only counted.
    if (!link.greeted)
        ++source(link.address, now).line.connections;
    release(id, link);
    const auto pa = perAddress_.find(link.address);
    // The entry goes at zero, so that openCount(address) reads 0 and dueLines may drop the
    // address's budget.
    if (pa != perAddress_.end() && --pa->second <= 0)
        perAddress_.erase(pa);
    links_.erase(it);
}

// Example: a partial read at t=0, then at t=30000 a message completes and another begins, so
// partialSince becomes 30000 and the stuck timeout is measured from there.
void PeerGate::heard(LinkId id, qint64 now, bool holdsPartial, bool completed) {
    const auto it = links_.find(id);
    if (it == links_.end())
        return;
    Link& link = it->second;
    link.lastHeard = now;
    // A node streaming without pause always holds a message begun: what is timed is the one
    // pending now, not the first partial read of the connection.
    if (!holdsPartial)
        link.partialSince.reset();
    else if (!link.partialSince || completed)
        link.partialSince = now;
}

// The bucket may go into debt: at 20000 a second, spending 25000 from full leaves -5000, and
// dataWaitMs then gives (1 + 5000) * 1000 / 20000, about 250 ms.
void PeerGate::spendData(LinkId id, int frames, qint64 now) {
    const auto it = links_.find(id);
    if (it == links_.end())
        return;
    it->second.data.waitMs(now); // refilled up to now before the frames are taken
    it->second.data.spend(frames);
}

qint64 PeerGate::dataWaitMs(LinkId id, qint64 now) {
    const auto it = links_.find(id);
    // A rate of 0 or less means the data is not limited.
    if (it == links_.end() || limits_.nodeFramesPerSecond <= 0)
        return 0;
    return it->second.data.waitMs(now);
}

void PeerGate::accepted(LinkId id) {
    const auto it = links_.find(id);
    if (it != links_.end())
        it->second.spoke = true;
}

void PeerGate::dropped(LinkId id, qint64 now) {
    const auto it = links_.find(id);
    if (it != links_.end())
        ++source(it->second.address, now).line.dropped;
}

// Node 0 is never a GSM identity.
bool PeerGate::mayActAs(LinkId id, UzelIdent node) const {
    const auto it = links_.find(id);
    return node != 0 && it != links_.end() && it->second.kind == Kind::GsmNode && it->second.node == node;
}

// In node data, bytes 3 to 10 hold the node id as 8 hex digits, read in either case; a message too
// short to hold them is refused.
bool PeerGate::takes(LinkId id, Code code, QByteArrayView message) const {
    if (!isNodeData(code))
        return true;
    if (message.size() < 11)
        return false;
    const auto node = readHex(message.sliced(3, 8), false);
    return node && mayActAs(id, UzelIdent(*node));
}

bool PeerGate::isGsmNode(LinkId id) const {
    const auto it = links_.find(id);
    return it != links_.end() && it->second.kind == Kind::GsmNode;
}

bool PeerGate::hasGreeted(LinkId id) const {
    const auto it = links_.find(id);
    return it != links_.end() && it->second.kind != Kind::Unknown;
}

// A missing link or node 0 is answered as RegistrationCap. A holder id no longer in links_ is
// ignored. An identity held from the same address moves to this connection, and the old one is
// named in `replaces`.
GreetingDecision PeerGate::greetGsm(LinkId id, UzelIdent node, bool registered, int registeredCount,
                                    qint64 now) {
    GreetingDecision g;
    const auto it = links_.find(id);
    if (it == links_.end() || node == 0) {
        g.verdict = GreetingVerdict::RegistrationCap;
        return g;
    }
    Link& link = it->second;
    const auto h = holders_.find(node);
    if (h != holders_.end() && h->second != id) {
        const auto holder = links_.find(h->second);
        if (holder != links_.end()) {
            const Link& held = holder->second;
            // The identity stays with its connection while that is open: a node that came back
            // from a new mobile address waits for the old one to close (keep-alive, or ten
            // minutes of silence). From the same address it is the node reconnecting.
            if (held.address != link.address) {
                g.verdict = GreetingVerdict::HeldElsewhere;
                g.holderAddress = held.address;
                return g;
            }
            g.replaces = h->second;
        }
    }
    if (!registered) {
        // Only identities the registry does not know count against the total and the per-minute
        // limits. On refusal, `replaces` is cleared, so the old holder keeps its identity.
        if (registeredCount >= limits_.maxRegistrations || !registrationAllowed(link.address, now)) {
            ++source(link.address, now).line.registrationsRefused;
            g.verdict = GreetingVerdict::RegistrationCap;
            g.replaces.reset();
            return g;
        }
        registrations_.push_back(now);
        registrationsByAddress_[link.address].push_back(now);
    }
    // The old link loses its identity but stays greeted, so it is not treated as anonymous;
    // holders_ is pointed here below.
    if (g.replaces) {
        Link& old = links_.at(*g.replaces);
        old.kind = Kind::Unknown;
        old.node = 0;
    }
    // Clears any identity this link held before, so a node greeting under a new id frees the old
    // one.
    release(id, link);
    link.kind = Kind::GsmNode;
    link.node = node;
    link.spoke = true;
    link.greeted = true;
    holders_[node] = id;
    return g;
}

// A sliding 60-second window: times 60000 ms old or older are dropped, and so are emptied address
// entries. With the defaults, the 11th new identity in a minute, or the 4th from one address, is
// refused.
bool PeerGate::registrationAllowed(const QString& address, qint64 now) {
    const auto prune = [now](std::deque<qint64>& times) {
        while (!times.empty() && now - times.front() >= 60'000)
            times.pop_front();
    };
    prune(registrations_);
    for (auto it = registrationsByAddress_.begin(); it != registrationsByAddress_.end();) {
        prune(it->second);
        it = it->second.empty() ? registrationsByAddress_.erase(it) : std::next(it);
    }
    if (int(registrations_.size()) >= limits_.registrationsPerMinute)
        return false;
    const auto mine = registrationsByAddress_.find(address);
    return mine == registrationsByAddress_.end() ||
           int(mine->second.size()) < limits_.registrationsPerMinutePerAddress;
}

// release drops any GSM identity this link held, so a console greeting ends node rights.
void PeerGate::greetConsole(LinkId id) {
    const auto it = links_.find(id);
    if (it == links_.end())
        return;
    release(id, it->second);
    it->second.kind = Kind::Console;
    it->second.spoke = true;
    it->second.greeted = true;
}

// Later refusals within the window are counted as drops on the address's line.
bool PeerGate::firstRefusalInWindow(LinkId id, qint64 now) {
    const auto it = links_.find(id);
    if (it == links_.end())
        return false;
    Source& s = source(it->second.address, now);
    if (s.refusalPosted) {
        ++s.line.dropped;
        return false;
    }
    s.refusalPosted = true;
    return true;
}

// Defaults: a link that never took a complete message goes at 60 s; one that never greeted goes at
// 300 s, however much it sends. Any link, greeted or not, goes 60 s after a message it began and
// left unfinished.
std::vector<LinkId> PeerGate::expired(qint64 now) const {
    std::vector<LinkId> out;
    for (const auto& [id, link] : links_) {
        const bool silent =
            link.kind == Kind::Unknown && !link.spoke && now - link.openedAt >= limits_.greetingTimeoutMs;
        const bool anonymous = !link.greeted && now - link.openedAt >= limits_.anonymousLifetimeMs;
        const bool stuck = link.partialSince && now - *link.partialSince >= limits_.partialTimeoutMs;
        if (silent || stuck || anonymous)
            out.push_back(id);
    }
    return out;
}

bool PeerGate::isStuck(LinkId id, qint64 now) const {
    const auto it = links_.find(id);
    return it != links_.end() && it->second.partialSince &&
           now - *it->second.partialSince >= limits_.partialTimeoutMs;
}

// std::exchange returns the old flag, so only the first call in the window gets true.
bool PeerGate::firstStuckInWindow(LinkId id, qint64 now) {
    const auto it = links_.find(id);
    if (it == links_.end())
        return false;
    Source& s = source(it->second.address, now);
    return !std::exchange(s.stuckPosted, true);
}

// Each passed Source is reported if it has counts and then forgotten, which resets its
// announcement flags. refused is always counted into connections, so it needs no test of its own.
std::vector<SourceLine> PeerGate::dueLines(qint64 now) {
    std::vector<SourceLine> out;
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (now - it->second.since >= limits_.lineWindowMs) {
            const SourceLine& l = it->second.line;
            if (l.connections || l.dropped || l.registrationsRefused || l.overBudget)
                out.push_back(l);
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = addressBudgets_.begin(); it != addressBudgets_.end();)
        it = openCount(it->first) == 0 && it->second.full(now) ? addressBudgets_.erase(it) : std::next(it);
    return out;
}

int PeerGate::openCount(const QString& address) const {
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

std::optional<LinkId> PeerGate::holderOf(UzelIdent node) const {
    const auto it = holders_.find(node);
    if (it == holders_.end())
        return std::nullopt;
    return it->second;
}

// Failure or an unlimited soft limit reads as INT_MAX; any other value is clamped to int.
int descriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    return int(std::min<rlim_t>(rl.rlim_cur, rlim_t(std::numeric_limits<int>::max())));
}

// The setrlimit result is not checked; the limit is read again, so the value returned is the one
// in force.
int raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    return descriptorLimit();
}

} // namespace kelcon

namespace kelcon {

// Counts entries in /proc/self/fd, skipping "." and ".."; -1 where the directory cannot be opened.
int openDescriptorCount() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(d);
    // The stream opendir holds is itself listed among the descriptors.
    return n - 1; // the directory's own
}

} // namespace kelcon
