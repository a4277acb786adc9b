#include "overview/SettingsDialog.h"

#include "core/Views.h"
#include "system/Console.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace kelcon {

namespace {
const QStringList kSpeeds = {"110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",  "14400",
                             "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
// The parity list shows none, even, odd; the stored codes are none 0, odd 1, even 2.
const int kParityCodes[] = {0, 2, 1};

QLineEdit* edit(QWidget* parent, const QString& hint = QString(), int maxLength = 50) {
    auto* e = new QLineEdit(parent);
    e->setMaxLength(maxLength);
    e->setToolTip(hint);
    return e;
}

QString cell(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* item = grid->item(row, column);
    return item ? item->text() : QString();
}

void setCell(QTableWidget* grid, int row, int column, const QString& text) {
    if (QTableWidgetItem* item = grid->item(row, column))
        item->setText(text);
    else
        grid->setItem(row, column, new QTableWidgetItem(text));
}

bool rowEmpty(const QTableWidget* grid, int row) {
    for (int c = 0; c < grid->columnCount(); ++c) {
        if (!cell(grid, row, c).trimmed().isEmpty())
            return false;
    }
    return true;
}

bool isPort(const QString& text) {
    bool ok = false;
    const uint n = text.trimmed().toUInt(&ok);
    return ok && n >= 1 && n <= 65535;
}

// A tunnel port of the node table: empty or 0 for none.
bool isTunnelPort(const QString& text, uint* value) {
    bool ok = true;
    *value = text.trimmed().isEmpty() ? 0 : text.trimmed().toUInt(&ok);
    return ok && *value <= 65535;
}

QString cleanAddressText(QString text) {
    for (QChar c : {u'#', u'(', u')'})
        text.replace(c, u'/');
    return text;
}

QTableWidget* grid(QWidget* parent, const QStringList& headers, const QList<int>& widths) {
    auto* g = new QTableWidget(1, int(headers.size()), parent);
    g->setHorizontalHeaderLabels(headers);
    g->verticalHeader()->hide();
    g->verticalHeader()->setDefaultSectionSize(24);
    g->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    g->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c < widths.size(); ++c) {
        if (widths[c] <= 0)
            g->setColumnHidden(c, true);
        else
            g->setColumnWidth(c, widths[c]);
    }
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setSelectionMode(QAbstractItemView::SingleSelection);
    return g;
}
const QString kTrailDaysSetting = QStringLiteral("trail_days");
} // namespace

SettingsDialog::SettingsDialog(Console& console, SettingsHooks hooks, QWidget* parent)
    : QDialog(parent), console_(console), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Настройки"));
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    tabs->addTab(generalTab(), QStringLiteral("Общие"));
    tabs->addTab(connectionsTab(), QStringLiteral("Подключения"));
    tabs->addTab(controlTab(), QStringLiteral("Управление"));
    tabs->addTab(alarmsTab(), QStringLiteral("Аварии"));
    tabs->addTab(dataTab(), QStringLiteral("Данные"));
    mqtt = buildMqttTab();
    tabs->addTab(mqtt.page, QStringLiteral("MQTT"));
    mqtt.onEdited(this, [this] { mark(QStringLiteral("mqtt")); });
    layout->addWidget(tabs);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    BtApply = new QPushButton(QStringLiteral("Сохранить"), this);
    BtCancel = new QPushButton(QStringLiteral("Отменить"), this);
    BtApply->setAutoDefault(false);
    BtCancel->setAutoDefault(false);
    buttons->addWidget(BtApply);
    buttons->addWidget(BtCancel);
    layout->addLayout(buttons);
    connect(BtApply, &QPushButton::clicked, this, [this] {
        if (save())
            accept();
    });
    connect(BtCancel, &QPushButton::clicked, this, &SettingsDialog::cancel);
    load();
}

