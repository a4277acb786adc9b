#pragma once

#include <QByteArray>
#include <QString>

namespace kelcon {

// The supervisors who may look at the web page: table WEBUSER of the settings database, one row
// per user with the password's scrypt hash ("scrypt$N$r$p$salt$hash", salt and hash in base64).
// Nothing here keeps or logs a password in clear.

// A hash of `password` with a fresh random salt.
QByteArray hashWebPassword(const QString& password);
// Whether `password` matches `stored`; false for anything that is not one of our hashes.
bool checkWebPassword(const QString& password, const QByteArray& stored);

// Sets the user's password (an empty one removes the user); creates the table when missing.
// Throws DbError.
void setWebUser(const QString& settingsFile, const QString& name, const QString& password);
// The stored hash of a user, empty when there is none. Throws DbError.
QByteArray webUserHash(const QString& settingsFile, const QString& name);

} // namespace kelcon
