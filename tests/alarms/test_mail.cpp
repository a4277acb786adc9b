/*
 * Tests the alarm mail in two layers: the functions that build a letter (subject encoded-words,
 * composed bytes, headers, recipient list) and AlarmMail talking to a Python SMTP test server run
 * as a child process. The server script writes one JSON object per line for each step of the
 * dialogue into a record file, which the tests read back through events() and letters(). A
 * self-signed certificate, made by openssl once per process, lets the TLS and STARTTLS modes be
 * checked with a CA file, and lets other tests show that verification fails without one. Each
 * AlarmMail test collects posted messages in a Recorder and waits with settle() until the sender
 * is idle, then checks failure counts, pending text and the minute-tick retries.
 */
#include "alarms/MailSender.h"
#include "core/Cp1251.h"
#include "support/FreePort.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

// Alarm lines as the console logs them; the letters are compared against their Cp1251 bytes with
// CR LF appended to each line.
const QString kLine1 = QStringLiteral("09.03.2021 14:05:07 ->KEL-02 адрес № 0017: авария насоса");
const QString kLine2 = QStringLiteral("09.03.2021 14:06:00 ->KEL-06 адрес № 0101: нет связи");

// A self-signed certificate for 127.0.0.1, made once for all tests.
struct TestCertificate {
    // Members are initialised in declaration order, so dir must stay first: cert and key take
    // their paths from it, and the files go when the folder is removed.
    QTemporaryDir dir;
    QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QString key = dir.filePath(QStringLiteral("key.pem"));
    TestCertificate() {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1", "-batch"});
        // waitForFinished uses Qt's default 30 second limit. Every TLS test needs this
        // certificate, so any failure stops the whole process instead of failing tests one by one.
        if (!openssl.waitForFinished() || openssl.exitCode() != 0)
            qFatal("openssl could not make the test certificate");
    }
};

// Function-local static: the certificate is made only when a test first starts a server or asks
// for trusting(), and it is made once.
const TestCertificate& certificate() {
    static TestCertificate c;
    return c;
}

class SmtpServer {
public:
    // Script arguments in order: record file, port (0 lets the script choose one), mode,
    // certificate, key, then the addresses it refuses at RCPT. The constructor blocks until the
    // script prints its first line.
    SmtpServer(const QString& mode, const QStringList& refused = {}, quint16 port = 0) {
        QStringList args{SMTP_SERVER_SCRIPT, record_,          QString::number(port), mode,
                         certificate().cert, certificate().key};
        args += refused;
        // Stderr goes to the test output; stdout stays readable, because its first line is the
        // port.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"), args);
        if (!process_.waitForStarted() || !process_.waitForReadyRead(15000))
            qFatal("the SMTP test server did not start");
        // Only the first line is read; if that line is not a number, toUInt gives 0 and the port
        // is 0.
        port_ = static_cast<quint16>(process_.readLine().trimmed().toUInt());
    }
    // Kill and wait, so the port is free again before the next test; the temporary folder is
    // removed after this body runs, since members are destroyed after it.
    ~SmtpServer() {
        process_.kill();
        process_.waitForFinished();
    }
    quint16 port() const { return port_; }

    // Reads the whole record file again on each call, so it sees every event logged so far. A line
    // that is not JSON gives an empty object, whose "ev" matches no kind. An unreadable file gives
    // an empty list.
    QList<QJsonObject> events(const QString& kind) const {
        QList<QJsonObject> result;
        QFile f(record_);
        if (!f.open(QIODevice::ReadOnly))
            return result;
        while (!f.atEnd()) {
            const QJsonObject o = QJsonDocument::fromJson(f.readLine()).object();
            if (o.value("ev").toString() == kind)
                result.append(o);
        }
        return result;
    }
    // Each "data" event holds the bytes of one letter in base64 under "content"; they come back in
    // the order the server received them.
    QList<QByteArray> letters() const {
        QList<QByteArray> result;
        for (const QJsonObject& o : events("data"))
            result.append(QByteArray::fromBase64(o.value("content").toString().toLatin1()));
        return result;
    }

private:
    // Declared before record_, which takes its path from this folder.
    QTemporaryDir dir_;
    QString record_ = dir_.filePath(QStringLiteral("record.jsonl"));
    QProcess process_;
    quint16 port_ = 0;
};

