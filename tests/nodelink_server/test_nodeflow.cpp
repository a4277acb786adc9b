// How the node-link server shares itself out: frames go to consoles only, a node that streams
// without pause is not taken for a stuck one, nodes wait their turn behind consoles and within
// their data budget, and a console that stops reading loses no reply.
#include "LoopbackPeer.h"
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "nodelink/NodeServer.h"
#include "storage/Db.h"
#include "storage/EventWriter.h"
#include "system/Console.h"
#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace kelcon;

namespace {

QByteArray rdc(UzelIdent node, int frames, std::uint8_t tag = 0) {
    std::vector<RdcRecord> records(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        records[std::size_t(i)].frame =
            frame(0x8000F008u | makeDeviceKey(1 + i % 20, 2), {tag, std::uint8_t(i), 3, 4, 5, 6, 7, 8});
        records[std::size_t(i)].stamp = QDateTime(QDate(2030, 4, 1), QTime(12, 0));
    }
    return buildRdc(node, records);
}

class NodeFlow : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        console = std::make_unique<Console>(headlessEnv(dir.path(), clock, views));
        ASSERT_TRUE(console->start());
        server = std::make_unique<NodeServer>(serverDeps(*console));
        console->setNodeRegistry(server.get());
        QObject::connect(server.get(), &NodeServer::recordsReceived, [this](quint32 n) { received += n; });
    }
    void TearDown() override {
        console->setNodeRegistry(nullptr);
        server.reset();
        console.reset();
    }
    // Known from SPISUZEL, so that greetings count against no registration limit.
    void knownNodes(UzelIdent first, int count) {
        for (int i = 0; i < count; ++i)
            console->eventDb().execute(
                QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485) "
                               "values (%1,'Узел %1',0,0,0)")
                    .arg(first + UzelIdent(i)));
        console->eventDb().commit();
    }
    void listen() { ASSERT_TRUE(server->start(0)); }
    quint16 port() const { return server->serverPort(); }
    int stored(UzelIdent node) {
        EXPECT_TRUE(console->eventWriter().waitCommitted(20000));
        return console->eventDb()
            .query(QStringLiteral("select count(*) from CAN_0430 where UzelIdent=%1").arg(node))
            .at(0)
            .at(0)
            .toInt();
    }
    void greet(Peer& p, UzelIdent node) {
        p.send(buildGreeting(node, QStringLiteral("Узел %1").arg(node)));
        const qint64 before = received;
        p.send(rdc(node, 1));
        ASSERT_TRUE(pumpUntil([&] { return received > before; }));
    }

    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews views;
    std::unique_ptr<Console> console;
    std::unique_ptr<NodeServer> server;
    qint64 received = 0;
};

} // namespace

TEST_F(NodeFlow, FramesGoToEveryConsoleAndToNoGsmNode) {
    const UzelIdent firstNode = 0x1000;
    const int nodeCount = 40;
    knownNodes(firstNode, nodeCount);
    listen();
    struct Link {
        const char* kind;
        bool relayed;
        std::unique_ptr<Peer> peer;
    };
    std::vector<Link> links;
    for (int i = 0; i < 3; ++i) {
        links.push_back({"console that greeted", true,
                         std::make_unique<Peer>(QStringLiteral("127.0.1.%1").arg(i + 1), port())});
        links.back().peer->send(buildConsoleGreeting(QStringLiteral("Пульт %1").arg(i)));
        ASSERT_TRUE(links.back().peer->roundTrip());
    }
    links.push_back(
        {"console that never greeted", false, std::make_unique<Peer>(QStringLiteral("127.0.1.9"), port())});
    ASSERT_TRUE(links.back().peer->roundTrip());
    for (int i = 0; i < nodeCount; ++i) {
        links.push_back(
            {"GSM node", false, std::make_unique<Peer>(QStringLiteral("127.0.2.%1").arg(i + 1), port())});
        greet(*links.back().peer, firstNode + UzelIdent(i));
    }
    {
        Peer gone(QStringLiteral("127.0.1.10"), port());
        gone.send(buildConsoleGreeting(QStringLiteral("Ушедший")));
        ASSERT_TRUE(gone.roundTrip());
    }
    pumpUntil([] { return false; }, 100);
    for (auto& l : links)
        l.peer->in.clear();

    const TCanFrame f = frame(0x8000F008u | makeDeviceKey(3, 2), {9, 8, 7, 6, 5, 4, 3, 2});
    server->relayToConsoles(f, 0x77);
    server->relayToConsoles(f, 0);
    const QByteArray expected = buildRelayedCan(0x77, f) + buildRelayedCan(0, f);
    for (auto& l : links) {
        if (l.relayed) {
            EXPECT_TRUE(pumpUntil([&] { return l.peer->in.size() >= expected.size(); })) << l.kind;
        }
    }
    pumpUntil([] { return false; }, 200);
    for (auto& l : links)
        EXPECT_EQ(l.peer->in, l.relayed ? expected : QByteArray()) << l.kind;
}

