// libFuzzer target for the node-link receive paths of the server and the client.
//
// Byte 0 of the input picks where the rest is split into two reads. Checked for every input:
// nothing crashes or reads out of bounds (ASan, UBSan); every message a cutter hands over starts
// with its code and is readable by its reader; and the messages and unknown heads are the same
// whether the bytes arrive in one read or in two.
//
// The same input is then read as a script of several connections from a few addresses (open,
// bytes, close, time passing) run through the server's cutter and its gate, as the server runs
// them. Checked: the caps hold, an identity is held by at most one open connection, a GSM-node
// message is only ever taken from the connection that greeted as its node, no connection or
// address gets more requests through than its budget allows, a full table makes room only by
// evicting the oldest connection that never greeted, no such connection outlives its lifetime,
// and folded repeats add up to the commands logged. Last, the input as a peer's text shows no
// control character.
#include "core/PeerText.h"
#include "nodelink/Cutter.h"
#include "nodelink/Parse.h"
#include "nodelink/PeerGate.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

using namespace kelcon;

namespace {

// One result from a cutter, recorded to compare two reads of the same bytes. The message is copied
// into an owned QByteArray, so the record stays valid after the receiver moves on, and the
// defaulted == compares all three fields.
struct Event {
    CutStatus status;
    Code code;
    QByteArray bytes;
    bool operator==(const Event&) const = default;
};

// __builtin_trap stops the process whether or not NDEBUG is defined, so libFuzzer reports any
// failed check as a crash with the input that caused it.
void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Each code listed here must parse with its own parser. Codes not listed pass unchecked.
void checkServerMessage(Code code, QByteArrayView m) {
    switch (code) {
    case Code::CAN:
        require(parseCan(m).has_value());
        break;
    // The result of a password check depends on the password, so for CPM and ZPC only the run
    // itself is exercised, under the sanitizers. CPM is tried with a password and with an empty
    // one.
    case Code::CPM:
        (void)verifyCpm(m, "password", true);
        (void)verifyCpm(m, {}, true);
        break;
    case Code::ZPC:
        (void)verifyZpc(m, "password", true);
        break;
    case Code::ZCN:
        require(parseZcn(m).has_value());
        break;
    case Code::GTT:
        require(parseGtt(m).has_value());
        break;
    case Code::GRT:
        require(parseGrt(m).has_value());
        break;
    case Code::GUT:
        require(parseGut(m).has_value());
        break;
    case Code::GDT:
        require(parseGdt(m).has_value());
        break;
    case Code::DNW:
        require(parseDnw(m).has_value());
        break;
    case Code::PAS:
        require(parsePas(m).has_value());
        break;
    case Code::RDC:
        require(parseRdc(m).has_value());
        break;
    case Code::SAP:
        require(parseSap(m).has_value());
        break;
    // Besides the parse, each sensor record's frame and name accessors are called, so any
    // out-of-bounds read inside them is caught.
    case Code::SDP: {
        const auto sdp = parseSdp(m);
        require(sdp.has_value());
        for (const SdpRecord& s : sdp->sensors)
            (void)s.frame(), (void)s.name();
        break;
    }
    case Code::SNM:
        require(parseSnm(m).has_value());
        break;
    case Code::SNU:
        require(parseSnu(m).has_value());
        break;
    case Code::RC1:
    case Code::RC2:
    case Code::RC4:
        require(parseRc(m).has_value());
        break;
    default:
        break;
    }
}

// On the client side, CAN arrives in its relayed form and SNM must be exactly its three-byte code.
// Every other code is a reply whose payload must be the whole message past kReplyHeaderSize. That
// payload is then read as TablIPTZ records only to exercise the record reader.
void checkClientMessage(Code code, QByteArrayView m) {
    switch (code) {
    case Code::CAN:
        require(parseRelayedCan(m).has_value());
        break;
    case Code::QTT:
        require(parseQtt(m).has_value());
        break;
    case Code::SDP:
        require(parseSdp(m).has_value());
        break;
    case Code::SNM:
        require(m.size() == 3);
        break;
    default: {
        const auto payload = replyPayload(m);
        require(payload.has_value() && payload->size() == m.size() - kReplyHeaderSize);
        (void)readRecords<TablIPTZ>(*payload);
        break;
    }
    }
}

// Feeds the chunks into one fresh receiver, draining next() after each append. Messages are
// checked and recorded, and Unknown heads are recorded while cutting goes on. NeedMore, BadLength
// and Overflow end the drain for that chunk without being recorded. Any other status traps.
template <typename R> std::vector<Event> run(const std::vector<QByteArrayView>& chunks, bool server) {
    R r;
    std::vector<Event> out;
    for (QByteArrayView chunk : chunks) {
        r.append(chunk);
        for (;;) {
            const Received got = r.next();
            if (got.status == CutStatus::Message) {
                // Every handed-over message must start with the three-letter text of the code the
                // cutter reported.
                require(got.message.first(3) == codeText(got.code));
                if (server)
                    checkServerMessage(got.code, got.message);
                else
                    checkClientMessage(got.code, got.message);
            } else if (got.status != CutStatus::Unknown) {
                require(got.status == CutStatus::NeedMore || got.status == CutStatus::BadLength ||
                        got.status == CutStatus::Overflow);
                break;
            }
            out.push_back({got.status, got.code, got.message.toByteArray()});
        }
    }
    return out;
}

// The server's read loop, with the gate deciding, over up to eight connections.
class Script {
public:
    // Small limits let a short input reach every cap: 6 connections in all, 3 per address, and
    // request budgets of a burst of 4 per link and 6 per address. check() requires every open
    // connection's address to pass this filter.
    Script() {
        GateLimits l;
        l.maxConnections = 6;
        l.maxPerAddress = 3;
        l.registrationsPerMinute = 2;
        l.registrationsPerMinutePerAddress = 1;
        l.maxRegistrations = 5;
        l.requestsPerSecond = 2;
        l.requestBurst = 4;
        l.addressRequestsPerSecond = 3;
        l.addressRequestBurst = 6;
        gate_.setLimits(l);
        gate_.setFilter(AddressFilter::parse(QStringLiteral("127.0.0.0/30;127.0.0.5")));
    }

