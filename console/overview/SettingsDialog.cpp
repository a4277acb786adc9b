/*
 * Edits the console's settings in one dialog of tabs. Each tab builds its controls and binds most
 * of them to a setting key with bind. bind records the pair in bound_ and marks the key's group in
 * changed_ whenever the control changes; the COM ports and the alert box are tracked under group
 * names of their own, and the two grids are marked by their buttons. load fills every control from
 * the settings service with marking suppressed, and edited collects the controls back into one
 * edit. save checks the MQTT fields first and then hands the edit to the service. Closing without
 * saving asks for confirmation only when some group was marked.
 */
#include "overview/SettingsDialog.h"

#include "core/Views.h"
#include "storage/Db.h"
#include "storage/SettingsStore.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace kelcon {

namespace {
// An index into this list is the stored baud index minus one; see load and comParam.
const QStringList kSpeeds = {"110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",  "14400",
                             "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
// The parity list shows none, even, odd; the stored codes are none 0, odd 1, even 2.
const int kParityCodes[] = {0, 2, 1};

// 50 characters unless the caller gives another limit, such as the port fields' 5.
QLineEdit* edit(QWidget* parent, const QString& hint = QString(), int maxLength = 50) {
    auto* e = new QLineEdit(parent);
    e->setMaxLength(maxLength);
    e->setToolTip(hint);
    return e;
}

// A cell that was never filled has no item and reads as an empty string.
QString cell(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* item = grid->item(row, column);
    return item ? item->text() : QString();
}

// Creates the item when the cell has none, so writing also works on newly added rows.
void setCell(QTableWidget* grid, int row, int column, const QString& text) {
    if (QTableWidgetItem* item = grid->item(row, column))
        item->setText(text);
    else
        grid->setItem(row, column, new QTableWidgetItem(text));
}

// Every row and column is collected, blank ones included, so an empty row reaches the edit as a
// list of empty strings.
QList<QStringList> rows(const QTableWidget* grid) {
    QList<QStringList> out;
    for (int r = 0; r < grid->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < grid->columnCount(); ++c)
            cells << cell(grid, r, c);
        out << cells;
    }
    return out;
}

// Starts with one row. A width of zero or less hides the column, as with the node table's first
// column. Cells are read-only until an edit button switches editing on.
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
} // namespace