QWidget* SettingsDialog::generalTab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    ChBoxUpdate = new QCheckBox(QStringLiteral("автоматическое обновление"), page);
    ChBoxUpdate->setToolTip(QStringLiteral("Включение автоматического обновления"));
    EIP = edit(page, QStringLiteral("Адрес сервера обновления"));
    auto* form = new QFormLayout;
    form->addRow(ChBoxUpdate);
    form->addRow(QStringLiteral("адрес сервера обновления:"), EIP);
    ChBoxOnlyRemote = new QCheckBox(QStringLiteral("только удаленное управление оборудованием"), page);
    ChBoxOnlyRemote->setToolTip(QStringLiteral("Есть ли подключенные устройства к компьютеру"));
    form->addRow(ChBoxOnlyRemote);
    ChBoxTimeSync = new QCheckBox(QStringLiteral("синхронизировать время с компьютером"), page);
    ChBoxTimeSync->setToolTip(QStringLiteral("Выполнять ли синхронизацию времени устройств с компьютером"));
    form->addRow(ChBoxTimeSync);
    LEPort = edit(page, QStringLiteral("Через какой порт происходит удаленное соединение"), 5);
    form->addRow(QStringLiteral("номер порта удаленной связи"), LEPort);
    LENazv = edit(page);
    form->addRow(QStringLiteral("Заголовок программы "), LENazv);
    LETrailDays = edit(page, QStringLiteral("Сколько дней хранятся записи журнала команд (пусто - 365)"), 5);
    form->addRow(QStringLiteral("хранить журнал команд, дней"), LETrailDays);
    v->addLayout(form);
    if (!hooks_.selfUpdateOff.isEmpty())
        showSelfUpdateOff(page, form);
    auto* neact = new QGroupBox(QStringLiteral("максимальное время неактивности, в минутах"), page);
    auto* nf = new QFormLayout(neact);
    LENeact02 = edit(neact, QString(), 6);
    LENeact06 = edit(neact, QString(), 6);
    nf->addRow(QStringLiteral("KEL-02, KEL-04, KEL-08"), LENeact02);
    nf->addRow(QStringLiteral("KEL-06"), LENeact06);
    v->addWidget(neact);
    v->addStretch(1);

    track(EIP, QStringLiteral("hostupdate"));
    track(ChBoxUpdate, QStringLiteral("autoupdate"));
    track(ChBoxOnlyRemote, QStringLiteral("only_remot"));
    track(ChBoxTimeSync, QStringLiteral("time_sync"));
    track(LEPort, QStringLiteral("portremot"));
    track(LENazv, QStringLiteral("name_serv"));
    track(LENeact02, QStringLiteral("neact02"));
    track(LENeact06, QStringLiteral("neact06"));
    track(LETrailDays, QStringLiteral("trail_days"));
    return page;
}

QWidget* SettingsDialog::connectionsTab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(new QLabel(QStringLiteral("Список адресов для подключения"), page));
    SGAdr = grid(page, {QStringLiteral("адрес"), QStringLiteral("примечание"), QString()}, {120, 200, 20});
    SGAdr->setToolTip(QStringLiteral("Адреса удаленных устройств и их описание"));
    v->addWidget(SGAdr);
    auto* buttons = new QHBoxLayout;
    BtAdd = new QPushButton(QStringLiteral("Добавить"), page);
    BtEdit = new QPushButton(QStringLiteral("Изменить"), page);
    BtDelete = new QPushButton(QStringLiteral("Удалить"), page);
    for (QPushButton* b : {BtAdd, BtEdit, BtDelete}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    v->addLayout(buttons);
    auto* access = new QGroupBox(QStringLiteral("прием подключений"), page);
    auto* form = new QFormLayout(access);
    LEBindIp =
        edit(access, QStringLiteral("Адрес, на котором принимаются подключения (пусто - все адреса)"), 100);
    LEAllowIp = edit(access,
                     QStringLiteral("Адреса и сети, с которых разрешено подключение, через точку с запятой "
                                    "(пусто - все)"),
                     400);
    form->addRow(QStringLiteral("адрес приема:"), LEBindIp);
    form->addRow(QStringLiteral("разрешенные адреса:"), LEAllowIp);
    v->addWidget(access);
    track(LEBindIp, QStringLiteral("bind_ip"));
    track(LEAllowIp, QStringLiteral("allow_ip"));

    connect(BtAdd, &QPushButton::clicked, this, &SettingsDialog::addAddress);
    connect(BtEdit, &QPushButton::clicked, this, [this] {
        mark(QStringLiteral("adr_disp"));
        SGAdr->setEditTriggers(QAbstractItemView::AllEditTriggers);
        SGAdr->setFocus();
    });
    connect(BtDelete, &QPushButton::clicked, this, [this] { deleteRow(SGAdr, 2); });
    connect(SGAdr, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
        if (row != previousRow && previousRow >= 0)
            SGAdr->setEditTriggers(QAbstractItemView::NoEditTriggers);
    });
    return page;
}

