/*
 * Tests SerialBridge, which relays bytes between TCP clients and a serial line, against a real
 * pseudo-terminal pair made by socat and real loopback sockets. The fixture points KELCON_COM1 at
 * one pty end before the bridge is built, keeps the other end as the far device, and records the
 * bridge's event lines through EventLog. The tests cover relay in both directions, which client
 * gets answers, when the serial port opens and closes, admission refusals and how their reports
 * are rate-limited, the client limit, the idle timeout, and settings applied at start and from
 * reconfigure.
 */
#include "TestSupport.h"
#include "serial/SerialBridge.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace kelcon;
using namespace kelcon::test;

namespace {

// Upper bound in milliseconds for every poll here; qWaitFor returns as soon as its condition holds
// and keeps the event loop running meanwhile.
constexpr int kWait = 5000;

// A pseudo-terminal pair: the bridge gets end "a" as COM1, the test talks to end "b".
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString socatPath = QStandardPaths::findExecutable(QStringLiteral("socat"));
        ASSERT_FALSE(socatPath.isEmpty()) << "socat is needed (scripts/setup installs it)";
        ASSERT_TRUE(dir_.isValid());
        const QString a = dir_.filePath(QStringLiteral("a"));
        const QString b = dir_.filePath(QStringLiteral("b"));
        // Raw mode with echo off stops the ptys from altering or echoing bytes. The doubled -d
        // raises socat's logging so that the readiness line waited on below is printed.
        socat_.start(socatPath,
                     {QStringLiteral("-d"), QStringLiteral("-d"), QStringLiteral("pty,raw,echo=0,link=") + a,
                      QStringLiteral("pty,raw,echo=0,link=") + b});
        QByteArray log;
        // The links may not exist until socat reaches its transfer loop, so stderr is accumulated
        // until that line appears. On timeout the whole log is printed.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                log += socat_.readAllStandardError();
                return log.contains("starting data transfer loop");
            },
            kWait))
            << log.constData();
        // Set before the bridge is created and loaded so that COM1 resolves to end a; TearDown
        // unsets it again.
        qputenv("KELCON_COM1", a.toLocal8Bit());

        far_.setPortName(b);
        ASSERT_TRUE(far_.open(QIODevice::ReadWrite)) << far_.errorString().toStdString();

        port_ = freePort();
        bridge_ = std::make_unique<SerialBridge>(1, events_.sink());
        ComPortParams p;
        p.on = true;
        p.port = port_;
        bridge_->load(p);
        ASSERT_TRUE(bridge_->isListening());
        // Here load posts no event line, whereas reconfigure posts the start line (see the
        // settings test below).
        EXPECT_TRUE(events_.lines.isEmpty()) << "the console posts the start line";
    }

    void TearDown() override {
        // The bridge goes first, then the far end, and socat is killed last and waited for, so
        // each side is closed while its counterpart still exists.
        bridge_.reset();
        far_.close();
        socat_.kill();
        socat_.waitForFinished();
        qunsetenv("KELCON_COM1");
    }

    // A TCP connect completes before the bridge has accepted the socket, so this also waits for a
    // new event line. Counting the lines before connecting keeps an older line from matching.
    std::unique_ptr<QTcpSocket> connectClient() {
        auto c = std::make_unique<QTcpSocket>();
        const auto before = events_.lines.size();
        c->connectToHost(QHostAddress::LocalHost, port_);
        EXPECT_TRUE(c->waitForConnected(kWait));
        // The bridge has taken the client once it announced it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return events_.lines.size() > before; }, kWait));
        return c;
    }

    // Serial data can arrive in pieces, so reads accumulate until n bytes arrive or kWait passes.
    // A short result then fails the comparison instead of hanging.
    QByteArray readFar(qsizetype n) {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += far_.readAll();
                return got.size() >= n;
            },
            kWait);
        return got;
    }

    static QByteArray readSocket(QTcpSocket& s, qsizetype n) {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += s.readAll();
                return got.size() >= n;
            },
            kWait);
        return got;
    }

    // Members are destroyed in reverse order: bridge_ before the events_ it got its sink from, and
    // dir_ after the process whose links live in it.
    QTemporaryDir dir_;
    QProcess socat_;
    QSerialPort far_;
    quint16 port_ = 0;
    EventLog events_;
    std::unique_ptr<SerialBridge> bridge_;
};

} // namespace