SettingsDialog::SettingsDialog(SettingsService& settings, OperatorPrompt* prompt, QWidget* parent)
    : QDialog(parent), settings_(settings), prompt_(prompt) {
    setWindowTitle(QStringLiteral("Настройки"));
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    tabs->addTab(generalTab(), QStringLiteral("Общие"));
    tabs->addTab(connectionsTab(), QStringLiteral("Подключения"));
    tabs->addTab(controlTab(), QStringLiteral("Управление"));
    tabs->addTab(alarmsTab(), QStringLiteral("Аварии"));
    tabs->addTab(dataTab(), QStringLiteral("Данные"));
    // The MQTT page is built outside this class, so its controls are bound here rather than in a
    // tab method.
    mqtt = buildMqttTab();
    tabs->addTab(mqtt.page, QStringLiteral("MQTT"));
    for (const auto& [edit, key] :
         {std::pair{mqtt.host, "mqtt_host"}, std::pair{mqtt.port, "mqtt_port"}, std::pair{mqtt.ca, "mqtt_ca"},
          std::pair{mqtt.user, "mqtt_user"}, std::pair{mqtt.pass, "mqtt_pass"},
          std::pair{mqtt.topic, "mqtt_topic"}, std::pair{mqtt.id, "mqtt_id"}})
        bind(edit, key);
    bind(mqtt.tls, "mqtt_tls");
    bind(mqtt.discovery, "mqtt_disc");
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
    // The dialog closes only when saving succeeded; otherwise the problem has been shown and the
    // tabs stay open.
    connect(BtApply, &QPushButton::clicked, this, [this] {
        if (save())
            accept();
    });
    connect(BtCancel, &QPushButton::clicked, this, &SettingsDialog::cancel);
    // Called last, after every tab has bound its controls, because load walks bound_ and
    // enableDependents touches controls on every tab.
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
    LETrailDays->setPlaceholderText(QStringLiteral("365"));
    form->addRow(QStringLiteral("хранить журнал команд, дней"), LETrailDays);
    v->addLayout(form);
    // When the installation has self-update turned off, the box is disabled and the reason is
    // shown under it.
    if (!settings_.selfUpdateOff().isEmpty())
        showSelfUpdateOff(page, form);
    auto* neact = new QGroupBox(QStringLiteral("максимальное время неактивности, в минутах"), page);
    auto* nf = new QFormLayout(neact);
    LENeact02 = edit(neact, QString(), 6);
    LENeact06 = edit(neact, QString(), 6);
    nf->addRow(QStringLiteral("KEL-02, KEL-04, KEL-08"), LENeact02);
    nf->addRow(QStringLiteral("KEL-06"), LENeact06);
    v->addWidget(neact);
    v->addStretch(1);

    // Each binding records which stored key the control shows, and marks that key's group on
    // change.
    bind(EIP, "hostupdate");
    bind(ChBoxUpdate, "autoupdate");
    bind(ChBoxOnlyRemote, "only_remot");
    bind(ChBoxTimeSync, "time_sync");
    bind(LEPort, "portremot");
    bind(LENazv, "name_serv");
    bind(LENeact02, "neact02");
    bind(LENeact06, "neact06");
    bind(LETrailDays, "trail_days");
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
    bind(LEBindIp, "bind_ip");
    bind(LEAllowIp, "allow_ip");

    connect(BtAdd, &QPushButton::clicked, this, &SettingsDialog::addAddress);
    // Изменить marks the address list as changed before any cell is touched, so cancelling
    // afterwards asks for confirmation even if nothing was typed.
    connect(BtEdit, &QPushButton::clicked, this, [this] {
        mark(QStringLiteral("adr_disp"));
        SGAdr->setEditTriggers(QAbstractItemView::AllEditTriggers);
        SGAdr->setFocus();
    });
    connect(BtDelete, &QPushButton::clicked, this, [this] { deleteRow(SGAdr, 2); });
    // Leaving the edited row switches editing off again. The first selection, which has no
    // previous row, leaves editing as it is.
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
    bind(ChBoxRazrIzmen, "passw_vkl");
    bind(IzmPassw, "passw_upr");
    LEBridgeIdle = edit(page,
                        QStringLiteral("Клиент COM-порта, не передающий ничего столько секунд, отключается "
                                       "(пусто - не отключать)"),
                        5);
    LEBridgeIdle->setPlaceholderText(QStringLiteral("не отключать"));
    form->addRow(QStringLiteral("закрывать молчащих клиентов через, с"), LEBridgeIdle);
    bind(LEBridgeIdle, "idle_com");
    auto* ports = new QHBoxLayout;
    // The two ports are tracked as com1 and com2, and edited builds one stored text for each.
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
        // The combo boxes have no key of their own, so every change marks the port's group.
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
    track(ChBoxSendAlert, QStringLiteral("alert")); // no key of its own: on while ip_alert is not empty
    bind(EAlert, "ip_alert");
    ChBoxSendEmail = new QCheckBox(QStringLiteral("передавать сигналы аварий по E-mail"), page);
    form->addRow(ChBoxSendEmail);
    bind(ChBoxSendEmail, "send_mail");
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
    // Each field is created, labelled and bound from one row of the table, which is where LEdSMTP
    // through LEdIdent get set.
    for (const auto& f : fields) {
        *f.field = edit(page, QString::fromUtf8(f.hint));
        form->addRow(QString::fromUtf8(f.label), *f.field);
        bind(*f.field, f.key);
    }
    LEdPassword->setEchoMode(QLineEdit::Password);
    ChBoxNeedSSL = new QCheckBox(QStringLiteral("сервер требует SSL/TLS-авторизацию"), page);
    form->addRow(ChBoxNeedSSL);
    bind(ChBoxNeedSSL, "ssl_mail");
    BtTest = new QPushButton(QStringLiteral("тест"), page);
    BtTest->setAutoDefault(false);
    BtTest->setToolTip(QStringLiteral("Отправка тестового письма"));
    form->addRow(BtTest);
    // The test letter uses whatever is typed now, saved or not.
    connect(BtTest, &QPushButton::clicked, this, [this] { settings_.sendTestLetter(typedMail()); });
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
    // Adding nodes is disabled here; the table changes only through Изменить and Удалить.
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
    // A checkbox change also updates which of the controls that depend on it are enabled.
    connect(box, &QCheckBox::toggled, this, [this, group] {
        mark(group);
        enableDependents();
    });
}

// The key must be known and belong to a group. Controls that share a group mark the same entry in
// changed_.
void SettingsDialog::bind(QLineEdit* e, const char* key) {
    const SettingKey* row = settingKey(QString::fromLatin1(key));
    Q_ASSERT(row && row->group);
    bound_.push_back({row, e, nullptr});
    track(e, QString::fromLatin1(row->group));
}

void SettingsDialog::bind(QCheckBox* box, const char* key) {
    const SettingKey* row = settingKey(QString::fromLatin1(key));
    Q_ASSERT(row && row->group);
    bound_.push_back({row, nullptr, box});
    track(box, QString::fromLatin1(row->group));
}

