// The request sender over a scripted adapter: words, frames, the "SRC" relay, the gates and
// every result code.
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/StateForTests.h"

#include "can/Adapter.h"
#include "can/Links.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/ConsoleState.h"
#include "core/EventLog.h"
#include "nodelink/Messages.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

// Fixture: a real Adapter over the scripted fake library, a ConsoleState, an EventLog in a
// temporary folder, and the RequestSender under test. The registry records each relay.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the sent frames, send status and call record of an earlier case.
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        sender.setNodeRegistry(&registry);
    }

    // The node registry as the server's: the frame as its "SRC" message.
    struct Registry : NodeRegistry {
        Requests& t;
        explicit Registry(Requests& owner) : t(owner) {}
        // Records the node and the "SRC" message built from the frame, then returns relayResult,
        // so each case chooses the relay's answer.
        int relayToNode(UzelIdent node, const TCanFrame& frame) override {
            t.relayed.emplace_back(node, buildSrc(frame));
            return t.relayResult;
        }
        void relayToConsoles(const TCanFrame&, UzelIdent) override {}
        QString nameOfNode(UzelIdent) const override { return {}; }
    } registry{*this};

    // Tests that need the bus assert this; a false result leaves the adapter not ready.
    bool bringUp() { return adapter.setUp(); }
    const std::vector<TCanFrame>& sent() { return fake::script().sent; }

    QTemporaryDir dir;
    ManualClock clock;
    ConsoleState state;
    EventLog log{dir.path(), clock};
    // The loader builds the library table from the fake API, so every library call lands in
    // fake::script().
    Adapter adapter{state, log, clock, [] { return ucanxFromTable(fake::api()); }};
    RequestSender sender{state, adapter};
    std::vector<std::pair<UzelIdent, QByteArray>> relayed;
    int relayResult = 0;
};

// Controller 5 of type 8, as shared by the single-controller cases.
const std::uint32_t kKel08No5 = makeDeviceKey(5, 8);

TEST_F(Requests, DeviceDataRequestOnTheOwnBus) {
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(sender.sendRequest(0, deviceDataWord(kKel08No5)), 0);
    ASSERT_EQ(sent().size(), 1u);
    // The expected identifier is written as the sum of its parts. A device data request is sent
    // with len 0x40 and all-zero data.
    EXPECT_EQ(sent()[0].ident, (5u << 21) + 0x80u + 0x00080000u + 0x8000E003u);
    EXPECT_EQ(sent()[0].len, 0x40);
    EXPECT_EQ(sent()[0].data, (std::array<std::uint8_t, 8>{}));
    EXPECT_TRUE(relayed.empty());

    // The driver did not report the frame as transmitted.
    fake::script().sendStatus = 1;
    EXPECT_EQ(sender.sendRequest(0, deviceDataWord(kKel08No5)), 1);
}

TEST_F(Requests, WithoutAReadyAdapterNothingIsHandedOver) {
    // With remoteControlOnly set, setUp fails, and both senders return 1 without calling into the
    // library at all.
    stateForTest(state).settings.remoteControlOnly = true;
    EXPECT_FALSE(bringUp());
    EXPECT_EQ(sender.sendRequest(0, deviceDataWord(kKel08No5)), 1);
    const std::uint8_t data[2] = {1, 2};
    EXPECT_EQ(sender.sendData(0, kKel08No5 | 0xA000u, data, 2), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(fake::script().calls.empty()) << "the library is never touched";
}

TEST_F(Requests, ControllerBehindANodeGetsTheFrameAndSrc) {
    ASSERT_TRUE(bringUp());
    const std::uint32_t w = deviceDataWord(makeDeviceKey(9, 2));
    // A node other than 0 gets the frame on the own bus and a 16-byte "SRC" relay. The result is
    // the relay's answer, shown for both 0 and 1.
    for (int result : {0, 1}) {
        relayResult = result;
        relayed.clear();
        fake::script().sent.clear();
        EXPECT_EQ(sender.sendRequest(4, w), result);
        ASSERT_EQ(sent().size(), 1u) << "the frame goes on the own bus as well";
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(relayed[0].first, 4);
        EXPECT_EQ(relayed[0].second, buildSrc(sent()[0]));
        EXPECT_EQ(relayed[0].second.size(), 16);
        EXPECT_TRUE(relayed[0].second.startsWith("SRC"));
    }

    // The relay's answer counts even when the own bus refused the frame.
    relayResult = 0;
    // The own bus fails, but the relay answers 0, so the call returns 0.
    fake::script().sendStatus = 1;
    EXPECT_EQ(sender.sendRequest(4, w), 0);
}

TEST_F(Requests, SendDataFillsTheFrame) {
    ASSERT_TRUE(bringUp());
    const std::uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Only three of the eight bytes are copied: len is 3 and the remaining bytes are zero.
    EXPECT_EQ(sender.sendData(0, kKel08No5 | 0xA000u, data, 3), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].ident, kKel08No5 | 0xA000u);
    EXPECT_EQ(sent()[0].len, 3);
    EXPECT_EQ(sent()[0].data, (std::array<std::uint8_t, 8>{0x11, 0x22, 0x33, 0, 0, 0, 0, 0}));
}

