/*
 * Opens the console's two Firebird databases at start-up, creating and upgrading their tables as
 * needed. openDatabases first resolves where the event database lives: the given location, else
 * the stored "dbpath" setting, else the default file in the folder. It then attaches to that
 * database, creating it if needed, brings its schema up to date, prepares the settings file, and
 * finally deletes SPISKEL rows that have no UZELIDENT. Every schema statement goes through ddl,
 * which commits at once, so each later existence check sees the earlier change. Only a failed
 * attach of the settings file becomes SettingsUnavailable; other database failures leave as
 * DbError.
 */
#include "storage/Schema.h"

#include "storage/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace kelcon {

namespace {

// Used both by createEventDb for a new event database and by upgradeEventDb when an existing file
// lacks SPISKEL.
const QString kCreateSpiskel = QStringLiteral("CREATE TABLE SPISKEL ("
                                              "UZELIDENT INTEGER DEFAULT 0,"
                                              "NAMEUZEL CHAR(20),"
                                              "PRIBORNO SMALLINT,"
                                              "TYPENO SMALLINT,"
                                              "LASTDATE TIMESTAMP,"
                                              "NOMZDAN SMALLINT DEFAULT 0,"
                                              "NAMEZDAN CHAR(10),"
                                              "NOMETAZ SMALLINT DEFAULT 0,"
                                              "NAMEETAZ CHAR(10),"
                                              "NOMKONT SMALLINT DEFAULT 0,"
                                              "NOMZON SMALLINT DEFAULT 0,"
                                              "NAMEZON CHAR(10),"
                                              "TEMPZON SMALLINT DEFAULT 150,"
                                              "SPISAVAR1 SMALLINT DEFAULT 0,"
                                              "SPISAVAR2 SMALLINT DEFAULT 0,"
                                              "SPISAVAR3 SMALLINT DEFAULT 0,"
                                              "SPISAVAR4 SMALLINT DEFAULT 0,"
                                              "SPISAVAR5 SMALLINT DEFAULT 0,"
                                              "SPISAVAR6 SMALLINT DEFAULT 0,"
                                              "SPISAVAR7 SMALLINT DEFAULT 0,"
                                              "SOOBSHEN SMALLINT DEFAULT 0)");

const QString kCreateSpiscmd = QStringLiteral("CREATE TABLE SPISCMD ("
                                              "DATECMD TIMESTAMP,"
                                              "IP1 SMALLINT DEFAULT 0,"
                                              "IP2 SMALLINT DEFAULT 0,"
                                              "IP3 SMALLINT DEFAULT 0,"
                                              "IP4 SMALLINT DEFAULT 0,"
                                              "CMD CHAR(3),"
                                              "IDENT INTEGER,"
                                              "PAR1 SMALLINT DEFAULT 0,"
                                              "PAR2 SMALLINT DEFAULT 0,"
                                              "PAR3 SMALLINT DEFAULT 0,"
                                              "PAR4 SMALLINT DEFAULT 0,"
                                              "PAR5 SMALLINT DEFAULT 0)");

const QString kCreateSpisuzel = QStringLiteral("CREATE TABLE SPISUZEL ("
                                               "UZELIDENT INTEGER,"
                                               "NAMEUZEL CHAR(20),"
                                               "PORTCOM1 INTEGER,"
                                               "PORTCOM2 INTEGER,"
                                               "PORT485 INTEGER)");

// upgradeEventDb drops and recreates this table on every attach, so its rows last only until the
// next start.
const QString kCreateSpisavar = QStringLiteral("CREATE TABLE SPISAVAR ("
                                               "DATEINF TIMESTAMP,"
                                               "UZELIDENT INTEGER DEFAULT 0,"
                                               "TEXTAVAR CHAR(100))");

const QString kCreateParam = QStringLiteral("CREATE TABLE PARAM ("
                                            "NAMEPARAM CHAR(10),"
                                            "ZNPARAM CHAR(50))");

const QString kCreateDayl = QStringLiteral("CREATE TABLE DAYL ("
                                           "DMON SMALLINT DEFAULT 0,"
                                           "ZNLIM INTEGER DEFAULT 0)");

// USERS and GRANTS are added by prepareSettingsDb to any settings file that lacks them, whether
// the file is new or old.
const QString kCreateUsers = QStringLiteral("CREATE TABLE USERS ("
                                            "USERID INTEGER DEFAULT 0,"
                                            "LOGON CHAR(20),"
                                            "PASSW CHAR(20),"
                                            "OPISANIE CHAR(30))");

const QString kCreateGrants = QStringLiteral("CREATE TABLE GRANTS ("
                                             "USERID INTEGER,"
                                             "UZELIDENT INTEGER,"
                                             "GRANTS SMALLINT DEFAULT 0)");

// The command trail. Consoles of older versions never look at it.
const QString kCreateZhurcmd = QStringLiteral("CREATE TABLE ZHURCMD ("
                                              "ID INTEGER NOT NULL,"
                                              "DATECMD TIMESTAMP,"
                                              "UZELIDENT INTEGER DEFAULT 0,"
                                              "PRIBORNO SMALLINT,"
                                              "TYPENO SMALLINT,"
                                              "SLOT SMALLINT,"
                                              "PARAM SMALLINT,"
                                              "OPER SMALLINT,"
                                              "IDENT INTEGER,"
                                              "DANNYE CHAR(16),"
                                              "ISTOCHNIK CHAR(20),"
                                              "SOSTOYAN CHAR(20),"
                                              "DATESOST TIMESTAMP)");

// Firebird applies a metadata change at commit, so each one is committed before the next
// statement may rely on it.
void ddl(DbConnection& db, const QString& sql) {
    db.execute(sql);
    db.commit();
}

// Each step checks before it changes anything, except SPISAVAR. Run on a file that is already
// current, it only recreates SPISAVAR empty.
void upgradeEventDb(DbConnection& db) {
    const QStringList before = db.userTables();
    if (before.contains(QStringLiteral("CAN_INFR")) &&
        !db.fields(QStringLiteral("CAN_INFR")).contains(QStringLiteral("UZELIDENT")))
        ddl(db, QStringLiteral("ALTER TABLE CAN_INFR ADD UZELIDENT INTEGER DEFAULT 0"));

    // A file whose creation was cut short before SPISKEL existed would otherwise fail every start.
    if (!before.contains(QStringLiteral("SPISKEL")))
        ddl(db, kCreateSpiskel);
    // The fields are read after SPISKEL may have just been created from kCreateSpiskel, which
    // already has both columns, so a fresh table needs no ALTER.
    const QStringList spiskel = db.fields(QStringLiteral("SPISKEL"));
    if (!spiskel.contains(QStringLiteral("UZELIDENT")))
        ddl(db, QStringLiteral("ALTER TABLE SPISKEL ADD UZELIDENT INTEGER DEFAULT 0"));
    if (!spiskel.contains(QStringLiteral("NAMEUZEL")))
        ddl(db, QStringLiteral("ALTER TABLE SPISKEL ADD NAMEUZEL CHAR(20)"));

    // The table list is read again after the changes above, so it reflects any table created
    // there.
    const QStringList tables = db.userTables();
    if (!tables.contains(QStringLiteral("SPISCMD")))
        ddl(db, kCreateSpiscmd);
    if (!tables.contains(QStringLiteral("SPISUZEL")))
        ddl(db, kCreateSpisuzel);
    if (!tables.contains(QStringLiteral("ZHURCMD")))
        ddl(db, kCreateZhurcmd);
    // Dropped whenever present and always created again, so SPISAVAR starts empty on each attach.
    if (tables.contains(QStringLiteral("SPISAVAR")))
        ddl(db, QStringLiteral("DROP TABLE SPISAVAR"));
    ddl(db, kCreateSpisavar);

    // ZHURCMD exists by this point, created above if it was missing, so its two indexes can always
    // be made here.
    if (!db.indexExists(QStringLiteral("ZHURCMD_ID")))
        ddl(db, QStringLiteral("CREATE UNIQUE INDEX ZHURCMD_ID ON ZHURCMD (ID)"));
    if (!db.indexExists(QStringLiteral("ZHURCMD_DATE")))
        ddl(db, QStringLiteral("CREATE INDEX ZHURCMD_DATE ON ZHURCMD (DATECMD)"));

    if (!db.indexExists(kSpiskelDeviceIndex))
        ddl(db, QStringLiteral("CREATE INDEX %1 ON SPISKEL (UZELIDENT, PRIBORNO, TYPENO)")
                    .arg(kSpiskelDeviceIndex));
}

// Creates the file with PARAM and DAYL only when it does not exist. A failure during that
// creation, or in a later ddl, propagates as DbError. Only the attach itself is turned into
// SettingsUnavailable.
void prepareSettingsDb(const QString& path) {
    if (!QFile::exists(path)) {
        DbConnection db;
        db.create(path);
        ddl(db, kCreateParam);
        ddl(db, kCreateDayl);
        db.close();
    }
    DbConnection db;
    try {
        db.open(path);
    } catch (const DbError& e) {
        throw SettingsUnavailable(e.text());
    }
    const QStringList tables = db.userTables();
    if (!tables.contains(QStringLiteral("USERS")))
        ddl(db, kCreateUsers);
    if (!tables.contains(QStringLiteral("GRANTS")))
        ddl(db, kCreateGrants);
    db.close();
}

} // namespace

