/*
 * Gives the alarm mail and the forwarder the outbox, then walks its open entries in order, handing
 * each back to its sender or collecting its id for removal. Mail lines return only while mail is
 * on. Records need exactly sizeof(SpAvar) bytes, text entries need at least a leading double, and
 * both return only while forwarding is on. Broker entries go to toBroker. Ids nobody took are
 * removed with one event line per kind, and sending starts from a zero-time timer.
 */
#include "alarms/OutboxReplay.h"

#include "alarms/AlarmForwarder.h"
#include "alarms/MailSender.h"

#include <QPointer>
#include <QTimer>

#include <cstring>

namespace kelcon {

void replayAlarmOutbox(AlarmOutbox& outbox, AlarmMail& mail, AlarmForwarder& forwarder, bool forwarding,
                       const EventSink& postEvent,
                       const std::function<bool(const AlarmOutbox::Entry&)>& toBroker) {
    // Must precede restoreLine: setOutbox rebuilds the mail ledger, so restored ids go in after
    // that.
    mail.setOutbox(&outbox);
    forwarder.setOutbox(&outbox);

    const bool mailing = mail.settings().sendMail;
    std::vector<std::uint64_t> notMailed, notForwarded, notPublished;
    for (const AlarmOutbox::Entry& e : outbox.open()) {
        switch (e.kind) {
        case AlarmOutbox::Kind::MailLine:
            if (mailing)
                mail.restoreLine(e.id, QString::fromUtf8(e.body));
            else
                notMailed.push_back(e.id);
            break;
        case AlarmOutbox::Kind::Record:
            // A body of any other size cannot be a SpAvar; it is dropped rather than copied.
            if (forwarding && e.body.size() == qsizetype(sizeof(SpAvar))) {
                SpAvar r;
                std::memcpy(&r, e.body.constData(), sizeof r);
                forwarder.restoreRecord(e.id, r);
            } else {
                notForwarded.push_back(e.id);
            }
            break;
        case AlarmOutbox::Kind::Text:
            if (forwarding && e.body.size() >= qsizetype(sizeof(double))) {
                SpAvarPlata t;
                // Text entry layout: the time as raw double bytes, then the text. A 28-byte body
                // gives 8 bytes of time and 20 of text.
                std::memcpy(&t.time, e.body.constData(), sizeof(double));
                t.text = e.body.sliced(sizeof(double));
                forwarder.restoreText(e.id, t);
            } else {
                notForwarded.push_back(e.id);
            }
            break;
        case AlarmOutbox::Kind::Broker:
            if (!toBroker || !toBroker(e))
                notPublished.push_back(e.id);
            break;
        }
    }
    auto drop = [&](const std::vector<std::uint64_t>& ids, const QString& why) {
        if (ids.empty())
            return;
        outbox.remove(ids);
        if (postEvent)
            postEvent(why + QStringLiteral(": из очереди удалено аварий: %1").arg(ids.size()));
    };
    drop(notMailed, QStringLiteral("Отправка почты отключена"));
    drop(notForwarded, QStringLiteral("Пересылка аварий диспетчеру отключена"));
    drop(notPublished, QStringLiteral("MQTT отключен"));

    QPointer<AlarmForwarder> f(&forwarder);
    AlarmMail* m = &mail;
    // The forwarder is the timer's context, so the call is skipped if the forwarder is gone first.
    // Mail goes before the forwarder's retry.
    QTimer::singleShot(0, &forwarder, [f, m] {
        m->sendAlarmMail();
        if (f)
            f->retry();
    });
}

} // namespace kelcon
