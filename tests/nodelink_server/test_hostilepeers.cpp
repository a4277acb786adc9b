// Hostile and broken peers of the node-link server over loopback. Peers bind to distinct
// addresses of 127.0.0.0/8, so the rules per source address are exercised as on a network.
#include "../core/HeadlessEnv.h"
#include "FakeAdapter.h"

#include "can/Requests.h"
#include "nodelink/NodeServer.h"
#include "nodelink/Parse.h"
#include "nodelink/PeerGate.h"
#include "storage/Db.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

using namespace kelcon;

namespace {

bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// A peer bound to its own loopback address.
struct Peer {
    QTcpSocket socket;
    QByteArray in;

    Peer(const char* from, quint16 port, const char* to = "127.0.0.1") {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress(QString::fromLatin1(to)), port);
        pumpUntil([this] {
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        });
    }
    void send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    QByteArray take(qsizetype n) {
        pumpUntil([&] { return in.size() >= n; }, 3000);
        const QByteArray out = in.left(n);
        in.remove(0, out.size());
        return out;
    }
    // "GTP" answered: everything sent before it has been handled.
    bool roundTrip() {
        send(buildListRequest(Code::GTP));
        if (!pumpUntil([&] { return in.size() >= 7; }, 3000))
            return false;
        std::int32_t length = 0;
        std::memcpy(&length, in.constData() + 3, 4);
        take(7 + length);
        return true;
    }
    bool waitClosed(int ms = 3000) {
        return pumpUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

TCanFrame frame(std::uint32_t word, std::initializer_list<std::uint8_t> data) {
    TCanFrame f;
    f.ident = word;
    f.len = std::uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        console = std::make_unique<Console>(headlessEnv(dir.path(), clock, views));
        ASSERT_TRUE(console->start());
        server = std::make_unique<NodeServer>(
            NodeServer::Deps{console->log(), console->state(), console->eventDb(), console->clock(),
                             console->requests(), console->dispatcher(), console->alarms(), console->errors(),
                             console->remoteNodes(), console->popup()});
        console->setNodeRegistry(server.get());
        // New nodes' tunnels on free ports of this machine.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        oldNodePort = quint16(probe.serverPort() + 100);
        console->eventDb().execute(
            QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,"
                           "Port485) values (99,'Старый',0,0,%1)")
                .arg(oldNodePort));
        console->eventDb().commit();
    }
    void TearDown() override {
        console->setNodeRegistry(nullptr);
        server.reset();
        console.reset();
    }
    void listen() { ASSERT_TRUE(server->start(0)); }
    quint16 port() const { return server->serverPort(); }
    // After the writer thread has stored what was dispatched.
    int count(const QString& sql) {
        EXPECT_TRUE(console->eventWriter().waitCommitted(20000));
        return console->eventDb().query(sql).at(0).at(0).toInt();
    }
    int events(const QString& text) { return int(views.texts().count(text)); }
    void greet(Peer& p, UzelIdent node, const QString& name) {
        p.send(buildGreeting(node, name));
        ASSERT_TRUE(p.roundTrip());
    }

    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews views;
    std::unique_ptr<Console> console;
    std::unique_ptr<NodeServer> server;
    quint16 oldNodePort = 0; // the RS-485 tunnel of the node known from the start
};

const UzelIdent kNodeA = 0xA1;
const UzelIdent kNodeB = 0xB2;

} // namespace

