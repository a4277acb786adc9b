// The log index: created with every monthly table, built for older tables at start on a thread
// of its own while the console's connection keeps writing.
#include "support/Frames.h"
#include "support/HeadlessEnv.h"

#include "storage/Db.h"
#include "storage/EventReader.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "storage/Schema.h"
#include "system/Console.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace kelcon;

namespace {

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A log table as files of older versions have it: no index.
void oldTable(DbConnection& db, const QString& name, int rows) {
    db.execute(
        QStringLiteral("CREATE TABLE %1 (DATEINF TIMESTAMP, IDENTCAN INTEGER, UZELIDENT INTEGER DEFAULT 0, "
                       "LENGDATA SMALLINT, DATACAN12 SMALLINT, DATACAN34 SMALLINT, DATACAN56 SMALLINT, "
                       "DATACAN78 SMALLINT)")
            .arg(name));
    db.commit();
    if (rows > 0) {
        db.execute(QStringLiteral("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < %1) DO BEGIN "
                                  "INSERT INTO %2 (DATEINF, IDENTCAN, UZELIDENT, LENGDATA, DATACAN12) VALUES "
                                  "(TIMESTAMP '2030-03-01 00:00:00', -2146893047, 0, 2, 20); "
                                  "i = i + 1; END END")
                       .arg(rows)
                       .arg(name));
        db.commit();
    }
}

class LogIndex : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("kelcon.fdb"));
        db.create(file);
    }
    QTemporaryDir dir;
    QString file;
    DbConnection db{TransactionMode::ReadCommitted};
};

TEST_F(LogIndex, ANewMonthlyTableComesWithItsIndex) {
    FrameLog log(db);
    log.append(frame(0x8008FF29u, {0, 40}), QDateTime(QDate(2030, 4, 30), QTime(23, 59)), 0);
    log.append(frame(0x8008FF29u, {0, 41}), QDateTime(QDate(2030, 5, 1), QTime(0, 1)), 0);
    db.commit();
    EXPECT_TRUE(db.indexExists(logIndexName(QStringLiteral("CAN_0430"))));
    EXPECT_TRUE(db.indexExists(logIndexName(QStringLiteral("CAN_0530"))));
    EXPECT_TRUE(logTablesWithoutIndex(db).isEmpty());
}

TEST_F(LogIndex, OlderTablesAreIndexedOnTheWorkerNewestFirstOneFailureStoppingNothing) {
    for (const char* name : {"CAN_INFR", "CAN_1229", "CAN_0130", "CAN_035", "CAN_031999"})
        oldTable(db, QString::fromLatin1(name), 10);
    db.execute(QStringLiteral("CREATE TABLE SPISKEL (PRIBORNO INTEGER)")); // not a log table
    db.commit();
    db.execute(QStringLiteral("CREATE TABLE CAN_0629 (DATEINF TIMESTAMP)")); // cannot take the index
    db.commit();
    FrameLog(db).tableFor(QDateTime(QDate(2030, 2, 1), QTime(0, 0))); // indexed already
    ASSERT_EQ(logTablesWithoutIndex(db),
              (QStringList{"CAN_0130", "CAN_1229", "CAN_0629", "CAN_035", "CAN_031999", "CAN_INFR"}));

    LogIndexBuilder builder;
    QStringList built;
    QObject::connect(&builder, &LogIndexBuilder::tableIndexed,
                     [&](const QString& table, qint64) { built << table; });
    QSignalSpy failed(&builder, &LogIndexBuilder::tableFailed);
    builder.start(file);
    ASSERT_TRUE(waitFor([&] { return !builder.isRunning(); }));
    EXPECT_EQ(built, (QStringList{"CAN_0130", "CAN_1229", "CAN_035", "CAN_031999", "CAN_INFR"}))
        << "a table that fails does not stop the others";
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].toString(), QStringLiteral("CAN_0629"));
    db.commit(); // a fresh look at the catalogue
    EXPECT_EQ(logTablesWithoutIndex(db), QStringList{"CAN_0629"});
    EXPECT_FALSE(db.indexExists(QStringLiteral("SPISKEL_IDENT")));
}

