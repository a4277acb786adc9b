#pragma once

#include "core/MailSettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace kelcon {

// A letter with any of these empty is not an error: there is simply nothing to send.
bool mailLetterComplete(const MailSettings& settings, const QString& body);

// The subject as RFC 2047 encoded-words (UTF-8, Q encoding) of at most 75 characters each, one to a
// folded line. Words are also cut after a blank once they are longer than 32 characters, so a long
// subject stays readable in clients that do not unfold headers.
QByteArray encodeMailSubject(const QString& subject);

// What today's servers want besides the subject: many refuse or bin a letter without "From:" and
// "Date:". Empty fields give no line.
struct MailHeaders {
    QString from;      // as the sender setting has it, "Name <a@b>" or a bare address
    QStringList to;    // addresses
    QDateTime date;    // written in its own offset
    QString messageId; // without the angle brackets
};

// The headers of a letter of these settings, sent at `now`, with a Message-ID of its own.
MailHeaders mailHeaders(const MailSettings& settings, const QDateTime& now);

// "Sat, 09 Mar 2021 14:05:07 +0300": English names whatever the locale.
QByteArray mailDate(const QDateTime& date);

// Header lines, an empty line and the body in Windows-1251 (8 bit), every line ending with CR LF and
// none longer than 998 characters.
QByteArray composeMailMessage(const QString& subject, const QString& body, const MailHeaders& headers = {});

// "Name <a@b>" -> "a@b"; a bare address is only trimmed.
QString mailAddress(const QString& text);

// One address per recipient of the ";"- or ","-separated list; a separator inside double quotes
// belongs to the display name. Empty entries (a trailing ";") are skipped.
QStringList mailRecipients(const QString& to);

} // namespace kelcon
