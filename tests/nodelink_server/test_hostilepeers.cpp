// Hostile and broken peers of the node-link server over loopback. Peers bind to distinct
// addresses of 127.0.0.0/8, so the rules per source address are exercised as on a network.
#include "LoopbackPeer.h"
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "can/Requests.h"
#include "core/Cp1251.h"
#include "core/PeerText.h"
#include "nodelink/NodeServer.h"
#include "nodelink/Parse.h"
#include "nodelink/PeerGate.h"
#include "storage/Db.h"
#include "system/Console.h"
#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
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

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        console = std::make_unique<Console>(headlessEnv(dir.path(), clock, views));
        ASSERT_TRUE(console->start());
        server = std::make_unique<NodeServer>(serverDeps(*console));
        console->setNodeRegistry(server.get());
        QObject::connect(server.get(), &NodeServer::recordsReceived, console.get(), &Console::countReceived);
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
        clock.advance(1); // the GTP of each case is a command of its own second
        const quint32 frames = console->state().receivedFrames();
        const int lines = int(views.events.size());
        std::unique_ptr<Peer> other;
        Peer* p = &b;
        if (*c.from) {
            other = std::make_unique<Peer>(c.from, port());
            p = other.get();
        }
        p->send(c.bytes);
        ASSERT_TRUE(p->roundTrip());
        EXPECT_EQ(console->state().receivedFrames(), frames);
        EXPECT_EQ(stored(kNodeA) + stored(0), 0);
        EXPECT_EQ(alarms(), 0);
        EXPECT_EQ(views.events.size(), lines + 1) << "only the command line of the GTP";
        // Commands for node A still reach A's own connection.
        EXPECT_EQ(console->requests().sendRequest(kNodeA, presencePollWord(5, 8)), 0);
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
    remote.send(buildConsoleGreeting(QStringLiteral("Пульт")) + buildZcn(kNodeA, presencePollWord(5, 8)));
    EXPECT_EQ(a.take(16).left(3), QByteArray("SRC"));
}

TEST_F(Hostile, SecondGreetingFromElsewhereIsRefusedWhileTheNodesConnectionIsOpen) {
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
    EXPECT_EQ(server->nameOfNode(kNodeA), QStringLiteral("Узел А"));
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
    EXPECT_EQ(console->requests().sendRequest(kNodeA, presencePollWord(5, 8)), 0);
    EXPECT_EQ(back.take(16).left(3), QByteArray("SRC"));

    // Silent for 130 s, the node still holds its identity: an impostor is refused as long as the
    // connection is open, however quiet it is.
    clock.advance(130);
    Peer impostor("127.0.0.3", port());
    impostor.send(buildGreeting(kNodeA, QStringLiteral("Чужой")));
    EXPECT_TRUE(impostor.waitClosed());
    EXPECT_TRUE(back.isConnected());
    EXPECT_EQ(server->nameOfNode(kNodeA), QStringLiteral("Узел А"));

    // Ten silent minutes close it (the minute tick); then the node may come from its new address.
    for (int minute = 0; minute < 10; ++minute)
        server->ExpireIdleNodes();
    EXPECT_TRUE(back.isConnected()) << "ten minutes are not more than ten";
    server->ExpireIdleNodes();
    EXPECT_TRUE(back.waitClosed());
    Peer moved("127.0.0.3", port());
    greet(moved, kNodeA, QStringLiteral("Узел А"));
    EXPECT_EQ(console->requests().sendRequest(kNodeA, presencePollWord(5, 8)), 0);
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
    stateForTest(*console).settings.maxRegistrations = 13; // the old node counts
    listen();
    const auto rows = [&] { return count(QStringLiteral("select count(*) from SPISUZEL")); };
    const auto greetAll = [&](Peer& p, UzelIdent first, UzelIdent last) {
        QByteArray greetings;
        for (UzelIdent n = first; n <= last; ++n)
            greetings += buildGreeting(n, QStringLiteral("Узел %1").arg(n));
        p.send(greetings);
        ASSERT_TRUE(p.roundTrip());
    };
    // Three new identities a minute from one address, ten from all of them.
    Peer flood("127.0.0.2", port());
    greetAll(flood, 1, 12);
    EXPECT_EQ(rows(), 1 + 3);
    Peer second("127.0.0.3", port()), third("127.0.0.4", port()), fourth("127.0.0.6", port());
    greetAll(second, 4, 6);
    greetAll(third, 7, 9);
    greetAll(fourth, 10, 12);
    clock.advance(60);
    server->sweep();
    EXPECT_EQ(events(QStringLiteral("Удаленный клиент (127.0.0.2): 0 подключений за минуту, отклонено "
                                    "регистраций узлов: 9")),
              1)
        << views.texts().join('\n').toStdString();
    EXPECT_EQ(events(QStringLiteral("Удаленный клиент (127.0.0.6): 0 подключений за минуту, отклонено "
                                    "регистраций узлов: 2")),
              1);
    EXPECT_EQ(rows(), 1 + 10);
    EXPECT_EQ(server->registry().gsmNodeCount(), 1 + 10);
    EXPECT_EQ(server->nameOfNode(11), QString()) << "no entry, no tunnel listeners";

    fourth.send(buildGreeting(11, QStringLiteral("Узел 11")) + buildGreeting(12, QStringLiteral("Узел 12")) +
                buildGreeting(13, QStringLiteral("Узел 13")));
    ASSERT_TRUE(fourth.roundTrip());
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
    EXPECT_EQ(events(QStringLiteral("Удаленный клиент (127.0.0.6): 0 подключений за минуту, отклонено "
                                    "регистраций узлов: 1")),
              1)
        << views.texts().join('\n').toStdString();
}