    // Each op byte picks a link from bits 3-5 and an action from bits 0-1: 0 opens, 1 feeds bytes,
    // 2 closes, and 3 lets time pass. check() runs after each op. At the end, the repeats still
    // held are collected and must balance the logged commands. For example, op 0x19 gives link
    // ((0x19 >> 3) & 7) + 1 = 4 and action 0x19 & 3 = 1, a feed.
    void run(QByteArrayView input) {
        qsizetype i = 0;
        // Past the end this yields 0, so an op in the input's last byte still gets an argument.
        const auto byte = [&]() -> std::uint8_t { return i < input.size() ? std::uint8_t(input[i++]) : 0; };
        while (i < input.size()) {
            const std::uint8_t op = byte();
            const LinkId id = LinkId(op >> 3 & 7) + 1;
            switch (op & 3) {
            case 0: {
                static const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.5", "10.0.0.1"};
                const QString address = QString::fromLatin1(kAddresses[byte() % 4]);
                // Opening a link that is already open first closes it, so neither the gate nor the
                // mirror ever holds two connections under one id.
                close(id);
                AdmissionDetail detail;
                const int before = gate_.openCount();
                // An accept may name a victim to evict. The gate must then have been at its cap,
                // and the victim must be open and never greeted, with no ungreeted connection
                // older than it. An accept without a victim needs free room.
                if (gate_.admit(address, now_, &detail) == Admission::Accept) {
                    if (detail.evict) {
                        const LinkId victim = *detail.evict;
                        require(before >= gate_.connectionCap());
                        require(open_.count(victim) && !greeted_.count(victim));
                        for (const auto& [other, since] : openedAt_) {
                            if (!greeted_.count(other))
                                require(since >= openedAt_.at(victim));
                        }
                        close(victim);
                    } else {
                        require(before < gate_.connectionCap());
                    }
                    // The receiver is erased and then emplaced, because try_emplace alone keeps an
                    // existing entry. Without the erase, bytes buffered from a previous connection
                    // on this id would carry over.
                    gate_.opened(id, address, now_);
                    open_[id] = address;
                    openedAt_[id] = now_;
                    requests_[id] = 0;
                    receivers_.erase(id);
                    receivers_.try_emplace(id);
                } else {
                    // A refusal never names a victim.
                    require(!detail.evict);
                }
                break;
            }
            case 1: {
                // The fed bytes are taken out of the op stream, so they are never read again as
                // ops.
                const qsizetype n = std::min<qsizetype>(byte(), input.size() - i);
                feed(id, input.sliced(i, n));
                i += n;
                break;
            }
            case 2:
                close(id);
                break;
            default:
                // Bit 2 picks the unit: a byte of 50 moves time by 50 s with the bit set and by
                // 500 ms without it. Expired links are closed before the lifetime check, which
                // then requires every ungreeted link to be younger than anonymousLifetimeMs.
                now_ += qint64(byte()) * (op & 4 ? 1000 : 10);
                for (LinkId expired : gate_.expired(now_))
                    close(expired);
                for (const auto& [other, since] : openedAt_)
                    require(greeted_.count(other) || now_ - since < gate_.limits().anonymousLifetimeMs);
                for (const RepeatFolder::Repeat& rep : repeats_.due(now_))
                    folded_ += rep.count;
                for (const SourceLine& line : gate_.dueLines(now_))
                    require(line.connections >= line.refused);
                break;
            }
            check();
        }
        // A call with no time must return every repeat still held. Otherwise the final sum cannot
        // balance.
        for (const RepeatFolder::Repeat& rep : repeats_.due(std::nullopt))
            folded_ += rep.count;
        require(logged_ + folded_ == commands_);
    }

private:
    // Closing tells the gate and clears every mirror map, including any registration this link
    // held, so registered_ only ever names open links; check() relies on this.
    void close(LinkId id) {
        gate_.closed(id, now_);
        open_.erase(id);
        openedAt_.erase(id);
        greeted_.erase(id);
        requests_.erase(id);
        receivers_.erase(id);
        for (auto it = registered_.begin(); it != registered_.end();)
            it = it->second == id ? registered_.erase(it) : std::next(it);
    }