TEST_F(BridgeTest, BytesTravelBothWays) {
    auto client = connectClient();
    EXPECT_TRUE(bridge_->isSerialOpen());
    EXPECT_EQ(events_.lines, (QStringList{QStringLiteral("COM1: Удаленный клиент (127.0.0.1) подключился")}));

    // More than one read's worth, all in the socket before the bridge looks at it.
    QByteArray request(3000, '\0');
    // The cast cycles through every byte value, zero included. For example, i = 37 gives 259,
    // which is stored as 3. A dropped, reordered or altered byte therefore breaks the comparison.
    for (int i = 0; i < request.size(); ++i)
        request[i] = static_cast<char>(i * 7);
    client->write(request);
    ASSERT_TRUE(client->waitForBytesWritten(kWait));
    EXPECT_EQ(readFar(request.size()), request);

    // With length 13 the array takes the 12 written bytes plus the literal's terminating zero, so
    // it carries two zero bytes. Building it from a C string would stop at the first one.
    const QByteArray answer("\x01\x03\x00\x10\xFF answer", 13);
    far_.write(answer);
    ASSERT_TRUE(far_.waitForBytesWritten(kWait));
    EXPECT_EQ(readSocket(*client, answer.size()), answer);

    client->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_->clientCount() == 0; }, kWait));
    // With its last client gone the bridge has closed the serial port.
    EXPECT_FALSE(bridge_->isSerialOpen());
    EXPECT_EQ(events_.lines.last(),
              QStringLiteral("COM1: Удаленный клиент (127.0.0.1) разорвал соединение..."));
}

TEST_F(BridgeTest, TwoClientsAnswersToTheFirstPortClosedAtFirstDisconnect) {
    // The returned name replaces the address in event lines, as the expected texts show.
    bridge_->setPeerName([](const QHostAddress&) { return QStringLiteral("Котельная"); });
    auto first = connectClient();
    auto second = connectClient();
    EXPECT_EQ(events_.lines.last(), QStringLiteral("COM1: Удаленный клиент (Котельная) подключился"));

    first->write("one;");
    ASSERT_TRUE(first->waitForBytesWritten(kWait));
    // Each client's bytes are read off separately, so their order on the line is checked too.
    EXPECT_EQ(readFar(4), QByteArray("one;"));
    second->write("two;");
    ASSERT_TRUE(second->waitForBytesWritten(kWait));
    EXPECT_EQ(readFar(4), QByteArray("two;"));

    far_.write("reply");
    ASSERT_TRUE(far_.waitForBytesWritten(kWait));
    // Only the first connected client receives the serial line's reply.
    EXPECT_EQ(readSocket(*first, 5), QByteArray("reply"));
    // A round trip through the second client: anything meant for it would have arrived by now.
    second->write("ping");
    ASSERT_TRUE(second->waitForBytesWritten(kWait));
    EXPECT_EQ(readFar(4), QByteArray("ping"));
    // The ping round trip shows the bridge handled the reply earlier. This call lets anything
    // already queued for the second socket be delivered before it is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(second->bytesAvailable(), 0);

    // The later client leaving closes the port for the one that stays.
    second->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_->clientCount() == 1; }, kWait));
    EXPECT_FALSE(bridge_->isSerialOpen());
    EXPECT_EQ(events_.lines.last(),
              QStringLiteral("COM1: Удаленный клиент (Котельная) разорвал соединение..."));
    EXPECT_EQ(first->state(), QAbstractSocket::ConnectedState);

    // The next client opens it again, and with the first gone it is the one answered.
    auto third = connectClient();
    EXPECT_TRUE(bridge_->isSerialOpen());
    first->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_->clientCount() == 1; }, kWait));
    // One client still remains connected, yet the port closes again. Whichever client leaves, the
    // port is closed.
    EXPECT_FALSE(bridge_->isSerialOpen());
}

