/*
 * Tests a NodeClient against a local QTcpServer that stands in for a remote node, with a headless
 * Console, a manual clock and recorded views. Each fixture test builds the Console, registers the
 * client as its remote link, starts it and writes the server's port into the settings;
 * connectAndAccept then connects and reads the 31-byte greeting off the server side. The tests
 * check the greeting bytes, loss of the link and reconnection at the minute, how requests are
 * framed (scrambled with the network password or plain), and how replies that arrive in pieces are
 * joined and routed to the list, trend or open-device consumers. Two plain tests check how an
 * address is taken from an entry and where sensor records land in a device record.
 */
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "can/DeviceRecord.h"
#include "core/Cp1251.h"
#include "devicewin/DeviceContext.h"
#include "nodelink/ClientSensors.h"
#include "nodelink/NodeClient.h"
#include "nodelink/Scramble.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace kelcon;

// Google Test finds this overload for QString, so a failed comparison prints the text instead of
// raw bytes.
void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}

namespace {

// Lets the event loop run until the condition holds; the deadline only guards against a hang.
bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        // The deadline is checked only after the condition fails, so a condition that already
        // holds returns true even with a zero limit.
        if (deadline.hasExpired())
            return false;
        // Runs socket signals and the client's slots in this thread for up to 20 ms at a time, so
        // the condition is seen soon after it becomes true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Each int is cut to a char, so 0xFF becomes a byte with all bits set, which lets a test write raw
// bytes without escapes.
QByteArray bytes(std::initializer_list<int> list) {
    QByteArray out;
    for (int b : list)
        out.append(char(b));
    return out;
}

// Keeps every call a RemoteReplyConsumer receives, so the tests can count deliveries and check
// their order.
struct RecordingConsumer : RemoteReplyConsumer {
    QList<QPair<Code, QByteArray>> replies;
    QStringList statuses;
    QList<int> progress;
    int hides = 0;
    std::optional<ZoneSummary> summary;

    void takeReply(Code code, QByteArrayView message) override {
        replies.append({code, message.toByteArray()});
    }
    void takeZoneSummary(const ZoneSummary& s) override { summary = s; }
    void showStatus(const QString& t) override {
        // A status equal to the last one is not added again, so the list holds changes only; the
        // trend check expects a single "Получаем данные..." because of this.
        if (statuses.isEmpty() || statuses.back() != t)
            statuses << t;
    }
    void showProgress(int percent) override { progress << percent; }
    void hideProgress() override { ++hides; }
};

class NodeClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ConsoleEnv env = headlessEnv(dir.path(), clock, views);
        env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
        console = std::make_unique<Console>(env);
        client = std::make_unique<NodeClient>(NodeClient::Deps{
            console->stateForOwners(), console->log(), console->view(), console->popup(), console->prompt()});
        // The client is registered before start() runs.
        console->setRemoteLink(client.get());
        ASSERT_TRUE(console->start());
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        // The port is chosen by the system and is written after start; the client reads it when
        // connectTo runs.
        stateForTest(*console).settings.remotePort = server.serverPort();
        // Drops the startup events so that texts() in the tests holds only the link's own
        // messages.
        views.events.clear();
    }

    // Connects and takes the server's end of the connection with the greeting read off.
    QTcpSocket* connectAndAccept() {
        // The address is taken from between the parentheses of the entry, here 127.0.0.1.
        client->connectTo(QStringLiteral("Котельная (127.0.0.1)"));
        if (!waitFor([&] { return server.hasPendingConnections(); }))
            return nullptr;
        QTcpSocket* peer = server.nextPendingConnection();
        // The greeting bytes and the link-up state arrive as separate events, so the wait needs
        // both before the greeting is read.
        if (!waitFor([&] { return peer->bytesAvailable() >= 31 && console->state().remoteLinkUp(); }))
            return nullptr;
        greeting = peer->read(31);
        return peer;
    }

    // The result of the wait is ignored: on timeout fewer bytes come back and the comparison fails
    // instead of the test hanging.
    QByteArray readExactly(QTcpSocket* peer, qsizetype n) {
        waitFor([&] { return peer->bytesAvailable() >= n; });
        return peer->read(n);
    }

    // The client is destroyed before the console, because members are destroyed in reverse order.
    // Clearing the console's pointer first keeps it from using the freed client. The open-device
    // pointer refers to a local object that has already gone by this point.
    void TearDown() override {
        client->setOpenDevice(nullptr);
        console->setRemoteLink(nullptr);
    }

    QTemporaryDir dir;
    // The clock starts at second 5, not 0; the first test shows that reconnection waits for a tick
    // at second 0.
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews views;
    std::unique_ptr<Console> console;
    std::unique_ptr<NodeClient> client;
    QTcpServer server;
    QByteArray greeting;
};