TEST_F(Hostile, AllowListAndBindAddress) {
    stateForTest(*console).settings.allowIp = QStringLiteral("127.0.0.2; 127.0.1.0/24");
    stateForTest(*console).settings.bindIp = QStringLiteral("127.0.0.1");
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
    // The first refusal of an address is a line at once; the next ones wait for the minute's.
    const QString refusal =
        QStringLiteral("Удаленный клиент (127.0.0.3): подключение отклонено, адрес не разрешен (allow_ip)");
    EXPECT_EQ(events(refusal), 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Peer("127.0.0.3", port()).waitClosed());
    EXPECT_EQ(events(refusal), 1);
    clock.advance(60);
    server->sweep();
    EXPECT_EQ(
        events(QStringLiteral("Удаленный клиент (127.0.0.3): 2 подключений за минуту, из них отклонено: 2")),
        1)
        << views.texts().join('\n').toStdString();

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
    stateForTest(*console).settings.allowIp.clear();
    stateForTest(*console).settings.bindIp.clear();
    listen();
    EXPECT_EQ(views.texts().filter(QStringLiteral("любых адресов")).size(), 1);
    Peer any("127.0.0.3", port(), "127.0.0.3");
    EXPECT_TRUE(any.roundTrip());
}

// Replies waiting in a peer's buffer: each is a code, a 4-byte length and the payload.
int takeReplies(Peer& p) {
    int n = 0;
    while (p.in.size() >= 7) {
        std::int32_t length = 0;
        std::memcpy(&length, p.in.constData() + 3, 4);
        if (p.in.size() < 7 + length)
            break;
        p.in.remove(0, 7 + length);
        ++n;
    }
    return n;
}

// One connection that never greeted asks for lists in a loop beside a console that did: the
// flood gets its burst and then nothing, costs a few log lines, and the console is served.
TEST_F(Hostile, ARequestFloodIsHeldToItsBudgetBesideALegitimateConsole) {
    listen();
    Peer console1("127.0.0.3", port());
    console1.send(buildConsoleGreeting(QStringLiteral("Пульт")));
    ASSERT_TRUE(console1.roundTrip());
    const qint64 logBefore = QFileInfo(console->log().eventFile()).size();
    const int linesBefore = int(views.events.size());

    Peer flood("127.0.0.2", port());
    QByteArray loop;
    for (int i = 0; i < 500; ++i)
        loop += buildListRequest(Code::GTZ) + buildListRequest(Code::GNW);
    flood.send(loop);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(console1.roundTrip());

    // The burst of 50 is answered; then the connection is read only as its budget refills, and
    // a request that finds it spent is dropped.
    const auto answersWithin = [&](int expected) {
        int answered = 0;
        pumpUntil([&] { return (answered += takeReplies(flood)) >= expected; }, 5000);
        pumpUntil([] { return false; }, 300);
        return answered + takeReplies(flood);
    };
    EXPECT_EQ(answersWithin(50), 50);
    EXPECT_TRUE(flood.isConnected());
    EXPECT_EQ(count(QStringLiteral("select count(*) from SPISCMD where IP4=2")), 2)
        << "one row for each command repeated within the second";
    EXPECT_EQ(views.texts().filter(QStringLiteral("(127.0.0.2)")).size(), 2);

    // A second later: one line per command gives the repeats, and the budget has 20 more.
    clock.advance(1);
    server->sweep();
    EXPECT_EQ(views.texts().filter(QStringLiteral("(повторено еще 24 раз за секунду)")).size(), 2)
        << views.texts().join('\n').toStdString();
    EXPECT_EQ(answersWithin(20), 20);
    EXPECT_TRUE(console1.roundTrip());

    // After the minute, one line counts what was dropped.
    clock.advance(60);
    server->sweep();
    const QString dropped =
        QStringLiteral("Удаленный клиент (127.0.0.2): 0 подключений за минуту, сверх допустимой частоты "
                       "отброшено запросов: ");
    const QStringList summary = views.texts().filter(dropped);
    ASSERT_EQ(summary.size(), 1) << views.texts().join('\n').toStdString();
    EXPECT_GT(summary[0].mid(dropped.size()).toInt(), 0);
    EXPECT_LE(int(views.events.size()) - linesBefore, 12);
    EXPECT_LT(QFileInfo(console->log().eventFile()).size() - logBefore, 3000);
    flood.socket.abort();
    EXPECT_TRUE(console1.roundTrip());
}