QWidget* SettingsDialog::controlTab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    ChBoxRazrIzmen = new QCheckBox(QStringLiteral("разрешить изменения по сети"), page);
    IzmPassw = edit(page);
    IzmPassw->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(ChBoxRazrIzmen);
    form->addRow(QStringLiteral("пароль  для изменения"), IzmPassw);
    v->addLayout(form);
    track(ChBoxRazrIzmen, QStringLiteral("passw"));
    track(IzmPassw, QStringLiteral("passw"));
    auto* ports = new QHBoxLayout;
    for (int n = 0; n < 2; ++n) {
        auto* box = new QGroupBox(QStringLiteral("COM%1").arg(n + 1), page);
        auto* f = new QFormLayout(box);
        ComControls& c = com[n];
        c.on = new QCheckBox(QStringLiteral("вкл."), box);
        c.speed = new QComboBox(box);
        c.speed->addItems(kSpeeds);
        c.port = edit(box, QString(), 5);
        c.bits = new QComboBox(box);
        c.bits->addItems({"5", "6", "7", "8"});
        c.stop = new QComboBox(box);
        c.stop->addItems({"1", "1.5", "2"});
        c.parity = new QComboBox(box);
        c.parity->addItems({QStringLiteral("нет"), QStringLiteral("четн."), QStringLiteral("нечет.")});
        f->addRow(c.on);
        f->addRow(QStringLiteral("скорость"), c.speed);
        f->addRow(QStringLiteral("порт"), c.port);
        f->addRow(QStringLiteral("бит"), c.bits);
        f->addRow(QStringLiteral("стоп"), c.stop);
        f->addRow(QStringLiteral("четность"), c.parity);
        const QString group = QStringLiteral("com%1").arg(n + 1);
        track(c.on, group);
        track(c.port, group);
        for (QComboBox* combo : {c.speed, c.bits, c.stop, c.parity})
            connect(combo, &QComboBox::currentIndexChanged, this, [this, group] { mark(group); });
        ports->addWidget(box);
    }
    v->addLayout(ports);
    v->addStretch(1);
    return page;
}

QWidget* SettingsDialog::alarmsTab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    ChBoxSendAlert = new QCheckBox(QStringLiteral("передавать сигналы аварий диспетчеру"), page);
    EAlert = edit(page);
    form->addRow(ChBoxSendAlert);
    form->addRow(QStringLiteral("адрес компьютера диспетчера:"), EAlert);
    track(ChBoxSendAlert, QStringLiteral("alert"));
    track(EAlert, QStringLiteral("alert"));
    ChBoxSendEmail = new QCheckBox(QStringLiteral("передавать сигналы аварий по E-mail"), page);
    form->addRow(ChBoxSendEmail);
    track(ChBoxSendEmail, QStringLiteral("send_mail"));
    const struct {
        QLineEdit** field;
        const char* label;
        const char* hint;
        const char* key;
    } fields[] = {
        {&LEdSMTP, "адрес SMTP сервера:", "Адрес сервера почты", "smtp_addr"},
        {&LEdPort, "порт:", "Порт для приема почты (обычно 25)", "smtp_port"},
        {&LEdLogin, "логин:", "Логин для доступа к почтовому серверу", "log_mail"},
        {&LEdPassword, "пароль:", "Пароль для доступа к почтовому серверу", "pass_mail"},
        {&LEdTo, "получатели:", "Адреса получателей, разделенные точкой с запятой", "to_mail"},
        {&LEdFrom, "от кого:", "Почтовый адрес, с которого отправляется сообщение", "from_mail"},
        {&LEdIdent, "тема:", "Тема письма(необязательно)", "subj_mail"},
    };
    for (const auto& f : fields) {
        *f.field = edit(page, QString::fromUtf8(f.hint));
        form->addRow(QString::fromUtf8(f.label), *f.field);
        track(*f.field, QString::fromLatin1(f.key));
    }
    LEdPassword->setEchoMode(QLineEdit::Password);
    ChBoxNeedSSL = new QCheckBox(QStringLiteral("сервер требует SSL/TLS-авторизацию"), page);
    form->addRow(ChBoxNeedSSL);
    track(ChBoxNeedSSL, QStringLiteral("ssl_mail"));
    BtTest = new QPushButton(QStringLiteral("тест"), page);
    BtTest->setAutoDefault(false);
    BtTest->setToolTip(QStringLiteral("Отправка тестового письма"));
    form->addRow(BtTest);
    connect(BtTest, &QPushButton::clicked, this, [this] {
        if (hooks_.sendTestLetter)
            hooks_.sendTestLetter(typedMail());
    });
    return page;
}