TEST_F(Hostile, OnlyTheGreetedConnectionSpeaksForItsNode) {
    listen();
    Peer a("127.0.0.2", port());
    greet(a, kNodeA, QStringLiteral("Узел А"));
    Peer b("127.0.0.3", port());
    greet(b, kNodeB, QStringLiteral("Узел Б"));
    ASSERT_EQ(events(QStringLiteral("Удаленный узел (Узел А) подключился")), 1);

    const TCanFrame alarm = frame(makeDeviceKey(5, 8) | kAlarmReport, {0, 0x05, 3, 0x20});
    const RdcRecord records[] = {{clock.now(), alarm}};
    const auto stored = [&](UzelIdent node) {
        return count(QStringLiteral("select count(*) from SPISKEL where UzelIdent=%1").arg(node));
    };
    const auto alarms = [&] { return count(QStringLiteral("select count(*) from SPISAVAR")); };

    struct Case {
        const char* name;
        const char* from; // empty: node B's own connection
        QByteArray bytes;
    };
    const Case dropped[] = {
        {"RDC before any greeting", "127.0.0.4", buildRdc(kNodeA, records)},
        {"RDC under another node's identifier", "", buildRdc(kNodeA, records)},
        {"RDC under identifier 0, as if from the own bus", "", buildRdc(0, records)},
        {"RDC under 0 without a greeting", "127.0.0.4", buildRdc(0, records)},
        {"SAP before any greeting", "127.0.0.4", buildSap(kNodeA, 0, clock.now(), '1', '8', {})},
        {"bare SNM takes no commands away", "127.0.0.4", buildSnm(kNodeA)},
        {"bare SNM from the other node's connection", "", buildSnm(kNodeA)},
        {"tunnel answer under another identifier", "", buildRc(TunnelLine::Com1, kNodeA, "x")},
    };
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.name);
        const quint32 frames = console->state().receivedFrames;
        const int lines = int(views.events.size());
        std::unique_ptr<Peer> other;
        Peer* p = &b;
        if (*c.from) {
            other = std::make_unique<Peer>(c.from, port());
            p = other.get();
        }
        p->send(c.bytes);
        ASSERT_TRUE(p->roundTrip());
        EXPECT_EQ(console->state().receivedFrames, frames);
        EXPECT_EQ(stored(kNodeA) + stored(0), 0);
        EXPECT_EQ(alarms(), 0);
        EXPECT_EQ(views.events.size(), lines + 1) << "only the command line of the GTP";
        // Commands for node A still reach A's own connection.
        EXPECT_EQ(console->requests().SendRequest(kNodeA, PresencePollWord(5, 8)), 0);
        EXPECT_EQ(a.take(16).left(3), QByteArray("SRC"));
        EXPECT_TRUE(b.in.isEmpty());
        EXPECT_TRUE(a.isConnected());
    }

    // Node A's own frames are taken; a console's requests for a controller behind it still work.
    a.send(buildRdc(kNodeA, records));
    ASSERT_TRUE(a.roundTrip());
    EXPECT_EQ(stored(kNodeA), 1);
    EXPECT_EQ(alarms(), 1);
    Peer remote("127.0.0.5", port());
    remote.send(buildConsoleGreeting(QStringLiteral("Пульт")) + buildZcn(kNodeA, PresencePollWord(5, 8)));
    EXPECT_EQ(a.take(16).left(3), QByteArray("SRC"));
}

TEST_F(Hostile, SecondGreetingFromElsewhereIsRefusedUntilTheNodeFallsSilent) {
    listen();
    Peer a("127.0.0.2", port());
    greet(a, kNodeA, QStringLiteral("Узел А"));

    // Another address while A talks: refused, A keeps its connection and its commands.
    Peer intruder("127.0.0.3", port());
    intruder.send(buildGreeting(kNodeA, QStringLiteral("Чужой")));
    EXPECT_TRUE(intruder.waitClosed());
    EXPECT_TRUE(a.isConnected());
    EXPECT_EQ(events(QStringLiteral("Отклонено: узел (Узел А) уже подключен с адреса 127.0.0.2, подключение "
                                    "с адреса 127.0.0.3 закрыто")),
              1);
    EXPECT_EQ(server->nodeName(kNodeA), QStringLiteral("Узел А"));
    // A flood of such attempts gives one line, the rest is counted.
    for (int i = 0; i < 3; ++i) {
        Peer again("127.0.0.3", port());
        again.send(buildGreeting(kNodeA, QStringLiteral("Чужой")));
        EXPECT_TRUE(again.waitClosed());
    }
    EXPECT_EQ(views.texts().filter(QStringLiteral("Отклонено: узел")).size(), 1);

    // The same address: a node reconnecting after a drop replaces its old connection.
    Peer back("127.0.0.2", port());
    greet(back, kNodeA, QStringLiteral("Узел А"));
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(console->requests().SendRequest(kNodeA, PresencePollWord(5, 8)), 0);
    EXPECT_EQ(back.take(16).left(3), QByteArray("SRC"));

    // Two silent minutes later another address may take over (a new mobile address).
    clock.advance(119);
    Peer early("127.0.0.3", port());
    early.send(buildGreeting(kNodeA, QStringLiteral("Узел А")));
    EXPECT_TRUE(early.waitClosed());
    clock.advance(2);
    Peer moved("127.0.0.3", port());
    greet(moved, kNodeA, QStringLiteral("Узел А"));
    EXPECT_TRUE(back.waitClosed());
    EXPECT_EQ(console->requests().SendRequest(kNodeA, PresencePollWord(5, 8)), 0);
    EXPECT_EQ(moved.take(16).left(3), QByteArray("SRC"));
}

