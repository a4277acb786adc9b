// The event database's writer: what the old per-frame statements left in SPISKEL and the frame
// log against what the in-memory register and the writer thread leave, and the writer's limits
// and faults on real Firebird files and a Firebird server of the test's own.
#include "support/Frames.h"
#include "support/Servers.h"

#include "can/DeviceRegister.h"
#include "can/RegisterMirror.h"
#include "storage/Db.h"
#include "storage/EventReader.h"
#include "storage/EventWriter.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "storage/Schema.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace kelcon;
using service::FirebirdServer;

namespace {

// Password the test's own Firebird server is started with in ServerKilledAndBack.
constexpr const char* kPassword = "quillbank";

// Argument order is number, then type; callers OR a report code into the result to make a frame
// identifier, e.g. key(5, 2) | kParameterReport.
std::uint32_t key(int number, int type) {
    return makeDeviceKey(number, type);
}

// One event of a case: a frame heard from a node (node 0 unless given), or, with deleteDevice set,
// a delete of the controller the frame's identifier names.
struct Step {
    TCanFrame frame;
    UzelIdent node = 0;
    bool deleteDevice = false; // the inactive list's delete of the frame's controller instead
};

// The frame has an empty payload and only the controller's key, so both runs read the number and
// type back from its identifier with deviceNumber and deviceType.
Step del(int number, int type, UzelIdent node = 0) {
    Step s{makeFrame(key(number, type), {}), node, true};
    return s;
}

// Each row becomes its cells joined by '|', with NULL written as "<null>" so a NULL and an empty
// string compare unequal; the callback returns true for every row, and the commit afterwards ends
// the read.
QStringList dump(DbConnection& db, const QString& sql) {
    QStringList out;
    db.forEach(sql, {}, [&](const DbRow& r) {
        QStringList cells;
        for (int i = 0; i < r.size(); ++i)
            cells << (r.at(i).isNull() ? QStringLiteral("<null>") : r.at(i).toString());
        out << cells.join(u'|');
        return true;
    });
    db.commit();
    return out;
}

// Every compared column, ordered by the full row key down to NameZon and LastDate, so both runs
// list the same rows in the same order whatever order they were inserted in.
const QString kRegisterDump = QStringLiteral(
    "select UzelIdent, NameUzel, PriborNo, TypeNo, NomZdan, NameZdan, NomEtaz, NameEtaz, NomZon, NomKont, "
    "NameZon, LastDate, TempZon, SpisAvar1, SpisAvar2, SpisAvar3, SpisAvar4, SpisAvar5, SpisAvar6, "
    "SpisAvar7, "
    "Soobshen from SPISKEL order by UzelIdent, TypeNo, PriborNo, NomKont, NomZon, NameZon, LastDate");

// Rows an older console left: alarm words never written (NULL), a KEL-06 with two circuits.
void seed(DbConnection& db) {
    // A type 2 controller, number 40, in building 3 with its alarm words left NULL; the cases
    // reach it through key(40, 2).
    db.execute(
        QStringLiteral("insert into SPISKEL (UzelIdent, NameUzel, PriborNo, TypeNo, NomZdan, NameZdan, "
                       "LastDate, SpisAvar1, SpisAvar2) values (0, '', 40, 2, 3, 'Школа', "
                       "'2030-03-01 10:00:00', NULL, NULL)"));
    // Circuits 0 and 2 of controller 41, type 6, with zones kont + 1, that is 1 and 3; the cases
    // reach them through key(41, 6).
    for (int kont : {0, 2})
        db.execute(
            QStringLiteral("insert into SPISKEL (UzelIdent, PriborNo, TypeNo, NomZdan, NomEtaz, NomZon, "
                           "NomKont, NameZon, LastDate) values (0, 41, 6, 3, 1, %1, %2, 'Зона', "
                           "'2030-03-01 10:00:00')")
                .arg(kont + 1)
                .arg(kont));
    db.commit();
}

// Each case runs through both paths in separate "old" and "new" folders of one temporary
// directory, each seeded alike, and the two end states are dumped for comparison.
class OldAgainstNew : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    struct Result {
        QStringList reg, log, alarms;
    };