QWidget* SettingsDialog::dataTab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(new QLabel(QStringLiteral("Передача данных через удаленные узлы"), page));
    SGUzel = grid(page,
                  {QString(), QStringLiteral("название узла"), QStringLiteral("COM1"), QStringLiteral("COM2"),
                   QStringLiteral("RS485")},
                  {0, 170, 50, 50, 50});
    SGUzel->setToolTip(
        QStringLiteral("Соответствие номеров портов и узлов для удаленного чтения через COM-порты"));
    v->addWidget(SGUzel);
    auto* buttons = new QHBoxLayout;
    BtUzelEdit = new QPushButton(QStringLiteral("Изменить"), page);
    BtUzelDelete = new QPushButton(QStringLiteral("Удалить"), page);
    BtUzelAdd = new QPushButton(QStringLiteral("Добавить"), page);
    BtUzelAdd->setEnabled(false);
    for (QPushButton* b : {BtUzelEdit, BtUzelDelete, BtUzelAdd}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    v->addLayout(buttons);
    connect(BtUzelEdit, &QPushButton::clicked, this, [this] {
        mark(QStringLiteral("spisuzel"));
        SGUzel->setEditTriggers(QAbstractItemView::AllEditTriggers);
        SGUzel->setFocus();
    });
    connect(BtUzelDelete, &QPushButton::clicked, this, [this] { deleteRow(SGUzel, 5); });
    return page;
}

void SettingsDialog::track(QLineEdit* e, const QString& group) {
    connect(e, &QLineEdit::textChanged, this, [this, group] { mark(group); });
}

void SettingsDialog::track(QCheckBox* box, const QString& group) {
    connect(box, &QCheckBox::toggled, this, [this, group] {
        mark(group);
        enableDependents();
    });
}

void SettingsDialog::showSelfUpdateOff(QWidget* page, QFormLayout* form) {
    // Shown as it is, never ticked: a tick would only promise what the package manager does.
    ChBoxUpdate->setChecked(false);
    ChBoxUpdate->setEnabled(false);
    ChBoxUpdate->setToolTip(hooks_.selfUpdateOff);
    LUpdateOff = new QLabel(hooks_.selfUpdateOff, page);
    LUpdateOff->setWordWrap(true);
    form->insertRow(1, LUpdateOff);
}

void SettingsDialog::mark(const QString& group) {
    if (!loading_)
        changed_.insert(group);
}

void SettingsDialog::enableDependents() {
    EIP->setEnabled(ChBoxUpdate->isChecked());
    IzmPassw->setEnabled(ChBoxRazrIzmen->isChecked());
    EAlert->setEnabled(ChBoxSendAlert->isChecked());
    for (QWidget* w :
         {static_cast<QWidget*>(LEdSMTP), static_cast<QWidget*>(LEdPort), static_cast<QWidget*>(LEdLogin),
          static_cast<QWidget*>(LEdPassword), static_cast<QWidget*>(LEdTo), static_cast<QWidget*>(LEdFrom),
          static_cast<QWidget*>(LEdIdent), static_cast<QWidget*>(ChBoxNeedSSL)})
        w->setEnabled(ChBoxSendEmail->isChecked());
    for (const ComControls& c : com) {
        for (QWidget* w :
             {static_cast<QWidget*>(c.speed), static_cast<QWidget*>(c.port), static_cast<QWidget*>(c.bits),
              static_cast<QWidget*>(c.stop), static_cast<QWidget*>(c.parity)})
            w->setEnabled(c.on->isChecked());
    }
}