TEST_F(Hostile, SilentAndUnfinishedConnectionsCloseAndAreSummedPerAddress) {
    listen();
    Peer silent("127.0.0.2", port());
    Peer dripping("127.0.0.2", port());
    dripping.send(QByteArray("RDC000000A1FF") + QByteArray(40, '0')); // 255 records claimed
    Peer console1("127.0.0.3", port());
    ASSERT_TRUE(console1.roundTrip()); // an older console that never greets
    Peer node("127.0.0.4", port());
    greet(node, kNodeA, QStringLiteral("Узел А"));
    for (int i = 0; i < 3; ++i) {
        Peer garbage("127.0.0.2", port());
        garbage.send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(garbage.waitClosed());
    }
    Peer flood("127.0.0.2", port());
    flood.send(QByteArray(70 * 1024, ' ')); // more than any message, never complete
    EXPECT_TRUE(flood.waitClosed());
    pumpUntil([] { return false; }, 50);

    clock.advance(59);
    server->sweep();
    EXPECT_TRUE(silent.isConnected());
    clock.advance(1);
    server->sweep();
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(dripping.waitClosed());
    EXPECT_TRUE(console1.isConnected()) << "it said something complete";
    EXPECT_TRUE(node.isConnected());

    // One line per address for the minute, nothing per connection.
    EXPECT_EQ(views.texts().filter(QStringLiteral("разорвал соединение")).size(), 0);
    clock.advance(1);
    server->sweep();
    EXPECT_EQ(events(QStringLiteral("Удаленный клиент (127.0.0.2): 6 подключений за минуту, отброшено "
                                    "сообщений: 4")),
              1)
        << views.texts().join('\n').toStdString();
    // A console that greeted keeps its own disconnect line.
    {
        Peer greeted("127.0.0.5", port());
        greeted.send(buildConsoleGreeting(QStringLiteral("Пульт")));
        ASSERT_TRUE(greeted.roundTrip());
    }
    EXPECT_TRUE(pumpUntil(
        [&] { return events(QStringLiteral("Удаленный клиент (127.0.0.5) разорвал соединение...")) == 1; }));
}

TEST_F(Hostile, NewIdentitiesAreLimitedAMinuteAndInAll) {
    console->state().settings.maxRegistrations = 13; // the old node counts
    listen();
    const auto rows = [&] { return count(QStringLiteral("select count(*) from SPISUZEL")); };
    Peer flood("127.0.0.2", port());
    QByteArray greetings;
    for (UzelIdent n = 1; n <= 12; ++n)
        greetings += buildGreeting(n, QStringLiteral("Узел %1").arg(n));
    flood.send(greetings);
    ASSERT_TRUE(flood.roundTrip());
    clock.advance(60);
    server->sweep();
    EXPECT_EQ(events(QStringLiteral("Удаленный клиент (127.0.0.2): 0 подключений за минуту, отклонено "
                                    "регистраций узлов: 2")),
              1)
        << views.texts().join('\n').toStdString();
    EXPECT_EQ(rows(), 1 + 10);
    EXPECT_EQ(server->registry().GsmNodeCount(), 1 + 10);
    EXPECT_EQ(server->nodeName(11), QString()) << "no entry, no tunnel listeners";

    flood.send(buildGreeting(11, QStringLiteral("Узел 11")) + buildGreeting(12, QStringLiteral("Узел 12")) +
               buildGreeting(13, QStringLiteral("Узел 13")));
    ASSERT_TRUE(flood.roundTrip());
    EXPECT_EQ(rows(), 13) << "13 in all";
    // Tunnel ports follow each other from the kept highest one, without asking the table.
    const DbRows last = console->eventDb().query(QStringLiteral(
        "select PortCOM1, Port485 from SPISUZEL where UzelIdent in (11, 12) order by UzelIdent"));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].at(0).toInt(), last[0].at(1).toInt() + 1);
    // A registered node greets again whatever the caps.
    Peer one("127.0.0.2", port());
    greet(one, 1, QStringLiteral("Узел 1"));
    EXPECT_EQ(events(QStringLiteral("Удаленный узел (Узел 1) подключился")), 2);

    clock.advance(60);
    server->sweep();
    EXPECT_EQ(events(QStringLiteral("Удаленный клиент (127.0.0.2): 0 подключений за минуту, отклонено "
                                    "регистраций узлов: 1")),
              1)
        << views.texts().join('\n').toStdString();
}