// Settings that stress the letter: a Cyrillic display name in From, a quoted name containing the
// ";" separator in To, a non-ASCII password, and a subject with = and ?, which Q-encoding must
// quote.
MailSettings settingsFor(quint16 port, bool ssl) {
    MailSettings s;
    s.sendMail = true;
    s.smtpAddr = QStringLiteral("127.0.0.1");
    s.smtpPort = QString::number(port);
    s.sslMail = ssl;
    s.fromMail = QStringLiteral("Котельная <kelcon@plant.test>");
    s.toMail = QStringLiteral("\"Иванов; дежурный\" <duty@plant.test>;chief@plant.test");
    s.logMail = QStringLiteral("kelcon");
    s.passMail = QStringLiteral("секрет-42");
    s.subjMail = QStringLiteral("Авария на котельной № 3 (ул. Садовая, д. 12) = срочно?");
    return s;
}

// The CA file makes the test certificate trusted, and the total timeout bounds every attempt to 5
// seconds, so a failing test does not hang.
MailTransportOptions trusting() {
    MailTransportOptions o;
    o.caFile = certificate().cert;
    o.totalTimeoutMs = 5000;
    return o;
}

// The sink that post() returns captures this, so the Recorder must outlive the AlarmMail it is
// given to.
struct Recorder {
    QStringList events;
    EventSink post() {
        return [this](const QString& t) { events.append(t); };
    }
};

// A letter without its Date and Message-ID lines, which differ from letter to letter.
QByteArray undated(QByteArray letter) {
    // MultilineOption makes ^ match at every line start. [^\r]* stops at the CR, so only the Date
    // or Message-ID line and its CR LF go.
    static const QRegularExpression dated(QStringLiteral("^(Date|Message-ID): [^\r]*\r\n"),
                                          QRegularExpression::MultilineOption);
    // The Latin-1 round trip keeps every byte, so the 8-bit Cp1251 body passes through unchanged.
    return QString::fromLatin1(letter).remove(dated).toLatin1();
}

// What the letter of these settings must be, but for its Date and Message-ID.
QByteArray expectedLetter(const MailSettings& s, const QString& body) {
    // An invalid time and a cleared Message-ID: the comparison with undated() holds only while
    // composeMailMessage leaves out the Date and Message-ID lines for these values.
    MailHeaders h = mailHeaders(s, QDateTime());
    h.messageId.clear();
    return composeMailMessage(s.subjMail, body, h);
}

// qWaitFor keeps processing events while it waits, which is what drives the sender's sockets; it
// returns false after 20 seconds.
bool settle(const AlarmMail& mail) {
    return QTest::qWaitFor([&] { return !mail.busy(); }, 20000);
}

} // namespace

struct SubjectCase {
    const char* name;
    QString subject;
    QByteArray encoded;
};