TEST_F(NodeClientTest, LinkGreetsBreaksAndComesBackAtTheNextMinute) {
    stateForTest(*console).settings.logon = QStringLiteral("Диспетчер12345");
    QTcpSocket* peer = connectAndAccept();
    ASSERT_TRUE(peer);
    // "SNU00000000" is 11 bytes. The logon "Диспетчер12345" is cut to its first 10 characters,
    // which are 10 bytes in Windows-1251, and 10 blanks fill the name to 20, giving 31 bytes in
    // all.
    EXPECT_EQ(greeting,
              QByteArray("SNU00000000") + toCp1251(QStringLiteral("Диспетчер1")) + QByteArray(10, ' '));
    EXPECT_TRUE(console->state().remoteMode());
    EXPECT_EQ(views.texts(),
              QStringList({QStringLiteral("Попытка соединения..."),
                           QStringLiteral("Подключились к удаленному узлу - Котельная (127.0.0.1)")}));
    EXPECT_EQ(views.title, QStringLiteral("Диспетчеризация KEL Подключены к Котельная (127.0.0.1)"));

    // A reply no server can send: negative length word. The client gives the connection up.
    views.events.clear();
    peer->write(QByteArray("QTP") + bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(waitFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }));
    ASSERT_TRUE(waitFor([&] { return !console->state().remoteLinkUp(); }));
    EXPECT_EQ(views.texts(),
              QStringList{QStringLiteral("Разорвано соединение с удаленным узлом: Котельная (127.0.0.1)")});
    // Remote mode survives the lost link, which is what lets the minute tick try again.
    EXPECT_TRUE(console->state().remoteMode());

    // Within the minute nothing happens; at second 0 the tick reconnects and the client greets again.
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 30)));
    console->tick();
    QCoreApplication::processEvents();
    // At 12:00:30 the tick makes no attempt.
    EXPECT_FALSE(server.hasPendingConnections());
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 1, 0)));
    console->tick();
    ASSERT_TRUE(waitFor([&] { return server.hasPendingConnections(); }));
    QTcpSocket* again = server.nextPendingConnection();
    EXPECT_EQ(readExactly(again, 31).left(11), QByteArray("SNU00000000"));
    ASSERT_TRUE(waitFor([&] { return console->state().remoteLinkUp(); }));

    // The server going away.
    views.events.clear();
    again->close();
    ASSERT_TRUE(waitFor([&] { return !console->state().remoteLinkUp(); }));
    EXPECT_EQ(views.texts(),
              QStringList{QStringLiteral("Разорвано соединение с удаленным узлом: Котельная (127.0.0.1)")});

    // Nobody listening any more: the attempt of the next minute reports an error.
    server.close();
    views.events.clear();
    clock.set(QDateTime(QDate(2030, 4, 1), QTime(12, 2, 0)));
    console->tick();
    const QString refused = QStringLiteral("Ошибка подключения к удаленному узлу - Котельная (127.0.0.1)");
    ASSERT_TRUE(waitFor([&] { return views.texts().contains(refused); }));
    // The refused attempt is reported once, as an event line only.
    EXPECT_EQ(views.texts().count(refused), 1);
    EXPECT_TRUE(views.errors.isEmpty() && views.infos.isEmpty()) << "no box for a failed connection";

    // "Отключиться": no more attempts.
    client->toggle({});
    EXPECT_FALSE(console->state().remoteMode());
    EXPECT_EQ(views.title, QStringLiteral("Диспетчеризация KEL"));
    EXPECT_EQ(client->sendRequest(buildListRequest(Code::GTP)), false);
    EXPECT_EQ(
        views.infos.value(0),
        QStringLiteral("Нет связи с удаленным узлом: Котельная (127.0.0.1)\nВыполните переподключение"));
}