TEST_F(Hostile, AllowListAndBindAddress) {
    console->state().settings.allowIp = QStringLiteral("127.0.0.2; 127.0.1.0/24");
    console->state().settings.bindIp = QStringLiteral("127.0.0.1");
    listen();
    EXPECT_EQ(server->isListening(), true);
    EXPECT_EQ(views.texts().filter(QStringLiteral("любых адресов")).size(), 0);

    Peer allowed("127.0.0.2", port());
    EXPECT_TRUE(allowed.roundTrip());
    Peer network("127.0.1.9", port());
    EXPECT_TRUE(network.roundTrip());
    const int commands = count(QStringLiteral("select count(*) from SPISCMD"));
    Peer refused("127.0.0.3", port());
    refused.send(buildListRequest(Code::GTP));
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(count(QStringLiteral("select count(*) from SPISCMD")), commands) << "nothing was read";

    // Not listening on the other addresses; the tunnels of a new node neither.
    Peer elsewhere("127.0.0.2", port(), "127.0.0.2");
    EXPECT_FALSE(elsewhere.isConnected());
    allowed.send(buildGreeting(kNodeA, QStringLiteral("Узел А")));
    ASSERT_TRUE(allowed.roundTrip());
    const DbRows ports = console->eventDb().query(
        QStringLiteral("select PortCOM1 from SPISUZEL where UzelIdent=%1").arg(kNodeA));
    ASSERT_EQ(ports.size(), 1u);
    const quint16 tunnel = quint16(ports[0].at(0).toInt());
    Peer onBind("127.0.0.2", tunnel, "127.0.0.1");
    EXPECT_TRUE(onBind.isConnected());
    Peer offBind("127.0.0.2", tunnel, "127.0.0.2");
    EXPECT_FALSE(offBind.isConnected());
    Peer loadedOn("127.0.0.2", oldNodePort, "127.0.0.1");
    EXPECT_TRUE(loadedOn.isConnected()) << "the tunnels of the nodes loaded at start too";
    Peer loadedOff("127.0.0.2", oldNodePort, "127.0.0.2");
    EXPECT_FALSE(loadedOff.isConnected());
    // Tunnel clients: the same allow-list, and a few at a time.
    Peer strangerOnTunnel("127.0.0.3", tunnel, "127.0.0.1");
    EXPECT_TRUE(strangerOnTunnel.waitClosed());
    std::vector<std::unique_ptr<Peer>> tunnelClients;
    for (int i = 1; i < NodeTunnels::kMaxClientsPerLine; ++i) // onBind is the first
        tunnelClients.push_back(std::make_unique<Peer>("127.0.0.2", tunnel, "127.0.0.1"));
    Peer oneTooMany("127.0.0.2", tunnel, "127.0.0.1");
    EXPECT_TRUE(oneTooMany.waitClosed());
    EXPECT_TRUE(tunnelClients.back()->isConnected());

    // Without the settings: everyone, everywhere, and a line saying so.
    server->stop();
    console->state().settings.allowIp.clear();
    console->state().settings.bindIp.clear();
    listen();
    EXPECT_EQ(views.texts().filter(QStringLiteral("любых адресов")).size(), 1);
    Peer any("127.0.0.3", port(), "127.0.0.3");
    EXPECT_TRUE(any.roundTrip());
}

