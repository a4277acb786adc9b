/*
 * Sends letters over SMTP through libcurl's multi interface, and keeps the alarm mail's pending
 * text and outbox entries in step with what each letter carried. MailSender::sendMail builds one
 * Transfer per letter and adds its easy handle to the multi handle. A 20 ms timer runs poll, and
 * poll passes each finished handle to finish, which drops the Transfer and calls its Done.
 * AlarmMail sits on top: addAlarmLine appends to pending_ and records outbox ids in ledger_.
 * sendAlarmMail keeps one letter under way, and letterDone trims exactly what was carried,
 * releases those ids and sends again if sendAgain_ was set.
 */
#include "MailSender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace kelcon {

namespace {

constexpr int kPollIntervalMs = 20;

void initCurlOnce() {
    // The static's initializer runs curl_global_init once per process, before the constructor
    // makes the first multi handle.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

QByteArray smtpUrl(const MailSettings& s) {
    QString host = s.smtpAddr.trimmed();
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // sslMail picks TLS from the first byte (smtps); otherwise plain smtp, with STARTTLS governed
    // by CURLOPT_USE_SSL below.
    const QString scheme = s.sslMail ? QStringLiteral("smtps://") : QStringLiteral("smtp://");
    return (scheme + host + QLatin1Char(':') + s.smtpPort.trimmed()).toUtf8();
}

} // namespace

// One letter under way: it owns the easy handle and recipient list, and holds the message, error
// buffer and strings that libcurl uses while the handle runs.
struct MailSender::Transfer {
    CURL* easy = nullptr;
    curl_slist* recipients = nullptr;
    QByteArray url, from, login, password, caFile;
    QByteArray message;
    qsizetype sent = 0;
    char error[CURL_ERROR_SIZE] = {};
    Done done;

    ~Transfer() {
        curl_slist_free_all(recipients);
        if (easy)
            curl_easy_cleanup(easy);
    }

    // Upload callback: copies at most size*count of the bytes not yet sent and advances sent;
    // returning 0 ends the upload. A 3000-byte message read through a 1024-byte buffer goes as
    // 1024, 1024, 952, then 0.
    static size_t read(char* buffer, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = std::min(size * count, static_cast<size_t>(t->message.size() - t->sent));
        std::memcpy(buffer, t->message.constData() + t->sent, n);
        t->sent += static_cast<qsizetype>(n);
        return n;
    }
};

MailSender::MailSender(MailTransportOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    initCurlOnce();
    multi_ = curl_multi_init();
    pollTimer_.setInterval(kPollIntervalMs);
    connect(&pollTimer_, &QTimer::timeout, this, &MailSender::poll);
}

// Handles leave the multi handle before their Transfers free them; no Done is called for these
// letters.
MailSender::~MailSender() {
    for (const auto& t : transfers_)
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
    transfers_.clear();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// An incomplete letter returns false before anything is allocated or connected.
bool MailSender::sendMail(const MailSettings& s, const QString& body, Done done) {
    if (!mailLetterComplete(s, body))
        return false;

    auto t = std::make_unique<Transfer>();
    t->done = std::move(done);
    t->url = smtpUrl(s);
    t->from = '<' + mailAddress(s.fromMail).toUtf8() + '>';
    t->login = s.logMail.toUtf8();
    t->password = s.passMail.toUtf8();
    t->caFile = options_.caFile.toLocal8Bit();
    t->message = composeMailMessage(s.subjMail, body, mailHeaders(s, QDateTime::currentDateTime()));
    for (const QString& rcpt : mailRecipients(s.toMail))
        t->recipients = curl_slist_append(t->recipients, ('<' + rcpt.toUtf8() + '>').constData());

    CURL* e = t->easy = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, t->url.constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // CURLUSESSL_ALL fails without TLS; CURLUSESSL_TRY uses STARTTLS when offered and goes on
    // unencrypted otherwise.
    curl_easy_setopt(e, CURLOPT_USE_SSL, s.sslMail ? CURLUSESSL_ALL : CURLUSESSL_TRY);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t->caFile.isEmpty())
        curl_easy_setopt(e, CURLOPT_CAINFO, t->caFile.constData());
    curl_easy_setopt(e, CURLOPT_USERNAME, t->login.constData());
    curl_easy_setopt(e, CURLOPT_PASSWORD, t->password.constData());
    curl_easy_setopt(e, CURLOPT_MAIL_FROM, t->from.constData());
    curl_easy_setopt(e, CURLOPT_MAIL_RCPT, t->recipients);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    // The size is declared up front so libcurl knows where the DATA phase ends.
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->message.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeoutMs));
    // Keeps libcurl's timeouts from using signals inside the console process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // One connection per letter, ended with QUIT: a connection left idle in the cache may have been
    // dropped by the server by the time the next alarm comes.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);

    // The Transfer is still stored, so finish can find it. The failure is reported from the event
    // loop, which means Done always comes after sendMail has returned true.
    if (!t->recipients) {
        // A list of separators only: the server would refuse the letter anyway.
        Transfer* raw = t.get();
        std::strncpy(raw->error, "no recipient address", CURL_ERROR_SIZE - 1);
        transfers_.push_back(std::move(t));
        // raw stays valid until finish erases this Transfer, and only finish does so.
        QTimer::singleShot(0, this, [this, raw] { finish(raw->easy, CURLE_BAD_FUNCTION_ARGUMENT); });
        return true;
    }

    curl_multi_add_handle(static_cast<CURLM*>(multi_), e);
    transfers_.push_back(std::move(t));
    if (!pollTimer_.isActive())
        pollTimer_.start();
    // The first poll runs at once instead of waiting for the timer's first tick.
    QTimer::singleShot(0, this, &MailSender::poll);
    return true;
}