// Older months are indexed while the console's own connection stores frames into the month being
// written and commits, as it does four times a second: neither side fails. The month being written
// is left alone, since Firebird locks a table while it builds its index.
TEST_F(LogIndex, FramesGoOnWhileOlderMonthsAreIndexed) {
    oldTable(db, QStringLiteral("CAN_0330"), 100000);
    oldTable(db, QStringLiteral("CAN_0430"), 1000);
    FrameLog log(db);
    LogIndexBuilder builder;
    QSignalSpy failed(&builder, &LogIndexBuilder::tableFailed);
    QStringList built;
    QObject::connect(&builder, &LogIndexBuilder::tableIndexed,
                     [&](const QString& table, qint64) { built << table; });
    builder.start(file, QStringLiteral("CAN_0430"));
    QDateTime t(QDate(2030, 4, 10), QTime(8, 0));
    int stored = 0;
    while (builder.isRunning() && stored < 200000) {
        ASSERT_NO_THROW(log.append(frame(0x8008FF29u, {0, std::uint8_t(stored)}), t, 0)) << stored;
        t = t.addMSecs(10);
        if (++stored % 100 == 0) {
            ASSERT_NO_THROW(db.commit());
            QCoreApplication::processEvents();
        }
    }
    db.commit();
    ASSERT_TRUE(waitFor([&] { return !builder.isRunning(); }));
    EXPECT_EQ(failed.count(), 0) << (failed.isEmpty() ? "" : failed[0][1].toString().toStdString());
    EXPECT_EQ(built, QStringList{"CAN_0330"});
    EXPECT_GE(stored, 100);
    EXPECT_EQ(db.query(QStringLiteral("select count(*) from CAN_0430")).front().at(0).toInt(), 1000 + stored);

    // Once the month is over, the next look builds it.
    builder.start(file, QStringLiteral("CAN_0530"));
    ASSERT_TRUE(waitFor([&] { return !builder.isRunning(); }));
    EXPECT_EQ(built, (QStringList{"CAN_0330", "CAN_0430"}));
}