    // Only a link with a receiver, that is an open one, takes bytes. Each message must pass the
    // gate's take check and then its budget; a message failing either is skipped and cutting goes
    // on.
    void feed(LinkId id, QByteArrayView chunk) {
        auto r = receivers_.find(id);
        if (r == receivers_.end())
            return;
        ServerReceiver& receiver = r->second;
        receiver.append(chunk);
        for (;;) {
            const Received got = receiver.next();
            if (got.status == CutStatus::Message) {
                if (!gate_.takes(id, got.code, got.message)) {
                    gate_.dropped(id, now_);
                    continue;
                }
                // Only requests may be refused for budget; any other code refused here traps.
                if (!gate_.withinBudget(id, got.code, now_)) {
                    require(PeerGate::isRequest(got.code));
                    continue;
                }
                // Both budgets are recounted here independently of the gate. For the link: burst
                // plus rate times the link's age, so a link open for 1500 ms may have 4 + 2 × 1.5
                // = 7 requests. For the address: the same sum measured from start_, never reset,
                // so at 2000 ms an address may have 6 + 3 × 2 = 12.
                if (PeerGate::isRequest(got.code)) {
                    const GateLimits& l = gate_.limits();
                    const double perLink =
                        l.requestBurst + l.requestsPerSecond * double(now_ - openedAt_.at(id)) / 1000;
                    require(++requests_[id] <= perLink + 1e-6);
                    const double perAddress =
                        l.addressRequestBurst + l.addressRequestsPerSecond * double(now_ - start_) / 1000;
                    require(++addressRequests_[open_.at(id)] <= perAddress + 1e-6);
                    ++commands_;
                    // Only the first of a run of equal commands is logged; the folder returns the
                    // rest later as counted repeats.
                    if (repeats_.first(QString::fromLatin1(got.message.first(3)), now_))
                        ++logged_;
                }
                gate_.accepted(id);
                // A greeting can close its own link. After that the receiver reference is gone, so
                // the loop must not touch it again.
                if (got.code == Code::SNU) {
                    if (const auto g = parseSnu(got.message))
                        greet(id, g->node);
                    if (!open_.count(id))
                        return; // refused: the receiver has gone with the connection
                } else if (const auto node = identityOf(got.code, got.message)) {
                    require(gate_.mayActAs(id, *node));
                    require(gate_.holderOf(*node) == id);
                }
                continue;
            }
            if (got.status == CutStatus::NeedMore) {
                // The gate learns that the link is alive, and whether part of a message is still
                // waiting in its buffer.
                gate_.heard(id, now_, receiver.holdsPartial());
                return;
            }
            // An Unknown head from a GSM node is dropped and cutting goes on. From any other link,
            // and on BadLength or Overflow, the link is closed.
            if (got.status == CutStatus::Unknown && gate_.isGsmNode(id)) {
                gate_.dropped(id, now_);
                continue;
            }
            close(id);
            return;
        }
    }

