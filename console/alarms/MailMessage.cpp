#include "MailMessage.h"

#include "core/Cp1251.h"

#include <QRegularExpression>
#include <QUuid>

namespace kelcon {

bool mailLetterComplete(const MailSettings& s, const QString& body) {
    return !body.isEmpty() && !s.smtpPort.isEmpty() && !s.smtpAddr.isEmpty() && !s.fromMail.isEmpty() &&
           !s.toMail.isEmpty() && !s.logMail.isEmpty() && !s.passMail.isEmpty();
}

namespace {

constexpr qsizetype kMaxMailLine = 998;

bool needsQuoting(unsigned char c) {
    // Besides the bytes that are not printable ASCII, the characters that end or confuse an
    // encoded-word ("=", "?", "_") and the header specials are written as "=XX".
    static const QByteArray specials = QByteArrayLiteral("=?_()<>[]:;,@/\\\"");
    return c < 0x20 || c >= 0x7F || specials.contains(static_cast<char>(c));
}

// An encoded-word is at most 75 characters: "=?UTF-8?Q?" and "?=" leave 63 for the text.
constexpr qsizetype kMaxWordText = 75 - 12;

void closeWord(QByteArray& out, QByteArray& word) {
    if (word.isEmpty())
        return;
    // Each word on a line of its own: a long subject never makes a header line too long to carry.
    if (!out.isEmpty())
        out += "\r\n ";
    out += "=?UTF-8?Q?" + word + "?=";
    word.clear();
}

// The Q form of one character (all of its UTF-8 bytes): a word never splits a character.
QByteArray quoted(const QByteArray& character) {
    QByteArray q;
    for (const char ch : character) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ')
            q += '_';
        else if (needsQuoting(c))
            q += '=' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
        else
            q += ch;
    }
    return q;
}

} // namespace

QByteArray encodeMailSubject(const QString& subject) {
    // The subject is stored in Windows-1251, so characters without a 1251 form reach the reader as
    // "?" just as they would from the settings file.
    const QString text = fromCp1251(toCp1251(subject));
    QByteArray out;
    QByteArray word;
    for (const QChar c : text) {
        const QByteArray q = quoted(QString(c).toUtf8());
        if (word.size() + q.size() > kMaxWordText)
            closeWord(out, word);
        word += q;
        if (c == u' ' && word.size() > 32)
            closeWord(out, word);
    }
    closeWord(out, word);
    return out;
}

MailHeaders mailHeaders(const MailSettings& settings, const QDateTime& now) {
    MailHeaders h;
    h.from = settings.fromMail.trimmed();
    h.to = mailRecipients(settings.toMail);
    h.date = now;
    const QString address = mailAddress(settings.fromMail);
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString domain =
        at >= 0 && at + 1 < address.size() ? address.mid(at + 1) : QStringLiteral("kelcon");
    h.messageId = QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('@') + domain;
    return h;
}

QByteArray mailDate(const QDateTime& date) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = date.date();
    const QTime t = date.time();
    const int offset = date.offsetFromUtc() / 60;
    const int absOffset = offset < 0 ? -offset : offset;
    return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 %8%9%10")
        .arg(QLatin1String(days[d.dayOfWeek() - 1]))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(months[d.month() - 1]))
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'))
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(absOffset / 60, 2, 10, QLatin1Char('0'))
        .arg(absOffset % 60, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

namespace {

// "Name <a@b>" with the name as encoded-words when it is not plain ASCII.
QByteArray mailbox(const QString& text) {
    const QString address = mailAddress(text);
    const qsizetype open = text.indexOf(QLatin1Char('<'));
    QString name = open > 0 ? text.left(open).trimmed() : QString();
    if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2);
    if (name.isEmpty())
        return address.toUtf8();
    bool ascii = true;
    for (const QChar c : name)
        ascii = ascii && c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('"') &&
                c != QLatin1Char('\\');
    const QByteArray shown = ascii ? '"' + name.toLatin1() + '"' : encodeMailSubject(name);
    return shown + " <" + address.toUtf8() + '>';
}

} // namespace

QByteArray composeMailMessage(const QString& subject, const QString& body, const MailHeaders& headers) {
    QByteArray msg;
    msg += "X-Mailer: Kelcon\r\n";
    if (!headers.from.isEmpty())
        msg += "From: " + mailbox(headers.from) + "\r\n";
    if (!headers.to.isEmpty())
        msg += "To: " + headers.to.join(QStringLiteral(", ")).toUtf8() + "\r\n";
    if (headers.date.isValid())
        msg += "Date: " + mailDate(headers.date) + "\r\n";
    if (!headers.messageId.isEmpty())
        msg += "Message-ID: <" + headers.messageId.toUtf8() + ">\r\n";
    msg += "MIME-Version: 1.0\r\n";
    msg += "Content-type: text/plain; charset=Windows-1251\r\n";
    msg += "Content-Transfer-Encoding: 8bit\r\n";
    msg += "Subject: " + encodeMailSubject(subject) + "\r\n";
    msg += "\r\n";
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = body.split(lineBreak);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast(); // the alarm text ends with a line break of its own
    for (const QString& line : lines) {
        // A line of mail carries at most 998 characters; a longer one goes on the next line.
        const QByteArray bytes = toCp1251(line);
        for (qsizetype at = 0; at == 0 || at < bytes.size(); at += kMaxMailLine)
            msg += bytes.mid(at, kMaxMailLine) + "\r\n";
    }
    return msg;
}

QString mailAddress(const QString& text) {
    QString s = text;
    const qsizetype open = s.indexOf(QLatin1Char('<'));
    if (open >= 0) {
        s = s.mid(open + 1);
        const qsizetype close = s.indexOf(QLatin1Char('>'));
        if (close >= 0)
            s.truncate(close);
    }
    return s.trimmed();
}

QStringList mailRecipients(const QString& to) {
    QStringList result;
    QString current;
    bool quoted = false;
    auto flush = [&] {
        const QString address = mailAddress(current);
        if (!address.isEmpty())
            result.append(address);
        current.clear();
    };
    for (const QChar c : to) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (!quoted && (c == QLatin1Char(';') || c == QLatin1Char(',')))
            flush();
        else
            current += c;
    }
    flush();
    return result;
}

} // namespace kelcon