TEST_F(BridgeTest, RefusedAddressesAndTheSeventeenthClientNeverReachThePort) {
    // Not allowed: nothing it sent reaches the port, and it is closed.
    bridge_->setRefusalWindow(100);
    bridge_->setAdmission([](const QHostAddress&) { return false; });
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port_);
    ASSERT_TRUE(refused.waitForConnected(kWait));
    // Sent before the socket is closed, to show that a refused client's data is discarded.
    refused.write("should not pass");
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.state() == QAbstractSocket::UnconnectedState; }, kWait));
    EXPECT_EQ(bridge_->clientCount(), 0);
    EXPECT_FALSE(bridge_->isSerialOpen());
    EXPECT_EQ(events_.lines.last(),
              QStringLiteral("COM1: Удаленный клиент (127.0.0.1) не допущен: адрес не разрешен"));
    // Gives any leaked bytes time to reach the far end before checking that nothing arrived.
    QTest::qWait(100);
    EXPECT_TRUE(far_.readAll().isEmpty());

    bridge_->setAdmission([](const QHostAddress&) { return true; });
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < SerialBridge::kMaxClients; ++i)
        clients.push_back(connectClient());
    // kMaxClients is 16, and all of these are admitted.
    EXPECT_EQ(bridge_->clientCount(), 16);
    QTest::qWait(250); // the address's refusal window has passed: its next refusal has a line again
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, port_);
    ASSERT_TRUE(extra.waitForConnected(kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return extra.state() == QAbstractSocket::UnconnectedState; }, kWait));
    EXPECT_EQ(bridge_->clientCount(), 16);
    EXPECT_TRUE(events_.lines.last().endsWith(QStringLiteral("слишком много подключений")));
}

// A flood of refused connections: one line at once, then one line per address a minute, however many.
TEST_F(BridgeTest, RefusedConnectionsAreSummedPerAddressAndWindow) {
    bridge_->setAdmission([](const QHostAddress&) { return false; });
    // The window length in milliseconds. Refusals inside a window are summed into later lines
    // instead of getting one line each.
    bridge_->setRefusalWindow(400);
    constexpr int kRefused = 300;
    int closed = 0;
    for (int i = 0; i < kRefused; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port_);
        ASSERT_TRUE(s.waitForConnected(kWait));
        // Counted rather than asserted, so that one slow close does not end the loop early.
        if (QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, kWait))
            ++closed;
    }
    EXPECT_EQ(closed, kRefused);
    const QString first = QStringLiteral("COM1: Удаленный клиент (127.0.0.1) не допущен: адрес не разрешен");
    // Waits until a summary line has followed the single full refusal line.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return events_.lines.size() >= 2 && !events_.lines.last().contains(first); }, kWait));
    QTest::qWait(1000); // windows without refusals add nothing
    int summed = 0;
    for (const QString& line : events_.lines) {
        const QString prefix = QStringLiteral("COM1: Удаленный клиент (127.0.0.1): не допущено еще ");
        if (line.startsWith(prefix))
            summed += line.mid(prefix.size()).section(u' ', 0, 0).toInt();
    }
    EXPECT_EQ(events_.lines.count(first), 1);
    // The first refusal got its own line, so the summaries must account for the other 299.
    EXPECT_EQ(summed, kRefused - 1) << events_.lines.join(u'\n').toStdString();
    EXPECT_LE(events_.lines.size(), 1 + 10) << "one line per window";
    EXPECT_EQ(bridge_->clientCount(), 0);

    // Quiet for a window: the next refusal is told at once again.
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, port_);
    ASSERT_TRUE(again.waitForConnected(kWait));
    // The quiet second is longer than the 400 ms window, so this refusal gets the full first line
    // again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events_.lines.last() == first; }, kWait));
}