void SettingsDialog::load() {
    loading_ = true;
    SettingsStore& store = console_.settings();
    const TSettings& state = console_.state().settings;
    {
        SettingsStore::Batch batch(store);
        LENazv->setText(store.read(QStringLiteral("name_serv")));
        EAlert->setText(store.read(QStringLiteral("ip_alert")));
        ChBoxSendAlert->setChecked(!EAlert->text().trimmed().isEmpty());
        EIP->setText(store.read(QStringLiteral("hostupdate")));
        LEPort->setText(store.read(QStringLiteral("portremot")));
        ChBoxUpdate->setChecked(hooks_.selfUpdateOff.isEmpty() &&
                                store.read(QStringLiteral("autoupdate")) == QStringLiteral("true"));
        LETrailDays->setText(store.read(kTrailDaysSetting));
        LENeact02->setText(store.read(QStringLiteral("neact02")));
        LENeact06->setText(store.read(QStringLiteral("neact06")));
        ChBoxOnlyRemote->setChecked(store.read(QStringLiteral("only_remot")) == QStringLiteral("true"));
        ChBoxTimeSync->setChecked(store.read(QStringLiteral("time_sync")) == QStringLiteral("true"));
        if (store.read(QStringLiteral("passw_vkl")) == QStringLiteral("true")) {
            IzmPassw->setText(store.read(QStringLiteral("passw_upr")).trimmed());
            ChBoxRazrIzmen->setChecked(true);
        }
        LEBindIp->setText(store.read(QStringLiteral("bind_ip")));
        LEAllowIp->setText(store.read(QStringLiteral("allow_ip")));
        mqtt.load(store);
        for (int n = 0; n < 2; ++n) {
            const QString stored = store.read(QStringLiteral("com%1_param").arg(n + 1));
            TComParam p = hooks_.bridgeParam
                              ? hooks_.bridgeParam(n + 1)
                              : parseComParam(stored, n == 0 ? kDefaultCom1Port : kDefaultCom2Port);
            ComControls& c = com[n];
            c.on->setChecked(stored.startsWith(u'1'));
            c.speed->setCurrentIndex(std::clamp(p.baudIndex, kMinBaudIndex, kMaxBaudIndex) - 1);
            c.bits->setCurrentIndex(std::clamp(p.dataBitsIndex, 0, kMaxDataBitsIndex));
            c.stop->setCurrentIndex(std::clamp(p.stopBitsIndex, 0, kMaxStopBitsIndex));
            c.parity->setCurrentIndex(p.parityIndex == 2 ? 1 : p.parityIndex == 1 ? 2 : 0);
            c.port->setText(QString::number(p.port));
        }
    }
    const auto nodes = store.remoteNodes();
    SGAdr->setRowCount(std::max<int>(1, int(nodes.size())));
    for (int r = 0; r < nodes.size(); ++r) {
        setCell(SGAdr, r, 0, nodes[r].address.trimmed());
        setCell(SGAdr, r, 1, nodes[r].description.trimmed());
    }
    QList<QStringList> uzel;
    console_.eventDb().forEach(
        QStringLiteral("select UzelIdent, NAMEUZEL, PORTCOM1, PORTCOM2, PORT485 from SPISUZEL"), {},
        [&](const DbRow& row) {
            QStringList cells;
            for (int c = 0; c < 5; ++c) {
                const DbValue& v = row.at(c);
                cells << (v.isNull()   ? QString()
                          : v.isText() ? v.toString().trimmed()
                                       : QString::number(v.toInt64()));
            }
            uzel << cells;
            return true;
        });
    SGUzel->setRowCount(std::max<int>(1, int(uzel.size())));
    for (int r = 0; r < uzel.size(); ++r)
        for (int c = 0; c < 5; ++c)
            setCell(SGUzel, r, c, uzel[r][c]);

    ChBoxSendEmail->setChecked(state.sendMail);
    LEdSMTP->setText(state.smtpAddr);
    LEdPort->setText(state.smtpPort);
    LEdLogin->setText(state.logMail);
    LEdPassword->setText(state.passMail);
    LEdTo->setText(state.toMail);
    LEdFrom->setText(state.fromMail);
    LEdIdent->setText(state.subjMail);
    ChBoxNeedSSL->setChecked(state.sslMail);
    enableDependents();
    tabs->setCurrentIndex(0);
    changed_.clear();
    loading_ = false;
}

void SettingsDialog::addAddress() {
    mark(QStringLiteral("adr_disp"));
    if (!(SGAdr->rowCount() == 1 && cell(SGAdr, 0, 0).trimmed().isEmpty()))
        SGAdr->setRowCount(SGAdr->rowCount() + 1);
    const int last = SGAdr->rowCount() - 1;
    // Moving to the new row first: the row change switches editing off, and it stays on here.
    SGAdr->setCurrentCell(last, 0);
    SGAdr->setEditTriggers(QAbstractItemView::AllEditTriggers);
    SGAdr->setFocus();
}

void SettingsDialog::deleteRow(QTableWidget* g, int columns) {
    OperatorPrompt* prompt = console_.prompt();
    if (prompt && !prompt->ask(QStringLiteral("Удаление"), QStringLiteral("Вы уверены ?")))
        return;
    mark(g == SGAdr ? QStringLiteral("adr_disp") : QStringLiteral("spisuzel"));
    const int row = g->currentRow() >= 0 ? g->currentRow() : 0;
    for (int c = 0; c < columns; ++c)
        setCell(g, row, c, QString());
    if (g->rowCount() > 1)
        g->removeRow(row);
}

TComParam SettingsDialog::comParam(int n) const {
    const ComControls& c = com[n - 1];
    TComParam p;
    p.on = c.on->isChecked();
    p.baudIndex = c.speed->currentIndex() + 1;
    p.dataBitsIndex = c.bits->currentIndex();
    p.stopBitsIndex = c.stop->currentIndex();
    p.parityIndex = kParityCodes[std::clamp(c.parity->currentIndex(), 0, 2)];
    p.port = quint16(c.port->text().trimmed().toUInt());
    return p;
}

