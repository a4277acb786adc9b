// The frame dispatcher of a started console: frame log, register, alarm line and its records, in
// order, for frames of the own bus and of other nodes; a database failure costs the failing step only.
#include "support/ConsoleFiles.h"
#include "support/FakeAdapter.h"
#include "support/Frames.h"
#include "support/HeadlessEnv.h"

#include "can/Links.h"
#include "core/PeerText.h"
#include "storage/FrameLog.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

// Fixture: a started console in a temporary folder, with a manual clock, recording views, and the
// test's own registry and alarm delivery plugged in before start(), so every dispatched frame
// reaches these stubs.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the scripted adapter state of an earlier case before a new console is built over
        // it.
        fake::reset();
        ASSERT_TRUE(dir.isValid());
        ConsoleEnv env = headlessEnv(dir.path(), clock, views);
        console = std::make_unique<Console>(env);
        console->setNodeRegistry(&registry);
        console->alarms().setDelivery(&delivery);
        ASSERT_TRUE(console->start());
        // Start-up leaves event lines of its own; clearing them lets the tests read
        // views.events.last() as the line of the frame they just dispatched.
        views.events.clear();
    }

    // The writer thread has stored what was dispatched, and its reports have arrived.
    void settle() {
        // Waits, with a limit of 20000, until the writer thread has committed. sendPostedEvents
        // then delivers its queued reports to the views on this thread. A failed ASSERT here
        // returns from settle only, not from the calling test.
        ASSERT_TRUE(console->eventWriter().waitCommitted(20000));
        QCoreApplication::sendPostedEvents();
    }
    // Settles first, so the query sees every frame dispatched so far. It reads the first column of
    // the first row, so the SQL must yield one count row.
    int count(const QString& sql, const DbParams& params = {}) {
        settle();
        return console->eventDb().query(sql, params).at(0).at(0).toInt();
    }
    // The table is named from the date of `now`, the receive time given to dispatch, not from the
    // clock. The word goes through std::int32_t, so a word with its top bit set is bound as a
    // negative int.
    int logged(std::uint32_t word, UzelIdent node) {
        return count(QStringLiteral("select count(*) from ") + frameLogTableName(now.date()) +
                         QStringLiteral(" where IdentCAN=:w and UzelIdent=:n"),
                     {{QStringLiteral("w"), int(std::int32_t(word))}, {QStringLiteral("n"), node}});
    }
    // Counts the SPISKEL rows of one controller on one node; a count above 1 would mean a
    // duplicate row.
    int registered(int number, int type, UzelIdent node) {
        return count(
            QStringLiteral("select count(*) from SPISKEL where PriborNo=:p and TypeNo=:t and UzelIdent=:n"),
            {{QStringLiteral("p"), number}, {QStringLiteral("t"), type}, {QStringLiteral("n"), node}});
    }

    // The server's registry and the alarm's way out, as far as the dispatcher reaches them.
    struct Registry : NodeRegistry {
        // Set by a test to watch relayToConsoles calls inside dispatch; when empty, the calls are
        // ignored.
        std::function<void(const TCanFrame&, UzelIdent)> relayed;
        // Returns 1 for every call; no dispatcher test here looks at the result.
        int relayToNode(UzelIdent, const TCanFrame&) override { return 1; }
        void relayToConsoles(const TCanFrame& f, UzelIdent node) override {
            if (relayed)
                relayed(f, node);
        }
        // Only node 3 has a name, which is why the node-3 alarm text ends with it.
        QString nameOfNode(UzelIdent node) const override {
            return node == 3 ? QStringLiteral("Поселок") : QString();
        }
    } registry;
    struct Delivery : AlarmDelivery {
        // Watches forwardRecord calls; when empty, they are ignored. mailed keeps every mailLine
        // text, so tests compare its last entry.
        std::function<void(const TCanFrame&)> forwarded;
        QStringList mailed;
        void forwardRecord(const TCanFrame& f) override {
            if (forwarded)
                forwarded(f);
        }
        void forwardText(const QByteArray&) override {}
        void mailLine(const QString& line) override { mailed << line; }
    } delivery;

    QTemporaryDir dir;
    // The clock runs seven seconds after `now`, so a line or record stamped 11:59:58 shows that
    // the frame's receive time was used and not the clock.
    ManualClock clock{QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5))};
    QDateTime now{QDateTime(QDate(2030, 4, 1), QTime(11, 59, 58))}; // receive time of the poll
    RecordingViews views;
    std::unique_ptr<Console> console;
};

