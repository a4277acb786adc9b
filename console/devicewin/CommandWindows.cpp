/*
 * Builds two command dialogs and sends their choices to controllers. TVFormDop switches one
 * controller between normal, weekend and stop modes, or resets its alarms. TFormGrupUst sends zone
 * settings or a weekend/normal mode to a group of KEL-06 controllers, addressed by building, floor
 * and zone. Both dialogs take their target from the device that device() returns. They check the
 * link first, ask for confirmation or read the checked rows, and then send through the context. A
 * dialog closes with accept once it has sent.
 */
#include "devicewin/CommandWindows.h"

#include "can/Requests.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kelcon {

namespace {

// True when either mode flag is set. The dialog then offers a return to normal mode and hides the
// stop choice.
bool weekendOrStopped(const TUstr& u) {
    return u.Rezim[kRezimVyhodn] || u.Rezim[kRezimStop];
}

// Builds a command frame from the key, subject, parameter, value and building/floor/zone address,
// and passes its identifier, data and length to the context. Callers treat any nonzero result as a
// failed send.
int sendFrame(DeviceContext& ctx, std::uint32_t key, std::uint32_t subject, int param, int value, int zdan,
              int etaz, int zon) {
    const TCanFrame f = makeCommandFrame(key, subject, param, value, zdan, etaz, zon);
    return ctx.sendCommand(f.ident, f.data.data(), f.dataLength());
}

} // namespace

// ---- TVFormDop ----

TVFormDop::TVFormDop(DeviceContext& context, QWidget* parent) : TVirtForm(context, parent) {
    setWindowTitle(QStringLiteral("Дополнительные возможности"));
    auto* top = new QVBoxLayout(this);
    RbWeekEnd = new QRadioButton(QStringLiteral("включить режим \"выходные\""), this);
    RbOstanov = new QRadioButton(QStringLiteral("\"остановить\""), this);
    RbSbrAvar = new QRadioButton(QStringLiteral("сбросить аварии"), this);
    // Weekend starts checked, so one of the three choices is always selected.
    RbWeekEnd->setChecked(true);
    for (auto* r : {RbWeekEnd, RbOstanov, RbSbrAvar})
        top->addWidget(r);
    auto* buttons = new QHBoxLayout;
    Button1 = new QPushButton(QStringLiteral("Выполнить"), this);
    Button2 = new QPushButton(QStringLiteral("Отменить"), this);
    // Enter and Esc both mean "Отменить".
    Button1->setAutoDefault(false);
    Button2->setDefault(true);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    top->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &TVFormDop::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    // Without command rights the dialog still opens, but the Выполнить button is disabled.
    if (!context.commandsAllowed())
        Button1->setEnabled(false);
    // A null device leaves the default texts. While weekend or stop is active, the first choice
    // becomes a return to normal mode, which sends value 0 below.
    if (const TUstr* u = device(); u && weekendOrStopped(*u)) {
        RbWeekEnd->setText(QStringLiteral("включить нормальный режим"));
        RbOstanov->hide();
    }
}

void TVFormDop::Button1Click() {
    DeviceContext& ctx = context();
    // The link is checked before any question, so the user is never asked to confirm a command
    // that cannot be sent.
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    TUstr* u = device();
    if (!u)
        return;
    const QString sure = QStringLiteral("Вы уверены ?");
    int result = 0;
    // Parameter 30 carries the mode: 0 normal, 1 weekend, 2 stop. For example, a controller in
    // stop with the first choice checked asks "Включение" and sends 30 with value 0.
    if (RbWeekEnd->isChecked()) {
        if (weekendOrStopped(*u)) {
            if (!ctx.ask(QStringLiteral("Включение"), sure))
                return;
            result = sendFrame(ctx, u->KeyUstr, kCommandDop, 30, 0, u->NomZdan, 0, 0);
        } else {
            if (!ctx.ask(QStringLiteral("Установка \"выходных\""), sure))
                return;
            result = sendFrame(ctx, u->KeyUstr, kCommandDop, 30, 1, u->NomZdan, 0, 0);
        }
    } else if (RbOstanov->isChecked()) {
        if (!ctx.ask(QStringLiteral("Остановка"), sure))
            return;
        result = sendFrame(ctx, u->KeyUstr, kCommandDop, 30, 2, u->NomZdan, 0, 0);
    } else if (RbSbrAvar->isChecked()) {
        if (!ctx.ask(QStringLiteral("Сброс аварий"), sure))
            return;
        // Alarm reset goes out as a request word built from the controller key, not as a command
        // frame.
        result = ctx.sendRequest(resetAlarmsWord(u->KeyUstr));
    } else {
        return;
    }
    // A declined question returns earlier and leaves the dialog open. A send error is shown and
    // also keeps the dialog open. Only a successful send closes it.
    if (result != 0) {
        ctx.showSendError();
        return;
    }
    accept();
}

