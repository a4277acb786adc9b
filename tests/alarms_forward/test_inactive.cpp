/*
 * Tests the minute check for devices that have gone silent: which devices it polls for presence,
 * when it raises the inactivity alarm and what it forwards. The fixture starts the console and
 * builds an InactivityCheck from the console's parts. It registers the check as a minute task,
 * collects forwarded records in forwarded and sets neact02 and neact06 to 5 and 60. Tests add
 * SPISKEL rows through device(), which reloads the register mirror, then call checkAt to set the
 * clock, run one check and read the frames it put on the fake bus.
 */
#include "support/ConsoleFixture.h"
#include "support/StateForTests.h"

#include "alarms/InactivityCheck.h"
#include "can/AlarmText.h"
#include "can/Links.h"
#include "can/Requests.h"
#include "nodelink/Messages.h"

#include <set>

using namespace kelcon;
using namespace testing_alarms;

namespace {

class InactiveTest : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        startConsole();
        check = std::make_unique<InactivityCheck>(InactivityCheck::Deps{
            console->stateForOwners(), clock, console->registerMirror(), console->requests(),
            console->adapter(), console->alarms(), console->errors()});
        console->minuteTasks().add(QStringLiteral("inactive"),
                                   [this](const QDateTime&) { check->CheckInactiveDevices(); });
        delivery.owner = this;
        console->alarms().setDelivery(&delivery);
        stateForTest(*console).settings.neact02 = 5;
        stateForTest(*console).settings.neact06 = 60;
    }

    void device(UzelIdent node, int number, int type, int zdan, const QDateTime& last) {
        console->eventDb().execute(
            QStringLiteral("insert into SPISKEL (UZELIDENT,PRIBORNO,TYPENO,NOMZDAN,NAMEZDAN,LASTDATE) "
                           "values (:U,:P,:T,:Z,'Школа',:L)"),
            {{QStringLiteral("U"), node},
             {QStringLiteral("P"), number},
             {QStringLiteral("T"), type},
             {QStringLiteral("Z"), zdan},
             {QStringLiteral("L"), last}});
        // The check reads the register the console keeps: as after a restart on this file.
        console->registerMirror().load(console->eventDb());
    }

    // The check at that moment; the presence polls it put on the bus, as (number, type) pairs.
    std::set<std::pair<int, int>> checkAt(const QTime& t) {
        // Clears the sent frames and events before the check, so the returned polls cover this one
        // check only.
        clock.set(QDateTime(QDate(2030, 4, 1), t));
        fake::script().sent.clear();
        views.events.clear();
        check->CheckInactiveDevices();
        std::set<std::pair<int, int>> polled;
        for (const TCanFrame& f : fake::script().sent) {
            // Each frame must be a remote request whose identifier is exactly the presence poll
            // for its own number and type.
            EXPECT_EQ(f.ident, presencePollWord(deviceNumber(f.ident), deviceType(f.ident)));
            EXPECT_TRUE(f.isRemoteRequest());
            // Kept as a set, so order does not count and a device polled twice in one check
            // appears once.
            polled.insert({deviceNumber(f.ident), deviceType(f.ident)});
        }
        return polled;
    }

    bool alarmed() const { return views.texts().contains(inactivityAlarmText()); }

    struct Forwarded {
        std::uint32_t ident;
        std::uint8_t len;
        UzelIdent node;
    };
    std::vector<Forwarded> forwarded;
    QList<QDateTime> forwardTimes;

    // The alarm's way to the dispatcher.
    struct Delivery : AlarmDelivery {
        InactiveTest* owner = nullptr;
        void forwardRecord(const TCanFrame& f) override {
            // Only the identifier and length are kept; node stays 0.
            owner->forwarded.push_back({f.ident, f.len, 0});
            owner->forwardTimes << owner->clock.now();
        }
        void forwardText(const QByteArray&) override {}
        void mailLine(const QString&) override {}
    } delivery;
    std::unique_ptr<InactivityCheck> check;
};