    // The per-frame path: DeviceRegister and FrameLog write through the connection itself, and a
    // delete is the raw statement.
    Result runOld(const std::vector<Step>& steps) {
        QDir().mkpath(dir.filePath("old"));
        DbConnection db(TransactionMode::ReadCommitted);
        EXPECT_EQ(openDatabases(dir.filePath("old"), db), 0);
        seed(db);
        ManualClock clock(start);
        DeviceRegister reg(db, clock);
        reg.setNodeName(nodeName);
        FrameLog log(db);
        for (const Step& s : steps) {
            // Both runs advance the clock 10 ms before every step, so each frame gets its own time
            // and the two logs can match row for row.
            clock.set(clock.now().addMSecs(10));
            // The statement matches node, number and type, so it removes every circuit row of the
            // controller.
            if (s.deleteDevice) {
                db.execute(QStringLiteral("delete from SpisKel where TypeNo=:NType and PriborNo=:NPrib and "
                                          "UZELIDENT=:UzelID"),
                           {{QStringLiteral("NType"), deviceType(s.frame.ident)},
                            {QStringLiteral("NPrib"), deviceNumber(s.frame.ident)},
                            {QStringLiteral("UzelID"), s.node}});
                continue;
            }
            reg.update(s.frame, s.node);
            log.append(s.frame, clock.now(), s.node);
        }
        db.commit();
        // Neither run collects alarms, so that field stays empty on both sides.
        return {dump(db, kRegisterDump), dump(db, QStringLiteral("select * from ") + table), {}};
    }

    // The queued path: the mirror is loaded from the seeded rows, and QueuedFrameStore feeds the
    // mirror and the writer thread, which writes the event database in the same folder.
    Result runNew(const std::vector<Step>& steps) {
        QDir().mkpath(dir.filePath("new"));
        DbConnection db(TransactionMode::ReadCommitted);
        EXPECT_EQ(openDatabases(dir.filePath("new"), db), 0);
        seed(db);
        ManualClock clock(start);
        RegisterMirror mirror(clock);
        mirror.setNodeName(nodeName);
        mirror.load(db);
        // Ends the read of the seeded rows before the writer opens its own connection to the file.
        db.commit();
        EventWriter writer;
        writer.start(eventDatabaseLocation(dir.filePath("new")), 50);
        QueuedFrameStore store(mirror, writer);
        for (const Step& s : steps) {
            clock.set(clock.now().addMSecs(10));
            if (s.deleteDevice) {
                // A delete goes to both the mirror and the writer so the in-memory register and
                // the table stay in step.
                mirror.remove(s.node, deviceNumber(s.frame.ident), deviceType(s.frame.ident));
                writer.postRegisterDelete(s.node, deviceNumber(s.frame.ident), deviceType(s.frame.ident));
                continue;
            }
            store.updateRegister(s.frame, s.node);
            store.logFrame(s.frame, clock.now(), s.node);
        }
        // The dump reads through a different connection, so every posted job must be committed
        // first; ReadCommitted then sees the writer's commits.
        EXPECT_TRUE(writer.waitCommitted(30000));
        writer.stop();
        return {dump(db, kRegisterDump), dump(db, QStringLiteral("select * from ") + table), {}};
    }

    QTemporaryDir dir;
    const QDateTime start{QDate(2030, 4, 1), QTime(8, 0)};
    // The start date lies in this month, so every logged frame of a case lands in this one table.
    const QString table = frameLogTableName(QDate(2030, 4, 1));
    // Only node 7 has a name; both runs use this same function.
    std::function<QString(UzelIdent)> nodeName = [](UzelIdent n) {
        return n == 7 ? QStringLiteral("Заречье") : QString();
    };
};