MailSettings SettingsDialog::typedMail() const {
    MailSettings m;
    m.sendMail = ChBoxSendEmail->isChecked();
    m.smtpAddr = LEdSMTP->text();
    m.smtpPort = LEdPort->text();
    m.sslMail = ChBoxNeedSSL->isChecked();
    m.fromMail = LEdFrom->text();
    m.toMail = LEdTo->text();
    m.logMail = LEdLogin->text();
    m.passMail = LEdPassword->text();
    m.subjMail = LEdIdent->text();
    return m;
}

QString SettingsDialog::validate() const {
    const auto quoted = [](const QString& field) {
        return QStringLiteral("\"") + field + QStringLiteral("\"");
    };
    if (changed_.contains(QStringLiteral("portremot")) && !isPort(LEPort->text()))
        return QStringLiteral("Неверный номер порта в поле ") +
               quoted(QStringLiteral("номер порта удаленной связи")) +
               QStringLiteral(": допустимы числа от 1 до 65535");
    for (const auto& [key, field, label] :
         {std::tuple{QStringLiteral("neact02"), LENeact02, QStringLiteral("KEL-02, KEL-04, KEL-08")},
          std::tuple{QStringLiteral("neact06"), LENeact06, QStringLiteral("KEL-06")}}) {
        bool ok = false;
        field->text().trimmed().toUInt(&ok);
        if (changed_.contains(key) && !ok)
            return QStringLiteral("Время неактивности ") + quoted(label) +
                   QStringLiteral(" должно быть целым числом минут");
    }
    if (changed_.contains(kTrailDaysSetting) && !LETrailDays->text().trimmed().isEmpty() &&
        LETrailDays->text().trimmed().toUInt() == 0)
        return QStringLiteral("Срок хранения журнала команд должен быть целым числом дней больше нуля");
    for (int n = 1; n <= 2; ++n) {
        if (changed_.contains(QStringLiteral("com%1").arg(n)) && !isPort(com[n - 1].port->text()))
            return QStringLiteral("Неверный номер порта в поле \"порт\" COM%1: допустимы числа от 1 до 65535")
                .arg(n);
    }
    if (changed_.contains(QStringLiteral("smtp_port")) && !LEdPort->text().trimmed().isEmpty() &&
        !isPort(LEdPort->text()))
        return QStringLiteral("Неверный номер порта в поле ") + quoted(QStringLiteral("порт:")) +
               QStringLiteral(" почтового сервера: допустимы числа от 1 до 65535");
    if (changed_.contains(QStringLiteral("bind_ip")) && !LEBindIp->text().trimmed().isEmpty() &&
        QHostAddress(LEBindIp->text().trimmed()).isNull())
        return QStringLiteral("Неверный адрес в поле ") + quoted(QStringLiteral("адрес приема:"));
    if (changed_.contains(QStringLiteral("allow_ip"))) {
        const QStringList parts =
            LEAllowIp->text().split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts);
        for (const QString& part : parts) {
            if (QHostAddress(part).isNull() && QHostAddress::parseSubnet(part).first.isNull())
                return QStringLiteral("Неверный адрес или сеть \"%1\" в поле ").arg(part) +
                       quoted(QStringLiteral("разрешенные адреса:"));
        }
    }
    if (changed_.contains(QStringLiteral("mqtt"))) {
        if (const QString problem = mqtt.problem(); !problem.isEmpty())
            return problem;
    }
    if (changed_.contains(QStringLiteral("adr_disp"))) {
        for (int r = 0; r < SGAdr->rowCount(); ++r) {
            if (!rowEmpty(SGAdr, r) && cell(SGAdr, r, 0).trimmed().isEmpty())
                return QStringLiteral("В строке %1 списка адресов для подключения не указан адрес")
                    .arg(r + 1);
        }
    }
    if (changed_.contains(QStringLiteral("spisuzel"))) {
        QSet<qint64> ids;
        QSet<uint> bridgePorts;
        for (int n = 1; n <= 2; ++n)
            bridgePorts.insert(com[n - 1].port->text().trimmed().toUInt());
        const QStringList names = {QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("RS485")};
        for (int r = 0; r < SGUzel->rowCount(); ++r) {
            if (rowEmpty(SGUzel, r))
                continue;
            bool ok = false;
            const qint64 id = cell(SGUzel, r, 0).trimmed().toInt(&ok);
            if (!ok)
                return QStringLiteral("Передача данных через удаленные узлы, строка %1: идентификатор узла "
                                      "\"%2\" не является числом")
                    .arg(r + 1)
                    .arg(cell(SGUzel, r, 0));
            if (ids.contains(id))
                return QStringLiteral("Передача данных через удаленные узлы: узел %1 указан дважды").arg(id);
            ids.insert(id);
            for (int c = 2; c <= 4; ++c) {
                uint port = 0;
                if (!isTunnelPort(cell(SGUzel, r, c), &port))
                    return QStringLiteral(
                               "Передача данных через удаленные узлы, строка %1: порт %2 \"%3\" не "
                               "является номером порта")
                        .arg(r + 1)
                        .arg(names[c - 2], cell(SGUzel, r, c));
                if (port != 0 && bridgePorts.contains(port))
                    return QStringLiteral(
                               "Передача данных через удаленные узлы, строка %1: порт %2 = %3 уже занят "
                               "COM-портом компьютера")
                        .arg(r + 1)
                        .arg(names[c - 2])
                        .arg(port);
            }
        }
    }
    return {};
}