// The table full of connections that never greeted: a console and a node that greet get in,
// each in the slot of the oldest anonymous one, and keep it; anonymous ones live five minutes
// whatever they send.
TEST_F(Hostile, AnonymousConnectionsGiveWayAndLiveFiveMinutes) {
    stateForTest(*console).settings.maxConnections = 6;
    listen();
    std::vector<std::unique_ptr<Peer>> anonymous;
    for (int i = 0; i < 6; ++i) {
        anonymous.push_back(
            std::make_unique<Peer>(QByteArray("127.0.0.1" + QByteArray::number(i)).constData(), port()));
        ASSERT_TRUE(anonymous.back()->roundTrip());
        clock.advance(1);
    }
    Peer console1("127.0.0.3", port());
    console1.send(buildConsoleGreeting(QStringLiteral("Пульт")));
    ASSERT_TRUE(console1.roundTrip());
    EXPECT_TRUE(anonymous[0]->waitClosed());
    Peer node("127.0.0.4", port());
    greet(node, kNodeA, QStringLiteral("Узел А"));
    EXPECT_TRUE(anonymous[1]->waitClosed());
    for (int i = 2; i < 6; ++i)
        EXPECT_TRUE(anonymous[i]->isConnected()) << i;

    // More anonymous ones only ever replace anonymous ones.
    std::vector<std::unique_ptr<Peer>> more;
    for (int i = 0; i < 6; ++i) {
        more.push_back(std::make_unique<Peer>("127.0.0.5", port()));
        ASSERT_TRUE(more.back()->roundTrip());
    }
    EXPECT_TRUE(console1.roundTrip());
    EXPECT_TRUE(node.isConnected());
    EXPECT_EQ(server->connectionCount(), 6);

    // A "GTP" every minute does not keep an anonymous connection beyond five minutes.
    Peer& chatty = *more.back();
    for (int minute = 1; minute < 5; ++minute) {
        clock.advance(60);
        server->sweep();
        ASSERT_TRUE(chatty.roundTrip()) << minute;
        ASSERT_TRUE(console1.roundTrip());
    }
    clock.advance(60);
    server->sweep();
    EXPECT_TRUE(chatty.waitClosed());
    EXPECT_TRUE(console1.roundTrip());
    EXPECT_TRUE(node.isConnected());
}