void SettingsDialog::mark(const QString& group) {
    // Changes made while load fills the controls are not the operator's, so they are not recorded.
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
    // Each port's settings follow its own "вкл." box; the box itself stays enabled.
    for (const ComControls& c : com) {
        for (QWidget* w :
             {static_cast<QWidget*>(c.speed), static_cast<QWidget*>(c.port), static_cast<QWidget*>(c.bits),
              static_cast<QWidget*>(c.stop), static_cast<QWidget*>(c.parity)})
            w->setEnabled(c.on->isChecked());
    }
}

void SettingsDialog::load() {
    loading_ = true;
    const SettingsEdit e = settings_.current();
    for (const Bound& b : bound_) {
        // A key with no stored value shows empty text or an unticked box. A box is ticked only by
        // the exact text "true".
        const QString text = e.values.value(QString::fromLatin1(b.key->name));
        if (b.edit)
            b.edit->setText(text);
        else
            b.box->setChecked(text == QStringLiteral("true"));
    }
    // The alert box has no stored value of its own: it is ticked when a dispatcher address is
    // stored.
    ChBoxSendAlert->setChecked(!EAlert->text().trimmed().isEmpty());
    // Self-update turned off by the installation overrides the stored autoupdate value.
    if (!settings_.selfUpdateOff().isEmpty())
        ChBoxUpdate->setChecked(false);
    for (int n = 0; n < 2; ++n) {
        const QString text = e.value(n == 0 ? "com1_param" : "com2_param");
        const ComPortParams p = parseComParam(text, 0);
        ComControls& c = com[n];
        c.on->setChecked(p.on);
        // Stored baud indexes start at 1 and list indexes at 0, so a stored 7 selects entry 6,
        // "9600". Out-of-range values are clamped first.
        c.speed->setCurrentIndex(std::clamp(p.baudIndex, kMinBaudIndex, kMaxBaudIndex) - 1);
        c.bits->setCurrentIndex(std::clamp(p.dataBitsIndex, 0, kMaxDataBitsIndex));
        c.stop->setCurrentIndex(std::clamp(p.stopBitsIndex, 0, kMaxStopBitsIndex));
        // The inverse of kParityCodes: a stored 2 shows "четн.", a stored 1 shows "нечет.", and
        // anything else shows "нет".
        c.parity->setCurrentIndex(p.parityIndex == 2 ? 1 : p.parityIndex == 1 ? 2 : 0);
        // The port field gets the stored text from its sixth character on.
        c.port->setText(text.mid(5));
    }
    // An empty list still leaves one blank row to edit.
    SGAdr->setRowCount(std::max<int>(1, int(e.addresses.size())));
    for (int r = 0; r < e.addresses.size(); ++r) {
        setCell(SGAdr, r, 0, e.addresses[r].value(0));
        setCell(SGAdr, r, 1, e.addresses[r].value(1));
    }
    SGUzel->setRowCount(std::max<int>(1, int(e.nodeTable.size())));
    for (int r = 0; r < e.nodeTable.size(); ++r)
        for (int c = 0; c < 5; ++c)
            setCell(SGUzel, r, c, e.nodeTable[r].value(c));
    enableDependents();
    tabs->setCurrentIndex(0);
    // Marks raised before or during filling are dropped, so cancel asks only after the operator's
    // own changes.
    changed_.clear();
    loading_ = false;
}

void SettingsDialog::addAddress() {
    mark(QStringLiteral("adr_disp"));
    // A grid holding just one blank row is reused instead of growing; otherwise a row is appended.
    if (!(SGAdr->rowCount() == 1 && cell(SGAdr, 0, 0).trimmed().isEmpty()))
        SGAdr->setRowCount(SGAdr->rowCount() + 1);
    const int last = SGAdr->rowCount() - 1;
    // Moving to the new row first: the row change switches editing off, and it stays on here.
    SGAdr->setCurrentCell(last, 0);
    SGAdr->setEditTriggers(QAbstractItemView::AllEditTriggers);
    SGAdr->setFocus();
}

void SettingsDialog::showSelfUpdateOff(QWidget* page, QFormLayout* form) {
    // Shown as it is, never ticked: a tick would only promise what the package manager does.
    ChBoxUpdate->setChecked(false);
    ChBoxUpdate->setEnabled(false);
    ChBoxUpdate->setToolTip(settings_.selfUpdateOff());
    LUpdateOff = new QLabel(settings_.selfUpdateOff(), page);
    LUpdateOff->setWordWrap(true);
    form->insertRow(1, LUpdateOff);
}