// A client that stays silent past the idle timeout is closed and its slot freed; one that talks stays.
TEST_F(BridgeTest, SilentClientsAreClosedAfterTheIdleTimeout) {
    // The timeout is in seconds, as the expected line "1 с" shows.
    bridge_->setIdleTimeout(1);
    auto talking = connectClient();
    auto silent = connectClient();
    ASSERT_EQ(bridge_->clientCount(), 2);
    QElapsedTimer since;
    since.start();
    // Writing every 200 ms keeps the talking client active. The 2500 ms loop gives the silent
    // client well over the one-second timeout.
    while (since.elapsed() < 2500) {
        talking->write("x");
        talking->flush();
        QTest::qWait(200);
    }
    EXPECT_EQ(silent->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(talking->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(bridge_->clientCount(), 1);
    EXPECT_TRUE(events_.lines.contains(
        QStringLiteral("COM1: Удаленный клиент (127.0.0.1) молчит 1 с, соединение закрыто")))
        << events_.lines.join(u'\n').toStdString();
}

TEST(SerialBridge, SettingsAtStartAndFromTheDialog) {
    // A path that cannot open, so the bridge runs with its serial port closed.
    qputenv("KELCON_COM2", "/nonexistent/tty");
    EventLog events;
    SerialBridge bridge(2, events.sink());
    EXPECT_EQ(serialDeviceName(2), QStringLiteral("/nonexistent/tty"));
    // Before any load, the serial settings already default to 9600 baud.
    EXPECT_EQ(bridge.serialPort().baudRate(), 9600);

    // Start-up with a blank setting: defaults applied (the store writes them back), nothing listens.
    ComPortParams defaults;
    defaults.port = kDefaultCom2Port;
    bridge.load(defaults);
    EXPECT_FALSE(bridge.isListening());
    // kDefaultCom2Port is 5001. The port is stored even though nothing listens.
    EXPECT_EQ(bridge.tcpPort(), 5001);
    EXPECT_EQ(bridge.serialPort().baudRate(), 9600);
    EXPECT_TRUE(events.lines.isEmpty());

    const quint16 port = freePort();
    // The first field switches the bridge on and the last is the TCP port. The checks below show
    // the middle four codes yield 38400 baud, 7 data bits, two stop bits and odd parity.
    ComPortParams p{true, 10, 2, 2, 1, port};
    bridge.reconfigure(p);
    EXPECT_TRUE(bridge.isListening());
    EXPECT_EQ(bridge.tcpPort(), port);
    EXPECT_EQ(bridge.serialPort().baudRate(), 38400);
    EXPECT_EQ(bridge.serialPort().dataBits(), QSerialPort::Data7);
    EXPECT_EQ(bridge.serialPort().stopBits(), QSerialPort::TwoStop);
    EXPECT_EQ(bridge.serialPort().parity(), QSerialPort::OddParity);
    EXPECT_EQ(events.lines.last(), QStringLiteral("COM2: Старт сервиса удаленного доступа"));

    // A client of a port that will not open stays connected and silent.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(client.waitForConnected(kWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.clientCount() == 1; }, kWait));
    EXPECT_FALSE(bridge.isSerialOpen());
    // At this point only the start line exists: neither the client nor the failed serial open has
    // added one.
    EXPECT_EQ(events.lines.size(), 1);

    p.on = false;
    bridge.reconfigure(p);
    EXPECT_FALSE(bridge.isListening());
    EXPECT_EQ(events.lines.last(), QStringLiteral("COM2: Остановлен сервис удаленного доступа"));

    // A TCP port taken by someone else is reported, not silently ignored.
    QTcpServer other;
    // Port 0 lets the system pick a free port, which the other server then holds.
    ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
    p.on = true;
    p.port = other.serverPort();
    bridge.reconfigure(p);
    EXPECT_FALSE(bridge.isListening());
    EXPECT_EQ(events.lines.last(), QStringLiteral("COM2: Не удалось открыть TCP порт %1").arg(p.port));
    qunsetenv("KELCON_COM2");
}