TEST(AllowList, AddressesAndNetworks) {
    QStringList bad;
    const AddressFilter f =
        AddressFilter::parse(QStringLiteral("10.1.0.0/16;192.168.5.7, fe80::/10;x.y;300.1.1.1"), &bad);
    EXPECT_EQ(bad, (QStringList{"x.y", "300.1.1.1"}));
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"10.1.200.3", true},      {"10.2.0.1", false}, {"192.168.5.7", true},  {"192.168.5.8", false},
        {"::ffff:10.1.0.1", true}, {"fe80::1", true},   {"2001:db8::1", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(f.allows(QString::fromLatin1(c.address)), c.allowed) << c.address;
    EXPECT_TRUE(AddressFilter::parse(QString()).allows(QStringLiteral("203.0.113.1")));
}

// With few descriptors, a flood of connections from many addresses is held to what the process
// can afford: an alarm arriving meanwhile is recorded everywhere, and once the flood ends a
// console gets in again.
TEST_F(Hostile, FloodAtTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    listen();
    Peer node("127.0.0.2", port());
    greet(node, kNodeA, QStringLiteral("Узел А"));

    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // The flood comes from another process, whose descriptors do not count here.
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const quint16 serverPort = port();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setrlimit(RLIMIT_NOFILE, &saved);
        std::vector<int> flood;
        for (int i = 0; i < 200; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000000u | std::uint32_t(10 + i % 20));
            ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(serverPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // One at a time, so the listen backlog never overflows and no connect waits for a
            // retransmitted SYN.
            pollfd p{s, POLLOUT, 0};
            ::poll(&p, 1, 2000);
            flood.push_back(s);
        }
        char c = 1;
        [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
        [[maybe_unused]] auto r = ::read(stop[0], &c, 1); // the parent says when
        _exit(0);
    }
    char c = 0;
    // The server takes what it can afford and closes the rest as they come.
    ASSERT_TRUE(pumpUntil(
        [&] {
            pollfd p{ready[0], POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        },
        15000));
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    pumpUntil([] { return false; }, 300);
    const int cap = server->gate().connectionCap();
    EXPECT_LE(cap, 256 - 64) << "descriptors are kept for the rest of the program";
    EXPECT_GT(cap, 100);
    EXPECT_EQ(server->connectionCount(), cap);
    EXPECT_LE(server->gate().openCount(QStringLiteral("127.0.0.10")), 32);

    // An alarm from the node meanwhile: event line, error log, alarm table.
    const TCanFrame alarm = frame(makeDeviceKey(5, 8) | kAlarmReport, {0, 0x05, 3, 0x20});
    const RdcRecord records[] = {{clock.now(), alarm}};
    node.send(buildRdc(kNodeA, records));
    ASSERT_TRUE(node.roundTrip());
    EXPECT_EQ(count(QStringLiteral("select count(*) from SPISAVAR where UzelIdent=%1").arg(kNodeA)), 1);
    QFile errors(dir.filePath(QStringLiteral("KelError.log")));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    EXPECT_TRUE(errors.readAll().contains("KEL-08"));
    Peer locked("127.0.0.3", port());
    EXPECT_TRUE(locked.waitClosed()) << "no room while the flood lasts";

    ASSERT_EQ(::write(stop[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(pumpUntil([&] { return server->connectionCount() <= 1; }));
    Peer console1("127.0.0.3", port());
    EXPECT_TRUE(console1.roundTrip());
    for (int fd : {ready[0], ready[1], stop[0], stop[1]})
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(DescriptorLimit, RaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(descriptorLimit(), int(low.rlim_cur));
    const int raised = raiseDescriptorLimit();
    EXPECT_EQ(rlim_t(raised), std::min<rlim_t>(saved.rlim_max, rlim_t(std::numeric_limits<int>::max())));
    setrlimit(RLIMIT_NOFILE, &saved);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