TEST_F(NodeFlow, ANodeStreamingWithoutPauseStaysAndAStuckMessageIsClosed) {
    const UzelIdent a = 0xA1, b = 0xB2;
    knownNodes(a, 1);
    knownNodes(b, 1);
    listen();
    Peer nodeA(QStringLiteral("127.0.0.4"), port());
    Peer nodeB(QStringLiteral("127.0.0.4"), port());
    greet(nodeA, a);
    greet(nodeB, b);

    // Every read ends inside a message, for a minute and a half: each message completes, so
    // what is pending is always a new one.
    QByteArray pendingA = rdc(a, 20), pendingB = rdc(b, 20);
    for (int step = 0; step < 9; ++step) {
        const QByteArray nextA = rdc(a, 20, std::uint8_t(step)), nextB = rdc(b, 20, std::uint8_t(step));
        const qint64 before = received;
        nodeA.send(pendingA + nextA.left(30));
        nodeB.send(pendingB + nextB.left(30));
        pendingA = nextA.mid(30);
        pendingB = nextB.mid(30);
        ASSERT_TRUE(pumpUntil([&] { return received == before + 40; })) << step;
        clock.advance(10);
        server->sweep();
        ASSERT_TRUE(nodeA.isConnected()) << step;
    }
    EXPECT_TRUE(nodeB.isConnected());

    // Then the rest of the message never comes: a minute later both are closed, and the address
    // gets one line for the minute.
    clock.advance(59);
    server->sweep();
    EXPECT_TRUE(nodeA.isConnected());
    clock.advance(1);
    server->sweep();
    EXPECT_TRUE(pumpUntil([&] { return !nodeA.isConnected() && !nodeB.isConnected(); }));
    EXPECT_EQ(
        views.events.filter(QStringLiteral("сообщение не получено целиком за минуту, соединение закрыто"))
            .size(),
        1)
        << views.events.join('\n').toStdString();
}

// The console's request is taken before the flood's later messages: its line is in the event
// list while most of the flood still waits. The answer is the reader's, on its own thread with
// the database, so when it comes among the flood's frames is a matter of time; that it comes,
// and whole, is checked.
TEST_F(NodeFlow, UnderAFloodAConsolesListIsTakenBeforeTheFloodsLaterMessages) {
    const UzelIdent node = 0xF1;
    knownNodes(node, 1);
    stateForTest(*console).settings.nodeFramesPerSecond = 10'000'000; // the clock stands still
    listen();
    Peer remote(QStringLiteral("127.0.0.3"), port());
    remote.send(buildConsoleGreeting(QStringLiteral("Пульт")));
    ASSERT_TRUE(remote.roundTrip());
    Peer flood(QStringLiteral("127.0.0.5"), port());
    greet(flood, node);

    // About 100,000 frames at once, then the console's question.
    const qint64 before = received;
    const QByteArray batch = rdc(node, 255);
    QByteArray all;
    for (int i = 0; i < 400; ++i)
        all += batch;
    flood.send(all);
    remote.send(buildListRequest(Code::GTP));
    qint64 atRequest = -1;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (atRequest < 0 && !views.events.filter(QStringLiteral("запросил список т.пунктов")).isEmpty())
                atRequest = received - before;
            return atRequest >= 0;
        },
        60000));
    EXPECT_LT(atRequest, 400 * 255 / 2) << "the request waited for most of the flood";
    // Relayed frames come in before and after the reply.
    EXPECT_TRUE(pumpUntil([&] { return remote.in.contains("QTP"); }, 60000));
    ASSERT_TRUE(pumpUntil([&] { return received - before == 400 * 255; }, 120000));
}