QString databasePath(const QString& folder, const QString& file) {
    return QDir(folder).absoluteFilePath(file);
}

bool isServerLocation(const QString& location) {
    // "srv:/data/k.fdb" and "srv/3050:/data/k.fdb" both match. "C:\data\k.fdb" does not, because
    // the host part needs at least two characters without a slash, colon or backslash, so a
    // drive-letter path stays a file.
    static const QRegularExpression server(QStringLiteral("^[^/:\\\\]{2,}(/[^/:]+)?:.+$"));
    return server.match(location).hasMatch();
}

QString eventDatabaseLocation(const QString& folder, const QString& location) {
    // A relative file name is taken against `folder`; a server location is returned as written.
    if (!location.isEmpty())
        return isServerLocation(location) ? location : QDir(folder).absoluteFilePath(location);
    const QString settingsPath = databasePath(folder, kSettingsDbFile);
    if (QFile::exists(settingsPath)) {
        // The stored value is non-empty when passed to the recursive call, so the recursion
        // resolves it in one step, as if it had come from the command line.
        const QString stored = SettingsStore(settingsPath).read(kEventDbLocationKey).trimmed();
        if (!stored.isEmpty())
            return eventDatabaseLocation(folder, stored);
    }
    return databasePath(folder, kEventDbFile);
}

