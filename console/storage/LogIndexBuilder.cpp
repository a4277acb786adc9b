#include "storage/LogIndexBuilder.h"

#include <QDate>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelcon {

QString logIndexName(const QString& table) {
    return table.toUpper() + QStringLiteral("_IDENT");
}

bool isLogTable(const QString& table) {
    static const QRegularExpression monthly(QStringLiteral("^CAN_\\d{3,6}$"));
    return table == QStringLiteral("CAN_INFR") || monthly.match(table).hasMatch();
}

void createLogIndex(DbConnection& db, const QString& table) {
    db.execute(QStringLiteral("CREATE INDEX %1 ON %2 (IDENTCAN, UZELIDENT, DATEINF)")
                   .arg(logIndexName(table), table));
    // Firebird builds the index at commit.
    db.commit();
}

namespace {

// The month of a monthly table's name: CAN_0430 is April 2030, CAN_035 March 2005, CAN_031999
// March 1999. CAN_INFR sorts before every month.
QDate monthOf(const QString& table) {
    if (table == QStringLiteral("CAN_INFR"))
        return {};
    const QString digits = table.mid(4);
    const int month = digits.left(2).toInt();
    const int year = digits.mid(2).toInt();
    // Years up to 2000 are written in full (four digits), later ones as the year minus 2000.
    return QDate(digits.size() == 6 ? year : year + 2000, month, 1);
}

} // namespace

QStringList logTablesWithoutIndex(DbConnection& db) {
    QStringList indexed;
    for (const DbRow& row : db.query(QStringLiteral(
             "select RDB$INDEX_NAME from RDB$INDICES where RDB$INDEX_NAME starting with 'CAN_'")))
        indexed << row.at(0).toString().trimmed();
    QStringList out;
    for (const QString& table : db.userTables()) {
        if (isLogTable(table) && !indexed.contains(logIndexName(table)))
            out << table;
    }
    std::sort(out.begin(), out.end(),
              [](const QString& a, const QString& b) { return monthOf(a) > monthOf(b); });
    return out;
}

LogIndexBuilder::LogIndexBuilder(QObject* parent) : QObject(parent) {
    // Emitted on the worker, received here: the thread has nothing left to do.
    connect(this, &LogIndexBuilder::finished, this, [this] {
        if (thread_.joinable())
            thread_.join();
        running_ = false;
    });
}

LogIndexBuilder::~LogIndexBuilder() {
    stop();
}

bool LogIndexBuilder::start(const QString& eventDbFile, const QString& busyTable) {
    if (running_ || thread_.joinable())
        return false;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this, eventDbFile, busyTable] { run(eventDbFile, busyTable); });
    return true;
}

void LogIndexBuilder::stop() {
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        if (live_)
            live_->cancelOperation();
    }
    if (thread_.joinable())
        thread_.join();
    running_ = false;
}

void LogIndexBuilder::run(const QString& file, const QString& busyTable) {
#ifdef __linux__
    // The engine sorts on the calling thread: a lower priority leaves the console's thread the
    // processor when both want it (on Linux the nice value is the thread's own).
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
#endif
    DbConnection db(TransactionMode::ReadCommitted);
    const auto rollback = [&db] {
        try {
            db.rollback();
        } catch (const DbError&) {
        }
    };
    QStringList tables;
    try {
        db.open(file);
        {
            std::lock_guard lock(mutex_);
            live_ = &db;
        }
        tables = logTablesWithoutIndex(db);
        db.commit();
    } catch (const DbError& e) {
        rollback();
        if (!stopping_)
            emit tableFailed(QString(), e.text());
    }
    // A table that fails (locked by another program, say) does not keep the others waiting.
    for (const QString& table : std::as_const(tables)) {
        if (stopping_)
            break;
        if (table == busyTable)
            continue;
        try {
            QElapsedTimer timer;
            timer.start();
            createLogIndex(db, table);
            emit tableIndexed(table, timer.elapsed());
        } catch (const DbError& e) {
            rollback();
            if (!stopping_)
                emit tableFailed(table, e.text());
        }
    }
    {
        std::lock_guard lock(mutex_);
        live_ = nullptr;
    }
    try {
        db.close();
    } catch (const DbError&) {
    }
    emit finished();
}

} // namespace kelcon