// ---- TFormGrupUst ----

TFormGrupUst::TFormGrupUst(DeviceContext& context, QWidget* parent) : TVirtForm(context, parent) {
    auto* top = new QVBoxLayout(this);
    auto* ident = new QGridLayout;
    LZdanie = new QLabel(QStringLiteral("здание № : "), this);
    LNazvZdan = new QLabel(this);
    LEtazh = new QLabel(QStringLiteral("этаж № : "), this);
    LNazvEtazh = new QLabel(this);
    ident->addWidget(LZdanie, 0, 0);
    ident->addWidget(LNazvZdan, 0, 1);
    ident->addWidget(LEtazh, 1, 0);
    ident->addWidget(LNazvEtazh, 1, 1);
    top->addLayout(ident);
    auto* panel3 = new QFrame(this);
    panel3->setFrameShape(QFrame::StyledPanel);
    auto* p3 = new QHBoxLayout(panel3);
    LTekTemp = new QLabel(QStringLiteral("t° на этаже ="), panel3);
    LTPod = new QLabel(QStringLiteral("-- °C"), panel3);
    styleTemperature(LTPod);
    p3->addWidget(LTekTemp);
    p3->addWidget(LTPod, 1);
    top->addWidget(panel3);

    RadioBtSet = new QRadioButton(QStringLiteral("Установить значение"), this);
    RadioBtSetHoliday = new QRadioButton(QStringLiteral("Включить режим \"выходные\""), this);
    RadioBtSetNormRegim = new QRadioButton(QStringLiteral("Вернуть нормальный режим"), this);
    for (auto* r : {RadioBtSet, RadioBtSetHoliday, RadioBtSetNormRegim}) {
        top->addWidget(r);
        connect(r, &QRadioButton::clicked, this, &TFormGrupUst::radioClicked);
    }

    // param is the parameter number sent. fallback is sent when the edit text is not an integer,
    // so "abc" in the first row sends parameter 1 with value 20. A null initial makes the row a
    // day list.
    struct Row {
        const char* caption;
        const char* initial; // nullptr: a day list
        int param;
        int fallback;
    };
    static constexpr Row kRows[] = {
        {"поддерживаемая температура", "22", 1, 20},
        {"величина суточного понижения", "3", 2, 3},
        {"начало суточного понижения", "0", 3, 0},
        {"окончание суточного понижения", "6", 4, 3},
        {"величина недельного понижения", "5", 5, 5},
        {"время начала недельного понижения", "0", 6, 0},
        {"день начала недельного понижения", nullptr, 7, 0},
        {"время окончания недельного понижения", "0", 8, 0},
        {"день окончания недельного понижения", nullptr, 9, 0},
    };
    auto* grid = new QGridLayout;
    int row = 0;
    for (const Row& r : kRows) {
        Setting s{new QCheckBox(QString::fromUtf8(r.caption), this), nullptr, nullptr, r.param, r.fallback};
        QWidget* value = nullptr;
        if (r.initial) {
            s.edit = new QLineEdit(QString::fromUtf8(r.initial), this);
            s.edit->setMaximumWidth(80);
            value = s.edit;
        } else {
            s.dayList = new QComboBox(this);
            s.dayList->addItems(dayNames());
            s.dayList->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            value = s.dayList;
        }
        value->setAccessibleName(s.box->text());
        // Each checkbox stays disabled until a radio button is clicked. Each value widget follows
        // its checkbox's toggled state.
        s.box->setEnabled(false);
        value->setEnabled(false);
        connect(s.box, &QCheckBox::toggled, value, &QWidget::setEnabled);
        grid->addWidget(s.box, row, 0);
        grid->addWidget(value, row, 1);
        ++row;
        Settings.push_back(s);
    }
    top->addLayout(grid);
    auto* buttons = new QHBoxLayout;
    BtOK = new QPushButton(QStringLiteral("Выполнить"), this);
    BtCancel = new QPushButton(QStringLiteral("Отменить"), this);
    BtOK->setAutoDefault(false);
    buttons->addWidget(BtOK);
    buttons->addWidget(BtCancel);
    top->addLayout(buttons);
    connect(BtOK, &QPushButton::clicked, this, &TFormGrupUst::BtOKClick);
    connect(BtCancel, &QPushButton::clicked, this, &QDialog::reject);

    if (!context.commandsAllowed())
        BtOK->setEnabled(false);
    // For a null or non-KEL-06 device, building and floor are 0 and the title addresses all
    // buildings. A nonzero floor names the floor and its building. A nonzero building alone names
    // the building.
    const auto* u = dynamic_cast<const TUstrKel06*>(device());
    const int zdan = u ? u->NomZdan : 0;
    const int etaz = u ? u->NomEtaz : 0;
    const QString zdanName = u ? u->Name.text() : QString();
    const QString etazName = u ? u->NameEtaz.text() : QString();
    if (etaz != 0)
        setWindowTitle(QStringLiteral("Групповое изменение параметров этажа \"%1\" здания \"%2\"")
                           .arg(etazName, zdanName));
    else if (zdan != 0)
        setWindowTitle(QStringLiteral("Групповое изменение параметров здания \"%1\"").arg(zdanName));
    else
        setWindowTitle(QStringLiteral("Групповое изменение параметров всех зданий"));
    if (zdan != 0) {
        LTekTemp->setText(QStringLiteral("t° в здании = "));
        LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(zdan));
        LNazvZdan->setText(QStringLiteral("название: ") + zdanName);
    } else {
        LTekTemp->setText(QStringLiteral("t° в зданиях = "));
        LZdanie->clear();
        LNazvZdan->clear();
    }
    // The floor lines are filled only for a floor group. In that case the temperature caption is
    // overwritten with the floor's caption.
    LEtazh->clear();
    LNazvEtazh->clear();
    if (etaz != 0) {
        LTekTemp->setText(QStringLiteral("t° на этаже = "));
        LEtazh->setText(QStringLiteral("этаж ID: ") + QString::number(etaz));
        LNazvEtazh->setText(QStringLiteral("название: ") + etazName);
    }
}