// A trend asked while a month is being indexed reads it as before, without the index.
TEST_F(LogIndex, TheMonthBeingIndexedCanBeReadMeanwhile) {
    oldTable(db, QStringLiteral("CAN_0330"), 100000);
    LogIndexBuilder builder;
    QSignalSpy failed(&builder, &LogIndexBuilder::tableFailed);
    builder.start(file);
    int reads = 0;
    while (builder.isRunning() || reads == 0) {
        DbRows rows;
        ASSERT_NO_THROW(
            rows = db.query(QStringLiteral("select count(*) from CAN_0330 where IdentCAN = -2146893047 "
                                           "and UzelIdent = 0")));
        EXPECT_EQ(rows.front().at(0).toInt(), 100000);
        db.commit();
        ++reads;
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(failed.count(), 0) << (failed.isEmpty() ? "" : failed[0][1].toString().toStdString());
}

TEST_F(LogIndex, StoppingCancelsTheBuildAndLeavesNoIndex) {
    oldTable(db, QStringLiteral("CAN_0330"), 100000);
    db.close();
    LogIndexBuilder builder;
    QSignalSpy built(&builder, &LogIndexBuilder::tableIndexed);
    builder.start(file);
    QThread::msleep(50);
    builder.stop();
    EXPECT_FALSE(builder.isRunning());
    db.open(file);
    EXPECT_EQ(db.indexExists(logIndexName(QStringLiteral("CAN_0330"))), built.count() == 1)
        << "an index is there whole or not at all";
}

// Started with the console: the writer indexes every log table that lacks it, the month being
// written included, with one line as each begins and one as it ends, and the tick goes on.
// A query prepared while its month had no index keeps scanning the table until the reader is told
// the index exists; then it reads through the index.
TEST_F(LogIndex, ReadersUseTheIndexOnceTold) {
    oldTable(db, QStringLiteral("CAN_0430"), 20000);
    EventReader reader;
    reader.start(file);
    // Records the attachment read in table order during one day's points of one controller.
    const auto scanned = [&] {
        qint64 reads = -1;
        reader.post(1, 0, [](DbConnection& r) {
            const auto seqReads = [&r] {
                const qint64 n =
                    r.query(QStringLiteral("select s.MON$RECORD_SEQ_READS from MON$ATTACHMENTS a "
                                           "join MON$RECORD_STATS s on s.MON$STAT_ID = a.MON$STAT_ID "
                                           "where a.MON$ATTACHMENT_ID = CURRENT_CONNECTION"))
                        .at(0)
                        .at(0)
                        .toInt64();
                r.commit(); // the next look at the statistics is a new snapshot
                return n;
            };
            const qint64 before = seqReads();
            r.query(QStringLiteral("select DATEINF, DATACAN12 from CAN_0430 where IDENTCAN = :I and "
                                   "UZELIDENT = 0 and DATEINF >= :B and DATEINF < :E"),
                    {{QStringLiteral("I"), -2146893047},
                     {QStringLiteral("B"), QDateTime(QDate(2030, 3, 1), QTime(0, 0))},
                     {QStringLiteral("E"), QDateTime(QDate(2030, 3, 2), QTime(0, 0))}});
            r.commit();
            return QByteArray::number(seqReads() - before);
        });
        QObject::connect(&reader, &EventReader::ready, [&](quint64, const QByteArray& reply) {
            reads = reply.isEmpty() ? -2 : reply.toLongLong();
        });
        waitFor([&] { return reads != -1; });
        QObject::disconnect(&reader, &EventReader::ready, nullptr, nullptr);
        return reads;
    };
    // Both workers prepare the query without the index.
    EXPECT_GE(scanned(), 20000);
    EXPECT_GE(scanned(), 20000);
    createLogIndex(db, QStringLiteral("CAN_0430"));
    reader.forgetStatements();
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(scanned(), 1000) << i;
    reader.stop();
}

TEST(LogIndexAtStart, EveryMonthIndexedByTheWriter) {
    QTemporaryDir dir;
    {
        DbConnection db(TransactionMode::ReadCommitted);
        openDatabases(dir.path(), db);
        oldTable(db, QStringLiteral("CAN_INFR"), 5);
        oldTable(db, QStringLiteral("CAN_0330"), 5);
        oldTable(db, QStringLiteral("CAN_0430"), 5); // being written
    }
    ManualClock clock(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5)));
    RecordingViews views;
    ConsoleEnv env = headlessEnv(dir.path(), clock, views);
    env.ownTimer = false;
    Console console(env);
    ASSERT_TRUE(console.start());
    console.tick();
    ASSERT_TRUE(
        waitFor([&] { return views.texts().filter(QStringLiteral("Построен индекс журнала")).size() == 3; }));
    const QStringList lines = views.texts().filter(QStringLiteral("индекс журнала"));
    ASSERT_EQ(lines.size(), 6) << views.texts().join('\n').toStdString();
    const char* tables[] = {"CAN_0430", "CAN_0330", "CAN_INFR"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[2 * i], QStringLiteral("Строим индекс журнала %1").arg(QLatin1String(tables[i])));
        EXPECT_TRUE(lines[2 * i + 1].startsWith(
            QStringLiteral("Построен индекс журнала %1 за ").arg(QLatin1String(tables[i]))))
            << lines[2 * i + 1].toStdString();
    }

    // The first hour of May: nothing is left to index.
    clock.set(QDateTime(QDate(2030, 5, 1), QTime(0, 0, 0)));
    console.tick();
    ASSERT_TRUE(waitFor([&] { return !console.logIndex().isRunning(); }));
    EXPECT_EQ(views.texts().filter(QStringLiteral("индекс журнала")).size(), 6);
    console.shutDown();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
