/*
 * Keeps the web page's users in a WEBUSER table of the settings file, each password stored as
 * "scrypt$N$r$p$salt$hash" with salt and hash in base64. hashWebPassword draws a random salt and
 * derives the hash; checkWebPassword parses a stored string, bounds its parameters and recomputes
 * with them. setWebUser replaces a user's row, creating the table on first use; webUserHash reads
 * the string back.
 */
#include "web/WebUsers.h"

#include "storage/Db.h"

#include <QList>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelcon {

namespace {

// 32 MiB and about a tenth of a second per check: a stolen settings file does not give the
// passwords away cheaply, and a login costs the readers little.
constexpr std::uint64_t kN = 1 << 15;
constexpr std::uint64_t kR = 8;
constexpr std::uint64_t kP = 1;
// scrypt needs about 128·N·r bytes: 128·32768·8 is 32 MiB here. A stored row whose N and r ask for
// more than this cap fails to derive, so its check fails.
constexpr std::uint64_t kMaxMem = 64ull * 1024 * 1024;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
const QString kTable = QStringLiteral("WEBUSER");

QByteArray scrypt(const QByteArray& password, const QByteArray& salt, std::uint64_t n, std::uint64_t r,
                  std::uint64_t p, int length) {
    // Any failure of the derivation gives an empty array, which every caller treats as failure.
    QByteArray out(length, '\0');
    if (EVP_PBE_scrypt(password.constData(), std::size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), std::size_t(salt.size()), n,
                       r, p, kMaxMem, reinterpret_cast<unsigned char*>(out.data()), std::size_t(length)) != 1)
        return {};
    return out;
}

void ensureTable(DbConnection& db) {
    if (db.tableExists(kTable))
        return;
    db.execute(QStringLiteral("create table WEBUSER (NAME varchar(40) not null primary key, "
                              "HASH varchar(200) not null)"));
    db.commit();
}

} // namespace

QByteArray hashWebPassword(const QString& password) {
    QByteArray salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltBytes) != 1)
        return {};
    const QByteArray hash = scrypt(password.toUtf8(), salt, kN, kR, kP, kHashBytes);
    if (hash.isEmpty())
        return {};
    // For example "scrypt$32768$8$1$" followed by 24 base64 characters of salt and 44 of hash;
    // base64 never holds '$', so the split in checkWebPassword is unambiguous.
    return "scrypt$" + QByteArray::number(kN) + '$' + QByteArray::number(kR) + '$' + QByteArray::number(kP) +
           '$' + salt.toBase64() + '$' + hash.toBase64();
}

bool checkWebPassword(const QString& password, const QByteArray& stored) {
    const QList<QByteArray> parts = stored.split('$');
    if (parts.size() != 6 || parts[0] != "scrypt")
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    const std::uint64_t n = parts[1].toULongLong(&ok1), r = parts[2].toULongLong(&ok2),
                        p = parts[3].toULongLong(&ok3);
    // A row someone edited to ask for absurd work is refused rather than obeyed.
    if (!ok1 || !ok2 || !ok3 || n < 2 || n > (1 << 20) || r < 1 || r > 32 || p < 1 || p > 16)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[4]);
    const QByteArray want = QByteArray::fromBase64(parts[5]);
    if (salt.isEmpty() || want.size() < 16 || want.size() > 64)
        return false;
    // The length comes from the stored hash, so rows with other lengths from 16 to 64 bytes still
    // check.
    const QByteArray got = scrypt(password.toUtf8(), salt, n, r, p, int(want.size()));
    if (got.size() != want.size())
        return false;
    // Every byte is compared with no early exit, so the time taken does not depend on where the
    // first difference lies.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < got.size(); ++i)
        diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    return diff == 0;
}

void setWebUser(const QString& settingsFile, const QString& name, const QString& password) {
    DbConnection db;
    db.open(settingsFile);
    ensureTable(db);
    DbParams key;
    key.set(QStringLiteral("N"), name);
    // The old row goes first, so an empty password leaves the user removed and a new one replaces
    // it.
    db.execute(QStringLiteral("delete from WEBUSER where NAME = :N"), key);
    if (!password.isEmpty()) {
        const QByteArray hash = hashWebPassword(password);
        if (hash.isEmpty())
            throw DbError(QStringLiteral("scrypt failed"));
        DbParams row = key;
        row.set(QStringLiteral("H"), QString::fromLatin1(hash));
        db.execute(QStringLiteral("insert into WEBUSER (NAME, HASH) values (:N, :H)"), row);
    }
    db.close();
}

QByteArray webUserHash(const QString& settingsFile, const QString& name) {
    DbConnection db;
    db.open(settingsFile);
    if (!db.tableExists(kTable))
        return {};
    DbParams key;
    key.set(QStringLiteral("N"), name);
    const DbRows rows = db.query(QStringLiteral("select HASH from WEBUSER where NAME = :N"), key);
    QByteArray hash;
    // An unknown name gives an empty hash, which checkWebPassword refuses.
    if (!rows.empty())
        hash = rows.front().toString(QStringLiteral("HASH")).toLatin1();
    db.close();
    return hash;
}

} // namespace kelcon