// Control characters in every text a peer supplies are shown as a mark wherever the text lands:
// the event and alarm logs and lists, the registry and its table, the "QSA" reply.
TEST_F(Hostile, HostileTextsAreShownNotObeyed) {
    listen();
    const QString mark{QChar(kControlMark)};
    struct Case {
        const char* name;
        QByteArray bytes; // Windows-1251
    };
    const Case cases[] = {
        {"a forged log line", "Node\r\n01.04.2030 12:00:00 ->forged"},
        {"terminal escapes", "\x1b[2J\x1b]0;title\x07Node"},
        {"backspaces and DEL", "Node\x08\x08\x7f"},
        {"a tab and a form feed", "No\tde\x0c."},
        {"the byte no character stands for", "Node\x98"},
    };
    const auto clean = [](const QString& text) {
        return std::none_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
        });
    };
    const auto fileLines = [](const QString& path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    };
    const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d ->"));
    UzelIdent ident = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(60); // a new identity a minute from this address
        ++ident;
        Peer node("127.0.0.2", port());
        // The greeting's name and a "SAP" text carry the same bytes.
        node.send(buildGreeting(ident, fromCp1251(c.bytes)));
        ASSERT_TRUE(node.roundTrip());
        const QString name = server->nameOfNode(ident);
        EXPECT_TRUE(clean(name)) << name.toStdString();
        EXPECT_TRUE(name.contains(mark));
        const QString stored =
            console->eventDb()
                .query(QStringLiteral("select NameUzel from SPISUZEL where UzelIdent=%1").arg(ident))
                .at(0)
                .at(0)
                .toString();
        EXPECT_TRUE(clean(stored)) << stored.toStdString();
        node.send(buildSap(ident, 0, clock.now(), '1', '3', c.bytes));
        // And an alarm frame of a controller behind it, for the alarm log.
        const RdcRecord records[] = {
            {clock.now(), frame(makeDeviceKey(5, 8) | kAlarmReport, {0, 0x05, 3, 0x20})}};
        node.send(buildRdc(ident, records));
        ASSERT_TRUE(node.roundTrip());

        for (const QString& line : views.texts())
            EXPECT_TRUE(clean(line)) << line.toStdString();
        for (const QString& path : {console->log().eventFile(), console->log().errorFile()}) {
            for (const QString& line : fileLines(path)) {
                EXPECT_TRUE(line.contains(stamp)) << "a line of its own: " << line.toStdString();
                EXPECT_TRUE(clean(line)) << line.toStdString();
            }
        }
        EXPECT_TRUE(
            fileLines(console->log().eventFile()).filter(QStringLiteral("Авария: ")).last().contains(mark));
        // What a remote console is sent of the alarm log: CR LF between lines, nothing else.
        node.send(buildListRequest(Code::GSA));
        ASSERT_TRUE(pumpUntil([&] { return node.in.size() >= 7; }));
        std::int32_t length = 0;
        std::memcpy(&length, node.in.constData() + 3, 4);
        const QByteArray reply = node.take(7 + length).mid(7);
        for (const QString& line : fromCp1251(reply).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(line.contains(stamp)) << line.toStdString();
            EXPECT_TRUE(clean(line)) << line.toStdString();
        }
    }
}

// The port taken when the console starts: it runs without its node link, says so once per
// distinct error, and listens as soon as a retry finds the port free.
TEST_F(Hostile, ABusyPortIsTriedAgainUntilItIsFree) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    const quint16 busy = squatter.serverPort();
    EXPECT_FALSE(server->start(busy));
    const QString failed =
        QStringLiteral("Сервис удаленного управления: не удалось открыть TCP порт %1: ").arg(busy);
    const auto failures = [&] {
        const QStringList texts = views.texts();
        return int(std::count_if(texts.begin(), texts.end(),
                                 [&](const QString& t) { return t.startsWith(failed); }));
    };
    EXPECT_EQ(failures(), 1);
    EXPECT_FALSE(server->retryListen());
    EXPECT_FALSE(server->retryListen());
    EXPECT_EQ(failures(), 1) << "the same error again is not news";

    squatter.close();
    EXPECT_TRUE(server->retryListen());
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(server->serverPort(), busy);
    EXPECT_EQ(events(QStringLiteral("Сервис удаленного управления: TCP порт %1 открыт").arg(busy)), 1);
    Peer console1("127.0.0.3", busy);
    EXPECT_TRUE(console1.roundTrip());
    EXPECT_TRUE(server->retryListen()) << "listening: nothing to do";
}