TEST_F(Requests, GatesForRequestsFromOtherNodes) {
    ASSERT_TRUE(bringUp());
    const std::uint32_t key = makeDeviceKey(5, 8);
    const std::uint8_t mode[5] = {1, 2, 0, 0, 0};
    struct Case {
        const char* name;
        bool data;
        std::uint32_t word;
        // True for words that go out only when changes over the network are allowed. Data and slot
        // requests and the time broadcast pass regardless.
        bool protectedWord;
    };
    const Case cases[] = {
        {"step up", false, requestWord(key, 0, 3, RequestOp::Increase), true},
        {"step down", false, requestWord(key, kSlotGVS, 1, RequestOp::Decrease), true},
        {"alarm reset", false, resetAlarmsWord(key), true},
        {"device data", false, deviceDataWord(key), false},
        {"slot data", false, slotDataWord(key, kSlotKotly), false},
        {"mode command", true, key | kCommandDop, true},
        {"zone group command", true, key | kCommandGroup, true},
        {"time broadcast", true, kTimeBroadcastWord, false},
    };
    for (bool allowed : {false, true}) {
        stateForTest(state).settings.changesOverNetwork = allowed;
        for (const Case& c : cases) {
            fake::script().sent.clear();
            const int result = c.data ? sender.executeRemoteData(0, c.word, mode, 5)
                                      : sender.executeRemoteRequest(0, c.word);
            // A refused request still returns 0; the only difference is that no frame is sent.
            EXPECT_EQ(result, 0) << c.name;
            const bool goes = allowed || !c.protectedWord;
            ASSERT_EQ(sent().size(), goes ? 1u : 0u) << c.name << (allowed ? " allowed" : " refused");
            if (goes) {
                // The sent identifier is the request word with kExtendedFlag added.
                EXPECT_EQ(sent()[0].ident, c.word | kExtendedFlag) << c.name;
            }
        }
    }

    // A step change that passes the gate still reports a failed transmission.
    fake::script().sendStatus = 1;
    EXPECT_EQ(sender.executeRemoteRequest(0, cases[0].word), 1);
}

TEST_F(Requests, RemoteModeHandsTheRequestToTheClient) {
    ASSERT_TRUE(bringUp());
    std::vector<std::uint32_t> requests;
    std::vector<int> counts;
    struct Link : RemoteLink {
        std::vector<std::uint32_t>& requests;
        std::vector<int>& counts;
        Link(std::vector<std::uint32_t>& r, std::vector<int>& c) : requests(r), counts(c) {}
        bool sendDeviceRequest(UzelIdent, std::uint32_t w) override {
            requests.push_back(w);
            return true;
        }
        bool sendDeviceFrame(UzelIdent, std::uint32_t, const std::uint8_t*, int n) override {
            counts.push_back(n);
            return true;
        }
        void reconnect() override {}
        void close() override {}
    } link(requests, counts);
    sender.setRemoteLink(&link);
    // In remote mode, requests go through the link and never through the adapter or the node
    // registry.
    stateForTest(state).remoteMode = true;
    const std::uint8_t data[2] = {1, 2};

    stateForTest(state).remoteLinkUp = false;
    // While the link is down, both calls return 1 and nothing reaches the link.
    EXPECT_EQ(sender.sendRequest(0, deviceDataWord(kKel08No5)), 1);
    EXPECT_EQ(sender.sendData(0, kKel08No5 | 0xA000u, data, 2), 1);
    EXPECT_TRUE(requests.empty() && counts.empty());

    stateForTest(state).remoteLinkUp = true;
    EXPECT_EQ(sender.sendRequest(3, deviceDataWord(kKel08No5)), 0);
    EXPECT_EQ(sender.sendData(3, kKel08No5 | 0xA000u, data, 2), 0);
    // Once the link is up, node 3's request and two-byte frame reach the link. Nothing goes on the
    // own bus or through the relay.
    EXPECT_EQ(requests, std::vector<std::uint32_t>{deviceDataWord(kKel08No5)});
    EXPECT_EQ(counts, std::vector<int>{2});
    EXPECT_TRUE(sent().empty()) << "nothing goes on the own bus in remote mode";
    EXPECT_TRUE(relayed.empty());
}

} // namespace