using Polls = std::set<std::pair<int, int>>;

TEST_F(InactiveTest, SilentDevicesArePolledEveryMinuteAndAlarmedEveryHalfHour) {
    ASSERT_TRUE(console->state().adapterReady());
    const QDateTime t0(QDate(2030, 4, 1), QTime(12, 29, 0));
    // At the first check, 12:29, it is silent exactly 5 minutes. At 12:30 it is 6 minutes silent
    // and is polled.
    device(0, 10, 2, 1, t0.addSecs(-5 * 60)); // exactly its threshold: not yet inactive
    device(7, 20, 8, 1, t0.addSecs(-6 * 60)); // behind a GSM node
    device(0, 32, 6, 4, t0.addSecs(-2 * 3600));
    device(0, 31, 6, 4, t0.addSecs(-2 * 3600)); // same building and time: one row, the lower number
    device(0, 33, 6, 5, t0.addSecs(-2 * 3600));
    device(0, 40, 6, 4, t0.addSecs(-30 * 60)); // within the KEL-06 threshold

    // At 12:29 the polls are 20 (type 8, silent 6 minutes), 31 for building 4 on behalf of 32 as
    // well, and 33 for building 5. Number 10 is at its threshold, and 40 is 30 minutes into its
    // 60.
    EXPECT_EQ(checkAt(QTime(12, 29, 0)), Polls({{20, 8}, {31, 6}, {33, 6}}));
    EXPECT_FALSE(alarmed()) << "the first check that finds them only polls";
    EXPECT_TRUE(console->state().inactiveDevicesSeen());
    EXPECT_TRUE(forwarded.empty());

    // One minute later 10 joins. This check, on the half hour, raises the alarm and forwards one
    // record with identifier and length 0.
    EXPECT_EQ(checkAt(QTime(12, 30, 0)), Polls({{10, 2}, {20, 8}, {31, 6}, {33, 6}}));
    EXPECT_TRUE(alarmed());
    EXPECT_EQ(views.restores, 1);
    EXPECT_TRUE(console->state().alarmIndicatorOn());
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].ident, 0u);
    EXPECT_EQ(forwarded[0].len, 0);
    EXPECT_TRUE(views.alarms.isEmpty()) << "an event, not an alarm record: no pop-up line";
    EXPECT_FALSE(QFile::exists(dir.filePath("KelError.log")));

    // Once acknowledged, the alarm is expected to stay quiet at every check until the full hour.
    console->alarms().acknowledge();
    for (int minute = 31; minute < 60; ++minute) {
        checkAt(QTime(12, minute, 0));
        ASSERT_FALSE(alarmed()) << minute;
    }
    // Number 40 was last heard at 11:59, so at 13:00 it is 61 minutes silent, making five devices.
    EXPECT_EQ(checkAt(QTime(13, 0, 0)).size(), 5u) << "number 40 has now passed its hour as well";
    EXPECT_TRUE(alarmed()) << "repeated at the full hour";
    EXPECT_EQ(forwarded.size(), 2u);

    // Everything talks again: the flag goes down.
    console->eventDb().execute(QStringLiteral("update SPISKEL set LASTDATE=:L"),
                               {{QStringLiteral("L"), QDateTime(QDate(2030, 4, 1), QTime(13, 0, 30))}});
    // With every row heard at 13:00:30, the check at 13:01 finds each one 30 seconds silent.
    // Nothing is polled and the flag clears.
    console->registerMirror().load(console->eventDb());
    EXPECT_TRUE(checkAt(QTime(13, 1, 0)).empty());
    EXPECT_FALSE(console->state().inactiveDevicesSeen());
}