TEST_F(NodeClientTest, RequestsGoScrambledOrPlainAndRepliesReachTheirWindow) {
    stateForTest(*console).settings.changesOverNetwork = true;
    stateForTest(*console).settings.networkPassword = QStringLiteral("пароль7");
    QTcpSocket* peer = connectAndAccept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(greeting, QByteArray("SNU00000000") + QByteArray(20, ' '))
        << "an empty logon name gives 20 blanks";
    const QByteArray password = toCp1251(QStringLiteral("пароль7"));
    RequestSender& rq = console->requests();

    const std::uint32_t key = makeDeviceKey(12, 8);
    // Both words carry kServiceBit. The test shows that the first goes out protected (ZPC) and the
    // second plain (ZCN). The exact bits are used as they stand.
    const std::uint32_t stepUp = key | kServiceBit | (1u << 13) | (3u << 8) | 1u;
    const std::uint32_t plain = key | kServiceBit | (7u << 13) | 3u;
    // A word with 0xA000 set, sent with data, goes out as a scrambled CPM frame.
    const std::uint32_t settings = key | 0xA000u;
    const std::uint8_t data[5] = {0x1E, 1, 3, 0, 0};

    EXPECT_EQ(rq.sendRequest(5, stepUp), 0);
    const QByteArray zpc = readExactly(peer, 12);
    // A ZPC frame is 12 bytes, scrambled with the Windows-1251 bytes of the password.
    EXPECT_EQ(zpc, buildZpc(5, stepUp, password));
    EXPECT_TRUE(verifyZpc(zpc, password, true));
    // A check with another password fails, so the bytes depend on the password.
    EXPECT_FALSE(verifyZpc(zpc, "пароль8", true)) << "the bytes really are scrambled";
    EXPECT_EQ(rq.sendRequest(0, plain), 0);
    EXPECT_EQ(readExactly(peer, 11), buildZcn(0, plain));
    EXPECT_EQ(rq.sendData(0, settings, data, 5), 0);
    const QByteArray cpm = readExactly(peer, 18);
    const auto accepted = verifyCpm(cpm, password, true);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->ident, settings);
    EXPECT_EQ(accepted->count, 5);
    // Plain data goes out as a CAN frame: 12 bytes of header and ident plus 2 of data, 14 in all.
    EXPECT_EQ(rq.sendData(3, plain, data, 2), 0);
    EXPECT_EQ(readExactly(peer, 14), buildCan(3, plain, std::span(data, 2)));

    // Without changes over the network the protected requests are dropped, and the window is told
    // so ("Ошибка передачи запроса").
    stateForTest(*console).settings.changesOverNetwork = false;
    // A return of 1 means the request was dropped and nothing was written.
    EXPECT_EQ(rq.sendRequest(0, stepUp), 1);
    EXPECT_EQ(rq.sendData(0, settings, data, 5), 1);
    EXPECT_EQ(rq.sendRequest(0, plain), 0);
    EXPECT_EQ(readExactly(peer, 11), buildZcn(0, plain)) << "only the plain request went out";

    // A list reply in two pieces is handed over once, whole.
    RecordingConsumer list, trend;
    client->setActiveList(&list);
    client->setTrend(&trend);
    EXPECT_TRUE(client->sendRequest(buildListRequest(Code::GTP)));
    EXPECT_EQ(readExactly(peer, 3), QByteArray("GTP"));
    TablIPTP row;
    row.priborNo = 12;
    row.typeNo = 8;
    const QByteArray qtp = buildRecordReply<TablIPTP>(Code::QTP, std::span(&row, 1));
    peer->write(qtp.left(20));
    peer->flush();
    // The condition is never true, so this only lets the loop run for 100 ms. Only 20 bytes have
    // arrived, so no reply may be handed over yet.
    waitFor([&] { return false; }, 100);
    EXPECT_TRUE(list.replies.isEmpty());
    // The rest of QTP and a whole QTT arrive in one write. The list gets QTP once, whole, and the
    // summary from QTT, whose average is the middle value, 21.
    peer->write(qtp.mid(20) + buildQtt(18, 21, 24));
    ASSERT_TRUE(waitFor([&] { return list.summary.has_value(); }));
    ASSERT_EQ(list.replies.size(), 1);
    EXPECT_EQ(list.replies[0].first, Code::QTP);
    EXPECT_EQ(list.replies[0].second, qtp);
    EXPECT_EQ(list.summary->avgTemp, 21);

    // A trend arriving in pieces shows its progress, then goes to the trend window once.
    std::vector<SpTrend> points(1000);
    const QByteArray qrt = buildRecordReply<SpTrend>(Code::QRT, points);
    // 1000 records are sent in four chunks of 4000 bytes. After each chunk the test waits up to 2
    // s for one more progress value, then sends the rest in one write.
    for (int part = 0; part < 4; ++part) {
        peer->write(qrt.mid(part * 4000, 4000));
        peer->flush();
        waitFor([&] { return trend.progress.size() > part; }, 2000);
    }
    peer->write(qrt.mid(16000));
    ASSERT_TRUE(waitFor([&] { return !trend.replies.isEmpty(); }));
    EXPECT_EQ(trend.replies.size(), 1);
    EXPECT_EQ(trend.replies[0].second, qrt);
    ASSERT_FALSE(trend.progress.isEmpty());
    // The progress shown stays below 100, and the last piece goes straight to the window.
    EXPECT_LT(trend.progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(trend.progress.begin(), trend.progress.end()));
    EXPECT_EQ(trend.statuses, QStringList{QStringLiteral("Получаем данные...")});
    EXPECT_GE(trend.hides, 1);

    // The alarm log ends with "Готово" in the list window.
    peer->write(buildAlarmLogReply(std::nullopt));
    ASSERT_TRUE(waitFor([&] { return list.replies.size() == 2; }));
    EXPECT_EQ(list.replies[1].first, Code::QSA);
    EXPECT_EQ(list.statuses.back(), QStringLiteral("Готово"));

    // Relayed frames: only the open device on its own node is decoded, and the window redrawn.
    std::unique_ptr<TUstr> device = createDeviceRecord(2, 12, 7, 3);
    device->KeyUstr = deviceKey(makeDeviceKey(12, 2));
    struct : DevicePrompt {
        void information(const QString&) override {}
        bool question(const QString&, const QString&) override { return false; }
    } prompt;
    DeviceContext open(console->state(), console->requests(), prompt, clock);
    struct : RefreshTarget {
        int refreshes = 0;
        void Refresh() override { ++refreshes; }
    } window;
    ChainScope chain(open, device.get(), &window);
    client->setOpenDevice(&open);
    TCanFrame outside;
    outside.ident = makeDeviceKey(12, 2) | kOutsideTempBroadcast;
    outside.len = 2;
    // -12 is stored as its byte and is expected back as TempUlic -12, read as signed.
    outside.data[0] = std::uint8_t(-12);
    outside.data[1] = 3;
    TCanFrame otherDevice = outside;
    otherDevice.ident = makeDeviceKey(13, 2) | kOutsideTempBroadcast;
    otherDevice.data[0] = 5;
    TCanFrame otherNode = outside;
    otherNode.data[0] = 6;
    // Only the third frame matches both the device key and node 7: the first has another key and
    // the second comes from node 8.
    peer->write(buildRelayedCan(7, otherDevice) + buildRelayedCan(8, otherNode) +
                buildRelayedCan(7, outside) +
                buildSdp(7, 0, QDateTime(QDate(2030, 4, 1), QTime(12, 0)),
                         std::vector{makeSdpRecord(4, 0, 2.5f, "Давление")}));
    // Two redraws: one for the outside temperature frame and one for the SDP record of node 7.
    ASSERT_TRUE(waitFor([&] { return window.refreshes == 2; }));
    EXPECT_EQ(device->TempUlic, -12);
    EXPECT_EQ(device->AnalogDatc[0].Kod, 4);
    EXPECT_FLOAT_EQ(device->AnalogDatc[0].Znac, 2.5f);
}