TEST_F(OldAgainstNew, RegisterAndLogEndTheSame) {
    // Number 5 of type 2, number 9 of type 6 and number 12 of type 8.
    const std::uint32_t k2 = key(5, 2), k6 = key(9, 6), k8 = key(12, 8);
    const struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first frame of each kind creates the row",
         {{makeFrame(k2 | kParameterReport, {0x20, 7, 0x21, 40})},
          {makeFrame(key(6, 4) | kStateReport, {0x01, 3, 0x10, 0x03})},
          {makeFrame(key(7, 2) | 0x8000FF0Bu, {0, 4, 1, 0, 5, 9, 6, 1})},
          {makeFrame(key(8, 2) | kAlarmReport, {0, 0x10, 2, 0})},
          {makeFrame(key(10, 4) | kAlarmClearReport, {})}}},
        {"alarm words set, cleared and set again",
         {{makeFrame(k8 | 0x8000FF0Bu, {0, 1, 1, 2, 2, 3, 3, 4})},
          {makeFrame(k8 | kAlarmReport, {4, 0x22, 5, 0x01})},
          {makeFrame(k8 | kAlarmClearReport, {})},
          {makeFrame(k8 | 0x8000FF0Bu, {6, 0x40})}}},
        {"building name in halves, second half first, spread to the building's rows",
         {{makeFrame(k2 | kParameterReport, {0x20, 1})},
          {makeFrame(key(40, 2) | kStateReport, {0x01, 1})},
          {nameFrame(k2 | 0xDF05u, 3, 1, 0, "ьная ")},
          {nameFrame(k2 | 0xDF04u, 3, 1, 0, "Котел")},
          {nameFrame(k2 | 0xDF05u, 3, 1, 0, "ьня")},
          {nameFrame(k8 | 0xDF04u, 3, 0, 0, "Баня")}}},
        {"KEL-06: circuits, temperatures, floor and zone names, alarm word",
         {{makeFrame(k6 | 0x8000FF09u, {0x00, 21, 0x20, 20, 0x40, 19, 0x21, 22})},
          {nameFrame(k6 | 0xD004u | (1u << 8), 3, 1, 2, "Зал 1")},
          {nameFrame(k6 | 0xD005u | (1u << 8), 3, 1, 2, " верх")},
          {nameFrame(k6 | 0xDE04u, 3, 1, 0, "Этаж ")},
          {nameFrame(k6 | 0xDE05u, 3, 1, 0, "один")},
          {makeFrame(k6 | kAlarmReport, {0, 0x05})},
          {nameFrame(key(41, 6) | 0xD004u | (2u << 8), 3, 1, 3, "Холл ")},
          {makeFrame(key(41, 6) | 0x8000FF09u, {0x40, 30, 0x60, 31})},
          {nameFrame(k6 | 0xDF04u, 3, 1, 0, "Дом  ")}}},
        {"two nodes, one device number",
         {{makeFrame(k2 | kParameterReport, {0x20, 1}), 0},
          {makeFrame(k2 | kParameterReport, {0x20, 2}), 7},
          {nameFrame(k2 | 0xDF04u, 4, 0, 0, "Склад"), 7},
          {makeFrame(k2 | 0x8000FF0Bu, {0, 3}), 7}}},
        {"deleted by the inactive list and heard again",
         {{makeFrame(k2 | 0x8000FF0Bu, {0, 3})},
          {nameFrame(k2 | 0xDF04u, 4, 0, 0, "Склад")},
          del(5, 2),
          {makeFrame(k2 | kStateReport, {0x01, 1})},
          del(41, 6),
          {makeFrame(key(41, 6) | 0x8000FF09u, {0x20, 25})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result old = runOld(c.steps);
        const Result now = runNew(c.steps);
        EXPECT_EQ(old.reg, now.reg) << "old:\n"
                                    << old.reg.join('\n').toStdString() << "\nnew:\n"
                                    << now.reg.join('\n').toStdString();
        EXPECT_EQ(old.log, now.log);
        // One log row per step that is not a delete: deletes write nothing to the frame log.
        EXPECT_EQ(old.log.size(), qsizetype(std::count_if(c.steps.begin(), c.steps.end(),
                                                          [](const Step& s) { return !s.deleteDevice; })));
        // Removing the directory removes its root as well, so it is made again empty for the next
        // case's "old" and "new" folders.
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
    }
}

// The table argument may carry a where clause, as BoundCountsEveryJob passes one.
qint64 count(DbConnection& db, const QString& table) {
    const qint64 n = db.query(QStringLiteral("select count(*) from ") + table).at(0).at(0).toInt64();
    db.commit();
    return n;
}

// The device number cycles through 1 to 200 and the payload holds i's low and high bytes, so the
// frames differ; e.g. i = 300 gives number 101 with bytes 0x2C, 0x01.
TCanFrame numbered(int i) {
    return makeFrame(key(1 + i % 200, 2) | kParameterReport,
                     {0x20, std::uint8_t(i), std::uint8_t(i >> 8), 0});
}

// Frames of one controller keep their order; a full queue drops the oldest frames only, and says
// so; shutdown writes everything still queued.
TEST(Writer, OverflowDropsOldestFramesNeverAlarms) {
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    ASSERT_EQ(openDatabases(dir.path(), db), 0);
    EventWriter writer;
    std::atomic<qint64> reported{0};
    // Kept in an atomic because the handler may run on the thread that emits the signal.
    QObject::connect(&writer, &EventWriter::overflow, [&](qint64 n) { reported = n; });
    // A bound of 1000 jobs, which the counts below check.
    writer.setLimits({1000, std::int64_t(256) << 20});
    const QDateTime t(QDate(2030, 4, 1), QTime(8, 0));
    // Not started: everything waits in the queue, as while the database is lost.
    for (int i = 0; i < 3000; ++i) {
        // Alarms go in at i = 0, 100 … 2900, thirty in all; they take 30 of the 1000 places,
        // leaving 970 frames and 3000 − 970 = 2030 dropped.
        writer.postFrame(numbered(i), t.addMSecs(i), 0);
        if (i % 100 == 0)
            writer.postAlarm(t.addMSecs(i), 0, QStringLiteral("Авария %1").arg(i));
    }
    // The thirty alarms count against the bound too: 970 frames beside them.
    EXPECT_EQ(writer.queuedFrames(), 970);
    EXPECT_EQ(writer.droppedFrames(), 2030);
    // Started only after the queue is full, so every drop happened before any write.
    writer.start(eventDatabaseLocation(dir.path()), 50);
    ASSERT_TRUE(writer.waitCommitted(30000));
    // The overflow signal reports the total number dropped.
    EXPECT_EQ(reported.load(), 2030);
    EXPECT_EQ(count(db, frameLogTableName(t.date())), 970);
    EXPECT_EQ(count(db, QStringLiteral("SPISAVAR")), 30);
    // The newest ones, in the order they came.
    const DbRows rows = db.query(QStringLiteral("select DateInf from ") + frameLogTableName(t.date()));
    ASSERT_EQ(rows.size(), 970u);
    // The kept frames are i = 2030 … 2999, so row i holds t plus 2030 + i ms.
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].at(0).toDateTime(), t.addMSecs(2030 + qint64(i)));
    writer.stop();
}