// The setting checkboxes are enabled only while "Установить значение" is checked. Disabling a box
// does not uncheck it.
void TFormGrupUst::radioClicked() {
    for (Setting& s : Settings)
        s.box->setEnabled(RadioBtSet->isChecked());
}

void TFormGrupUst::BtOKClick() {
    DeviceContext& ctx = context();
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    const auto* u = dynamic_cast<const TUstrKel06*>(device());
    if (!u)
        return;
    // Every frame uses the device's building, floor and first zone number. Each failed send shows
    // its own error, but the remaining rows are still sent and the dialog is accepted.
    const int zdan = u->NomZdan, etaz = u->NomEtaz, zon = u->KonturZon[0].NomZon;
    const auto send = [&](int param, int value) {
        if (sendFrame(ctx, u->KeyUstr, kCommandGroup, param, value, zdan, etaz, zon) != 0)
            ctx.showSendError();
    };
    // With no radio button checked, nothing is sent and the dialog still closes.
    if (RadioBtSet->isChecked()) {
        for (Setting& s : Settings) {
            if (!s.box->isChecked())
                continue;
            int value = s.fallback;
            if (s.dayList) {
                // A day is sent as its index in dayNames(), so the first listed day sends 0.
                value = s.dayList->currentIndex();
            } else {
                bool ok = false;
                const int v = s.edit->text().trimmed().toInt(&ok);
                if (ok)
                    value = v;
            }
            // Each checked row is unchecked as it is sent.
            s.box->setChecked(false);
            send(s.param, value);
        }
    } else if (RadioBtSetHoliday->isChecked()) {
        send(30, 1);
    } else if (RadioBtSetNormRegim->isChecked()) {
        send(30, 0);
    }
    accept();
}

// The arguments are the minimum, average and maximum. If any of them lacks a reading, both the
// caption and the value are cleared. Three equal values show one temperature. Otherwise all three
// are shown: 20, 21 and 23 give tempText(20)...tempText(21)...tempText(23).
void TFormGrupUst::showZoneSummary(int a, int b, int c) {
    if (!hasReading(a) || !hasReading(b) || !hasReading(c)) {
        LTekTemp->clear();
        LTPod->clear();
    } else if (a == b && b == c) {
        LTPod->setText(tempText(a));
    } else {
        LTPod->setText(tempText(a) + QStringLiteral("...") + tempText(b) + QStringLiteral("...") +
                       tempText(c));
    }
}

} // namespace kelcon