// GSM nodes behind one address (a mobile operator's NAT) greet at once after a restart: every
// one registers, none is left connected with its frames refused. The clock stands still, so the
// address's request budget never refills.
TEST_F(NodeFlow, ManyNodesBehindOneAddressAllComeIn) {
    const UzelIdent first = 0x3000;
    const int count = 150;
    knownNodes(first, count);
    stateForTest(*console).settings.maxConnections = 400;
    stateForTest(*console).settings.maxConnectionsPerAddress = 400;
    listen();
    std::vector<std::unique_ptr<Peer>> nodes;
    const qint64 before = received;
    for (int i = 0; i < count; ++i) {
        const UzelIdent node = first + UzelIdent(i);
        nodes.push_back(std::make_unique<Peer>(QStringLiteral("127.0.3.1"), port()));
        nodes.back()->send(buildGreeting(node, QStringLiteral("Узел %1").arg(node)) + rdc(node, 1));
    }
    EXPECT_TRUE(pumpUntil([&] { return received - before == count; }, 20000)) << received - before;
    EXPECT_EQ(server->registry().gsmNodeCount(), count);
}

TEST_F(NodeFlow, ANodeOverItsBudgetLosesNothing) {
    const UzelIdent node = 0xD1;
    knownNodes(node, 1);
    stateForTest(*console).settings.nodeFramesPerSecond = 500;
    listen();
    Peer gsm(QStringLiteral("127.0.0.6"), port());
    greet(gsm, node);
    clock.advance(1); // the greeting's frame is paid for

    QByteArray all;
    for (int i = 0; i < 12; ++i)
        all += rdc(node, 255, std::uint8_t(i));
    const qint64 before = received;
    gsm.send(all);
    pumpUntil([] { return false; }, 1500);
    EXPECT_LE(received - before, 500 + 255) << "a second's budget, and the message that spent it";
    EXPECT_GT(received - before, 0);
    // Each second of the clock lets another second's worth in.
    for (int s = 0; s < 20 && received - before < 12 * 255; ++s) {
        clock.advance(1);
        const qint64 was = received;
        pumpUntil([&] { return received > was; }, 3000);
    }
    EXPECT_EQ(received - before, 12 * 255);
    EXPECT_TRUE(gsm.isConnected());
    EXPECT_EQ(stored(node), 12 * 255 + 1);
}

TEST_F(NodeFlow, AConsoleThatStopsReadingGetsEveryReplyInOrder) {
    listen();
    {
        QFile log(console->log().errorFile());
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        const QByteArray line = QStringLiteral("01.04.2030 11:00:00 ->Авария насоса 1 контура\n").toUtf8();
        for (qint64 written = 0; written < 1024 * 1024; written += line.size())
            log.write(line);
    }
    // A console that reads nothing for now.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 16 * 1024;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    QByteArray asked = buildConsoleGreeting(QStringLiteral("Пульт"));
    for (int i = 0; i < 10; ++i)
        asked += buildListRequest(Code::GSA) + buildListRequest(Code::GTP);
    ASSERT_EQ(::send(s, asked.constData(), std::size_t(asked.size()), 0), asked.size());
    pumpUntil([] { return false; }, 1500);

    // Reading again: twenty replies, alternately the alarm log and the list.
    QByteArray in;
    QList<QByteArray> codes;
    pumpUntil(
        [&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                in.append(buf, n);
            while (in.size() >= 7) {
                std::int32_t length = 0;
                std::memcpy(&length, in.constData() + 3, 4);
                if (in.size() < 7 + length)
                    break;
                codes << in.left(3);
                in.remove(0, 7 + length);
            }
            return codes.size() >= 20;
        },
        60000);
    ::close(s);
    QList<QByteArray> expected;
    for (int i = 0; i < 10; ++i)
        expected << "QSA"
                 << "QTP";
    EXPECT_EQ(codes, expected);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