// 60000 frames and one alarm queued before start, then stopped at once: stop has to write the
// whole queue, which the counts below check after the writer is gone.
TEST(Writer, StopCommitsAFullQueue) {
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    ASSERT_EQ(openDatabases(dir.path(), db), 0);
    const QDateTime t(QDate(2030, 4, 1), QTime(8, 0));
    {
        EventWriter writer;
        for (int i = 0; i < 60000; ++i)
            writer.postFrame(numbered(i), t, 0);
        writer.postAlarm(t, 0, QStringLiteral("Последняя"));
        writer.start(eventDatabaseLocation(dir.path()), 250);
        writer.stop();
    }
    EXPECT_EQ(count(db, frameLogTableName(t.date())), 60000);
    EXPECT_EQ(count(db, QStringLiteral("SPISAVAR")), 1);
}

// A month written by an older version has no log index: the writer builds it before it writes,
// frames arriving meanwhile wait and are all stored.
TEST(Writer, IndexesTheCurrentMonthWhileFramesWait) {
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    ASSERT_EQ(openDatabases(dir.path(), db), 0);
    const QDateTime t(QDate(2030, 4, 1), QTime(8, 0));
    const QString table = frameLogTableName(t.date());
    // The current month's table with its older columns and no log index.
    db.execute(
        QStringLiteral("CREATE TABLE %1 (DATEINF TIMESTAMP, IDENTCAN INTEGER, UZELIDENT INTEGER DEFAULT 0, "
                       "LENGDATA SMALLINT, DATACAN12 SMALLINT, DATACAN34 SMALLINT, DATACAN56 SMALLINT, "
                       "DATACAN78 SMALLINT)")
            .arg(table));
    db.commit();
    // Inside the execute block :i is the block's own variable, so no parameters are passed; the
    // 300000 rows are dated an hour before t, in the same month.
    db.executePositional(
        QStringLiteral("execute block as declare i integer = 0; begin while (i < 300000) do begin "
                       "insert into %1 values ('2030-04-01 07:00', :i, 0, 2, 1, 2, 3, 4); i = i + 1; "
                       "end end")
            .arg(table),
        {});
    db.commit();
    // The test only means something when the index is absent at start.
    ASSERT_FALSE(db.indexExists(logIndexName(table)));

    EventWriter writer;
    std::atomic<int> begun{0}, ended{0};
    // Only signals naming this table are counted; each must come exactly once.
    QObject::connect(&writer, &EventWriter::indexBuilding,
                     [&](const QString& name) { begun += name == table; });
    QObject::connect(&writer, &EventWriter::indexBuilt,
                     [&](const QString& name, qint64) { ended += name == table; });
    writer.start(eventDatabaseLocation(dir.path()), 250);
    // 1,000 frames a second while the index is built.
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    // 300 rounds of 10 frames with a 10 ms sleep, about 1000 frames a second and 3000 in all,
    // dated t + 1 h, so into the table being indexed.
    while (sent < 3000) {
        for (int i = 0; i < 10; ++i, ++sent)
            writer.postFrame(numbered(sent), t.addSecs(3600), 0);
        QThread::msleep(10);
    }
    ASSERT_TRUE(writer.waitCommitted(60000));
    writer.stop();
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_TRUE(db.indexExists(logIndexName(table)));
    // Every old row plus every frame sent, none lost while they waited.
    EXPECT_EQ(count(db, table), 300000 + sent);
}