TEST(MailMessage, SubjectEncodedWords) {
    const SubjectCase cases[] = {
        {"empty subject gives an empty header", QString(), QByteArray()},
        {"cyrillic in UTF-8 counts encoded, so the word ends at the blank", QStringLiteral("Авария на"),
         "=?UTF-8?Q?=D0=90=D0=B2=D0=B0=D1=80=D0=B8=D1=8F_?=\r\n =?UTF-8?Q?=D0=BD=D0=B0?="},
        {"specials are quoted", QStringLiteral("a=b?c_d"), "=?UTF-8?Q?a=3Db=3Fc=5Fd?="},
        {"a word is closed at the first blank after 32 characters",
         QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb ccc"),
         "=?UTF-8?Q?aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_?=\r\n =?UTF-8?Q?bbb_ccc?="},
        {"exactly 32 characters with the blank stay in one word",
         QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb"),
         "=?UTF-8?Q?aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_bbb?="},
        {"a trailing blank ends the last word", QStringLiteral("Ж "), "=?UTF-8?Q?=D0=96_?="},
        {"characters without a 1251 form become ?", QStringLiteral("日"), "=?UTF-8?Q?=3F?="},
        {"a word is cut at 75 characters, between two characters", QStringLiteral("ЖЖЖЖЖЖЖЖЖЖЖЖ"),
         "=?UTF-8?Q?=D0=96=D0=96=D0=96=D0=96=D0=96=D0=96=D0=96=D0=96=D0=96=D0=96?=\r\n"
         " =?UTF-8?Q?=D0=96=D0=96?="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeMailSubject(c.subject), c.encoded) << c.name;
}

// A body with CR LF and one with bare LF must give the same bytes. The body is converted to
// Cp1251, while the subject stays as UTF-8 encoded-words.
TEST(MailMessage, ComposedBytes) {
    const QByteArray expected = "X-Mailer: Kelcon\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-type: text/plain; charset=Windows-1251\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n"
                                "Subject: =?UTF-8?Q?=D0=96?=\r\n"
                                "\r\n" +
                                toCp1251(QStringLiteral("строка 1")) + "\r\n" +
                                toCp1251(QStringLiteral("строка 2")) + "\r\n";
    EXPECT_EQ(composeMailMessage(QStringLiteral("Ж"), QStringLiteral("строка 1\r\nстрока 2\r\n")), expected);
    EXPECT_EQ(composeMailMessage(QStringLiteral("Ж"), QStringLiteral("строка 1\nстрока 2")), expected)
        << "bare line feeds become CR LF";

    // A line longer than mail carries goes on in the next.
    const QString longLine = QString(1000, u'я') + QStringLiteral("конец");
    // 1005 characters: Cp1251 takes one byte per character, so the first line holds 998 bytes and
    // the remaining 7 go on the next line, each followed by CR LF.
    const QByteArray letter = composeMailMessage(QStringLiteral("Ж"), longLine);
    EXPECT_TRUE(letter.endsWith("\r\n\r\n" + toCp1251(longLine.left(998)) + "\r\n" +
                                toCp1251(longLine.mid(998)) + "\r\n"));
}

// The fixed +03:00 zone makes the Date line predictable. The headers from mailHeaders sit between
// X-Mailer and MIME-Version.
TEST(MailMessage, HeadersBesideTheOldLines) {
    MailSettings s;
    s.fromMail = QStringLiteral("Котельная <kelcon@plant.test>");
    s.toMail = QStringLiteral("duty@plant.test;Петров <p@plant.test>");
    const QDateTime at(QDate(2021, 3, 9), QTime(14, 5, 7), QTimeZone(3 * 3600));
    const MailHeaders h = mailHeaders(s, at);
    EXPECT_TRUE(h.messageId.endsWith(QStringLiteral("@plant.test"))) << h.messageId.toStdString();
    // Two calls with the same time must give different ids, so the Message-ID does not depend on
    // the time alone.
    EXPECT_NE(mailHeaders(s, at).messageId, h.messageId) << "every letter its own";
    const QByteArray msg = composeMailMessage(QStringLiteral("Ж"), QStringLiteral("x"), h);
    EXPECT_TRUE(msg.startsWith("X-Mailer: Kelcon\r\n"
                               "From: =?UTF-8?Q?=D0=9A=D0=BE=D1=82=D0=B5=D0=BB=D1=8C=D0=BD=D0=B0=D1=8F?= "
                               "<kelcon@plant.test>\r\n"
                               "To: duty@plant.test, p@plant.test\r\n"
                               "Date: Tue, 09 Mar 2021 14:05:07 +0300\r\n"
                               "Message-ID: <" +
                               h.messageId.toUtf8() +
                               ">\r\n"
                               "MIME-Version: 1.0\r\n"
                               "Content-type: text/plain; charset=Windows-1251\r\n"
                               "Content-Transfer-Encoding: 8bit\r\n"
                               "Subject: =?UTF-8?Q?=D0=96?=\r\n\r\n"))
        << msg.toStdString();
    // An offset of -19800 seconds (five and a half hours west) is written as -0530.
    EXPECT_EQ(mailDate(QDateTime(QDate(2021, 12, 31), QTime(23, 0, 0), QTimeZone(-5 * 3600 - 1800))),
              "Fri, 31 Dec 2021 23:00:00 -0530");
}

TEST(MailMessage, Recipients) {
    const struct {
        const char* name;
        QString to;
        QStringList expected;
    } cases[] = {
        {"semicolons separate", "a@x.ru;b@y.ru", {"a@x.ru", "b@y.ru"}},
        {"blanks trimmed, commas too", " a@x.ru , b@y.ru ", {"a@x.ru", "b@y.ru"}},
        {"address part of a named recipient", "Иванов <a@x.ru>", {"a@x.ru"}},
        {"separator inside quotes belongs to the name",
         "\"Петров; смена\" <p@x.ru>;b@y.ru",
         {"p@x.ru", "b@y.ru"}},
        {"trailing separator adds nobody", "a@x.ru;", {"a@x.ru"}},
        {"separators only", ";;", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mailRecipients(c.to), c.expected) << c.name;
}

// The parameter is the mode string that is passed straight to the server script.
class MailDelivery : public testing::TestWithParam<const char*> {};

// "tls": TLS from the first byte; "starttls": plain connection upgraded by STARTTLS before the login;
// "plain": a server without TLS stays reachable when ssl_mail is off.
TEST_P(MailDelivery, AlarmLettersCarryEveryLine) {
    const QString mode = QString::fromLatin1(GetParam());
    SmtpServer server(mode);
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    const MailSettings s = settingsFor(server.port(), mode == "tls");
    mail.setSettings(s);

    mail.addAlarmLine(kLine1);
    // Added without waiting, so the test expects two connections, and the second letter holds only
    // this line.
    mail.addAlarmLine(kLine2); // arrives while the first letter is under way
    ASSERT_TRUE(settle(mail));

    EXPECT_TRUE(rec.events.isEmpty()) << rec.events.join('\n').toStdString();
    EXPECT_TRUE(mail.pendingText().isEmpty());
    EXPECT_EQ(mail.failureCount(), 0);

    const auto auth = server.events("auth");
    // One auth event per login, so the count of auth events is the count of connections.
    ASSERT_EQ(auth.size(), 2) << "one connection per letter";
    EXPECT_EQ(auth[0].value("login").toString(), s.logMail);
    EXPECT_EQ(auth[0].value("password").toString(), s.passMail);
    EXPECT_EQ(auth[0].value("tls").toBool(), mode != "plain");

    const auto from = server.events("mail");
    ASSERT_EQ(from.size(), 2);
    EXPECT_EQ(from[0].value("address").toString(), "kelcon@plant.test");
    // The client must send a SIZE parameter with MAIL FROM.
    EXPECT_TRUE(from[0].value("options").toVariant().toStringList().join(' ').startsWith("SIZE="));

    const auto data = server.events("data");
    ASSERT_EQ(data.size(), 2);
    EXPECT_EQ(data[0].value("rcpt").toVariant().toStringList(),
              QStringList({"duty@plant.test", "chief@plant.test"}));
    EXPECT_EQ(data[0].value("subject").toString(), s.subjMail);

    const QList<QByteArray> letters = server.letters();
    // undated compares every byte except the Date and Message-ID lines; the next check also looks
    // at the end of the raw body.
    EXPECT_EQ(undated(letters[0]), expectedLetter(s, kLine1 + "\r\n"));
    EXPECT_TRUE(letters[0].endsWith("\r\n\r\n" + toCp1251(kLine1) + "\r\n"));
    EXPECT_EQ(undated(letters[1]), expectedLetter(s, kLine2 + "\r\n"))
        << "the second letter carries only the line that the first did not";

    // The headers as a strict reader parses them.
    const QJsonObject h = data[0].value("headers").toObject();
    EXPECT_TRUE(data[0].value("defects").toArray().isEmpty())
        << QJsonDocument(data[0]).toJson().toStdString();
    EXPECT_EQ(h.value("From").toArray(),
              QJsonArray({QJsonArray({QStringLiteral("Котельная"), QStringLiteral("kelcon@plant.test")})}));
    EXPECT_EQ(h.value("To").toArray(), QJsonArray({"duty@plant.test", "chief@plant.test"}));
    // The script reports Date in ISO form. The test takes it as sent within two minutes of now,
    // with the local offset.
    const QDateTime date = QDateTime::fromString(h.value("Date").toString(), Qt::ISODate);
    ASSERT_TRUE(date.isValid()) << h.value("Date").toString().toStdString();
    EXPECT_LT(std::abs(date.secsTo(QDateTime::currentDateTime())), 120);
    EXPECT_EQ(date.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc())
        << "local time with its offset";
    EXPECT_TRUE(h.value("Message-ID").toString().contains(QStringLiteral("@plant.test>")));
    EXPECT_NE(h.value("Message-ID"),
              server.events("data")[1].value("headers").toObject().value("Message-ID"));
    EXPECT_EQ(h.value("MIME-Version").toString(), "1.0");
    EXPECT_EQ(h.value("X-Mailer").toString(), "Kelcon");
    EXPECT_EQ(h.value("Content-Type").toString().remove(u'"'), "text/plain; charset=Windows-1251");
}

// A long Russian subject as a strict reader takes it: every encoded-word within 75 characters, every
// line within 998, the 8-bit body declared, and the subject read back as it was written.
TEST(AlarmMail, LongCyrillicSubjectPassesAStrictReader) {
    SmtpServer server(QStringLiteral("plain"));
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    MailSettings s = settingsFor(server.port(), false);
    s.subjMail = QStringLiteral("Авария на котельной поселка Северный: отказ насоса отопления");
    // 52 of the 60 characters are Cyrillic letters, and each takes 6 characters as =XX=XX, over
    // 300 in all. One word has room for 63 after its 12 characters of framing, so at least 6 words
    // are expected.
    ASSERT_EQ(s.subjMail.size(), 60);
    mail.setSettings(s);
    // 1200 extra characters push the body line far past 998 bytes, so it has to be split.
    mail.addAlarmLine(kLine1 + QString(1200, u'ж'));
    ASSERT_TRUE(settle(mail));
    ASSERT_TRUE(rec.events.isEmpty()) << rec.events.join('\n').toStdString();

    const auto data = server.events("data");
    ASSERT_EQ(data.size(), 1);
    EXPECT_TRUE(data[0].value("defects").toArray().isEmpty())
        << QJsonDocument(data[0]).toJson().toStdString();
    EXPECT_EQ(data[0].value("strictSubject").toString(), s.subjMail);
    EXPECT_EQ(data[0].value("subject").toString(), s.subjMail);
    EXPECT_EQ(data[0].value("headers").toObject().value("Content-Transfer-Encoding").toString(), "8bit");
    const QByteArray letter = server.letters().value(0);
    static const QRegularExpression word(QStringLiteral("=\\?[^?]*\\?Q\\?[^?]*\\?="));
    int words = 0;
    // Counts every encoded-word in the letter and checks each one against the 75-character limit.
    for (auto m = word.globalMatch(QString::fromLatin1(letter)); m.hasNext(); ++words)
        EXPECT_LE(m.next().capturedLength(), 75);
    EXPECT_GE(words, 6);
    // Splitting on LF leaves the CR at the end of each line, hence 999.
    for (const QByteArray& line : letter.split('\n'))
        EXPECT_LE(line.size(), 999) << "998 and the CR";
    EXPECT_TRUE(letter.contains(toCp1251(kLine1)));
}

INSTANTIATE_TEST_SUITE_P(Modes, MailDelivery, testing::Values("tls", "starttls", "plain"));

TEST(AlarmMail, UntrustedCertificateFails) {
    // Both encrypted modes. Without caFile the system store does not know the test certificate, so
    // verification must fail.
    for (const char* mode : {"tls", "starttls"}) {
        SmtpServer server(QString::fromLatin1(mode));
        Recorder rec;
        MailTransportOptions o;
        o.totalTimeoutMs = 5000; // the system's store, which does not know the test certificate
        AlarmMail mail(rec.post(), o);
        mail.setSettings(settingsFor(server.port(), QByteArray(mode) == "tls"));
        mail.addAlarmLine(kLine1);
        ASSERT_TRUE(settle(mail));
        EXPECT_EQ(rec.events, QStringList{"Ошибка отправки письма"}) << mode;
        EXPECT_EQ(mail.pendingText(), kLine1 + "\r\n") << mode;
        // No auth event means the login was never attempted after verification failed.
        EXPECT_TRUE(server.events("auth").isEmpty()) << "no password over an unverified channel: " << mode;
    }
}

TEST(AlarmMail, RefusedRecipientFailsAndTheTickRetries) {
    // The script refuses the first recipient at RCPT and accepts the second.
    SmtpServer server(QStringLiteral("starttls"), {"gone@plant.test"});
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    MailSettings s = settingsFor(server.port(), false);
    s.toMail = QStringLiteral("gone@plant.test;chief@plant.test");
    mail.setSettings(s);

    mail.addAlarmLine(kLine1);
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(rec.events, QStringList{"Ошибка отправки письма"});
    EXPECT_EQ(mail.failureCount(), 1);
    const auto rcpt = server.events("rcpt");
    // A single RCPT event: after the refusal the second recipient is never tried and no DATA is
    // sent.
    ASSERT_EQ(rcpt.size(), 1) << "the first refusal ends the attempt";
    EXPECT_FALSE(rcpt[0].value("accepted").toBool());
    EXPECT_TRUE(server.events("data").isEmpty());

    const QDateTime at(QDate(2021, 3, 9), QTime(14, 7, 0));
    mail.minuteTick(at); // after a failure only minutes divisible by 5 retry
    EXPECT_FALSE(mail.busy());
    // 14:10 is divisible by 5, so this tick starts an attempt. The recipients are the same, so it
    // fails again and the count reaches 2.
    mail.minuteTick(at.addSecs(3 * 60));
    ASSERT_TRUE(mail.busy());
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(mail.failureCount(), 2);

    // With the refused recipient removed, the next line triggers a send. Its one letter holds the
    // kept kLine1 and the new kLine2.
    s.toMail = QStringLiteral("chief@plant.test");
    mail.setSettings(s);
    mail.addAlarmLine(kLine2);
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(mail.failureCount(), 0);
    EXPECT_TRUE(mail.pendingText().isEmpty());
    ASSERT_EQ(server.letters().size(), 1);
    EXPECT_EQ(undated(server.letters()[0]), expectedLetter(s, kLine1 + "\r\n" + kLine2 + "\r\n"));
}

TEST(AlarmMail, ServerDownThenBackDeliversEverything) {
    // No one listens on this port at first; later the server is started on the same port.
    const quint16 port = freePort();
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    mail.setSettings(settingsFor(port, true));

    mail.addAlarmLine(kLine1);
    ASSERT_TRUE(settle(mail));
    mail.addAlarmLine(kLine2);
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(rec.events, QStringList({"Ошибка отправки письма", "Ошибка отправки письма"}));
    EXPECT_EQ(mail.failureCount(), 2);

    // The server comes up after two failures. The 14:10 tick retries and delivers both kept lines
    // in a single letter.
    SmtpServer server(QStringLiteral("tls"), {}, port);
    mail.minuteTick(QDateTime(QDate(2021, 3, 9), QTime(14, 10, 0)));
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(mail.failureCount(), 0);
    EXPECT_TRUE(mail.pendingText().isEmpty());
    ASSERT_EQ(server.letters().size(), 1);
    EXPECT_TRUE(server.letters()[0].endsWith(toCp1251(kLine1 + "\r\n" + kLine2 + "\r\n")));
}

TEST(AlarmMail, TwelfthFailureDropsTheText) {
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    mail.setSettings(settingsFor(freePort(), true));

    mail.addAlarmLine(kLine1);
    ASSERT_TRUE(settle(mail));
    // The first failure comes from addAlarmLine (count 1). Ticks at 15:05 through 15:50 add ten
    // more, which gives 11.
    for (int minute = 5; mail.failureCount() < 11; minute += 5) {
        mail.minuteTick(QDateTime(QDate(2021, 3, 9), QTime(15, minute % 60, 0)));
        ASSERT_TRUE(settle(mail));
    }
    EXPECT_EQ(mail.pendingText(), kLine1 + "\r\n") << "kept through eleven failures";

    // The twelfth failure: after it, the text is dropped instead of kept.
    mail.minuteTick(QDateTime(QDate(2021, 3, 9), QTime(16, 0, 0)));
    ASSERT_TRUE(settle(mail));
    EXPECT_TRUE(mail.pendingText().isEmpty());
    EXPECT_EQ(mail.failureCount(), 12);

    // After the drop each new line gets one attempt, so the count and the number of posted errors
    // both reach 13.
    mail.addAlarmLine(kLine2); // from now on one attempt per letter
    ASSERT_TRUE(settle(mail));
    EXPECT_TRUE(mail.pendingText().isEmpty());
    EXPECT_EQ(mail.failureCount(), 13);
    EXPECT_EQ(rec.events.size(), 13);
}

TEST(AlarmMail, SilentServerDoesNotStopTheLoop) {
    // The server never sends a greeting. Keeping the sockets in held stops them from closing, so
    // the client waits until its timeout.
    QTcpServer silent; // accepts and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection,
                     [&] { held.append(silent.nextPendingConnection()); });

    Recorder rec;
    MailTransportOptions o = trusting();
    // Each attempt against the silent server ends after 1.5 seconds.
    o.totalTimeoutMs = 1500;
    AlarmMail mail(rec.post(), o);
    mail.setSettings(settingsFor(silent.serverPort(), false));

    // A 10 ms timer counts event-loop turns; more than 10 during the attempt shows the dialogue
    // did not block the loop.
    int ticks = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start();

    mail.addAlarmLine(kLine1);
    EXPECT_TRUE(mail.busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !held.isEmpty(); }, 5000)) << "the connection was made";
    const int ticksWhileConnected = ticks;
    // Added while the first attempt hangs. The test expects a second attempt for it and both lines
    // still pending.
    mail.addAlarmLine(kLine2);
    ASSERT_TRUE(settle(mail));
    EXPECT_GT(ticks - ticksWhileConnected, 10) << "the timer kept firing during the dialogue";
    EXPECT_EQ(rec.events, QStringList({"Ошибка отправки письма", "Ошибка отправки письма"}))
        << "the line that came during the first attempt got an attempt of its own";
    EXPECT_EQ(mail.pendingText(), kLine1 + "\r\n" + kLine2 + "\r\n");
}