void SettingsDialog::deleteRow(QTableWidget* g, int columns) {
    // Without a prompt, the row is deleted without asking.
    if (prompt_ && !prompt_->ask(QStringLiteral("Удаление"), QStringLiteral("Вы уверены ?")))
        return;
    mark(g == SGAdr ? QStringLiteral("adr_disp") : QStringLiteral("spisuzel"));
    // With no current row, the first row is used.
    const int row = g->currentRow() >= 0 ? g->currentRow() : 0;
    // Only the given number of columns is cleared: two in the address list, five in the node
    // table.
    for (int c = 0; c < columns; ++c)
        setCell(g, row, c, QString());
    // The last remaining row is only blanked, so the grid always keeps one row.
    if (g->rowCount() > 1)
        g->removeRow(row);
}

ComPortParams SettingsDialog::comParam(int n) const {
    // n counts from 1, so comParam(1) reads the COM1 controls.
    const ComControls& c = com[n - 1];
    ComPortParams p;
    p.on = c.on->isChecked();
    // Back to the stored 1-based index: list entry 6, "9600", is stored as 7.
    p.baudIndex = c.speed->currentIndex() + 1;
    p.dataBitsIndex = c.bits->currentIndex();
    p.stopBitsIndex = c.stop->currentIndex();
    // List index 1, "четн.", is stored as 2, and index 2, "нечет.", as 1.
    p.parityIndex = kParityCodes[std::clamp(c.parity->currentIndex(), 0, 2)];
    // An empty or non-numeric port gives 0.
    p.port = quint16(c.port->text().trimmed().toUInt());
    return p;
}

MailSettings SettingsDialog::typedMail() const {
    const SettingTexts typed = edited().values;
    ConsoleSettings s;
    // Only keys that restart mail sending are applied, each through its own save function, so the
    // rest of ConsoleSettings keeps its defaults.
    for (const SettingKey& key : settingKeys()) {
        if (key.save && (key.restarts & Restart::Mail))
            key.save(s, typed.value(QString::fromLatin1(key.name)));
    }
    return s.mail;
}

SettingsEdit SettingsDialog::edited() const {
    SettingsEdit e;
    e.changed = changed_;
    for (const Bound& b : bound_)
        e.values.insert(QString::fromLatin1(b.key->name), b.edit               ? b.edit->text()
                                                          : b.box->isChecked() ? QStringLiteral("true")
                                                                               : QString());
    for (int n = 1; n <= 2; ++n)
        e.values.insert(QStringLiteral("com%1_param").arg(n),
                        comParamText(comParam(n), com[n - 1].port->text()));
    e.addresses = rows(SGAdr);
    e.nodeTable = rows(SGUzel);
    return e;
}

QString SettingsDialog::mqttProblem() const {
    // MQTT values are checked only when an MQTT control has changed, so stored values are not
    // reported again on unrelated saves.
    return changed_.contains(QStringLiteral("mqtt")) ? mqttFieldProblem(mqttSettingsOf(edited().values))
                                                     : QString();
}

QString SettingsDialog::validate() const {
    // The MQTT tab names its own fields; the rest is the service's.
    if (const QString problem = mqttProblem(); !problem.isEmpty())
        return problem;
    return settings_.validate(edited());
}

bool SettingsDialog::save() {
    // An unticked alert box empties the address before the edit is collected, so ip_alert is
    // stored empty; clearing the field also marks its group.
    if (!ChBoxSendAlert->isChecked() && !EAlert->text().isEmpty())
        EAlert->clear();
    SettingsEdit e = edited();
    QString problem = mqttProblem();
    try {
        // The service is asked only when the MQTT fields have passed. Its answer, or a database
        // error's text, becomes the problem shown.
        if (problem.isEmpty())
            problem = settings_.save(e);
    } catch (const DbError& error) {
        problem = error.text();
    }
    if (!problem.isEmpty()) {
        if (prompt_)
            prompt_->information(problem);
        // On any problem the dialog stays open with the typed values.
        return false;
    }
    // The address texts as they were stored.
    if (e.has("adr_disp")) {
        // Rows beyond either the stored list or the grid are left as they are.
        for (int r = 0; r < e.addresses.size() && r < SGAdr->rowCount(); ++r) {
            setCell(SGAdr, r, 0, e.addresses[r].value(0));
            setCell(SGAdr, r, 1, e.addresses[r].value(1));
        }
    }
    return true;
}

void SettingsDialog::cancel() {
    // When nothing has changed, or there is no prompt to ask with, the dialog closes at once.
    if (!changed_.isEmpty() && prompt_ &&
        !prompt_->ask(QStringLiteral("Отмена"), QStringLiteral("Вы хотите потерять сделанные изменения?")))
        return;
    QDialog::reject();
}

// Every reject, including the one from the window's close button, goes through the same
// confirmation.
void SettingsDialog::reject() {
    cancel();
}

void SettingsDialog::keyPressEvent(QKeyEvent* event) {
    // Escape is caught here too, so it asks for confirmation just like "Отменить".
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    if (event->key() == Qt::Key_F1 && showHelp) {
        showHelp(QStringLiteral("settings"));
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace kelcon