TEST_F(Dispatch, AlarmFrameBecomesTheAlarmLineEverywhere) {
    FrameDispatcher& d = console->dispatcher();
    const std::uint32_t key = makeDeviceKey(5, 8);
    // The two name halves give controller 5 of type 8 on node 0 its building name and number 2
    // before any alarm; neither frame is signalled.
    d.dispatch(nameFrame(key | 0xDF04u, 2, 0, 0, QStringLiteral("Котел")), now, 0);
    d.dispatch(nameFrame(key | 0xDF05u, 2, 0, 0, QStringLiteral("ьная ")), now, 0);
    EXPECT_TRUE(views.alarms.isEmpty());
    EXPECT_FALSE(console->state().alarmIndicatorOn());

    // Each step sees what the steps before it did, and nothing of the steps after it.
    const std::uint32_t alarm = key | kAlarmReport;
    std::vector<std::string> order;
    // On node 0 the register row already exists from the name frames, on node 3 it does not yet. A
    // count of 0 for node 3 inside this callback shows that the relay comes before the register
    // update.
    registry.relayed = [&](const TCanFrame& f, UzelIdent node) {
        order.push_back("relay");
        EXPECT_EQ(f.ident, alarm);
        EXPECT_EQ(registered(5, 8, node), node == 0 ? 1 : 0) << "relayed before the register update";
    };
    // Shared with the callbacks and set per case before dispatch, so their queries look at the
    // node under test.
    UzelIdent node = 0;
    // By the time the record is forwarded, the register row and one SPISAVAR record exist for the
    // node. count() waits for the writer, so a zero in the frame log means the frame had not yet
    // been handed to it.
    delivery.forwarded = [&](const TCanFrame& f) {
        order.push_back("forward");
        EXPECT_EQ(f.ident, alarm);
        EXPECT_EQ(registered(5, 8, node), 1);
        EXPECT_EQ(count(QStringLiteral("select count(*) from SPISAVAR where UzelIdent=:n"), {{"n", node}}),
                  1);
        EXPECT_EQ(logged(alarm, node), 0) << "stored in the frame log after the alarm";
    };

    struct Case {
        UzelIdent node;
        QString text;
    };
    // Node 0 names the building taken from the register. Node 3 has no building name, because the
    // name frames went to node 0 only, so its text names the node through nameOfNode instead.
    const Case cases[] = {
        {0, QStringLiteral("Авария датчика температуры 1 контура, Авария датчика температуры 3 контура , "
                           "Авария насоса рециркуляции ГВС  на KEL-08 (Котельная) адрес № 0005")},
        {3, QStringLiteral("Авария датчика температуры 1 контура, Авария датчика температуры 3 контура , "
                           "Авария насоса рециркуляции ГВС  на KEL-08 адрес № 0005 на узле\"Поселок\"")},
    };
    for (const Case& c : cases) {
        order.clear();
        node = c.node;
        // The same four data bytes go to both nodes; only the node differs between the cases.
        d.dispatch(frame(alarm, {0, 0x05, 3, 0x20}), now, c.node);
        EXPECT_EQ(order, (std::vector<std::string>{"relay", "forward"}));

        // Each line is the receive time as dd.MM.yyyy hh:mm:ss, then " ->", then the text. The
        // same line must reach the event view, the alarm view, the mail and both log files.
        const QString line = QStringLiteral("01.04.2030 11:59:58 ->") + c.text;
        EXPECT_EQ(views.events.last(), line);
        EXPECT_EQ(views.alarms.last(), line);
        EXPECT_EQ(delivery.mailed.last(), line);
        EXPECT_TRUE(readFile(dir.filePath("KelError.log")).endsWith(line + QLatin1Char('\n')));
        EXPECT_TRUE(readFile(dir.filePath("Kelcon.log")).endsWith(line + QLatin1Char('\n')));
        const DbRows avar = console->eventDb().query(
            QStringLiteral("select DateInf, TextAvar from SPISAVAR where UzelIdent=:n"), {{"n", c.node}});
        ASSERT_EQ(avar.size(), 1u);
        // The record keeps only the first 50 characters of the text and is stamped with the
        // receive time.
        EXPECT_EQ(avar[0].toString("TEXTAVAR"), c.text.left(50));
        EXPECT_EQ(avar[0].toDateTime("DATEINF"), now);
        EXPECT_EQ(logged(alarm, c.node), 1);
        EXPECT_EQ(registered(5, 8, c.node), 1);
    }
    // After both cases: the indicator is on, and two alarms were signalled and counted by the
    // views.
    EXPECT_TRUE(console->state().alarmIndicatorOn());
    EXPECT_EQ(views.restores, 2);
    EXPECT_EQ(views.alarms.size(), 2);
    // Cleared so the frames below do not run the ordering checks, which fit only the two alarm
    // cases.
    registry.relayed = nullptr;
    delivery.forwarded = nullptr;

    // Reports without alarm bits, and a make-up warning, are logged and registered but not signalled.
    d.dispatch(frame(alarm, {0, 0, 1, 0}), now, 0);
    d.dispatch(frame(key | kParameterReport, {0xE1, 1}), now, 0);
    EXPECT_EQ(views.alarms.size(), 2);
    // Two counts both alarm-word frames on node 0: the first case's alarm and the frame just sent.
    EXPECT_EQ(logged(alarm, 0), 2);
    EXPECT_EQ(logged(key | kParameterReport, 0), 1);
    // No database step failed anywhere in this test.
    EXPECT_TRUE(views.errors.isEmpty()) << views.errors.join('\n').toStdString();
}