// Greetings alone leave registrations behind; an hour of minute ticks without data removes
// them with their tunnel ports. A node that sent data, and the nodes known from before, stay.
TEST_F(Hostile, DatalessRegistrationsExpireAfterAnHour) {
    listen();
    Peer silent("127.0.0.2", port());
    greet(silent, kNodeA, QStringLiteral("Узел А"));
    Peer working("127.0.0.3", port());
    greet(working, kNodeB, QStringLiteral("Узел Б"));
    working.send(buildSnm(kNodeB));
    ASSERT_TRUE(working.roundTrip());
    const auto row = [&](UzelIdent n) {
        return count(QStringLiteral("select count(*) from SPISUZEL where UzelIdent=%1").arg(n));
    };
    const DbRows ports = console->eventDb().query(
        QStringLiteral("select Port485 from SPISUZEL where UzelIdent=%1").arg(kNodeA));
    ASSERT_EQ(ports.size(), 1u);
    const quint16 tunnel = quint16(ports[0].at(0).toInt());
    EXPECT_TRUE(Peer("127.0.0.2", tunnel, "127.0.0.1").isConnected());

    const QString removed = QStringLiteral(
        "Удаленный узел (Узел А): за час после подключения не передал данных, регистрация и порты удалены");
    for (int minute = 1; minute < TGSMClientDB::kDatalessMinutes; ++minute) {
        clock.advance(60);
        server->ExpireIdleNodes();
        if (minute % 5 == 0) {
            working.send(buildSnm(kNodeB));
            ASSERT_TRUE(working.roundTrip());
        }
    }
    EXPECT_EQ(row(kNodeA), 1);
    EXPECT_EQ(events(removed), 0);
    clock.advance(60);
    server->ExpireIdleNodes();
    EXPECT_EQ(events(removed), 1);
    EXPECT_EQ(row(kNodeA), 0);
    EXPECT_EQ(server->nameOfNode(kNodeA), QString());
    EXPECT_FALSE(Peer("127.0.0.2", tunnel, "127.0.0.1").isConnected()) << "its ports are closed";
    EXPECT_EQ(row(kNodeB), 1);
    EXPECT_EQ(row(99), 1) << "known from before this run";
    EXPECT_TRUE(working.roundTrip());
    // Gone, the identity may register again.
    Peer back("127.0.0.2", port());
    greet(back, kNodeA, QStringLiteral("Узел А"));
    EXPECT_EQ(row(kNodeA), 1);
}

// The budgets on the gate's own clock: a connection's burst and rate, the address's shared by
// its connections and kept when they close, a node's data never counted.
TEST(RequestBudget, PerConnectionAndPerAddress) {
    PeerGate gate;
    qint64 now = 1'000'000;
    const auto spend = [&](LinkId id, int n, Code code = Code::GTP) {
        int taken = 0;
        for (int i = 0; i < n; ++i)
            taken += gate.withinBudget(id, code, now) ? 1 : 0;
        return taken;
    };
    gate.opened(1, QStringLiteral("10.0.0.1"), now);
    EXPECT_EQ(spend(1, 60), 50);
    now += 500;
    EXPECT_EQ(spend(1, 60), 10) << "20 a second";
    EXPECT_EQ(spend(1, 5, Code::RDC), 5) << "a node's data is not a request";
    gate.opened(2, QStringLiteral("10.0.0.1"), now);
    gate.opened(3, QStringLiteral("10.0.0.1"), now);
    // The address had 100, 40 a second: 60 are left for its other connections.
    EXPECT_EQ(spend(2, 60), 50);
    EXPECT_EQ(spend(3, 60), 10) << "the address's budget is shared";
    gate.closed(1, now);
    gate.closed(2, now);
    gate.closed(3, now);
    gate.opened(4, QStringLiteral("10.0.0.1"), now);
    EXPECT_EQ(spend(4, 10), 0) << "reconnecting does not refill the address";
    EXPECT_EQ(spend(4, 1, Code::SNU), 1) << "a greeting is not refused for its address's budget";
    gate.opened(5, QStringLiteral("10.0.0.2"), now);
    EXPECT_EQ(spend(5, 60), 50) << "another address has its own";
    now += 60'000;
    (void)gate.dueLines(now);
    EXPECT_EQ(spend(4, 60), 50);
}

TEST(PeerText, ControlCharactersBecomeAMark) {
    const QString m{QChar(kControlMark)};
    EXPECT_EQ(peerText(QByteArray("a\r\nb\x1b\x7f\x98")), "a" + m + m + "b" + m + m + m);
    EXPECT_EQ(peerText(toCp1251(QStringLiteral("Котельная «1» — №5…"))),
              QStringLiteral("Котельная «1» — №5…"))
        << "letters and signs of the 0x80-0xBF row stay";
    EXPECT_EQ(visibleText(QStringLiteral("x\u0085y\u009fz")), "x" + m + "y" + m + "z");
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
    // A console that comes meanwhile takes the slot of the oldest connection that never greeted,
    // and keeps it against the anonymous ones that come after it.
    Peer console0("127.0.0.3", port());
    console0.send(buildConsoleGreeting(QStringLiteral("Пульт")));
    ASSERT_TRUE(console0.roundTrip());
    EXPECT_LE(server->connectionCount(), cap);
    for (int i = 0; i < 3; ++i) {
        Peer anonymous("127.0.0.4", port());
        EXPECT_TRUE(anonymous.isConnected());
    }
    ASSERT_TRUE(console0.roundTrip());

    ASSERT_EQ(::write(stop[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(pumpUntil([&] { return server->connectionCount() <= 2; })) << "the node and the console";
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