TEST_F(InactiveTest, TheAlarmWantsTheThresholdAndOneMoreMinute) {
    // Last heard at 13:54:30. At 13:59:40 it has been silent 5 minutes 10 seconds and is already
    // polled. At 14:00:00, after 5.5 minutes, there is still no alarm. At 14:00:40, after 6
    // minutes 10 seconds, the alarm comes.
    device(0, 3, 4, 1, QDateTime(QDate(2030, 4, 1), QTime(13, 54, 30)));
    EXPECT_EQ(checkAt(QTime(13, 59, 40)), Polls({{3, 4}}));
    EXPECT_EQ(checkAt(QTime(14, 0, 0)), Polls({{3, 4}}));
    EXPECT_FALSE(alarmed()) << "silent 5.5 minutes: inactive, but not a minute beyond its threshold";
    EXPECT_EQ(checkAt(QTime(14, 0, 40)), Polls({{3, 4}}));
    EXPECT_TRUE(alarmed());

    // In remote mode the requests of the windows go to the remote node, but these devices are on
    // this node's bus and behind its GSM nodes.
    device(9, 12, 2, 1, QDateTime(QDate(2030, 4, 1), QTime(14, 0, 0)));
    // Device 12, heard at 14:00:00 behind node 9, is 10 minutes silent at 14:10, past the 5-minute
    // threshold of its type. Remote mode is then set with the link up.
    stateForTest(*console).remoteMode = true;
    stateForTest(*console).remoteLinkUp = true;
    int remoteRequests = 0;
    QList<QPair<UzelIdent, QByteArray>> toNodes;
    // One object serves as both remote link and node registry. It counts device requests sent
    // through the link and records each frame relayed to a node, encoded with buildSrc.
    struct Links : RemoteLink, NodeRegistry {
        int& remoteRequests;
        QList<QPair<UzelIdent, QByteArray>>& toNodes;
        Links(int& r, QList<QPair<UzelIdent, QByteArray>>& t) : remoteRequests(r), toNodes(t) {}
        // Counts the call and reports success.
        bool sendDeviceRequest(UzelIdent, std::uint32_t) override { return ++remoteRequests > 0; }
        bool sendDeviceFrame(UzelIdent, std::uint32_t, const std::uint8_t*, int) override { return true; }
        void reconnect() override {}
        void close() override {}
        int relayToNode(UzelIdent node, const TCanFrame& f) override {
            toNodes.append({node, buildSrc(f)});
            return 0;
        }
        void relayToConsoles(const TCanFrame&, UzelIdent) override {}
        QString nameOfNode(UzelIdent) const override { return {}; }
    } links(remoteRequests, toNodes);
    console->setRemoteLink(&links);
    console->setNodeRegistry(&links);
    // Both polls still appear on the local bus. Device 12's poll is also relayed to node 9, and
    // the remote link's device-request path is not used.
    EXPECT_EQ(checkAt(QTime(14, 10, 0)), Polls({{3, 4}, {12, 2}}));
    EXPECT_EQ(remoteRequests, 0);
    ASSERT_EQ(toNodes.size(), 1);
    EXPECT_EQ(toNodes[0].first, 9);
    EXPECT_EQ(toNodes[0].second, buildSrc(makeRequestFrame(presencePollWord(12, 2))));
    // Remote mode goes back off before the bus-less case below.
    stateForTest(*console).remoteMode = false;

    // A console without its own bus checks nothing.
    stateForTest(*console).settings.remoteControlOnly = true;
    // The flag is reset so the check below can be seen not to set it.
    stateForTest(*console).inactiveDevicesSeen = false;
    EXPECT_TRUE(checkAt(QTime(14, 30, 0)).empty());
    EXPECT_FALSE(alarmed());
    EXPECT_FALSE(console->state().inactiveDevicesSeen());
    // The minute tick, which runs the check as a task, puts no frame on the bus either.
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(14, 31, 0)));
    console->tick();
    EXPECT_TRUE(fake::script().sent.empty());
    // Detached because links lives only in this test's scope.
    console->setRemoteLink(nullptr);
    console->setNodeRegistry(nullptr);
}

} // namespace
