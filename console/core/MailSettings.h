#pragma once

#include <QString>

namespace kelcon {

// The alarm mail's settings as the settings store holds them (send_mail, smtp_addr, smtp_port,
// ssl_mail, from_mail, to_mail, log_mail, pass_mail, subj_mail).
struct MailSettings {
    bool sendMail = false; // send_mail
    QString smtpAddr;      // smtp_addr
    QString smtpPort = QStringLiteral("25");
    bool sslMail = false; // ssl_mail: TLS from the first byte; otherwise STARTTLS when the server offers it
    QString fromMail;
    QString toMail; // recipients separated by ";"
    QString logMail;
    QString passMail;
    QString subjMail = QStringLiteral("Авария на");

    bool operator==(const MailSettings&) const = default;
};

} // namespace kelcon