TEST(AlarmMail, NothingToSend) {
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    MailSettings s = settingsFor(freePort(), true);

    mail.setSettings(s);
    mail.addAlarmLine(kLine1); // nobody listens: one failure
    ASSERT_TRUE(settle(mail));
    ASSERT_EQ(mail.failureCount(), 1);
    rec.events.clear();

    s.sendMail = false;
    mail.setSettings(s);
    mail.addAlarmLine(kLine1);
    EXPECT_TRUE(mail.pendingText().isEmpty()) << "mail off empties the text at once";
    EXPECT_EQ(mail.failureCount(), 1) << "mail off leaves the count alone";

    s.sendMail = true;
    // Without a password the settings are incomplete. The test expects this to count as success:
    // the text is emptied, the count goes back to 0, and nothing is busy.
    s.passMail.clear();
    mail.setSettings(s);
    mail.addAlarmLine(kLine1);
    EXPECT_TRUE(mail.pendingText().isEmpty()) << "incomplete settings are not an error";
    EXPECT_FALSE(mail.busy());
    EXPECT_EQ(mail.failureCount(), 0) << "counted as a letter that went out";

    // With incomplete settings the test letter is reported as sent without connecting.
    mail.sendTestLetter(s);
    EXPECT_EQ(rec.events, QStringList{"Тестовое письмо отправлено"}) << "reported without connecting";
}

