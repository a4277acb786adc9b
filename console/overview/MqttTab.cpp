/*
 * Builds the MQTT settings page of the settings dialog, and turns an error from mqttSettingsError
 * into a message that names the matching field on that page. The caller adds the page as a tab and
 * binds its edits to the mqtt_* keys.
 */
#include "overview/MqttTab.h"

#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kelcon {

namespace {

// Each text field has the page as its parent and a 50-character limit unless another is given,
// such as the port's 5.
QLineEdit* field(QWidget* page, const QString& hint, int maxLength = 50) {
    auto* e = new QLineEdit(page);
    e->setMaxLength(maxLength);
    e->setToolTip(hint);
    return e;
}

// Labels by key for the error message. They repeat the form's row labels, so a changed label has
// to be changed in both places.
const struct {
    const char* key;
    const char* label;
} kLabels[] = {
    {"mqtt_host", "адрес брокера:"},      {"mqtt_port", "порт:"},   {"mqtt_ca", "файл CA:"},
    {"mqtt_user", "пользователь:"},       {"mqtt_pass", "пароль:"}, {"mqtt_topic", "префикс топиков:"},
    {"mqtt_id", "идентификатор клиента:"}};

} // namespace

MqttTab buildMqttTab() {
    MqttTab t;
    t.page = new QWidget;
    auto* v = new QVBoxLayout(t.page);
    auto* form = new QFormLayout;
    t.host = field(t.page, QStringLiteral("Имя или адрес MQTT-брокера; пусто: не публиковать"));
    t.port = field(t.page, QStringLiteral("По умолчанию 1883"), 5);
    t.tls = new QCheckBox(QStringLiteral("TLS"), t.page);
    t.ca = field(t.page, QStringLiteral("Файл сертификата CA; пусто: системные сертификаты"));
    t.user = field(t.page, QString());
    t.pass = field(t.page, QString());
    t.pass->setEchoMode(QLineEdit::Password);
    t.topic = field(t.page, QStringLiteral("Пусто: kelcon/ и название узла"));
    t.id = field(t.page, QStringLiteral("Пусто: kelcon- и собственный идентификатор этой установки"));
    t.discovery = new QCheckBox(QStringLiteral("обнаружение Home Assistant"), t.page);
    t.discovery->setToolTip(QStringLiteral("Публиковать конфигурацию датчиков в homeassistant/"));
    form->addRow(QStringLiteral("адрес брокера:"), t.host);
    form->addRow(QStringLiteral("порт:"), t.port);
    form->addRow(t.tls);
    form->addRow(QStringLiteral("файл CA:"), t.ca);
    form->addRow(QStringLiteral("пользователь:"), t.user);
    form->addRow(QStringLiteral("пароль:"), t.pass);
    form->addRow(QStringLiteral("префикс топиков:"), t.topic);
    form->addRow(QStringLiteral("идентификатор клиента:"), t.id);
    form->addRow(t.discovery);
    v->addLayout(form);
    auto* note = new QLabel(QStringLiteral("Аварии и состояние оборудования публикуются только для чтения: "
                                           "команды через брокер не принимаются."),
                            t.page);
    note->setWordWrap(true);
    v->addWidget(note);
    v->addStretch(1);
    return t;
}

QString mqttFieldProblem(const MqttSettings& typed) {
    const QString error = mqttSettingsError(typed);
    if (error.isEmpty())
        return {};
    // The error is read as "key: reason". For example, "mqtt_port: out of range" gives the key
    // mqtt_port, and the message names the field "порт:" with the reason "out of range".
    const qsizetype colon = error.indexOf(QStringLiteral(": "));
    const QString key = error.left(colon);
    for (const auto& l : kLabels) {
        if (key == QLatin1String(l.key))
            return QStringLiteral("MQTT: неверное значение в поле \"%1\": %2")
                .arg(QString::fromUtf8(l.label), error.mid(colon + 2));
    }
    // A key outside the table, such as mqtt_tls, comes out with only the prefix. So does an error
    // without ": ", whose key is then the whole text.
    return QStringLiteral("MQTT: ") + error;
}

} // namespace kelcon