namespace {

// A new event database gets only SPISKEL here; upgradeEventDb adds the remaining tables and
// indexes during the same openDatabases call.
void createEventDb(const QString& location) {
    DbConnection db(TransactionMode::ReadCommitted);
    db.create(location);
    ddl(db, kCreateSpiskel);
    db.close();
}

// A server cannot be asked whether a file exists: a file that does not open is created, and one
// that exists is never overwritten by that (the server refuses to create over it).
bool attachEventDb(const QString& location, DbConnection& eventDb) {
    // For a local file, a createEventDb failure propagates as DbError, while a failed open returns
    // false.
    if (!isServerLocation(location)) {
        if (!QFile::exists(location))
            createEventDb(location);
        try {
            eventDb.open(location);
        } catch (const DbError&) {
            return false;
        }
        return true;
    }
    // For a server location, an open is tried first; creation is attempted only after that open
    // fails, and any failure of the second try returns false.
    try {
        eventDb.open(location);
        return true;
    } catch (const DbError&) {
    }
    try {
        createEventDb(location);
        eventDb.open(location);
    } catch (const DbError&) {
        return false;
    }
    return true;
}

} // namespace

int openDatabases(const QString& folder, DbConnection& eventDb, const QString& location) {
    const QString eventLocation = eventDatabaseLocation(folder, location);
    const QString settingsPath = databasePath(folder, kSettingsDbFile);

    // Returning 1 here happens before prepareSettingsDb runs, so the settings file is not created
    // or altered in that case.
    if (!attachEventDb(eventLocation, eventDb))
        return 1;

    // The event schema is upgraded before the settings file is prepared, and a DbError from either
    // call leaves this function with eventDb still attached.
    upgradeEventDb(eventDb);
    prepareSettingsDb(settingsPath);

    // Rows of files that predate the column; the register fills in again from the bus.
    eventDb.execute(QStringLiteral("DELETE FROM SPISKEL WHERE UZELIDENT IS NULL"));
    // Committed so the deletion is final before the caller starts using eventDb.
    eventDb.commit();
    return 0;
}

} // namespace kelcon
