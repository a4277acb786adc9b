/*
 * Checks what an AlarmForwarder sends to a dispatcher listening on the loopback address, and when.
 * The fixture starts the console, builds the forwarder from the console's state and settings,
 * routes the console's recorded alarms into it, runs its retry as a minute task and turns
 * forwarding on. Each test points the remote port at its own Dispatcher, which gathers the bytes
 * of every accepted connection and notes which have closed. A test waits with take(n), then splits
 * the wire into 27-byte PAS records or compares a 50-byte text as it was sent.
 */
#include "support/ConsoleFixture.h"
#include "support/Frames.h"
#include "support/StateForTests.h"

#include "alarms/AlarmForwarder.h"
#include "can/Requests.h"
#include "nodelink/Messages.h"
#include "nodelink/NodeServer.h"
#include "nodelink/Parse.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace kelcon;
using namespace testing_alarms;

namespace {

// The dispatcher's end: what arrives on each connection until the sender closes it.
// The dispatcher's end: what arrives on each connection until the sender closes it. The sockets
// are taken as they are accepted, before their first bytes can be read.
struct Dispatcher {
    Dispatcher() {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal can cover several sockets, so the loop takes every pending
            // one.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                // The slot index is captured by value, so bytes from readyRead and from the last
                // read on disconnect fill this connection's own buffer even with several sockets
                // open. With the socket as the context, the handlers go when it does.
                const qsizetype index = connections.size();
                connections.append(QByteArray());
                QObject::connect(s, &QTcpSocket::readyRead, s,
                                 [this, s, index] { connections[index] += s->readAll(); });
                QObject::connect(s, &QTcpSocket::disconnected, s, [this, s, index] {
                    // Reads what is left before marking the connection closed, so a closed
                    // connection's buffer is complete.
                    connections[index] += s->readAll();
                    closed << index;
                });
            }
        });
    }
    // True once at least count connections have closed, as waitFor reports. A closed connection is
    // taken as complete because the sender closes it after writing.
    bool take(int count) {
        return waitFor([&] { return closed.size() >= count; });
    }

    QTcpServer server;
    // One buffer per accepted connection, in the order they were accepted.
    QList<QByteArray> connections;
    // Indices into connections, in the order the peers closed them.
    QList<qsizetype> closed;
};

class ForwardTest : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        startConsole();
        // Built after startConsole, because its dependencies come from the running console.
        forwarder = std::make_unique<AlarmForwarder>(
            AlarmForwarder::Deps{console->stateForOwners(), clock, console->settings()});
        // Set before the delivery is installed, since forwardRecord and forwardText call through
        // this pointer.
        delivery.forwarder = forwarder.get();
        console->alarms().setDelivery(&delivery);
        // The queued-alarms test expects this retry from the tick at 12:01:00 and not from the one
        // at 12:00:40.
        console->minuteTasks().add(QStringLiteral("forward"),
                                   [this](const QDateTime&) { forwarder->retry(); });
        // The address has spaces on both sides, yet every test still expects its connection to
        // reach the loopback listener.
        console->settings().write(QStringLiteral("ip_alert"), QStringLiteral(" 127.0.0.1 "));
        stateForTest(*console).settings.forwardAlarms = true;
    }

    // Detaches the delivery so that the console's alarms hold no pointer into this fixture once
    // the test ends.
    void TearDown() override { console->alarms().setDelivery(nullptr); }

    // The recorded alarms' way to the forwarder, as the system wires it.
    struct Delivery : AlarmDelivery {
        AlarmForwarder* forwarder = nullptr;
        void forwardRecord(const TCanFrame& f) override { forwarder->ForwardAlarmRecord(f); }
        void forwardText(const QByteArray& sap) override { forwarder->ForwardAlarmText(sap); }
        void mailLine(const QString&) override {}
    } delivery;
    std::unique_ptr<AlarmForwarder> forwarder;
};

TEST_F(ForwardTest, AlarmsRaisedTogetherTravelInOneConnectionInOrder) {
    Dispatcher d;
    ASSERT_TRUE(d.server.listen(QHostAddress::LocalHost));
    stateForTest(*console).settings.remotePort = d.server.serverPort();

    // One alarm through the frame road, one handed over directly.
    const TCanFrame conflict = frame(makeDeviceKey(17, 4) | kAddressConflict, {});
    // Goes through the console's frame dispatcher at the fixture clock's time, which the record is
    // expected to carry as 12:00:05.
    console->dispatcher().dispatch(conflict, clock.now(), 0);
    clock.advance(1);
    TCanFrame report = frame(makeDeviceKey(3, 8) | kAlarmReport, {4, 1, 9, 2, 0, 0, 0, 0});
    // Sets a flag bit in the length byte: 8 | 0x40 is 0x48, and the forwarded record is expected
    // to carry 8.
    report.len |= 0x40;
    forwarder->ForwardAlarmRecord(report);
    // Alert mode is on while records are queued and off once they have been delivered.
    EXPECT_TRUE(forwarder->alertMode());

    ASSERT_TRUE(d.take(1));
    ASSERT_EQ(d.connections.size(), 1);
    const QByteArray& wire = d.connections[0];
    // Both alarms share one connection: two 27-byte records make 54 bytes.
    ASSERT_EQ(wire.size(), 54);
    const auto first = parsePas(wire.first(27));
    const auto second = parsePas(wire.sliced(27));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ident, conflict.ident);
    EXPECT_EQ(first->len, 0);
    EXPECT_DOUBLE_EQ(first->time, toDayCount(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))));
    EXPECT_EQ(second->ident, report.ident);
    EXPECT_EQ(second->len, 8) << "the low four bits of the length byte";
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(second->data), 8),
              QByteArray("\x04\x01\x09\x02\0\0\0\0", 8));
    EXPECT_DOUBLE_EQ(second->time, toDayCount(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 6))));
    EXPECT_TRUE(forwarder->records().empty());
    EXPECT_FALSE(forwarder->alertMode());
    EXPECT_FALSE(console->state().remoteMode()) << "the remote-mode client is not involved";

    // The dispatcher's side of one of them.
    views.events.clear();
    // Feeds the first parsed record back as the dispatcher would raise it, with a site name and
    // the current time, to check the event line built from it.
    console->alarms().raise(
        forwardedAlarm(console->dispatcher(), *first, QStringLiteral("Котельная 5"), clock.now()));
    EXPECT_EQ(views.events.value(0),
              QStringLiteral("01.04.2030 12:00:05 ->Конфликт адресов KEL-04 адрес № 0017 на: "
                             "Котельная 5"));
    EXPECT_TRUE(console->state().alarmIndicatorOn());
    EXPECT_EQ(views.restores, 2) << "once for the conflict itself, once for the forwarded line";
}