TEST(AlarmMail, TestLetter) {
    SmtpServer server(QStringLiteral("tls"));
    Recorder rec;
    AlarmMail mail(rec.post(), trusting());
    // The stored settings point at a dead port; this gives one failure and leaves kLine1 pending
    // before the test letters.
    MailSettings stored = settingsFor(freePort(), true);
    mail.setSettings(stored);
    mail.addAlarmLine(kLine1);
    ASSERT_TRUE(settle(mail));
    rec.events.clear();

    // The test letter uses the typed settings rather than the stored ones; here its subject is
    // empty and it goes to the live server.
    MailSettings typed = settingsFor(server.port(), true);
    typed.subjMail.clear();
    mail.sendTestLetter(typed);
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(rec.events, QStringList{"Тестовое письмо отправлено"});
    ASSERT_EQ(server.letters().size(), 1);
    EXPECT_EQ(undated(server.letters()[0]), expectedLetter(typed, QStringLiteral("Тестовое письмо")));

    // A test letter to a dead port posts its own error and leaves the alarm failure count and the
    // pending text as they were.
    typed.smtpPort = QString::number(freePort());
    mail.sendTestLetter(typed);
    ASSERT_TRUE(settle(mail));
    EXPECT_EQ(rec.events.last(), "Ошибка отправки тестового письма");
    EXPECT_EQ(mail.failureCount(), 1) << "the test letter leaves the alarm mail's state alone";
    EXPECT_EQ(mail.pendingText(), kLine1 + "\r\n");
}

int main(int argc, char** argv) {
    // The QCoreApplication gives the event loop that QProcess, the sockets and qWaitFor rely on.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