TEST_F(Dispatch, DatabaseFailureCostsTheFailingStepOnly) {
    DbConnection& db = console->eventDb();
    // A register that refuses one controller, as a full or damaged table would refuse all of them.
    db.execute(QStringLiteral("CREATE EXCEPTION SPISKEL_REFUSED 'register refused'"));
    db.execute(QStringLiteral("CREATE TRIGGER SPISKEL_GUARD FOR SPISKEL BEFORE INSERT OR UPDATE AS BEGIN "
                              "IF (NEW.PRIBORNO = 999) THEN EXCEPTION SPISKEL_REFUSED; END"));
    db.commit();

    FrameDispatcher& d = console->dispatcher();
    // The two alarm reports differ only in device number. The first hits the trigger, and the
    // second shows the dispatcher keeps working afterwards.
    const std::uint32_t refused = makeDeviceKey(999, 8) | kAlarmReport;
    const std::uint32_t next = makeDeviceKey(998, 8) | kAlarmReport;
    d.dispatch(frame(refused, {0, 1}), now, 0);
    settle();
    // Exactly one error is reported, and it carries the trigger's exception message.
    ASSERT_EQ(views.errors.size(), 1);
    EXPECT_TRUE(views.errors[0].contains(QStringLiteral("register refused")))
        << views.errors[0].toStdString();
    EXPECT_TRUE(views.texts().contains(visibleText(views.errors[0])))
        << "the failure is an event line too, on one line";
    // Only the register step is lost. The frame log row, the alarm line, the error-log line and
    // the mail all still appear for the refused frame.
    EXPECT_EQ(registered(999, 8, 0), 0);
    EXPECT_EQ(logged(refused, 0), 1) << "the frame log does not depend on the register";
    ASSERT_EQ(views.alarms.size(), 1) << "the alarm of the refused frame is raised all the same";
    EXPECT_TRUE(views.alarms[0].contains(QStringLiteral("адрес № 0999")));
    // The alarm text after " ->" also appears among the event texts.
    EXPECT_TRUE(views.texts().contains(views.alarms[0].mid(views.alarms[0].indexOf(" ->") + 3)));
    EXPECT_TRUE(readFile(dir.filePath("KelError.log")).contains(views.alarms[0]));
    EXPECT_EQ(delivery.mailed, QStringList{views.alarms[0]});

    d.dispatch(frame(next, {0, 1}), now, 0);
    settle();
    // No new error appears, and the next controller is registered, logged and signalled normally.
    EXPECT_EQ(views.errors.size(), 1);
    EXPECT_EQ(registered(998, 8, 0), 1);
    EXPECT_EQ(logged(next, 0), 1);
    EXPECT_EQ(views.alarms.size(), 2);
}

TEST_F(Dispatch, ShutdownSurvivesAFailedCommit) {
    // The frame log's insert is prepared on the month's table, so dropping it cannot be
    // committed: the shutdown's commit fails.
    console->dispatcher().dispatch(frame(makeDeviceKey(7, 2) | kStateReport, {1, 0}), now, 0);
    settle(); // the writer has made the month's table and keeps its insert prepared
    console->eventDb().execute(QStringLiteral("DROP TABLE ") + frameLogTableName(now.date()));
    // shutDown must not throw when its commit fails, and the event database must end up closed
    // anyway.
    EXPECT_NO_THROW(console->shutDown());
    EXPECT_FALSE(console->eventDb().isOpen());
    const QStringList texts = views.texts();
    ASSERT_GE(texts.size(), 2);
    // The line just before the closing line must mention "CAN_0430", and the closing line comes
    // last.
    EXPECT_TRUE(texts[texts.size() - 2].contains(QStringLiteral("CAN_0430")))
        << texts.join('\n').toStdString();
    EXPECT_EQ(texts.last(), QStringLiteral("Закрываем программу"));
}

} // namespace