// Register rows, statements and alarms count against the bound beside frames: rows of one
// controller merge into one, statements go once the frames are gone, alarms and deletes never.
TEST(Writer, BoundCountsEveryJob) {
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    ASSERT_EQ(openDatabases(dir.path(), db), 0);
    EventWriter writer;
    // The same bound of 1000 jobs as in the overflow test.
    writer.setLimits({1000, std::int64_t(256) << 20});
    const QDateTime t(QDate(2030, 4, 1), QTime(8, 0));
    // Not started: everything waits, as behind a lost database.
    for (int i = 0; i < 500; ++i)
        writer.postFrame(numbered(i), t, 0);
    // 20000 rows for only 100 controllers (numbers 1 to 100 of node 7), 2000 statements (every
    // tenth i) and 20 alarms (every thousandth i).
    for (int i = 0; i < 20'000; ++i) {
        RegisterRow row;
        row.node = 7;
        row.number = 1 + i % 100;
        row.type = 2;
        row.nomKont = 0;
        row.lastDate = t.addSecs(i);
        writer.postRow(row, i < 100);
        if (i % 10 == 0)
            writer.postStatement(QStringLiteral("insert into SPISAVAR (DateInf,UzelIdent,TextAvar) values "
                                                "(:D,0,'команда')"),
                                 {{QStringLiteral("D"), t}});
        if (i % 1000 == 0)
            writer.postAlarm(t, 0, QStringLiteral("Авария"));
    }
    // Removes controller 1 of type 2 on node 7 after its rows were posted; the table ends with 99
    // rows.
    writer.postRegisterDelete(7, 1, 2);
    EXPECT_EQ(writer.queuedFrames(), 0);
    EXPECT_EQ(writer.droppedFrames(), 500);
    // 100 rows, 20 alarms, one delete and the newest statements fill the thousand.
    EXPECT_EQ(writer.droppedStatements(), 2000 - (1000 - 100 - 20 - 1));
    writer.start(eventDatabaseLocation(dir.path()), 50);
    ASSERT_TRUE(writer.waitCommitted(30000));
    writer.stop();
    EXPECT_EQ(count(db, QStringLiteral("SPISKEL")), 99);
    EXPECT_EQ(count(db, QStringLiteral("SPISAVAR where TextAvar='Авария'")), 20);
    EXPECT_EQ(count(db, QStringLiteral("SPISAVAR where TextAvar<>'Авария'")), 1000 - 100 - 20 - 1);
    // Each row as it was last posted.
    EXPECT_EQ(db.query(QStringLiteral("select max(LastDate) from SPISKEL")).at(0).at(0).toDateTime(),
              t.addSecs(19'999));
}

// A file of an older version: months without their log index. They are indexed beside the
// writer, which goes on storing register rows at its pace; a stop does not wait for the build.
TEST(Writer, OlderMonthsIndexedBesideTheWrites) {
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    ASSERT_EQ(openDatabases(dir.path(), db), 0);
    const QDateTime t(QDate(2030, 4, 1), QTime(8, 0));
    QStringList older;
    // Five older months, each 200000 rows and no log index.
    for (int m = 1; m <= 5; ++m) {
        const QString table = frameLogTableName(t.date().addMonths(-m));
        older << table;
        db.execute(QStringLiteral("CREATE TABLE %1 (DATEINF TIMESTAMP, IDENTCAN INTEGER, UZELIDENT INTEGER "
                                  "DEFAULT 0, LENGDATA SMALLINT, DATACAN12 SMALLINT, DATACAN34 SMALLINT, "
                                  "DATACAN56 SMALLINT, DATACAN78 SMALLINT)")
                       .arg(table));
        db.commit();
        db.executePositional(
            QStringLiteral("execute block as declare i integer = 0; begin while (i < 200000) do begin "
                           "insert into %1 values ('2030-01-01 07:00', :i, 0, 2, 1, 2, 3, 4); i = i + 1; "
                           "end end")
                .arg(table),
            {});
        db.commit();
    }
    std::atomic<int> built{0};
    qint64 worst = 0;
    {
        EventWriter writer;
        QObject::connect(&writer, &EventWriter::indexBuilt, [&](const QString&, qint64) { ++built; });
        writer.start(eventDatabaseLocation(dir.path()), 250);
        // A register row a tenth of a second while the months are indexed: each is committed
        // within the commit period (and some slack for a busy machine).
        int timedDuringBuild = 0;
        // Up to 30 rounds, ended early once all five builds report done.
        for (int i = 0; i < 30 && built.load() < 5; ++i) {
            ++timedDuringBuild;
            RegisterRow row;
            row.number = i;
            row.type = 2;
            row.nomKont = 0;
            row.lastDate = t.addSecs(i);
            writer.postRow(row, true);
            writer.postFrame(numbered(i), t.addSecs(i), 0);
            QElapsedTimer wait;
            wait.start();
            // Not waitCommitted: that asks for a commit at once.
            const EventWriter::Mark m = writer.mark();
            while (!writer.waitFor({0, m.others}, 10) && wait.elapsed() < 30'000) {
            }
            // The slowest commit of a row during the builds; it must stay below a second.
            worst = std::max(worst, wait.elapsed());
            QThread::msleep(100);
        }
        // A quiet machine may finish the five builds within the loop; what counts is that writes
        // were timed while they ran.
        EXPECT_GE(timedDuringBuild, 1) << "the build was over before the writes could be timed";
        QElapsedTimer stopping;
        stopping.start();
        writer.stop();
        // Stop returns within 3 s even if a build is still running.
        EXPECT_LT(stopping.elapsed(), 3000);
    }
    EXPECT_LT(worst, 1000);
    std::printf("longest wait of a register row for its commit: %lld ms\n", static_cast<long long>(worst));
    // The next start builds what is left.
    {
        EventWriter writer;
        writer.start(eventDatabaseLocation(dir.path()), 250);
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 120'000) {
            int missing = 0;
            for (const QString& table : older)
                missing += db.indexExists(logIndexName(table)) ? 0 : 1;
            // Ends the read so the next check sees indexes committed since.
            db.commit();
            if (missing == 0)
                break;
            QThread::msleep(200);
        }
        writer.stop();
    }
    for (const QString& table : older)
        EXPECT_TRUE(db.indexExists(logIndexName(table))) << table.toStdString();
}

// One console asking too much fills its own queue of the readers, never another's.
TEST(Reader, JobLimitPerConnection) {
    QTemporaryDir dir;
    {
        DbConnection db(TransactionMode::ReadCommitted);
        ASSERT_EQ(openDatabases(dir.path(), db), 0);
    }
    EventReader reader;
    std::atomic<int> refused{0};
    QObject::connect(&reader, &EventReader::refused, [&](quint64) { ++refused; });
    reader.start(eventDatabaseLocation(dir.path()));
    std::atomic<bool> release{false};
    // Each job blocks its worker until release is set, so the queue only fills.
    const auto slow = [&](DbConnection&) {
        while (!release)
            QThread::msleep(1);
        return QByteArray("x");
    };
    std::size_t posted = 0;
    // Posts jobs for connection 1 until the first refusal, or until twice the job limit.
    while (refused.load() == 0 && posted < 2 * EventReader::kMaxJobs)
        reader.post(posted++, 1, slow);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_GE(posted, EventReader::kMaxJobs + 1);
    // The workers take up to kWorkers jobs off the queue, so between kMaxJobs + 1 and kMaxJobs + 1
    // + kWorkers posts are made.
    EXPECT_LE(posted, EventReader::kMaxJobs + 1 + EventReader::kWorkers);
    // Connection 2 has its own queue, so its job is accepted and the refusal count does not move.
    reader.post(99'999, 2, slow);
    EXPECT_EQ(refused.load(), 1);
    // Lets the blocked jobs return so stop can join the workers.
    release = true;
    reader.stop();
}

// The event database on a server that is killed mid-run: posting never waits, and what came
// during the outage is stored after the reopen, in order.
TEST(Writer, ServerKilledAndBack) {
    if (!FirebirdServer::available())
        GTEST_SKIP() << "no Firebird server installed";
    FirebirdServer server(QString::fromLatin1(kPassword));
    ASSERT_TRUE(server.ready());
    QTemporaryDir dir;
    const QString location = server.location(QStringLiteral("events.fdb"));
    {
        DbConnection db(TransactionMode::ReadCommitted);
        ASSERT_EQ(openDatabases(dir.path(), db, location), 0);
    }
    EventWriter writer;
    std::atomic<int> failures{0}, recoveries{0};
    QObject::connect(&writer, &EventWriter::failed, [&](const QString&) { ++failures; });
    QObject::connect(&writer, &EventWriter::recovered, [&] { ++recoveries; });
    writer.start(location, 50);
    const QDateTime t(QDate(2030, 4, 1), QTime(8, 0));
    int sent = 0;
    // Posts n frames dated t plus sent ms, with sent running on across calls, so all times are
    // consecutive; it sleeps 5 ms every hundred frames and returns the longest single post.
    const auto send = [&](int n) {
        QElapsedTimer longest;
        qint64 worst = 0;
        for (int i = 0; i < n; ++i, ++sent) {
            longest.start();
            writer.postFrame(numbered(sent), t.addMSecs(sent), 0);
            worst = std::max(worst, longest.elapsed());
            if (i % 100 == 99)
                QThread::msleep(5);
        }
        return worst;
    };
    send(2000);
    // The first 2000 frames are committed before the server is stopped.
    ASSERT_TRUE(writer.waitCommitted(30000));
    server.stop();
    // Each post must return within 20 ms while the server is down.
    EXPECT_LT(send(3000), 20);
    // Gives the writer time to hit the dead server and report a failure.
    QThread::msleep(500);
    EXPECT_GE(failures.load(), 1);
    ASSERT_TRUE(server.start());
    EXPECT_LT(send(1000), 20);
    // Reopens after the server is back; exactly one recovery must be reported.
    writer.reopen();
    ASSERT_TRUE(writer.waitCommitted(60000));
    EXPECT_EQ(recoveries.load(), 1);
    writer.stop();

    DbConnection db(TransactionMode::ReadCommitted);
    db.open(location);
    const DbRows rows = db.query(QStringLiteral("select DateInf from ") + frameLogTableName(t.date()));
    // All 6000 frames, before, during and after the outage, stored in the order of their times.
    ASSERT_EQ(int(rows.size()), sent);
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(rows[std::size_t(i)].at(0).toDateTime(), t.addMSecs(i)) << i;
}

} // namespace

int main(int argc, char** argv) {
    // A QCoreApplication exists for the whole run, before any test builds a Qt object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
