#pragma once

// A month of frame log as a busy plant writes it: 200 controllers, 10 million rows in one monthly
// table. Filling it takes a few minutes, so the file is built once and kept:
//   $KELCON_BENCH_DIR/month_<rows>.fdb (by default /var/tmp/kelcon_bench_trend; about 1 GB)
// KELCON_BENCH_ROWS sets another row count (a small one while trying things out). The table is
// left without its log index.

#include "can/CanFrame.h"
#include "core/DateTime.h"
#include "storage/Db.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "storage/Schema.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kelcon::bench {

inline const QDate kMonth(2030, 4, 1);
inline const QString kTable = frameLogTableName(kMonth);
constexpr int kControllers = 200;
constexpr std::uint32_t kTrendWord = 0x8008FF09u; // parameter report: circuit temperatures
constexpr int kProbe = 77;                        // the controller whose trend is asked for

inline qint64 rowCount() {
    const QByteArray env = qgetenv("KELCON_BENCH_ROWS");
    return env.isEmpty() ? 10'000'000 : env.toLongLong();
}

// A helper table of the numbers 0..999, for numbering rows by a cross join of it with itself.
inline void makeNumbers(DbConnection& db) {
    db.execute(QStringLiteral("CREATE TABLE BENCH_N (N INTEGER)"));
    db.commit();
    for (int n = 0; n < 1000; ++n)
        db.execute(QStringLiteral("INSERT INTO BENCH_N VALUES (:N)"), {{QStringLiteral("N"), n}});
    db.commit();
}

// Inserts `rows` rows a million per statement: `insert` is the statement for one million, given the
// expression of a row's number (0 to rows - 1), to be used with "FROM BENCH_N a, BENCH_N b WHERE
// <number> < rows".
inline void insertNumbered(DbConnection& db, qint64 rows,
                           const std::function<QString(const QString&)>& insert) {
    constexpr qint64 kChunk = 1'000'000;
    for (qint64 from = 0; from < rows; from += kChunk) {
        db.execute(insert(QStringLiteral("(CAST(a.N AS BIGINT) * 1000 + b.N + %1)").arg(from)));
        db.commit();
        std::fprintf(stderr, "\r%lld of %lld rows", static_cast<long long>(std::min(rows, from + kChunk)),
                     static_cast<long long>(rows));
    }
    std::fprintf(stderr, "\n");
}

// Rows in the order the bus brings them: controller after controller, each sending in turn one of
// four frame kinds, spread evenly over the 30 days.
inline void fill(DbConnection& db, qint64 rows) {
    makeNumbers(db);
    const qint64 spanMs = qint64(30) * 86'400'000;
    insertNumbered(db, rows, [&](const QString& i) {
        const QString c = QStringLiteral("(MOD(%1, %2) + 1)").arg(i).arg(kControllers);
        const QString k = QStringLiteral("MOD(%1 / %2, 4)").arg(i).arg(kControllers);
        return QStringLiteral(
                   "INSERT INTO %1 (DATEINF, IDENTCAN, UZELIDENT, LENGDATA, DATACAN12, DATACAN34,\n"
                   "                DATACAN56, DATACAN78)\n"
                   "SELECT DATEADD(MILLISECOND, %2 * %3 / %4, TIMESTAMP '2030-04-01 00:00:00'),\n"
                   "       BIN_OR(CASE %5 WHEN 0 THEN %6 WHEN 1 THEN %7 WHEN 2 THEN %8 ELSE %9 END,\n"
                   "              BIN_OR(BIN_SHL(%10, 21), 32)),\n"
                   "       0, 8, 40 + MOD(%2, 30), 8192 + 30 + MOD(%2, 20), 16384 + 60, 16640 + MOD(%2, 90)\n"
                   "FROM BENCH_N a, BENCH_N b WHERE %2 < %4")
            .arg(kTable)
            .arg(i)
            .arg(spanMs)
            .arg(rows)
            .arg(k)
            .arg(std::int32_t(kTrendWord))
            .arg(std::int32_t(kStateReport))
            .arg(std::int32_t(0x8000FF0Bu))
            .arg(std::int32_t(0x0008FF05u))
            .arg(c);
    });
}

// What the page cache holds of a run's copy when the console starts.
enum class Cached {
    Kept,    // a file the console had open a moment ago
    Dropped, // a file read from the disk, as after a reboot
};

// A prepared file copied into `dir` for one run, and written to the disk before the console
// starts, as a file that has been there a while is (an index build's forced writes would
// otherwise queue behind the copy's gigabyte). Empty when it cannot be copied.
inline QString copyForRun(const QString& file, const QTemporaryDir& dir, Cached cached) {
    const QString copy = dir.filePath(kEventDbFile);
    if (!dir.isValid() || !QFile::copy(file, copy)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(file));
        return {};
    }
    QFile written(copy);
    written.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (written.open(QIODevice::ReadWrite)) {
        ::fsync(written.handle());
        if (cached == Cached::Dropped)
            ::posix_fadvise(written.handle(), 0, 0, POSIX_FADV_DONTNEED);
    }
    return copy;
}

// The value below which a share `q` of the values lie (q = 1: the largest); 0 for none.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1))];
}

inline QString monthFile() {
    static const QString file = [] {
        const qint64 rows = rowCount();
        QString folder = qEnvironmentVariable("KELCON_BENCH_DIR");
        if (folder.isEmpty())
            folder = QStringLiteral("/var/tmp/kelcon_bench_trend");
        QDir().mkpath(folder);
        const QString path = QDir(folder).absoluteFilePath(QStringLiteral("month_%1.fdb").arg(rows));
        if (QFile::exists(path))
            return path;
        const QString partial = path + QStringLiteral(".part");
        QFile::remove(partial);
        {
            DbConnection db(TransactionMode::ReadCommitted);
            db.create(partial);
            FrameLog(db).tableFor(QDateTime(kMonth, QTime(0, 0)));
            // Rows go in faster without the index; the benchmarks add and drop it as they need.
            db.execute(QStringLiteral("DROP INDEX ") + logIndexName(kTable));
            db.commit();
            QElapsedTimer t;
            t.start();
            fill(db, rows);
            std::fprintf(stderr, "filled in %.1f s\n", double(t.elapsed()) / 1000.0);
            db.close();
        }
        QFile::rename(partial, path);
        return path;
    }();
    return file;
}

} // namespace kelcon::bench
