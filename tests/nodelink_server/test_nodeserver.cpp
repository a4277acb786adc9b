/*
 * Tests the node link server end to end: command-log texts and peer-name parsing as pure
 * functions, the log-union and trend builders against a temporary database file, and then a
 * running console with its NodeServer on a local port. QTcpSocket peers play consoles, GSM nodes
 * and tunnel clients. Everything runs in one thread: pumpUntil spins the Qt event loop until a
 * condition holds, so each send must be followed by a wait on a reply, an event text or a closed
 * socket before asserting. ServerTest builds the console, server, alarm delivery and timed tasks
 * in SetUp and unhooks them in reverse order in TearDown, while a ManualClock lets tests step
 * seconds and minutes.
 */
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/FreePort.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "can/DeviceRecord.h"
#include "can/Requests.h"
#include "core/Cp1251.h"
#include "devicewin/DeviceContext.h"
#include "nodelink/CommandLog.h"
#include "nodelink/NodeServer.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"
#include "storage/Db.h"
#include "storage/EventWriter.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "system/Console.h"
#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace kelcon;

namespace {

// Socket traffic in one thread: the loop runs until the condition holds. The limit only keeps a
// broken build from hanging; nothing is measured.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    // The timer bounds the wait. On timeout the caller gets false; the Peer constructor and take
    // ignore it, so a later assertion reports the failure instead of the test hanging.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        // Each round lets queued socket signals and the server's handlers run for up to 5 ms, then
        // sleeps 200 µs so the loop does not spin a core while other threads of the console work.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// A peer of the server played by the test: a console or a GSM node.
struct Peer {
    // The socket of the test's end of the connection. It lives as long as the Peer, so the peer's
    // connection closes when the Peer goes out of scope.
    QTcpSocket socket;
    // Bytes received and not yet taken. Tests also read it directly to check that nothing has
    // arrived yet.
    QByteArray in;