    // Node 0 greets as a console. Any other node is judged by the gate, given whether it has been
    // seen before and how many nodes have been seen. An accepted node closes any other link it
    // replaces. A node held at another address makes the newcomer close. At the registration cap
    // the link stays open, ungreeted.
    void greet(LinkId id, UzelIdent node) {
        if (node == 0) {
            gate_.greetConsole(id);
            greeted_.insert(id);
            return;
        }
        const bool known = known_.count(node) != 0;
        const GreetingDecision d = gate_.greetGsm(id, node, known, int(known_.size()), now_);
        switch (d.verdict) {
        case GreetingVerdict::Accept:
            // A node not seen before is accepted only while fewer than maxRegistrations nodes are
            // known.
            require(known || int(known_.size()) < gate_.limits().maxRegistrations);
            known_.insert(node);
            greeted_.insert(id);
            if (d.replaces) {
                require(*d.replaces != id && open_.count(*d.replaces));
                close(*d.replaces);
            }
            registered_[node] = id;
            break;
        case GreetingVerdict::HeldElsewhere:
            require(!d.holderAddress.isEmpty() && d.holderAddress != open_.at(id));
            (void)gate_.firstRefusalInWindow(id, now_);
            close(id);
            break;
        case GreetingVerdict::RegistrationCap:
            require(!known);
            break;
        }
    }

    // For these codes, the node is read as the eight hex characters right after the three-letter
    // code. If those characters do not read as hex, the message names no node.
    static std::optional<UzelIdent> identityOf(Code code, QByteArrayView m) {
        switch (code) {
        case Code::RDC:
        case Code::SAP:
        case Code::SDP:
        case Code::SNM:
        case Code::RC1:
        case Code::RC2:
        case Code::RC4:
            if (const auto v = readHex(m.sliced(3, 8), false))
                return UzelIdent(*v);
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

    // Checks that the mirror and the gate agree on the open count, that the count is within the
    // cap, and that each address passes the filter and its per-address limit. Each registration
    // must belong to an open link, and no link may act as a known node it does not hold.
    void check() const {
        require(gate_.openCount() == int(open_.size()));
        require(gate_.openCount() <= gate_.connectionCap());
        std::map<QString, int> perAddress;
        for (const auto& [id, address] : open_) {
            require(gate_.filter().allows(address));
            require(++perAddress[address] <= gate_.limits().maxPerAddress);
        }
        for (const auto& [node, id] : registered_) {
            require(open_.count(id) != 0);
            require(gate_.mayActAs(id, node) == (gate_.holderOf(node) == id));
        }
        for (const auto& [id, address] : open_) {
            for (UzelIdent node : known_)
                require(!gate_.mayActAs(id, node) || gate_.holderOf(node) == id);
        }
    }

    PeerGate gate_;
    // Times are in milliseconds from an arbitrary start; the address budget is measured from this
    // same moment.
    static constexpr qint64 start_ = 1'000'000;
    qint64 now_ = start_;
    std::map<LinkId, QString> open_;
    std::map<LinkId, qint64> openedAt_;
    std::set<LinkId> greeted_;
    std::map<LinkId, int> requests_;
    // Counted per address over the whole script and never reset, because the address budget it is
    // checked against never resets either.
    std::map<QString, int> addressRequests_;
    RepeatFolder repeats_;
    int commands_ = 0, logged_ = 0, folded_ = 0;
    std::map<LinkId, ServerReceiver> receivers_;
    std::map<UzelIdent, LinkId> registered_;
    // Every node ever accepted. It never shrinks, so the registration cap counts nodes whose links
    // have since closed.
    std::set<UzelIdent> known_;
};

} // namespace

// Byte 0 picks the split point as data[0] % (n + 1) over the n bytes that follow. With 10 bytes
// and a byte 0 of 27, 27 % 11 = 5, giving two reads of 5 bytes each. With nothing after byte 0,
// the split is 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArrayView input(data + 1, qsizetype(size - 1));
    const qsizetype split = input.isEmpty() ? 0 : data[0] % (input.size() + 1);
    const std::vector<QByteArrayView> whole = {input};
    const std::vector<QByteArrayView> parts = {input.first(split), input.sliced(split)};

    const auto serverWhole = run<ServerReceiver>(whole, true);
    // "SRC" throws away whatever has arrived so far, which depends on how the bytes were read.
    if (!input.contains("SRC"))
        require(run<ServerReceiver>(parts, true) == serverWhole);
    // The client reader has no such exception: its results must always be the same for one read
    // and for two.
    require(run<ClientReceiver>(parts, false) == run<ClientReceiver>(whole, false));
    // The script is given the whole input, so byte 0 is also its first op.
    Script().run(QByteArrayView(data, qsizetype(size)));

    // Whatever a peer's bytes hold, their text has one character per byte and no control.
    const QString text = peerText(input.toByteArray());
    // The check rejects characters below 0x20 and those from 0x7F to 0x9F, that is DEL and the C1
    // controls.
    require(text.size() == input.size());
    for (QChar c : text)
        require(c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F));
    return 0;
}