TEST_F(ForwardTest, TextsGoFirstAndTheRecordsFollowOnTheNextConnection) {
    Dispatcher d;
    ASSERT_TRUE(d.server.listen(QHostAddress::LocalHost));
    stateForTest(*console).settings.remotePort = d.server.serverPort();

    // A 50-byte alarm text. It is expected alone on the first connection, ahead of the record
    // queued after it.
    const QByteArray sap = buildSap(0x1234ABCD, 0, clock.now(), '1', '8', "");
    ASSERT_EQ(sap.size(), 50);
    forwarder->ForwardAlarmText(sap);
    // An empty frame. The second connection is expected to carry it as a record whose identifier
    // and length are 0.
    forwarder->ForwardAlarmRecord(TCanFrame{});

    ASSERT_TRUE(d.take(2));
    ASSERT_EQ(d.connections.size(), 2);
    EXPECT_EQ(d.connections[0], sap) << "the text alone, as it arrived";
    // The connection is compared with itself from byte 19 on, so only the first 19 bytes are
    // checked: the three letters PAS and 16 zero bytes.
    EXPECT_EQ(d.connections[1], QByteArray("PAS") + QByteArray(16, '\0') + d.connections[1].sliced(19))
        << "the inactive-devices alarm: identifier and length 0";
    EXPECT_EQ(d.connections[1].size(), 27);
    EXPECT_TRUE(forwarder->records().empty() && forwarder->texts().empty());
}

TEST_F(ForwardTest, QueuedAlarmsReachADispatcherThatComesBackWithinAMinute) {
    quint16 port = 0;
    {
        // A port picked by the system and freed when the probe closes, so the first attempts find
        // nobody listening.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    stateForTest(*console).settings.remotePort = port;
    forwarder->ForwardAlarmRecord(frame(makeDeviceKey(1, 2) | kAddressConflict, {}));
    // Right after the first record is queued, alert mode is set and the console reports forwarding
    // as busy.
    EXPECT_TRUE(forwarder->alertMode() && console->state().alarmForwardBusy());
    // Waits until the failed attempt has ended before queuing the second record.
    ASSERT_TRUE(waitFor([&] { return forwarder->connectionState() == QAbstractSocket::UnconnectedState; }));
    forwarder->ForwardAlarmRecord(frame(makeDeviceKey(2, 2) | kAddressConflict, {}));
    ASSERT_TRUE(waitFor([&] { return forwarder->connectionState() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(forwarder->records().size(), 2u);
    EXPECT_TRUE(forwarder->alertMode()) << "a failed attempt leaves alert mode set";
    EXPECT_TRUE(views.events.isEmpty() && views.errors.isEmpty()) << "a dispatcher that is down is no event";

    Dispatcher d;
    // A listener on the same port, ready for the retry.
    ASSERT_TRUE(d.server.listen(QHostAddress::LocalHost, port));
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 40)));
    // The tick at 12:00:40 is expected to leave the forwarder unconnected; only the tick at
    // 12:01:00 runs the retry.
    console->tick();
    EXPECT_EQ(forwarder->connectionState(), QAbstractSocket::UnconnectedState)
        << "the retry waits for the minute";
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    console->tick();
    ASSERT_TRUE(d.take(1));
    // Both queued records arrive on one connection, 54 bytes, in queue order, so the second is
    // device 2's.
    EXPECT_EQ(d.connections[0].size(), 54);
    EXPECT_EQ(parsePas(d.connections[0].sliced(27))->ident, makeDeviceKey(2, 2) | kAddressConflict);
    EXPECT_TRUE(forwarder->records().empty());
}

TEST_F(ForwardTest, NothingIsQueuedWithoutADispatcher) {
    Dispatcher d;
    ASSERT_TRUE(d.server.listen(QHostAddress::LocalHost));
    stateForTest(*console).settings.remotePort = d.server.serverPort();
    // With forwarding off, both calls below are expected to drop their alarm instead of queuing
    // it.
    stateForTest(*console).settings.forwardAlarms = false;
    forwarder->ForwardAlarmRecord(TCanFrame{});
    forwarder->ForwardAlarmText(QByteArray(50, 'S'));
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    // Even the full-minute tick, which runs the retry task, makes no connection.
    console->tick();
    EXPECT_EQ(forwarder->connectionState(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(forwarder->records().empty() && forwarder->texts().empty());
    EXPECT_FALSE(forwarder->alertMode());
    EXPECT_FALSE(d.server.hasPendingConnections());
}

} // namespace

int main(int argc, char** argv) {
    // The core application must exist before any server or socket is made; no windows are needed
    // here.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