// curl_multi_perform advances every transfer without blocking. Each finished handle is passed to
// finish, and the timer stops once no letter is left.
void MailSender::poll() {
    auto* multi = static_cast<CURLM*>(multi_);
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE)
            finish(msg->easy_handle, msg->data.result);
    }
    if (transfers_.empty())
        pollTimer_.stop();
}

// Looks the letter up by its easy handle; a handle that is not found is ignored.
void MailSender::finish(void* easy, int curlCode) {
    auto it =
        std::find_if(transfers_.begin(), transfers_.end(), [easy](const auto& t) { return t->easy == easy; });
    if (it == transfers_.end())
        return;
    std::unique_ptr<Transfer> t = std::move(*it);
    transfers_.erase(it);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
    const bool accepted = curlCode == CURLE_OK;
    QString error;
    if (!accepted)
        error = t->error[0] ? QString::fromUtf8(t->error)
                            : QString::fromUtf8(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
    Done done = std::move(t->done);
    // The Transfer is destroyed before Done runs, so a Done that starts another letter no longer
    // counts this one in lettersUnderWay.
    t.reset();
    if (done)
        done(accepted, error);
}

AlarmMail::AlarmMail(EventSink postEvent, MailTransportOptions options)
    : postEvent_(std::move(postEvent)), sender_(std::move(options)) {}

void AlarmMail::addAlarmLine(const QString& line) {
    // Each line costs line.size() + 2 characters in the ledger, for the CR LF: "Пожар" takes 7.
    pending_ += line + QStringLiteral("\r\n");
    if (outbox_) {
        // A line the current settings would drop at once is not worth a disk write.
        const bool mailed = settings_.sendMail && mailLetterComplete(settings_, line);
        ledger_.add(mailed ? outbox_->append(AlarmOutbox::Kind::MailLine, line.toUtf8()) : 0,
                    line.size() + 2);
    }
    sendAlarmMail();
}

// One letter at a time: a line arriving during a dialogue only sets sendAgain_, and letterDone
// sends again.
void AlarmMail::sendAlarmMail() {
    if (sending_) {
        // The letter under way was composed before this line; one more follows it.
        sendAgain_ = true;
        return;
    }
    sendAgain_ = false;
    if (pending_.isEmpty())
        return;
    // With mail off or a setting empty, all pending text is dropped and its outbox entries are
    // released with an event line.
    if (!settings_.sendMail || !mailLetterComplete(settings_, pending_)) {
        // Incomplete settings count as a letter that went out: nothing is owed to the server.
        if (settings_.sendMail)
            failures_ = 0;
        pending_.clear();
        release(ledger_.takeAll(), QStringLiteral("Отправка почты отключена"));
        return;
    }
    // carried marks where the letter ends. If 40 characters go out and a 12-character line arrives
    // meanwhile, acceptance removes the first 40 and leaves the 12.
    const qsizetype carried = pending_.size();
    sending_ = sender_.sendMail(settings_, pending_, [this, carried](bool accepted, const QString&) {
        letterDone(accepted, carried);
    });
}

// A rejected letter keeps its text at the front of pending_, so the next attempt carries it again.
void AlarmMail::letterDone(bool accepted, qsizetype carried) {
    sending_ = false;
    if (accepted) {
        failures_ = 0;
        pending_.remove(0, carried);
        release(ledger_.take(carried));
    } else {
        if (postEvent_)
            postEvent_(QStringLiteral("Ошибка отправки письма"));
        // After eleven failures in a row every letter gets one attempt only; the count stays up
        // until a letter goes through.
        if (failures_ > 10) {
            pending_.remove(0, carried);
            release(ledger_.take(carried), QStringLiteral("Письмо с авариями не доставлено"));
        }
        ++failures_;
    }
    if (sendAgain_)
        sendAlarmMail();
}

// The ledger is rebuilt, so take(carried) still lines up with the text: existing pending text
// becomes one entry with id 0 covering its whole length.
void AlarmMail::setOutbox(AlarmOutbox* outbox) {
    outbox_ = outbox;
    // Lines queued before have no entry; they keep their place in the text all the same.
    ledger_ = {};
    if (!pending_.isEmpty())
        ledger_.add(0, pending_.size());
}

// Same cost as addAlarmLine, with the id the outbox already holds.
void AlarmMail::restoreLine(std::uint64_t id, const QString& line) {
    pending_ += line + QStringLiteral("\r\n");
    ledger_.add(id, line.size() + 2);
}

// Without an outbox or ids there is nothing to remove and no event line. An empty reason removes
// the entries silently.
void AlarmMail::release(const std::vector<std::uint64_t>& ids, const QString& dropped) {
    if (!outbox_ || ids.empty())
        return;
    outbox_->remove(ids);
    if (!dropped.isEmpty() && postEvent_)
        postEvent_(dropped + QStringLiteral(": из очереди писем удалено аварий: %1").arg(ids.size()));
}

void AlarmMail::minuteTick(const QDateTime& now) {
    if (sending_ || pending_.isEmpty())
        return;
    // With no failure outstanding, the send happens every minute. After a failure it happens only
    // on minutes divisible by 5: 14:35 sends, 14:36 does not.
    if (failures_ == 0 || now.time().minute() % 5 == 0)
        sendAlarmMail();
}

void AlarmMail::sendTestLetter(const MailSettings& typed) {
    const EventSink post = postEvent_;
    // The lambda holds a copy of postEvent_, not this.
    auto report = [post](bool accepted, const QString&) {
        if (post)
            post(accepted ? QStringLiteral("Тестовое письмо отправлено")
                          : QStringLiteral("Ошибка отправки тестового письма"));
    };
    // false means a typed field is empty; like an incomplete alarm letter, that counts as sent.
    if (!sender_.sendMail(typed, QStringLiteral("Тестовое письмо"), report))
        report(true, {});
}

} // namespace kelcon