TEST(NodeClientEntry, TheAddressIsBetweenTheFirstParentheses) {
    const struct {
        const char* entry;
        const char* address;
    } cases[] = {
        {"Котельная (192.168.1.5)", "192.168.1.5"},
        {"Диспетчер ( kel-disp.local )", "kel-disp.local"},
        {"Узел (10.0.0.7) (старый)", "10.0.0.7"},
        {"без адреса", ""},
        {"", ""},
    };
    // Text between the first pair of parentheses, trimmed; without parentheses the result is
    // empty.
    for (const auto& c : cases)
        EXPECT_EQ(NodeClient::addressOf(QString::fromUtf8(c.entry)), QString::fromUtf8(c.address)) << c.entry;
}

TEST(ClientSensors, NewCodesTakeTheEntryAfterTheLastOneInUse) {
    std::unique_ptr<TUstr> device = createDeviceRecord(8, 4, 9, 2);
    const std::vector<SdpRecord> first = {makeSdpRecord(1, 0, 1.f, "P1"), makeSdpRecord(2, 2, 2.f, "P2"),
                                          makeSdpRecord(3, 0, 3.f, "P3")};
    // The device's node is 9, so these records are applied; P3, the third new code, lands in entry
    // 2.
    EXPECT_TRUE(applySensorRecords(*device, 9, first));
    EXPECT_EQ(device->AnalogDatc[2].Name, QStringLiteral("P3"));
    EXPECT_FALSE(applySensorRecords(*device, 8, first)) << "another node's readings";
    const std::vector<SdpRecord> later = {makeSdpRecord(2, 0, 7.f, "P2"), makeSdpRecord(5, 0, 5.f, "P5"),
                                          makeSdpRecord(1, 4, 9.f, "P1")};
    // Code 2 updates entry 1 and code 1 with a 4 is skipped. Code 5 finds no free entry, so it is
    // stored nowhere.
    applySensorRecords(*device, 9, later);
    EXPECT_FLOAT_EQ(device->AnalogDatc[1].Znac, 7.f);
    EXPECT_FLOAT_EQ(device->AnalogDatc[0].Znac, 1.f) << "a reading of another building is skipped";
    for (const AnalogReading& a : device->AnalogDatc)
        EXPECT_NE(a.Kod, 5) << "a fourth code has no entry to go to";
}

} // namespace

int main(int argc, char** argv) {
    // The application object must exist before any socket or event processing in the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