bool SettingsDialog::save() {
    if (!ChBoxSendAlert->isChecked() && !EAlert->text().isEmpty())
        EAlert->clear();
    const QString problem = validate();
    if (!problem.isEmpty()) {
        if (OperatorPrompt* p = console_.prompt())
            p->information(problem);
        return false;
    }
    try {
        apply();
    } catch (const DbError& e) {
        console_.log().PostEvent(e.text());
        if (OperatorPrompt* p = console_.prompt())
            p->information(e.text());
        return false;
    }
    return true;
}

void SettingsDialog::apply() {
    SettingsStore& store = console_.settings();
    TSettings& s = console_.state().settings;
    const auto has = [this](const char* group) { return changed_.contains(QString::fromLatin1(group)); };
    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QString(); };

    // Everything was checked before: the node table goes first since only it can still be refused
    // by the database, and it goes whole or not at all.
    if (has("spisuzel")) {
        DbConnection& db = console_.eventDb();
        db.commit();
        try {
            db.execute(QStringLiteral("delete from SPISUZEL where UzelIdent<>0"));
            for (int r = 0; r < SGUzel->rowCount(); ++r) {
                if (rowEmpty(SGUzel, r) || cell(SGUzel, r, 0).trimmed().toInt() == 0)
                    continue;
                const auto port = [&](int c) {
                    uint p = 0;
                    isTunnelPort(cell(SGUzel, r, c), &p);
                    return int(p);
                };
                db.execute(
                    QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485)\n"
                                   "values (:Uzel_ID,:NamUzel,:NomCOM1,:NomCOM2,:Nom485)"),
                    {{QStringLiteral("Uzel_ID"), cell(SGUzel, r, 0).trimmed().toInt()},
                     {QStringLiteral("NamUzel"), cell(SGUzel, r, 1).trimmed()},
                     {QStringLiteral("NomCOM1"), port(2)},
                     {QStringLiteral("NomCOM2"), port(3)},
                     {QStringLiteral("Nom485"), port(4)}});
            }
            db.commit();
        } catch (const DbError&) {
            db.rollback();
            throw;
        }
        if (hooks_.nodeTableChanged)
            hooks_.nodeTableChanged();
    }

    SettingsStore::Batch batch(store);
    if (has("passw")) {
        const bool on = ChBoxRazrIzmen->isChecked();
        const QString password = on ? IzmPassw->text().trimmed() : QString();
        store.write(QStringLiteral("passw_vkl"), on ? QStringLiteral("true") : QStringLiteral("false"));
        store.write(QStringLiteral("passw_upr"), password);
        s.networkPassword = password;
        s.changesOverNetwork = on;
    }
    if (has("alert")) {
        store.write(QStringLiteral("ip_alert"), EAlert->text());
        s.ipAlert = EAlert->text().trimmed();
        s.forwardAlarms = !s.ipAlert.isEmpty();
    }
    if (has("hostupdate")) {
        s.updateHost = EIP->text();
        store.write(QStringLiteral("hostupdate"), EIP->text());
    }
    if (has("name_serv")) {
        s.nodeName = LENazv->text().trimmed();
        if (hooks_.titleChanged)
            hooks_.titleChanged();
        store.write(QStringLiteral("name_serv"), LENazv->text().trimmed());
    }
    if (has("portremot")) {
        // The client takes the port at its next connection; an open one keeps its own.
        s.remotePort = quint16(LEPort->text().trimmed().toUInt());
        if (hooks_.restartServer && hooks_.restartServer(s.remotePort))
            console_.log().PostEvent(
                QStringLiteral("Перезапуск сервиса удаленного управления с новыми параметрами"));
        store.write(QStringLiteral("portremot"), LEPort->text().trimmed());
    }
    if (has("autoupdate")) {
        s.autoUpdate = ChBoxUpdate->isChecked();
        store.write(QStringLiteral("autoupdate"),
                    s.autoUpdate ? QStringLiteral("true") : QStringLiteral("false"));
        if (s.autoUpdate && hooks_.requestUpdateCheck)
            hooks_.requestUpdateCheck();
    }
    if (changed_.contains(kTrailDaysSetting)) {
        store.write(kTrailDaysSetting, LETrailDays->text().trimmed());
        if (hooks_.trailDaysChanged)
            hooks_.trailDaysChanged(LETrailDays->text().trimmed());
    }
    if (has("only_remot")) {
        s.remoteControlOnly = ChBoxOnlyRemote->isChecked();
        store.write(QStringLiteral("only_remot"), flag(s.remoteControlOnly));
    }
    if (has("time_sync")) {
        s.timeSync = ChBoxTimeSync->isChecked();
        store.write(QStringLiteral("time_sync"), flag(s.timeSync));
    }
    if (has("neact02")) {
        store.write(QStringLiteral("neact02"), LENeact02->text().trimmed());
        s.neact02 = int(LENeact02->text().trimmed().toUInt());
    }
    if (has("neact06")) {
        store.write(QStringLiteral("neact06"), LENeact06->text().trimmed());
        s.neact06 = int(LENeact06->text().trimmed().toUInt());
    }
    if (has("bind_ip")) {
        s.bindIp = LEBindIp->text().trimmed();
        store.write(QStringLiteral("bind_ip"), s.bindIp);
    }
    if (has("allow_ip")) {
        s.allowIp = LEAllowIp->text().trimmed();
        store.write(QStringLiteral("allow_ip"), s.allowIp);
    }
    // A new bind address or allow-list holds at once: the server listens anew and the peers it
    // still lets in reconnect.
    if ((has("bind_ip") || has("allow_ip")) && hooks_.restartServer)
        hooks_.restartServer(s.remotePort);
    if (has("adr_disp")) {
        QList<SettingsStore::RemoteNode> nodes;
        for (int r = 0; r < SGAdr->rowCount(); ++r) {
            if (rowEmpty(SGAdr, r))
                continue;
            const QString address = cleanAddressText(cell(SGAdr, r, 0));
            const QString note = cleanAddressText(cell(SGAdr, r, 1));
            setCell(SGAdr, r, 0, address);
            setCell(SGAdr, r, 1, note);
            nodes.append({address.trimmed(), note.trimmed()});
        }
        store.replaceRemoteNodes(nodes);
        if (hooks_.remoteListChanged)
            hooks_.remoteListChanged();
    }
    for (int n = 1; n <= 2; ++n) {
        if (!changed_.contains(QStringLiteral("com%1").arg(n)))
            continue;
        const TComParam p = comParam(n);
        if (hooks_.reconfigureBridge)
            hooks_.reconfigureBridge(n, p);
        (n == 1 ? s.com1 : s.com2) = p;
        store.write(QStringLiteral("com%1_param").arg(n), formatComParam(p));
    }
    if (has("send_mail")) {
        s.sendMail = ChBoxSendEmail->isChecked();
        store.write(QStringLiteral("send_mail"), flag(s.sendMail));
    }
    const struct {
        const char* key;
        QLineEdit* field;
        QString* target;
    } mail[] = {{"smtp_port", LEdPort, &s.smtpPort}, {"smtp_addr", LEdSMTP, &s.smtpAddr},
                {"from_mail", LEdFrom, &s.fromMail}, {"to_mail", LEdTo, &s.toMail},
                {"log_mail", LEdLogin, &s.logMail},  {"pass_mail", LEdPassword, &s.passMail},
                {"subj_mail", LEdIdent, &s.subjMail}};
    for (const auto& m : mail) {
        if (!has(m.key))
            continue;
        store.write(QString::fromLatin1(m.key), m.field->text());
        *m.target = m.field->text();
    }
    if (has("ssl_mail")) {
        s.sslMail = ChBoxNeedSSL->isChecked();
        store.write(QStringLiteral("ssl_mail"), flag(s.sslMail));
    }
    if (has("mqtt")) {
        mqtt.save(store);
        s.mqtt = mqtt.typed();
    }
    if (hooks_.settingsApplied)
        hooks_.settingsApplied();
}

void SettingsDialog::cancel() {
    if (!changed_.isEmpty()) {
        OperatorPrompt* prompt = console_.prompt();
        if (prompt &&
            !prompt->ask(QStringLiteral("Отмена"), QStringLiteral("Вы хотите потерять сделанные изменения?")))
            return;
    }
    QDialog::reject();
}

void SettingsDialog::reject() {
    cancel();
}

void SettingsDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    if (event->key() == Qt::Key_F1 && hooks_.showHelp) {
        hooks_.showHelp(QStringLiteral("settings"));
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace kelcon