    explicit Peer(quint16 port) {
        // readyRead is only delivered while events are processed, so in grows only inside
        // pumpUntil and never between two statements of a test.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        // Waits for the connection. If it never comes, the peer is left unconnected and every
        // later wait on it times out.
        pumpUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray& bytes) {
        // Queued in the socket's buffer; flush hands as much as it can to the system right away
        // rather than at the next pass of the loop.
        socket.write(bytes);
        socket.flush();
    }
    QByteArray take(qsizetype n) {
        // If the wait times out, fewer than n bytes come back, and the comparison in the test
        // fails with what did arrive.
        pumpUntil([&] { return in.size() >= n; });
        // Only the first n bytes are consumed. Anything after them stays in in for the next take,
        // so two replies that arrive together are split correctly.
        const QByteArray out = in.left(n);
        in.remove(0, out.size());
        return out;
    }
    // A reply with a length word, whole.
    QByteArray takeReply() {
        // A reply head is 7 bytes: three bytes, then a 4-byte payload length at offset 3.
        pumpUntil([&] { return in.size() >= 7; });
        std::int32_t length = 0;
        // The length is copied in host byte order. A payload of 10 bytes makes takeReply take 17
        // bytes in all.
        std::memcpy(&length, in.constData() + 3, 4);
        return take(7 + length);
    }
    bool waitClosed() {
        // Waits for the server's close to reach this socket.
        return pumpUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }
    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

} // namespace

// ---------------------------------------------------------------- command texts

TEST(CommandLogText, EveryCommandReadsAsTheOperatorExpects) {
    // By the expected texts, makeDeviceKey(5, 2) reads as KEL-02 at address 0005, (12, 6) as
    // KEL-06 at 0012 and (7, 8) as KEL-08 at 0007.
    const std::uint32_t kel02 = makeDeviceKey(5, 2);
    const std::uint32_t kel06 = makeDeviceKey(12, 6);
    const std::uint32_t kel08 = makeDeviceKey(7, 8);
    // Builds a LoggedCommand from a code and an ident word. The params are copied to the front of
    // the params array and paramCount records how many there are, so a case given {1} has
    // paramCount 1. The selector is the extra number the GRT and GDT cases pass alongside.
    const auto cmd = [](Code code, std::uint32_t ident, std::initializer_list<std::uint8_t> params = {},
                        std::int32_t selector = 0) {
        LoggedCommand c;
        c.code = code;
        c.ident = ident;
        std::copy(params.begin(), params.end(), c.params.begin());
        c.paramCount = int(params.size());
        c.selector = selector;
        return c;
    };
    // GTT carries building and floor in fields of their own rather than in params. Floor 2 appears
    // in the text as "этажа ID:2".
    LoggedCommand gtt = cmd(Code::GTT, 0);
    gtt.building = 4;
    gtt.floor = 2;
    struct Case {
        const char* name;
        LoggedCommand command;
        const char* text;
    };
    // Each expected text is compared exactly, spaces included. Double spaces, and trailing spaces
    // where an item has no name, are part of what commandText is checked to produce.
    const Case cases[] = {
        {"plain value", cmd(Code::CAN, kel02 | 0x8000, {1}), "Клиент (N) передал значение параметра"},
        {"weekend mode for one building", cmd(Code::CPM, kel02 | 0xA000, {0x1E, 1, 3, 0, 0}),
         "Клиент (N) запросил для всех устройств включение режима \"выходные\"  для здания ID:3"},
        {"KEL-06 set-point for a zone", cmd(Code::CPM, kel06 | 0xA000, {0x01, 22, 0, 0, 5}),
         "Клиент (N) запросил для устройств KEL-06 установить поддерживаемую температуру 22°C для зоны ID:5"},
        {"infinite reduction everywhere", cmd(Code::CPM, kel02 | 0xA000, {0x02, 0, 0, 0, 0}),
         "Клиент (N) запросил для всех устройств установить величину суточного уменьшения \"бесконечность\" "
         "для всех зданий"},
        {"BCD hour, floor and building", cmd(Code::CPM, kel02 | 0xA000, {0x03, 0x21, 2, 1, 0}),
         "Клиент (N) запросил для всех устройств установить начало суточного уменьшения 21ч для этажа ID:1 "
         "для здания ID:2"},
        {"day name", cmd(Code::CPM, kel02 | 0xA000, {0x07, 6}),
         "Клиент (N) запросил для всех устройств установить день начала недельного уменьшения "
         "\"воскресенье\" "
         "для всех зданий"},
        {"day out of range", cmd(Code::CPM, kel02 | 0xA000, {0x09, 7}),
         "Клиент (N) запросил для всех устройств установить день окончания недельного уменьшения  для всех "
         "зданий"},
        {"zone summary", gtt, "Клиент (N) запросил список текущих температур зон здания ID:4 этажа ID:2"},
        {"return line of KEL-02", cmd(Code::GRT, kel02, {44}, 44),
         "Клиент (N) запросил у KEL-02 (адрес № 0005)  кривую температуры обратки 2 контура"},
        {"return line on KEL-08 names nothing", cmd(Code::GRT, kel08, {12}, 12),
         "Клиент (N) запросил у KEL-08 (адрес № 0007)  кривую температуры "},
        {"KEL-06 circuit 5", cmd(Code::GRT, kel06, {128}, 128),
         "Клиент (N) запросил у KEL-06 (адрес № 0012)  кривую температуры 5 контура"},
        {"recirculation", cmd(Code::GRT, kel08, {140}, 140),
         "Клиент (N) запросил у KEL-08 (адрес № 0007)  кривую температуры контура рециркуляции ГВС"},
        {"sensor", cmd(Code::GDT, 0x8000FF10u, {3}, 256 + 3),
         "Клиент (N) запросил у здания адрес № 3 кривую датчика №3"},
        {"sensor 0", cmd(Code::GDT, 0x8000FF10u, {0}, 256), "Клиент (N) запросил кривую датчика №0"},
        {"outside", cmd(Code::GUT, kel02 | 0xFF05),
         "Клиент (N) запросил у KEL-02 (адрес № 0005)  кривую уличной температуры"},
        {"delete", cmd(Code::DNW, 0), "Клиент (N) запросил удаление из списка неактивных устройств"},
        {"hot water of KEL-08", cmd(Code::ZCN, kel08 | 0x80008004u),
         "Клиент (N) запросил у KEL-08 (адрес № 0007) параметры контура ГВС"},
        {"circuit 6 of KEL-06", cmd(Code::ZCN, kel06 | 0x8000A004u),
         "Клиент (N) запросил у KEL-06 (адрес № 0012) параметры 6 контура"},
        {"all names", cmd(Code::ZCN, kel02 | 0x8000E005u),
         "Клиент (N) запросил у KEL-02 (адрес № 0005) все названия"},
        {"minimum of circuit 2", cmd(Code::ZPC, requestWord(kel02, 1, 1, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-02 (адрес № 0005) увеличить минимальную температуру 2 контура"},
        {"KEL-06 set-point of circuit 1", cmd(Code::ZPC, requestWord(kel06, 0, 1, RequestOp::Decrease)),
         "Клиент (N) запросил у KEL-06 (адрес № 0012) уменьшить поддерживаемую температуру 1 контура"},
        {"curve point", cmd(Code::ZPC, requestWord(kel02, 0, 0x10, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-02 (адрес № 0005) увеличить точку пользовательской кривой при -8°C 1 "
         "контура"},
        {"hot water temperature", cmd(Code::ZPC, requestWord(kel08, 4, 1, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-08 (адрес № 0007) увеличить температуру поддержания ГВС"},
        {"hot water reduction", cmd(Code::ZPC, requestWord(kel08, 4, 5, RequestOp::Decrease)),
         "Клиент (N) запросил у KEL-08 (адрес № 0007) уменьшить величину недельного уменьшения ГВС"},
        {"KEL-06 circuit 5 step", cmd(Code::ZPC, requestWord(kel06, 4, 3, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-06 (адрес № 0012) увеличить начало суточного уменьшения 5 контура"},
        {"boiler delta", cmd(Code::ZPC, requestWord(kel08, 5, 3, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-08 (адрес № 0007) увеличить дельта температуры подачи и обратки котлов"},
        {"boiler rotation", cmd(Code::ZPC, requestWord(kel08, 5, 0x1F, RequestOp::Decrease)),
         "Клиент (N) запросил у KEL-08 (адрес № 0007) выключить ротацию котлов"},
        {"KEL-06 weekend of circuit 3", cmd(Code::ZPC, requestWord(kel06, 2, 0x1E, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-06 (адрес № 0012) включить режим \"выходные\" для 3 контура"},
        {"reset", cmd(Code::ZPC, resetAlarmsWord(kel02)),
         "Клиент (N) запросил у KEL-02 (адрес № 0005) сброс всех аварий"},
        {"unknown step", cmd(Code::ZPC, requestWord(kel02, 0, 0x0A, RequestOp::Increase)),
         "Клиент (N) запросил у KEL-02 (адрес № 0005) "},
        {"lists", cmd(Code::GTZ, 0), "Клиент (N) запросил список т.зон"},
    };
    // The client name N is passed as given, and each case's name is streamed into the failure
    // message so a mismatch says which command it was.
    for (const Case& c : cases)
        EXPECT_EQ(commandText(QStringLiteral("N"), c.command), QString::fromUtf8(c.text)) << c.name;
}

// The lines take the form name followed by the address in parentheses. The name " Котельная " is
// padded with spaces and still comes back trimmed.
TEST(CommandLogText, PeerNamesAndAddresses) {
    const QStringList lines{QStringLiteral(" Котельная  (10.0.0.8)"), QStringLiteral("Диспетчер (10.0.0.7)"),
                            QStringLiteral("Второй (10.0.0.7)")};
    EXPECT_EQ(PeerName(QStringLiteral("10.0.0.7"), lines), QStringLiteral("Диспетчер"));
    EXPECT_EQ(PeerName(QStringLiteral("10.0.0.8"), lines), QStringLiteral("Котельная"));
    EXPECT_EQ(PeerName(QStringLiteral("10.0.0.70"), lines), QStringLiteral("10.0.0.70"));

    // dottedParts returns the four numbers of a dotted address as an array.
    EXPECT_EQ(dottedParts(QStringLiteral("10.0.0.7")), (std::array<int, 4>{10, 0, 0, 7}));
    // Rejected inputs: a name, three or five parts, an empty part, and parts above 255.
    for (const char* notAnAddress :
         {"Диспетчер", "10.0.0", "10.0.0.256", "10.0.0.7.1", "10..0.7", "300.1.1.1", ""})
        EXPECT_FALSE(dottedParts(QString::fromUtf8(notAnAddress))) << notAnAddress;
}

// ---------------------------------------------------------------- builders on a real file

class LogFile : public ::testing::Test {
protected:
    // Each test gets a fresh database file in its own temporary directory, which is removed with
    // the fixture.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        db.create(dir.filePath(QStringLiteral("log.fdb")));
    }
    // Creates a table with the columns of a monthly CAN log and commits at once, so that
    // LogUnionQuery, which looks for existing tables, sees it.
    void table(const QString& name) {
        db.execute(
            QStringLiteral("CREATE TABLE ") + name +
            QStringLiteral(" (DATEINF TIMESTAMP, IDENTCAN INTEGER, UZELIDENT INTEGER DEFAULT 0, "
                           "LENGDATA SMALLINT, DATACAN12 SMALLINT, DATACAN34 SMALLINT, DATACAN56 SMALLINT, "
                           "DATACAN78 SMALLINT)"));
        db.commit();
    }
    QTemporaryDir dir;
    // The connection the builders under test read through.
    DbConnection db{TransactionMode::ReadCommitted};
};

// Month tables are named CAN_ followed by month and two-digit year, as the cases show: CAN_0430
// for April 2030 and CAN_1129 for November 2029.
TEST_F(LogFile, UnionWalksTheMonthsOfThePeriod) {
    const QString sel = QStringLiteral(
        "SELECT DATEINF, IDENTCAN, LENGDATA, DATACAN12, DATACAN34, DATACAN56, DATACAN78 FROM ");
    // With none of the tables present the builder returns no query at all.
    EXPECT_EQ(LogUnionQuery(db, QDate(2030, 3, 15), QDate(2030, 5, 10), QStringLiteral("c")), QString())
        << "no table, no query";

    table(QStringLiteral("CAN_INFR"));
    table(QStringLiteral("CAN_0430"));
    table(QStringLiteral("CAN_0530"));
    // From March to May 2030: CAN_0330 does not exist, so CAN_INFR takes the begin month's place,
    // followed by April and May in order. The alias c follows each table name and the selects are
    // joined by UNION ALL.
    EXPECT_EQ(LogUnionQuery(db, QDate(2030, 3, 15), QDate(2030, 5, 10), QStringLiteral("c")),
              sel + "CAN_INFR c UNION ALL " + sel + "CAN_0430 c UNION ALL " + sel + "CAN_0530 c");
    // From mid-April the begin month's own table exists, and CAN_INFR is left out.
    EXPECT_EQ(LogUnionQuery(db, QDate(2030, 4, 15), QDate(2030, 5, 10), QStringLiteral("c")),
              sel + "CAN_0430 c UNION ALL " + sel + "CAN_0530 c")
        << "the begin month's table replaces CAN_INFR";

    table(QStringLiteral("CAN_1129"));
    table(QStringLiteral("CAN_1229"));
    table(QStringLiteral("CAN_0130"));
    table(QStringLiteral("CAN_0230"));
    // The walk crosses the year end: November and December 2029, then January and February 2030,
    // one select each.
    EXPECT_EQ(LogUnionQuery(db, QDate(2029, 11, 1), QDate(2030, 2, 1), QStringLiteral("c")),
              sel + "CAN_1129 c UNION ALL " + sel + "CAN_1229 c UNION ALL " + sel + "CAN_0130 c UNION ALL " +
                  sel + "CAN_0230 c");
    // May 1 to April 1 gives only the begin month's table.
    EXPECT_EQ(LogUnionQuery(db, QDate(2030, 5, 1), QDate(2030, 4, 1), QStringLiteral("c")),
              sel + "CAN_0530 c")
        << "an end before the begin walks one month";
}

// A trend read a slice at a time gives the bytes of the one query: periods on and off
// midnights, across month ends and a year, days without rows, a month without its index,
// CAN_INFR before the first month, and rows a table holds outside its month.
TEST_F(LogFile, TrendInStepsGivesTheOneQuerysReply) {
    // Five tables: CAN_INFR and the months December 2029 to March 2030.
    for (const char* name : {"CAN_INFR", "CAN_1229", "CAN_0130", "CAN_0230", "CAN_0330"})
        table(QString::fromLatin1(name));
    // Every table except February's gets the log index, so the stepped query is also checked on a
    // month without it.
    for (const char* name : {"CAN_INFR", "CAN_1229", "CAN_0130", "CAN_0330"})
        createLogIndex(db, QString::fromLatin1(name));
    // A trend word of KEL-02 at address 5, the same word the server tests ask for.
    const std::uint32_t word = 0x8008FF09u | makeDeviceKey(5, 2);
    int n = 0;
    // Each call writes six rows at one time: the trend word, kSensorIdent and the word after the
    // trend word, each under node 0 and node 7. The counter n gives every row different data
    // columns, so a row taken twice or dropped changes the bytes.
    const auto row = [&](const char* table, const char* time) {
        // The word after the trend word is one no query asks for; its rows must stay out of every
        // reply.
        for (const std::uint32_t ident : {word, kSensorIdent, word + 1}) {
            for (const UzelIdent node : {0, 7}) {
                ++n;
                db.execute(QStringLiteral("insert into %1 values (:T, :I, :U, 8, :A, :B, :C, :D)")
                               .arg(QString::fromLatin1(table)),
                           {{"T", QDateTime::fromString(QString::fromLatin1(time), Qt::ISODateWithMs)},
                            {"I", int(std::int32_t(ident))},
                            {"U", node},
                            {"A", n % 200},
                            {"B", (n + 1) % 200},
                            {"C", 0x200 + n % 200},
                            {"D", (n + 3) % 200}});
            }
        }
    };
    // CAN_INFR holds rows from before the first month table and within December.
    row("CAN_INFR", "2029-11-20T10:00:00.000");
    row("CAN_INFR", "2029-12-20T10:00:00.000");
    row("CAN_1229", "2029-12-15T12:00:00.000");
    // Rows on both sides of the 2029 year end, down to the last millisecond of December 31.
    row("CAN_1229", "2029-12-31T00:00:00.000");
    row("CAN_1229", "2029-12-31T23:59:59.999");
    row("CAN_0130", "2030-01-01T00:00:00.000");
    row("CAN_0130", "2030-01-01T00:00:00.001");
    row("CAN_0130", "2030-01-10T08:00:00.000");
    row("CAN_0130", "2030-01-10T09:00:00.000");
    row("CAN_0130", "2030-01-31T23:00:00.000");
    row("CAN_0130", "2030-02-01T01:00:00.000"); // outside its month
    row("CAN_0230", "2030-02-10T08:00:00.000");
    row("CAN_0230", "2030-02-11T08:00:00.000");
    row("CAN_0330", "2030-03-01T00:00:00.000");
    row("CAN_0330", "2030-03-02T12:00:00.000");
    row("CAN_0330", "2030-03-31T23:59:00.000");
    db.commit();

    // Times become day counts, the unit the trend builders and TrendQuery take.
    const auto at = [](const char* time) {
        return toDayCount(QDateTime::fromString(QString::fromLatin1(time), Qt::ISODate));
    };
    // leastSlices is the fewest slices the stepped query must read for the period, and rows says
    // whether the one-query reply has any points beyond its 7-byte head.
    struct Period {
        const char *begin, *end;
        int leastSlices;
        bool rows = true;
    };
    const Period periods[] = {
        {"2029-12-31T00:00:00", "2030-01-01T00:00:00", 1}, // both ends open, on midnights
        {"2029-12-30T12:00:00", "2030-01-10T08:30:00", 12},
        {"2029-11-01T00:00:00", "2030-04-01T00:00:00", 60}, // CAN_INFR first, every month
        {"2030-01-31T22:00:00", "2030-02-01T02:00:00", 2},
        {"2030-02-01T00:00:00", "2030-03-03T00:00:00", 3},         // February at once, without its index
        {"2030-03-10T00:00:00", "2030-03-20T00:00:00", 10, false}, // days without rows
        {"2030-03-02T00:00:00", "2030-03-01T00:00:00", 1, false},  // the end before the begin
    };
    // Each period is checked for both nodes and for the three trend kinds, each time against the
    // builder that answers in one query.
    for (const Period& p : periods) {
        const double begin = at(p.begin), end = at(p.end);
        for (const UzelIdent node : {0, 7}) {
            // Steps are driven until one returns the reply, committing after each. The cap of
            // 10000 only stops a query that never finishes.
            const auto stepped = [&](TrendQuery q) {
                std::optional<QByteArray> reply;
                for (int steps = 0; !reply && steps < 10000; ++steps) {
                    reply = q.step(db, 0);
                    db.commit();
                }
                EXPECT_GE(q.slicesRead(), p.leastSlices) << p.begin << " - " << p.end;
                // A query that never finishes gives an empty array, which then differs from the
                // builder's reply.
                return reply.value_or(QByteArray());
            };
            // The one-query reply under test; its size tells whether the period holds any rows.
            const QByteArray temp = BuildTempTrend(db, begin, end, word, 0, node);
            EXPECT_EQ(temp.size() > 7, p.rows) << p.begin;
            EXPECT_EQ(stepped(TrendQuery::temp(begin, end, word, 0, node)), temp)
                << p.begin << " - " << p.end;
            EXPECT_EQ(stepped(TrendQuery::outside(begin, end, word, node)),
                      BuildOutsideTrend(db, begin, end, word, node))
                << p.begin << " - " << p.end;
            EXPECT_EQ(stepped(TrendQuery::sensor(begin, end, 0, node)),
                      BuildSensorTrend(db, begin, end, 0, node))
                << p.begin << " - " << p.end;
        }
    }
}

// Day counts from the start of 2030. Thirty days are served, and 3652 days as well: 2030 to 2040,
// ten years with the two leap days of 2032 and 2036. 3654 days are refused.
TEST(TrendPeriod, OnlyDatesOfTheseCenturiesAndAtMostTenYears) {
    const double d2030 = toDayCount(QDateTime(QDate(2030, 1, 1), QTime(0, 0)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(isServableTrendPeriod(d2030, d2030 + 30));
    EXPECT_TRUE(isServableTrendPeriod(d2030, d2030 + 3652));
    EXPECT_FALSE(isServableTrendPeriod(d2030, d2030 + 3654)) << "more than ten years";
    // NaN and infinity at either end are refused.
    EXPECT_FALSE(isServableTrendPeriod(nan, d2030));
    EXPECT_FALSE(isServableTrendPeriod(d2030, inf));
    // A begin far before the supported years is refused even with a valid end.
    EXPECT_FALSE(isServableTrendPeriod(-1e9, d2030));
    EXPECT_FALSE(isServableTrendPeriod(-200, -100)) << "1899";
    EXPECT_FALSE(isServableTrendPeriod(1e7, 1e7 + 1)) << "far future";
}

// ---------------------------------------------------------------- a running console

class ServerTest : public ::testing::Test {
protected:
    // fake::reset runs first so the adapter the console starts on has fresh state from this test
    // only.
    void SetUp() override {
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        // The headless environment writes into the temporary directory and takes the manual clock
        // and the recording views, so tests read event texts from views and step time with clock.
        ConsoleEnv env = headlessEnv(dir.path(), clock, views);
        console = std::make_unique<Console>(env);
        ASSERT_TRUE(console->start());
        // The server is built from the started console and then registered with it as its node
        // registry; TearDown removes the registration before the server is destroyed.
        server = std::make_unique<NodeServer>(serverDeps(*console));
        console->setNodeRegistry(server.get());
        // Each batch of records the server receives is counted on the console, which the GSM test
        // checks through receivedFrames.
        QObject::connect(server.get(), &NodeServer::recordsReceived, console.get(), &Console::countReceived);
        console->alarms().setDelivery(&delivery);
        // Idle nodes are expired every minute by a task placed before the reopen task; the GSM
        // test drives it with minuteTick.
        console->minuteTasks().insertBefore(QStringLiteral("reopen"), QStringLiteral("expire"),
                                            [this](const QDateTime&) { server->ExpireIdleNodes(); });
        // The hourly task sends the time broadcast only at 3 o'clock and only while timeSync is
        // set, which the time broadcast test sets before its tick.
        console->hourTasks().add(QStringLiteral("time"), [this](const QDateTime& now) {
            if (now.time().hour() == 3 && console->state().settings().timeSync)
                server->sendTimeBroadcast();
        });
    }
    // Unhooks the registry and the delivery first, then destroys the server before the console it
    // was built from.
    void TearDown() override {
        console->setNodeRegistry(nullptr);
        console->alarms().setDelivery(nullptr);
        server.reset();
        console.reset();
    }

    // Where the console's alarms leave it: "SAP" lines are forwarded as they came.
    struct Delivery : AlarmDelivery {
        // Only the last forwarded text is kept; records and mail lines are dropped.
        QByteArray forwardedText;
        void forwardRecord(const TCanFrame&) override {}
        void forwardText(const QByteArray& sap) override { forwardedText = sap; }
        void mailLine(const QString&) override {}
    } delivery;
    // The registry is loaded on start, so rows of SPISUZEL must be there before.
    void listen() { ASSERT_TRUE(server->start(0)); }
    quint16 port() const { return server->serverPort(); }

    // After the writer thread has stored what was dispatched.
    int count(const QString& sql) {
        // Waits up to 20 s for the event writer to commit, then reads the first column of the
        // first row, so sql must return a row.
        EXPECT_TRUE(console->eventWriter().waitCommitted(20000));
        return console->eventDb().query(sql).at(0).at(0).toInt();
    }
    // March's log table without its index: `rows` frames `stepMs` apart from the 10th, every
    // `nth` of them `word` (the rest another word) with the data columns given.
    void logMonth(int rows, int stepMs, int nth, std::uint32_t word, const QString& data) {
        // The console's own event database, so the server's queries find the table.
        DbConnection& db = console->eventDb();
        db.execute(QStringLiteral(
            "CREATE TABLE CAN_0330 (DATEINF TIMESTAMP, IDENTCAN INTEGER, UZELIDENT INTEGER DEFAULT 0, "
            "LENGDATA SMALLINT, DATACAN12 SMALLINT, DATACAN34 SMALLINT, DATACAN56 SMALLINT, "
            "DATACAN78 SMALLINT)"));
        db.commit();
        // One execute block inserts all rows in a single statement. Row i is at 2030-03-10 plus i
        // times stepMs milliseconds, with ident word when i is a multiple of nth and 1 otherwise.
        // For example, 1'500'000 rows at 1 ms span 25 minutes, and nth 50 gives 30'000 rows of
        // word.
        db.executePositional(
            QStringLiteral("execute block as declare i integer = 0; begin while (i < %1) do begin "
                           "insert into CAN_0330 values (dateadd(:i * %2 millisecond to timestamp "
                           "'2030-03-10 00:00'), iif(mod(:i, %3) = 0, %4, 1), 0, 8, %5); "
                           "i = i + 1; end end")
                .arg(rows)
                .arg(stepMs)
                .arg(nth)
                .arg(std::int32_t(word))
                .arg(data),
            {});
        db.commit();
    }
    // The reply to GNW as the table gives it now: the list the reader builds.
    QByteArray inactiveList(DbConnection& db) {
        // The same limits the console holds, so the server's GNW reply can be compared byte for
        // byte.
        const ConsoleSettings& s = console->state().settings();
        return BuildInactiveList(db, clock.now(), s.neact02, s.neact06);
    }
    // True when any recorded event line equals text exactly.
    bool hasEvent(const QString& text) { return views.texts().contains(text); }
    // The minute tick at second 0.
    void minuteTick() {
        // Moves the clock to the next whole minute: from 12:00:05 that is 12:01:00, and from a
        // whole minute it is another 60 s. Then one tick runs the minute tasks.
        clock.set(clock.now().addSecs(60 - clock.now().time().second()));
        console->tick();
    }

    QTemporaryDir dir;
    // The clock starts on 1 April 2030, so the current month's log table is CAN_0430.
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    RecordingViews views;
    std::unique_ptr<Console> console;
    std::unique_ptr<NodeServer> server;
};

TEST_F(ServerTest, ConsoleListsRequestsAndTheCommandLog) {
    DbConnection& db = console->eventDb();
    const QDateTime now = clock.now();
    // Inserts one SPISKEL row under node 0 and commits nothing; the caller commits once after all
    // rows.
    const auto device = [&](int nomer, int type, int zdan, const char* nameZdan, int etaz, int zon, int temp,
                            QDateTime last, int avar2 = 0) {
        db.execute(QStringLiteral(
                       "insert into SPISKEL (UZELIDENT, NAMEUZEL, PRIBORNO, TYPENO, LASTDATE, NOMZDAN, "
                       "NAMEZDAN, NOMETAZ, NAMEETAZ, NOMKONT, NOMZON, NAMEZON, TEMPZON, SPISAVAR2) values "
                       "(0, 'Своя', :N, :T, :L, :Z, :NZ, :E, 'Этаж', 1, :ZON, 'Зал', :TEMP, :A)"),
                   {{"N", nomer},
                    {"T", type},
                    {"L", last},
                    {"Z", zdan},
                    {"NZ", QString::fromUtf8(nameZdan)},
                    {"E", etaz},
                    {"ZON", zon},
                    {"TEMP", temp},
                    {"A", avar2}});
    };
    // Devices 5 (type 2) and 9 (type 7) were last seen an hour ago, and device 5 has SPISAVAR2 4.
    // Device 7 (type 4) was seen now. Four type 6 controllers are in building 1, three of them in
    // zone 4. Devices 40 and 41 in building 5 were seen two hours ago.
    device(5, 2, 3, "Школа", 0, 0, 150, now.addSecs(-3600), 4);
    device(7, 4, 3, "Школа", 0, 0, 150, now);
    device(9, 7, 3, "Школа", 0, 0, 150, now.addSecs(-3600));
    device(20, 6, 1, "Дом", 2, 4, 20, now);
    device(21, 6, 1, "Дом", 2, 4, 21, now);
    device(22, 6, 1, "Дом", 2, 4, 23, now);
    device(30, 6, 1, "Дом", 2, 0, 18, now);
    device(40, 6, 5, "Склад", 1, 0, 19, now.addSecs(-7200));
    device(41, 6, 5, "Склад", 1, 0, 19, now.addSecs(-7200));
    db.commit();
    // The mirror is loaded from the rows just committed, so the list replies and the builders
    // below read the same data.
    console->registerMirror().load(db); // the rows as a start finds them

    // Trend frames straight into the log, so the register rows above keep their times.
    const std::uint32_t trendWord = 0x8008FF09u | makeDeviceKey(5, 2);
    // Appending through FrameLog leaves the SPISKEL rows and their LASTDATE untouched, which
    // dispatching frames would not promise.
    FrameLog frameLog(db);
    frameLog.append(frame(trendWord, {0, 55, 0x20, 60}), now.addSecs(-600), 0);
    frameLog.append(frame(trendWord, {0, 56, 0, 0, 0, 58, 0, 59}), now.addSecs(-300), 0);
    frameLog.append(frame(trendWord, {0, 99, 0, 0, 0, 0, 0, 0}), now.addSecs(-300), 0x77); // another node
    const std::uint32_t outsideWord = 0x0008FF05u | makeDeviceKey(5, 2);
    frameLog.append(frame(outsideWord, {0xF6, 0}), now.addSecs(-200), 0);
    frameLog.append(frame(outsideWord, {0x10}), now.addSecs(-100), 0); // too short to carry a value
    db.commit();
    // The server starts only after the rows exist.
    listen();

    Peer peer(port());
    peer.send(buildConsoleGreeting(QStringLiteral("Диспетчер")));
    // A greeted console is logged by its address.
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Удаленный клиент (127.0.0.1) подключился"); }));

    // Lists from the register in memory equal the table's statements, byte for byte.
    peer.send(buildListRequest(Code::GTP));
    // BuildPointList reads the table; the reply must match it exactly.
    const QByteArray qtp = peer.takeReply();
    EXPECT_EQ(qtp, BuildPointList(db));
    const auto points = readRecords<TablIPTP>(*replyPayload(qtp));
    // Devices 5 and 7 remain. The nonzero SPISAVAR2 of device 5 shows as avar 1, and device 7 has
    // 0.
    ASSERT_EQ(points.size(), 2u) << "type 7 and KEL-06 are not heating points";
    EXPECT_EQ(points[0].priborNo, 5);
    EXPECT_EQ(points[0].avar, 1);
    EXPECT_EQ(textField(points[0].nameZdan), toCp1251(QStringLiteral("Школа")));
    EXPECT_EQ(points[1].avar, 0);

    peer.send(buildListRequest(Code::GTZ));
    const QByteArray qtz = peer.takeReply();
    EXPECT_EQ(qtz, BuildZoneList(db));
    const auto zones = readRecords<TablIPTZ>(*replyPayload(qtz));
    // Zone 4 reports its first controller, 20, and the minimum 20, average 21 and maximum 23 of
    // 20, 21 and 23; the mean of 21.33 comes back as 21.
    ASSERT_EQ(zones.size(), 4u) << "one zone of three controllers and three controllers without a zone";
    const auto zone =
        std::find_if(zones.begin(), zones.end(), [](const TablIPTZ& z) { return z.nomZon == 4; });
    ASSERT_NE(zone, zones.end());
    EXPECT_EQ(zone->priborNo, 20);
    EXPECT_EQ(zone->minTemp, 20);
    EXPECT_EQ(zone->avgTemp, 21);
    EXPECT_EQ(zone->maxTemp, 23);

    peer.send(buildListRequest(Code::GNW));
    const QByteArray qnw = peer.takeReply();
    // With 5 and 60 minutes: the hour-old devices 5 and 9 exceed five minutes, and 40 and 41 at
    // two hours exceed sixty. Device 7 and the building 1 controllers were seen now.
    EXPECT_EQ(qnw, BuildInactiveList(db, clock.now(), 5, 60));
    const auto inactive = readRecords<TablNoActUstr>(*replyPayload(qnw));
    ASSERT_EQ(inactive.size(), 3u) << "5 and 9 (five minutes), 40 and 41 as one row (an hour)";
    std::vector<int> numbers;
    for (const auto& r : inactive)
        numbers.push_back(r.priborNo);
    std::sort(numbers.begin(), numbers.end());
    // Of the pair 40 and 41, only 40 appears, since the two share one row.
    EXPECT_EQ(numbers, (std::vector<int>{5, 9, 40}));

    // GTT for building 1 gets a fixed 6-byte reply without a length word. It gives 18, 20 and 23
    // over the four controllers' 20, 21, 23 and 18, whose mean of 20.5 comes back as 20.
    peer.send(buildGtt(1, 0, 0));
    EXPECT_EQ(peer.take(6), buildQtt(18, 20, 23));

    // No alarm log yet, then one with Cyrillic text, a line of it written by the Windows version:
    // the console reads Windows-1251 lines ended by CR LF.
    peer.send(buildListRequest(Code::GSA));
    // No error file exists yet.
    EXPECT_EQ(peer.takeReply(), buildAlarmLogReply(std::nullopt));
    {
        // Writes the console's error file directly: one Windows-1251 line ended by CR LF and one
        // UTF-8 line ended by LF only.
        QFile f(console->log().errorFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toCp1251(QStringLiteral("01.03.2019 08:00:00 ->Авария насоса\r\n")));
        f.write(QStringLiteral("01.04.2030 11:00:00 ->Авария\n").toUtf8());
    }
    peer.send(buildListRequest(Code::GSA));
    // The reply carries both lines in Windows-1251, each ended by CR LF.
    EXPECT_EQ(peer.takeReply(),
              buildReply(Code::QSA, toCp1251(QStringLiteral("01.03.2019 08:00:00 ->Авария насоса\r\n"
                                                            "01.04.2030 11:00:00 ->Авария\r\n"))));

    // Trends: pairs a short frame does not carry are left out; an absurd period costs nothing.
    const double day = toDayCount(now);
    // A two-day window for node 0. The frame of node 0x77 stays out, and the values come out as 55
    // from the four-byte frame and 56, 0, 58 and 59 from the eight-byte one.
    peer.send(buildGrt(0, day - 1, day + 1, trendWord, 0));
    const auto trend = readRecords<SpTrend>(*replyPayload(peer.takeReply()));
    std::vector<int> values;
    for (const auto& p : trend)
        values.push_back(p.value);
    EXPECT_EQ(values, (std::vector<int>{55, 56, 0, 58, 59}));
    // The first point keeps its frame's time to within 1e-6 of a day, about 0.09 s.
    EXPECT_NEAR(trend[0].dateInf, toDayCount(now.addSecs(-600)), 1e-6);
    // A NaN begin gets an empty QRT reply rather than no reply.
    peer.send(buildGrt(0, std::numeric_limits<double>::quiet_NaN(), day, trendWord, 0));
    EXPECT_EQ(peer.takeReply(), buildReply(Code::QRT, {}));
    // 4000 days exceed the ten-year limit, so the reply is empty too.
    peer.send(buildGrt(0, day - 4000, day, trendWord, 0));
    EXPECT_EQ(peer.takeReply(), buildReply(Code::QRT, {}));

    // Of the two outside frames, only the two-byte one yields a point.
    peer.send(buildGut(0, day - 1, day + 1, outsideWord));
    const auto outside = readRecords<SpTrend>(*replyPayload(peer.takeReply()));
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside[0].value, 0xF6);

    // Every command above was logged with a row for the address-only console.
    EXPECT_TRUE(hasEvent("Клиент (127.0.0.1) запросил список т.пунктов"));
    EXPECT_TRUE(hasEvent("Клиент (127.0.0.1) запросил список текущих температур зон здания ID:1"));
    EXPECT_TRUE(
        hasEvent("Клиент (127.0.0.1) запросил у KEL-02 (адрес № 0005)  кривую температуры 1 контура"));
    // The same command again within its second is counted, not logged: three "GRT" and two "GSA"
    // are one row each, and a line after the second gives the count.
    EXPECT_EQ(count("select count(*) from SPISCMD where IP1=127 and IP2=0 and IP3=0 and IP4=1"), 7);
    EXPECT_EQ(count("select count(*) from SPISCMD where CMD='GTT' and PAR1=1 and PAR2=0"), 1);
    EXPECT_EQ(count(QStringLiteral("select count(*) from SPISCMD where CMD='GRT' and IDENT=%1")
                        .arg(std::int32_t(trendWord))),
              1);
    // After one second, the line with the count of the two further GRT appears.
    clock.advance(1);
    EXPECT_TRUE(pumpUntil([&] {
        return hasEvent("Клиент (127.0.0.1) запросил у KEL-02 (адрес № 0005)  кривую температуры 1 контура "
                        "(повторено еще 2 раз за секунду)");
    }));

    // An alarm forwarded by another node is posted with its own time and the sender's name.
    SpAvar alarm;
    // An alarm of KEL-02 at address 5 stamped 11:30, half an hour before the clock.
    alarm.ident = makeDeviceKey(5, 2);
    alarm.len = 2;
    alarm.data[0] = 1;
    alarm.time = toDayCount(QDateTime(QDate(2030, 4, 1), QTime(11, 30, 0)));
    peer.send(buildPas(alarm));
    ASSERT_TRUE(
        pumpUntil([&] { return !views.events.isEmpty() && views.events.last().endsWith(" на: 127.0.0.1"); }));
    EXPECT_TRUE(views.events.last().startsWith("01.04.2030 11:30:00 ->"))
        << views.events.last().toStdString();
    // The forwarded alarm also turns the console's indicator on.
    EXPECT_TRUE(console->state().alarmIndicatorOn());

    // Frames of the own bus are relayed to the greeted console.
    const TCanFrame state = frame(0x8000F008u | makeDeviceKey(7, 4), {1, 2, 3});
    console->dispatcher().dispatch(state, clock.now(), 0);
    EXPECT_EQ(peer.take(15), buildRelayedCan(0, state));

    // Settings changes: only scrambled with the right password, and never plain.
    stateForTest(*console).settings.changesOverNetwork = true;
    stateForTest(*console).settings.networkPassword = QStringLiteral("пароль");
    // A write word for device 7 composed as in the CPM cases above, with the weekend-mode data for
    // building 3.
    const std::uint32_t write = makeDeviceKey(7, 4) | 0xA000u;
    const std::uint8_t data[5] = {0x1E, 1, 3, 0, 0};
    const auto sync = [&] { // a reply shows that everything before it was handled
        clock.advance(1);   // and is a command of its own second
        peer.send(buildListRequest(Code::GTZ));
        peer.takeReply();
    };
    fake::script().sent.clear();
    views.events.clear();
    // Both carry a password, one a letter short and one wrong. Nothing reaches the adapter and
    // nothing is logged, so only the sync's GTZ line is left in views.
    peer.send(buildCpm(0, write, data, toCp1251(QStringLiteral("парол"))));
    peer.send(buildZpc(0, resetAlarmsWord(makeDeviceKey(7, 4)), "wrong"));
    sync();
    EXPECT_TRUE(fake::script().sent.empty()) << "wrong password: nothing sent";
    EXPECT_EQ(views.texts(), QStringList{QStringLiteral("Клиент (127.0.0.1) запросил список т.зон")})
        << "and nothing logged";

    // The same write word and the reset, now as plain CAN and ZCN without a password.
    peer.send(buildCan(0, write, data));
    peer.send(buildZcn(0, resetAlarmsWord(makeDeviceKey(7, 4))));
    sync();
    EXPECT_TRUE(fake::script().sent.empty()) << "protected words are refused when they come plain";
    EXPECT_TRUE(hasEvent("Клиент (127.0.0.1) передал значение параметра")) << "but logged";
    EXPECT_TRUE(hasEvent("Клиент (127.0.0.1) запросил у KEL-04 (адрес № 0007) ")) << "a reset names no item";

    // With the right password CPM and ZPC go out, and a plain ZCN with the device data word is
    // accepted, so the adapter sends three frames. The first has the write word with the extended
    // flag and five data bytes.
    peer.send(buildCpm(0, write, data, toCp1251(QStringLiteral("пароль"))));
    peer.send(buildZpc(0, resetAlarmsWord(makeDeviceKey(7, 4)), toCp1251(QStringLiteral("пароль"))));
    peer.send(buildZcn(0, deviceDataWord(makeDeviceKey(7, 4))));
    sync();
    ASSERT_EQ(fake::script().sent.size(), 3u);
    EXPECT_EQ(fake::script().sent[0].ident, write | kExtendedFlag);
    EXPECT_EQ(fake::script().sent[0].len, 5);
    EXPECT_EQ(fake::script().sent[1].len, 0x40);
    EXPECT_TRUE(
        hasEvent("Клиент (127.0.0.1) запросил для всех устройств включение режима \"выходные\"  для здания "
                 "ID:3"));

    // Deleting an inactive device.
    peer.send(buildDnw(0, 9, 7));
    sync();
    EXPECT_EQ(count("select count(*) from SPISKEL where PRIBORNO=9"), 0);

    // A read hides the pop-up alarm list.
    stateForTest(*console).alarmIndicatorOn = true;
    views.shown = true;
    sync();
    EXPECT_FALSE(views.shown);
    EXPECT_FALSE(console->state().alarmIndicatorOn());

    // An unknown head from a console ends its connection.
    peer.send("XYZ");
    EXPECT_TRUE(peer.waitClosed());
    // The console's going is logged.
    EXPECT_TRUE(pumpUntil([&] { return hasEvent("Удаленный клиент (127.0.0.1) разорвал соединение..."); }));
}

// The command log's rows go through the event database's writer: while it has let go of the
// file the event lines come at once and the rows wait; then they are stored in order, each
// column as the command gave it.
TEST_F(ServerTest, CommandRowsWaitForTheWriter) {
    // The console greets first so its rows have an address.
    listen();
    Peer peer(port());
    peer.send(buildConsoleGreeting(QStringLiteral("Диспетчер")));
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Удаленный клиент (127.0.0.1) подключился"); }));
    EventWriter& writer = console->eventWriter();
    // Waits until everything so far is committed, then lets the writer go of its file, so later
    // rows must wait.
    ASSERT_TRUE(writer.waitCommitted(20000));
    writer.detach();

    const std::uint32_t word = 0x8008FF09u | makeDeviceKey(5, 2);
    const double day = toDayCount(clock.now());
    // The register is empty, so building 3 floor 2 gets zeros.
    peer.send(buildGtt(3, 2, 0));
    EXPECT_EQ(peer.take(6), buildQtt(0, 0, 0));
    // A second between commands gives each its own row instead of a repeat count.
    clock.advance(1);
    peer.send(buildGrt(0, day - 1, day, word, 0x20));
    peer.takeReply();
    clock.advance(1);
    peer.send(buildListRequest(Code::GTP));
    peer.takeReply();
    EXPECT_TRUE(hasEvent("Клиент (127.0.0.1) запросил список т.пунктов"));
    DbConnection& db = console->eventDb();
    // Nothing has reached SPISCMD, although the GTP line is already in views.
    EXPECT_EQ(db.query(QStringLiteral("select count(*) from SPISCMD")).at(0).at(0).toInt(), 0);

    // Reopening lets the queued rows be written; the commit on this connection ends its old
    // transaction so it sees them.
    writer.reopen();
    ASSERT_TRUE(writer.waitCommitted(20000));
    db.commit();
    QStringList rows;
    // Each row is printed as its time and the other columns: the four address parts, the code, the
    // ident word and five parameters, so GRT's 0x20 shows as 32 in the first parameter.
    for (const DbRow& r : db.query(QStringLiteral("select * from SPISCMD order by DATECMD"))) {
        QStringList values;
        for (int i = 1; i < r.size(); ++i)
            values << r.at(i).toString();
        rows << r.at(0).toDateTime().toString(QStringLiteral("hh:mm:ss ")) + values.join(u' ');
    }
    EXPECT_EQ(rows, (QStringList{
                        QStringLiteral("12:00:05 127 0 0 1 GTT 0 3 2 0 0 0"),
                        QStringLiteral("12:00:06 127 0 0 1 GRT %1 32 0 0 0 0").arg(std::int32_t(word)),
                        QStringLiteral("12:00:07 127 0 0 1 GTP 0 0 0 0 0 0"),
                    }));
}

TEST_F(ServerTest, GsmNodeGreetsPushesAndTunnels) {
    DbConnection& db = console->eventDb();
    // With no node in SPISUZEL, tunnels start at 5000.
    EXPECT_EQ(chooseTunnelPorts(db).com1, 5000) << "the first node ever";
    db.execute("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485) values "
               "(99,'old',6098,6099,6100)");
    // After a node whose highest port is 6100, the next three ports follow it.
    const TunnelPorts after6100 = chooseTunnelPorts(db);
    EXPECT_EQ((std::array<int, 3>{after6100.com1, after6100.com2, after6100.rs485}),
              (std::array<int, 3>{6101, 6102, 6103}));
    db.execute("delete from SPISUZEL");
    // The new node's tunnels are to land on free ports of this machine.
    const int base = freePort();
    db.execute(QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485) values "
                              "(99,'old',0,0,%1)")
                   .arg(base - 1));
    db.commit();
    listen();

    // Holding base plus 2 makes the node's RS-485 tunnel fail to open, which must be logged
    // without refusing the node.
    QTcpServer taken; // the node's RS-485 tunnel port is in use
    ASSERT_TRUE(taken.listen(QHostAddress::Any, quint16(base + 2)));

    // A node number above the 16 bits of a short, to check it is stored whole.
    const UzelIdent node = 0x00ABCDEF;
    Peer gsm(port());
    gsm.send(buildGreeting(node, QStringLiteral("Котельная 1")));
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Удаленный узел (Котельная 1) подключился"); }));
    // The greeting stores the node with its name and the three chosen ports.
    EXPECT_EQ(count(QStringLiteral(
                        "select count(*) from SPISUZEL where UzelIdent=%1 and NameUzel='Котельная 1' and "
                        "PortCOM1=%2 and PortCOM2=%3 and Port485=%4")
                        .arg(node)
                        .arg(base)
                        .arg(base + 1)
                        .arg(base + 2)),
              1);
    EXPECT_EQ(server->nameOfNode(node), QStringLiteral("Котельная 1"));
    EXPECT_TRUE(hasEvent(
        QStringLiteral("Удаленный узел (Котельная 1): не удалось открыть TCP порт %1").arg(base + 2)));

    // A console is connected too: it gets the node's frames and sensor readings relayed.
    Peer remote(port());
    // A console with an empty name, logged by its address.
    remote.send(buildConsoleGreeting(QString()));
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Удаленный клиент (127.0.0.1) подключился"); }));

    // Frames land in the register and the month's log under the node.
    const TCanFrame f1 = frame(0x8000F008u | makeDeviceKey(5, 2), {1, 2, 3, 4, 5, 6, 7, 8});
    const TCanFrame f2 = frame(0x8000F009u | makeDeviceKey(5, 2), {9});
    const RdcRecord records[] = {{clock.now(), f1}, {clock.now(), f2}};
    // The received count comes through the recordsReceived connection made in SetUp.
    const quint32 before = console->state().receivedFrames();
    gsm.send(buildRdc(node, records));
    EXPECT_EQ(remote.take(20 + 13), buildRelayedCan(node, f1) + buildRelayedCan(node, f2));
    EXPECT_EQ(console->state().receivedFrames(), before + 2);
    EXPECT_EQ(
        count(QStringLiteral("select count(*) from SPISKEL where UzelIdent=%1 and PriborNo=5 and TypeNo=2")
                  .arg(node)),
        1);
    // Both frames land in April's table under the node.
    EXPECT_EQ(count(QStringLiteral("select count(*) from CAN_0430 where UzelIdent=%1").arg(node)), 2);

    // Alarm lines.
    QByteArray& forwarded = delivery.forwardedText;
    // A SAP line is forwarded byte for byte as it came, and logged as a cleared alarm naming the
    // node.
    const QByteArray sapCleared = buildSap(node, 0x1234, clock.now(), '0', '8', {});
    gsm.send(sapCleared);
    ASSERT_TRUE(pumpUntil([&] { return !forwarded.isEmpty(); }));
    EXPECT_EQ(forwarded, sapCleared);
    EXPECT_TRUE(hasEvent("Авария снята: питание восстановлено на узле: \"Котельная 1\""));
    // A raised alarm with Windows-1251 text turns the indicator on and brings the views back.
    gsm.send(buildSap(node, 0, clock.now(), '1', '3', toCp1251(QStringLiteral("Нет воды"))));
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Авария: Нет воды на узле: \"Котельная 1\""); }));
    EXPECT_TRUE(console->state().alarmIndicatorOn());
    EXPECT_GE(views.restores, 2);

    // Sensor readings: entries of the open device, the log, the relay, and the sensor trend.
    TUstr open;
    open.Uzel = node;
    open.NomZdan = 3;
    // A prompt that answers every question no.
    struct : DevicePrompt {
        void information(const QString&) override {}
        bool question(const QString&, const QString&) override { return false; }
    } prompt;
    DeviceContext openDevice(console->state(), console->requests(), prompt, clock);
    int refreshes = 0;
    // Counts Refresh calls of the window the chain links to.
    struct Window : RefreshTarget {
        int& refreshes;
        explicit Window(int& r) : refreshes(r) {}
        void Refresh() override { ++refreshes; }
    } window(refreshes);
    // The chain ties the context to the device and the window while the scope lives.
    ChainScope chain(openDevice, &open, &window);
    // Without this the server has no device to fill; it is cleared again before these locals go.
    server->setOpenDevice(&openDevice);
    const SdpRecord sensors[] = {makeSdpRecord(1, 0, 1.25f, "Давл"), makeSdpRecord(2, 3, 2.5f, "T2"),
                                 makeSdpRecord(3, 0, 3.75f, "T3")};
    // One SDP message with three sensor records, stamped now.
    const QByteArray sdp = buildSdp(node, 0, clock.now(), sensors);
    gsm.send(sdp);
    // The remote console gets three 20-byte relayed frames, then the SDP message itself.
    const QByteArray relayedSdp = remote.take(sdp.size() + 3 * 20);
    EXPECT_TRUE(relayedSdp.endsWith(sdp)) << "the three sensor frames, then the message itself";
    // The three readings fill the first three entries and refresh the window once.
    EXPECT_EQ(open.AnalogDatc[0].Kod, 1);
    EXPECT_EQ(open.AnalogDatc[1].Znac, 2.5f);
    EXPECT_EQ(open.AnalogDatc[2].Kod, 3);
    EXPECT_EQ(refreshes, 1);
    // A second message updates sensor 2 and brings sensor 4. Its relay is 28 plus 2 times 26 bytes
    // of message and two 20-byte frames.
    const SdpRecord again[] = {makeSdpRecord(2, 0, 7.5f, "T2"), makeSdpRecord(4, 0, 9.0f, "T4")};
    gsm.send(buildSdp(node, 0, clock.now(), again));
    remote.take(28 + 2 * 26 + 2 * 20);
    EXPECT_EQ(open.AnalogDatc[1].Znac, 7.5f);
    EXPECT_EQ(open.AnalogDatc[2].Kod, 3) << "a fourth sensor has no entry";
    // Readers see what the writer has committed: a commit pace after the frames.
    ASSERT_TRUE(console->eventWriter().waitCommitted(20000));
    const double day = toDayCount(clock.now());
    // Selector 256 plus 2 asks the sensor trend of sensor 2 across two days.
    remote.send(buildGdt(node, day - 1, day + 1, 0, 256 + 2));
    const auto points = readRecords<DatcTrend>(*replyPayload(remote.takeReply()));
    // The two readings of sensor 2: 2.5, then 7.5.
    ASSERT_EQ(points.size(), 2u);
    float value = 0;
    // The value field holds the four bytes of a float.
    std::memcpy(&value, points[1].value, 4);
    EXPECT_EQ(value, 7.5f);
    // In remote mode the open controller is the remote console's, whatever its node number.
    stateForTest(*console).remoteMode = true;
    const SdpRecord local[] = {makeSdpRecord(2, 0, 1.0f, "T2")};
    gsm.send(buildSdp(node, 0, clock.now(), local));
    remote.take(28 + 26 + 20);
    stateForTest(*console).remoteMode = false;
    EXPECT_EQ(open.AnalogDatc[1].Znac, 7.5f);

    // Requests for a controller behind the node go to it as "SRC".
    const std::uint32_t poll = presencePollWord(5, 2);
    // A request to a connected node goes out as a 16-byte SRC and sendRequest returns 0; a node
    // without a connection gets 1.
    EXPECT_EQ(console->requests().sendRequest(node, poll), 0);
    EXPECT_EQ(gsm.take(16), buildSrc(makeRequestFrame(poll)));
    EXPECT_EQ(console->requests().sendRequest(0x55, poll), 1) << "a node without a connection";

    // Tunnels: a client's 600 bytes reach the node as three messages, the node's answer the client.
    Peer tunnel{quint16(base)};
    ASSERT_TRUE(tunnel.isConnected());
    // A pattern that differs byte by byte, so a shifted or dropped byte shows.
    QByteArray bytes(600, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    tunnel.send(bytes);
    // 600 bytes go out as 255, 255 and 90: each piece follows a four-byte head of SC1 and its
    // length byte, 0xFF twice and then 0x5A (90), 612 bytes in all.
    const QByteArray sc = gsm.take(612);
    EXPECT_EQ(sc.left(4), QByteArray("SC1\xff"));
    EXPECT_EQ(sc.mid(259, 4), QByteArray("SC1\xff"));
    EXPECT_EQ(sc.mid(518, 4), QByteArray("SC1\x5a"));
    EXPECT_EQ(sc.mid(4, 255) + sc.mid(263, 255) + sc.mid(522), bytes);
    // Two stray bytes before the RC message are skipped, and the answer reaches the tunnel client.
    gsm.send("??" + buildRc(TunnelLine::Com1, node, "answer"));
    EXPECT_EQ(tunnel.take(6), QByteArray("answer")) << "garbage from a node costs a byte at a time";

    // A greeting repeated on the same connection keeps it.
    gsm.send(buildGreeting(node, QStringLiteral("Котельная 1")));
    ASSERT_TRUE(
        pumpUntil([&] { return views.texts().count("Удаленный узел (Котельная 1) подключился") == 2; }));
    EXPECT_TRUE(gsm.isConnected());

    // Silence: ten minutes are allowed, the eleventh ends the connection; SNM keeps it.
    for (int i = 0; i < 5; ++i)
        minuteTick();
    gsm.send(buildSnm(node) + buildRc(TunnelLine::Com1, node, "x"));
    // SNM and RC sent together are both handled, in order.
    EXPECT_EQ(tunnel.take(1), QByteArray("x")); // both handled, in order
    for (int i = 0; i < 10; ++i)
        minuteTick();
    EXPECT_EQ(console->requests().sendRequest(node, poll), 0) << "ten minutes are allowed";
    // Drains the SRC so later takes start clean.
    gsm.take(16);
    minuteTick();
    EXPECT_TRUE(gsm.waitClosed());
    EXPECT_TRUE(remote.isConnected()) << "consoles do not expire";
    // After the close, requests to the node fail again.
    EXPECT_EQ(console->requests().sendRequest(node, poll), 1);

    // Back on a new connection, then on another: the older one is closed, the tunnels stay.
    Peer second(port());
    second.send(buildGreeting(node, QStringLiteral("Котельная 1")));
    ASSERT_TRUE(
        pumpUntil([&] { return views.texts().count("Удаленный узел (Котельная 1) подключился") == 3; }));
    // A third connection's greeting closes the second while the tunnel client stays connected.
    Peer third(port());
    third.send(buildGreeting(node, QStringLiteral("Котельная 1")));
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(tunnel.isConnected());
    EXPECT_FALSE(hasEvent("Удаленный клиент (127.0.0.1) разорвал соединение..."))
        << "a node's going is not news";
    // Clears the server's pointer before the open device and its context go out of scope.
    server->setOpenDevice(nullptr);
}

TEST_F(ServerTest, TimeBroadcastAndTheLimitsOfWhatWaits) {
    listen();
    const UzelIdent node = 0x42;
    Peer gsm(port());
    gsm.send(buildGreeting(node, QStringLiteral("Узел")));
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Удаленный узел (Узел) подключился"); }));
    Peer remote(port());
    remote.send(buildConsoleGreeting(QStringLiteral("Пульт")));
    ASSERT_TRUE(pumpUntil([&] { return hasEvent("Удаленный клиент (127.0.0.1) подключился"); }));

    // Turns time sync on, then moves to 3:00 on April 3 so the tick runs the hourly task's
    // broadcast.
    stateForTest(*console).settings.timeSync = true;
    clock.set(QDateTime(QDate(2030, 4, 3), QTime(3, 0, 0)));
    fake::script().sent.clear();
    console->tick();
    // The six data bytes for the current time.
    const auto data = timeBroadcastData(clock.now());
    const TCanFrame clockFrame = makeDataFrame(kTimeBroadcastWord, data.data(), 6);
    // The GSM node gets the broadcast as SRC, and the adapter sends three frames, the first with
    // the broadcast word and data.
    EXPECT_EQ(gsm.take(16), buildSrc(clockFrame));
    ASSERT_EQ(fake::script().sent.size(), 3u) << "own bus, the GSM node's request, the console's (node 0)";
    EXPECT_EQ(fake::script().sent[0].ident, clockFrame.ident);
    EXPECT_EQ(std::vector<std::uint8_t>(fake::script().sent[0].data.begin(),
                                        fake::script().sent[0].data.begin() + 6),
              std::vector<std::uint8_t>(data.begin(), data.end()));

    // A console that takes nothing is cut off once 4 MiB wait for it. The socket only hands its
    // buffer to the system when the loop runs, so the relays below pile up in it.
    const TCanFrame f = frame(0x8000F008u | makeDeviceKey(1, 2), {1, 2, 3, 4, 5, 6, 7, 8});
    // 220 times 1024 relays of this 20-byte frame are 4'505'600 bytes, above the 4 MiB (4'194'304)
    // limit; the loop stops early if the console is cut off.
    for (int i = 0; i < 220 * 1024 && remote.isConnected(); ++i)
        server->relayToConsoles(f, 0);
    EXPECT_TRUE(remote.isConnected()) << "beyond the backlog relays are skipped, not the console";
    // After kStalledConsoleSeconds without taking anything, one more relay closes the console.
    clock.advance(NodeServer::kStalledConsoleSeconds);
    server->relayToConsoles(f, 0);
    EXPECT_TRUE(remote.waitClosed()) << "a minute without taking anything";
    EXPECT_TRUE(hasEvent("Удаленный клиент (127.0.0.1) не принимает данные, соединение закрыто"));

    // A reply larger than the backlog is written whole, and the relay right behind it does not cut
    // the console off.
    {
        QFile log(console->log().errorFile());
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        const QByteArray line = QStringLiteral("01.04.2030 11:00:00 ->Авария насоса 1 контура\n").toUtf8();
        // More than twice kMaxConsoleBacklog of alarm lines, so the GSA reply alone exceeds the
        // backlog.
        for (qint64 written = 0; written <= 2 * NodeServer::kMaxConsoleBacklog; written += line.size())
            log.write(line);
    }
    Peer reader(port());
    reader.send(buildConsoleGreeting(QString()));
    reader.send(buildListRequest(Code::GSA));
    // The logged GSA line shows the request was handled and its reply queued before the relay
    // behind it.
    ASSERT_TRUE(pumpUntil([&] {
        return views.texts().count(commandText(QStringLiteral("127.0.0.1"), [] {
            LoggedCommand c;
            c.code = Code::GSA;
            return c;
        }())) >= 1;
    }));
    // A relay right after the oversized reply.
    server->relayToConsoles(f, 0);
    const QByteArray reply = reader.takeReply();
    EXPECT_GT(reply.size(), NodeServer::kMaxConsoleBacklog);
    EXPECT_TRUE(reply.endsWith("\r\n"));
    // The reply arrives whole and the reader stays connected.
    EXPECT_TRUE(reader.isConnected());

    // A peer that keeps sending what never becomes a message is cut off at 64 KiB (one that
    // never greeted only counts towards its address's line a minute).
    Peer flood(port());
    // A greeting, then 70 KiB of spaces that never form a message, beyond the 64 KiB limit.
    flood.send(buildConsoleGreeting(QString()) + QByteArray(70 * 1024, ' '));
    EXPECT_TRUE(flood.waitClosed());
    EXPECT_TRUE(pumpUntil([&] {
        return hasEvent(
            "Удаленный клиент (127.0.0.1): более 64 КБ необработанных данных, соединение закрыто");
    }));
    // The GSM node is unaffected by the consoles cut off.
    EXPECT_TRUE(gsm.isConnected());
}

// QCoreApplication must exist before sockets and event processing; tests defined after main still
// run, since gtest registers them during static initialization.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Remote queries run on the reader's attachments: a trend over a large month that has no index
// keeps one of them busy, and a second console's inactive list comes back before it; each console
// gets its replies in the order it asked.
TEST_F(ServerTest, LongTrendDoesNotHoldAnotherConsolesList) {
    DbConnection& db = console->eventDb();
    // 1'500'000 rows a millisecond apart; every 50th, 30'000 in all, carries the trend word and
    // four values.
    const std::uint32_t trendWord = 0x8008FF09u | makeDeviceKey(5, 2);
    logMonth(1'500'000, 1, 50, trendWord, QStringLiteral("0, 1, 2, 3"));
    listen();

    Peer trendConsole(port()), listConsole(port());
    trendConsole.send(buildConsoleGreeting(QStringLiteral("Первый")));
    listConsole.send(buildConsoleGreeting(QStringLiteral("Второй")));
    ASSERT_TRUE(pumpUntil([&] { return server->connectionCount() == 2; }));

    const double from = toDayCount(QDateTime(QDate(2030, 3, 1), QTime(0, 0)));
    // A trend over the month, followed on the same console by GSA, which needs no database and
    // must still come after the trend.
    trendConsole.send(buildGrt(0, from, from + 30, trendWord, 0));
    trendConsole.send(buildListRequest(Code::GSA)); // no database, but after the trend
    // Gives the trend a head start before the second console asks.
    QThread::msleep(20);
    listConsole.send(buildListRequest(Code::GNW));
    QElapsedTimer t;
    t.start();
    const QByteArray list = listConsole.takeReply();
    const qint64 listMs = t.elapsed();
    // The list arrived while the trend console had nothing yet.
    EXPECT_TRUE(trendConsole.in.isEmpty()) << "the trend came first, after " << listMs << " ms";
    EXPECT_EQ(list, inactiveList(db));
    const QByteArray trend = trendConsole.takeReply();
    const qint64 trendMs = t.elapsed();
    // 30'000 frames of four values each make 120'000 points.
    EXPECT_EQ(readRecords<SpTrend>(*replyPayload(trend)).size(), 120000u) << "four values a frame";
    EXPECT_EQ(trendConsole.takeReply(), buildAlarmLogReply(std::nullopt));
    EXPECT_LT(listMs, trendMs);
}

// Three consoles ask a trend over the whole of a busy month (a day's slice at a time, the month
// indexed as the writer leaves every month); a fourth console's inactive list comes back while
// none of them is whole, and each trend is the one query's reply.
TEST_F(ServerTest, LongTrendsTakeTurnsWithAnotherConsolesList) {
    DbConnection& db = console->eventDb();
    const std::uint32_t trendWord = 0x8008FF09u | makeDeviceKey(5, 2);
    // Eighteen days of a report every 8 s, one value each.
    logMonth(200'000, 8000, 1, trendWord, QStringLiteral("mod(:i, 100), 257, 514, 771"));
    // The month gets its index, so the trend is read a day's slice at a time.
    createLogIndex(db, QStringLiteral("CAN_0330"));
    listen();

    // Three trend consoles and one that asks only for the list.
    std::vector<std::unique_ptr<Peer>> trends;
    for (int i = 0; i < 3; ++i)
        trends.push_back(std::make_unique<Peer>(port()));
    Peer list(port());
    for (const auto& t : trends)
        t->send(buildConsoleGreeting(QStringLiteral("Пульт")));
    list.send(buildConsoleGreeting(QStringLiteral("Список")));
    ASSERT_TRUE(pumpUntil([&] { return server->connectionCount() == 4; }));

    const double from = toDayCount(QDateTime(QDate(2030, 3, 1), QTime(0, 0)));
    for (const auto& t : trends)
        t->send(buildGrt(0, from, from + 31, trendWord, 0));
    trends[0]->send(buildListRequest(Code::GSA));
    // Pumps for 50 ms with a condition that never holds, only so the three trends get under way.
    pumpUntil([] { return false; }, 50); // the trends are read and under way
    list.send(buildListRequest(Code::GNW));
    // The list comes back while every trend is still unfinished.
    EXPECT_EQ(list.takeReply(), inactiveList(db));
    for (const auto& t : trends)
        EXPECT_TRUE(t->in.isEmpty()) << "a trend came back whole before the list";

    // The one-query reply each stepped trend must equal, 200'000 points.
    const QByteArray whole = BuildTempTrend(db, from, from + 31, trendWord, 0, 0);
    EXPECT_EQ(readRecords<SpTrend>(*replyPayload(whole)).size(), 200000u);
    for (const auto& t : trends)
        EXPECT_EQ(t->takeReply(), whole);
    // The GSA queued behind the first trend comes after it.
    EXPECT_EQ(trends[0]->takeReply(), buildAlarmLogReply(std::nullopt)) << "after its trend";
}
