/*
 * Builds the circuit settings windows of the device chain: a shared base with the daily and weekly
 * reduction blocks and the increase and decrease buttons, plus variants for KEL-02, KEL-04/KEL-08,
 * KEL-06 zones and circuits, and hot water. Each editable value is a read-only line edit carrying
 * a tag, and the event filter remembers the last focused tagged edit. A button press maps that tag
 * through the variant's paramFor to a parameter, combines it with the variant's slot, checks the
 * variant's switchOff rule and sends one request through the DeviceContext. refreshOwn redraws
 * everything from the record and the circuit the context holds.
 */
#include "devicewin/KonturWindows.h"

#include "can/Requests.h"

#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <utility>

namespace kelcon {

namespace {

// Name of the dynamic property that stores a field's tag on its line edit.
const char* const kTag = "tag";

int tagOf(const QLineEdit* e) {
    // A null or untagged edit gives 0, which the reduction mapping turns into parameter 0, so step
    // sends nothing.
    return e ? e->property(kTag).toInt() : 0;
}

QString emptyOr(int v, const QString& zero) {
    // Shows the given placeholder for 0 and the number otherwise.
    return v == 0 ? zero : QString::number(v);
}

} // namespace

// ---- TFormKontur ----

TFormKontur::TFormKontur(DeviceContext& context, QWidget* parent) : TVirtForm(context, parent) {
    setWindowTitle(QStringLiteral("Управление контуром"));
    auto* top = new QVBoxLayout(this);
    auto* ident = new QGridLayout;
    LNomSetUstr = new QLabel(QStringLiteral("сетевой ID: "), this);
    LZdanie = new QLabel(QStringLiteral("здание ID: "), this);
    LNazvZdan = new QLabel(QStringLiteral("название: "), this);
    ident->addWidget(LNomSetUstr, 0, 0);
    ident->addWidget(LZdanie, 1, 0);
    ident->addWidget(LNazvZdan, 1, 1);
    top->addLayout(ident);

    Panel3 = new QFrame(this);
    panel3Layout_ = new QVBoxLayout(Panel3);
    panel3Layout_->setContentsMargins(0, 0, 0, 0);
    top->addWidget(Panel3);

    // Each block reads as the sentence it is: "понижение на [5] °C", "с [18] часов [пятница]",
    // "по [6] часов [понедельник]".
    const QString unitC = QStringLiteral("°C");
    SutPanel = new QGroupBox(QStringLiteral("суточное понижение температуры"), this);
    auto* sut = new QVBoxLayout(SutPanel);
    // Tags 1-3 are the daily block and 4-8 the weekly one; reductionParam turns them into
    // parameters 2-9 for every variant.
    ESutUm = addTagged(SutPanel, QStringLiteral("понижение на"), unitC, 1);
    EBegSutUm = addTagged(SutPanel, QStringLiteral("с"), QStringLiteral("часов"), 2);
    EEndSutUm = addTagged(SutPanel, QStringLiteral("по"), QStringLiteral("часов"), 3);
    for (auto* row : {ESutUm.row, EBegSutUm.row, EEndSutUm.row})
        sut->addWidget(row);
    top->addWidget(SutPanel);

    NedelPanel = new QGroupBox(QStringLiteral("недельное понижение температуры"), this);
    auto* ned = new QVBoxLayout(NedelPanel);
    ENedelUm = addTagged(NedelPanel, QStringLiteral("понижение на"), unitC, 4);
    EBegTimeNedelUm = addTagged(NedelPanel, QStringLiteral("с"), QStringLiteral("часов"), 5);
    EBegDayNedel = addTagged(NedelPanel, QStringLiteral("день начала"), QString(), 6);
    EEndTimeNedelUm = addTagged(NedelPanel, QStringLiteral("по"), QStringLiteral("часов"), 7);
    EEndDayNedel = addTagged(NedelPanel, QStringLiteral("день окончания"), QString(), 8);
    // The day goes on the line of its hour; its own caption is only its accessible name.
    for (auto [hour, day] : {std::pair{&EBegTimeNedelUm, &EBegDayNedel}, {&EEndTimeNedelUm, &EEndDayNedel}}) {
        // The loop variables point at the window's own TaggedEdit members; each day's row moves
        // into its hour's row, and the unit loses its stretch so the day sits right after it, with
        // the stretch at the end of the line.
        auto* line = static_cast<QHBoxLayout*>(hour->row->layout());
        line->setStretchFactor(hour->unit, 0);
        day->label->hide();
        day->unit->hide();
        line->addWidget(day->row);
        line->addStretch(1);
    }
    // Only the hour rows are added to the group, because the day rows already live inside them.
    for (auto* row : {ENedelUm.row, EBegTimeNedelUm.row, EEndTimeNedelUm.row})
        ned->addWidget(row);
    top->addWidget(NedelPanel);

    GrBoxZapros = new QGroupBox(QStringLiteral("запрос на изменение параметра"), this);
    auto* buttons = new QHBoxLayout(GrBoxZapros);
    BtZaprDec = new QPushButton(QStringLiteral("уменьшить"), GrBoxZapros);
    BtZaprInc = new QPushButton(QStringLiteral("увеличить"), GrBoxZapros);
    buttons->addWidget(BtZaprDec);
    buttons->addWidget(BtZaprInc);
    top->addWidget(GrBoxZapros);
    // No auto-default, so Enter in a field does not press a button.
    for (auto* b : {BtZaprDec, BtZaprInc})
        b->setAutoDefault(false);
    connect(BtZaprInc, &QPushButton::clicked, this, [this] { step(true); });
    connect(BtZaprDec, &QPushButton::clicked, this, [this] { step(false); });

    // Until a field takes focus, the buttons act on the daily reduction.
    field_ = ESutUm.edit;
    // The permission is checked only here, so the buttons keep this state for the window's life.
    if (!context.commandsAllowed()) {
        BtZaprInc->setEnabled(false);
        BtZaprDec->setEnabled(false);
    }
}

TaggedEdit TFormKontur::addTagged(QWidget* parent, const QString& label, const QString& unit, int tag) {
    TaggedEdit t;
    t.row = new QWidget(parent);
    auto* h = new QHBoxLayout(t.row);
    h->setContentsMargins(0, 0, 0, 0);
    t.label = new QLabel(label, t.row);
    t.label->setMinimumWidth(110);
    t.edit = new QLineEdit(t.row);
    // Read-only: the field shows the record, and values change only through the requests the
    // buttons send.
    t.edit->setReadOnly(true);
    t.edit->setProperty(kTag, tag);
    t.edit->setMaximumWidth(110);
    t.edit->setAccessibleName(label);
    // The window filters the edit's events so that a FocusIn records it as the field the buttons
    // act on.
    t.edit->installEventFilter(this);
    t.label->setBuddy(t.edit);
    t.unit = new QLabel(unit, t.row);
    h->addWidget(t.label);
    h->addWidget(t.edit);
    h->addWidget(t.unit, 1);
    return t;
}

void TFormKontur::setFieldBeingChanged(QLineEdit* e) {
    field_ = e;
}

bool TFormKontur::eventFilter(QObject* watched, QEvent* event) {
    // The buttons act on the field that had the focus last.
    if (event->type() == QEvent::FocusIn)
        if (auto* e = qobject_cast<QLineEdit*>(watched); e && tagOf(e) > 0)
            field_ = e;
    // Only tagged edits are recorded, so other line edits leave the buttons' field alone; every
    // event still goes on to the base filter.
    return TVirtForm::eventFilter(watched, event);
}

void TFormKontur::refocus() {
    // A disabled or hidden field cannot take focus, so the focus then stays where it is.
    if (field_ && field_->isEnabled() && field_->isVisible())
        field_->setFocus();
}

BaseKontur* TFormKontur::circuit() const {
    return context().currentCircuit();
}

void TFormKontur::step(bool increase) {
    DeviceContext& ctx = context();
    TUstr* u = device();
    // The link check comes before the device check, so a remote chain without a link shows the
    // no-link text even when no record is open.
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    if (!u)
        return;
    // Tag to parameter is per variant; 0 means the field has no request, e.g. tag 10 in a KEL-04
    // hot-water window.
    const int param = paramFor(tagOf(field_));
    if (param == 0)
        return;
    // E.g. slot 2 with parameter 11 gives 2 × 32 + 11 = 75.
    int paramByte = paramByteOf(slot(), param);
    if (!increase) {
        // Only a decrease can be a switch-off; a circuit that is already off sends nothing, and
        // neither does a refused question.
        const SwitchOff off = switchOff(param);
        if (off.applies) {
            if (off.alreadyOff || !ctx.ask(QStringLiteral("Внимание!"), off.question)) {
                refocus();
                return;
            }
            // The confirmed switch-off may send another parameter than the field's own, as the
            // variant's switchOff decides.
            paramByte = off.paramByte;
        }
    }
    const int result = ctx.sendRequest(stepWord(u->KeyUstr, paramByte, increase));
    if (result != 0)
        ctx.showSendError();
    // After a decrease the focus always returns to the field; after an increase only when the
    // request went out.
    if (!increase || result == 0)
        refocus();
}

void TFormKontur::refreshOwn() {
    // Expects an open device, since the record is dereferenced here.
    TUstr* u = device();
    LNomSetUstr->setText(QStringLiteral("сетевой ID: ") + QString::number(u->NomerUstr));
    LNazvZdan->setText(QStringLiteral("название: ") + u->Name.text());
    LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(u->NomZdan));
    const BaseKontur* k = circuit();
    // Without a current circuit only the building labels are updated and the reduction fields keep
    // their old text.
    if (!k)
        return;
    ESutUm.edit->setText(snizText(k->SnizSut));
    ENedelUm.edit->setText(snizText(k->SnizNed));
    EBegSutUm.edit->setText(QString::number(k->SnizSutNach));
    EEndSutUm.edit->setText(QString::number(k->SnizSutKon));
    EBegTimeNedelUm.edit->setText(QString::number(k->SnizNedNach));
    EEndTimeNedelUm.edit->setText(QString::number(k->SnizNedKon));
    // A day without a name leaves the field's previous text.
    if (const auto d = dayName(k->SnizNedDenNach))
        EBegDayNedel.edit->setText(*d);
    if (const auto d = dayName(k->SnizNedDenKon))
        EEndDayNedel.edit->setText(*d);
}

// ---- shared by the heating-circuit windows ----

namespace {

QLabel* addLabel(QLayout* layout, QWidget* parent, const QString& text = {}) {
    auto* l = new QLabel(text, parent);
    layout->addWidget(l);
    return l;
}

ClickLabel* addTemp(QHBoxLayout* row, QWidget* parent, QLabel** caption) {
    *caption = new QLabel(parent);
    auto* t = new ClickLabel(QString(), parent);
    styleTemperature(t);
    row->addWidget(*caption);
    row->addWidget(t);
    row->addStretch(1);
    return t;
}

QLabel* zapuskLabel(QWidget* parent) {
    auto* l = new QLabel(QStringLiteral("запуск"), parent);
    l->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    l->hide();
    return l;
}

void blink(QLabel* label, bool zapusk) {
    // Called on each 500 ms tick: while the circuit is starting the label toggles between shown
    // and hidden, otherwise it stays hidden.
    label->setVisible(zapusk && label->isHidden());
}

QString curveText(const TKonturKel& k) {
    // Curve 0 is shown as "-".
    return emptyOr(k.curveNumber(), QStringLiteral("-"));
}

} // namespace

QPushButton* TFormKontur::addUserCurveButton(TaggedEdit& curve, std::function<void()>& whileOpen) {
    auto* button = new QPushButton(QStringLiteral("кр"), curve.row);
    button->setToolTip(QStringLiteral("Задание пользовательской кривой"));
    button->setAutoDefault(false);
    button->hide();
    curve.row->layout()->addWidget(button);
    // The lambda holds references to curve and whileOpen, both members of the window, so they live
    // as long as the button; whileOpen goes to showUserCurve, and refreshOwn calls it while it is
    // set.
    connect(button, &QPushButton::clicked, this, [this, &curve, &whileOpen] {
        showUserCurve(context(), this, whileOpen);
        // The buttons act on the curve again after the curve window.
        field_ = curve.edit;
        curve.edit->setFocus();
    });
    return button;
}

// ---- TFormKontKel02 ----

TFormKontKel02::TFormKontKel02(DeviceContext& context, QWidget* parent) : TFormKontur(context, parent) {
    setWindowTitle(QStringLiteral("KEL-02: настройки контура"));
    auto* head = new QHBoxLayout;
    LNomKont = addLabel(head, Panel3, QStringLiteral("контур №: "));
    LNazvKont = addLabel(head, Panel3, QStringLiteral("название: "));
    LZapusk = zapuskLabel(Panel3);
    head->addWidget(LZapusk);
    panel3Layout_->addLayout(head);
    auto* temps = new QHBoxLayout;
    LTPod = addTemp(temps, Panel3, &LTekTemp);
    LTObr = addTemp(temps, Panel3, &LObrTekTemp);
    panel3Layout_->addLayout(temps);
    LTypeUpr = new QLabel(Panel3);
    panel3Layout_->addWidget(LTypeUpr);
    // Tags 9-11 are the curve, the minimum and the return limit; paramFor maps them to 11, 1 and
    // 13.
    ENomCurve = addTagged(Panel3, QStringLiteral("кривая"), QString(), 9);
    btCurve = addUserCurveButton(ENomCurve, curveRefresh_);
    EMinTemp = addTagged(Panel3, QStringLiteral("t° min"), QString(), 10);
    EUstObrat = addTagged(Panel3, QStringLiteral("t°обр.max"), QString(), 11);
    for (auto* row : {ENomCurve.row, EMinTemp.row, EUstObrat.row})
        panel3Layout_->addWidget(row);
    connect(LTPod, &ClickLabel::doubleClicked, this, [this] {
        const int i = device()->CurKontur;
        // Trend codes are the circuit index × 32 plus 0 for supply and 12 for return, so the
        // second circuit asks for 32 and 44.
        askTrend(QStringLiteral("график температуры подающей линии %1 контура").arg(i + 1), i * 32, 0);
    });
    connect(LTObr, &ClickLabel::doubleClicked, this, [this] {
        const int i = device()->CurKontur;
        askTrend(QStringLiteral("график температуры обратной линии %1 контура").arg(i + 1), i * 32 + 12, 0);
    });
    // The circuit is read anew on each tick, since the chain's current circuit can change while
    // the window is open.
    timer_.setInterval(500);
    connect(&timer_, &QTimer::timeout, this, [this] {
        const auto* k = static_cast<const TKonturKel*>(this->context().currentCircuit());
        blink(LZapusk, k && k->Status.Zapusk);
    });
    timer_.start();
}

void TFormKontKel02::showEvent(QShowEvent* e) {
    TFormKontur::showEvent(e);
    // The buttons point at the curve on opening, but it takes focus only when its row is visible,
    // i.e. not for a hot-water circuit.
    setFieldBeingChanged(ENomCurve.edit);
    if (ENomCurve.row->isVisible())
        ENomCurve.edit->setFocus();
}

int TFormKontKel02::paramFor(int tag) const {
    switch (tag) {
    case 9:
        return 11;
    case 10:
        return 1;
    case 11:
        return 13;
    default:
        return reductionParam(tag);
    }
}

int TFormKontKel02::slot() const {
    return device() ? device()->CurKontur : 0;
}

SwitchOff TFormKontKel02::switchOff(int param) const {
    const auto* k = static_cast<const TKonturKel*>(context().currentCircuit());
    // Without a current circuit no switch-off applies, so a decrease goes out as a plain step.
    return k ? kel02SwitchOff(*device(), *k, device()->CurKontur, param) : SwitchOff{};
}

void TFormKontKel02::refreshOwn() {
    TFormKontur::refreshOwn();
    TUstr* u = device();
    const auto* k = static_cast<const TKonturKel*>(context().currentCircuit());
    if (!k)
        return;
    // reject() is called for a switched-off circuit; the rest of the refresh still runs after it.
    if (k->Status.Otkl)
        reject();
    if (curveRefresh_)
        curveRefresh_();
    const int n = u->CurKontur + 1;
    LNomKont->setText(QStringLiteral("контур №: ") + QString::number(n));
    setWindowTitle(QStringLiteral("KEL-02: настройки ") + QString::number(n) + QStringLiteral(" контура "));
    // The caption shows whether the curve governs the return line.
    ENomCurve.label->setText(k->curveByReturn() ? QStringLiteral("кривая для обратки")
                                                : QStringLiteral("кривая"));
    ENomCurve.edit->setText(curveText(*k));
    btCurve->setVisible(k->curveNumber() != 0);
    EMinTemp.edit->setText(emptyOr(k->TempMin, QStringLiteral("--")));
    EUstObrat.edit->setText(QString::number(k->OgranObrat));
    const bool gvs = k->Status.TipGVS != 0;
    if (gvs) {
        EUstObrat.label->setText(QStringLiteral("дельта t° рец"));
        EMinTemp.label->setText(QStringLiteral("t° уст"));
        ENomCurve.row->hide();
        // A hot-water circuit hides the curve, so if the buttons pointed at it they move to the
        // set-point field.
        if (tagOf(field_) == 9) {
            field_ = EMinTemp.edit;
            EMinTemp.edit->setFocus();
        }
    } else {
        // A return limit up to 30 is a minimum and above it a maximum: 25 shows "t°обр.min", 60
        // shows "t°обр.max".
        EUstObrat.label->setText(k->OgranObrat <= 30 ? QStringLiteral("t°обр.min")
                                                     : QStringLiteral("t°обр.max"));
        EMinTemp.label->setText(QStringLiteral("t° min"));
        ENomCurve.row->show();
    }
    LNazvKont->setText(QStringLiteral("название: ") + k->Name.text());
    // A missing reading clears both caption and value rather than showing the no-value mark.
    if (!hasReading(k->Temp)) {
        LTekTemp->clear();
        LTPod->clear();
    } else {
        LTekTemp->setText(gvs ? QStringLiteral("t° гвс = ") : QStringLiteral("t° подачи = "));
        LTPod->setText(tempText(k->Temp));
    }
    if (!hasReading(k->TempObrat)) {
        LObrTekTemp->clear();
        LTObr->clear();
    } else {
        LObrTekTemp->setText(gvs ? QStringLiteral("t° рец = ") : QStringLiteral("t° обратки = "));
        LTObr->setText(tempText(k->TempObrat));
    }
    // Pump-only takes precedence over two-way, which takes precedence over smooth.
    if (k->Status.BezKlapa)
        LTypeUpr->setText(QStringLiteral("тип управления: насос"));
    else if (k->Status.Klap2Hod)
        LTypeUpr->setText(gvs ? QStringLiteral("тип управления: дискр. ГВС (бойлер)")
                              : QStringLiteral("тип управления: дискретный"));
    else
        LTypeUpr->setText(gvs ? QStringLiteral("тип управления: ГВС")
                              : QStringLiteral("тип управления: плавный"));
}

// ---- TKontKel08 ----

TKontKel08::TKontKel08(DeviceContext& context, QWidget* parent) : TFormKontur(context, parent) {
    setWindowTitle(QStringLiteral("настройки контура"));
    auto* head = new QHBoxLayout;
    LNomKont = addLabel(head, Panel3, QStringLiteral("контур №: "));
    LNazvKont = addLabel(head, Panel3, QStringLiteral("название: "));
    LZapusk = zapuskLabel(Panel3);
    head->addWidget(LZapusk);
    panel3Layout_->addLayout(head);
    auto* temps = new QHBoxLayout;
    LTPod = addTemp(temps, Panel3, &LTekTemp);
    panel3Layout_->addLayout(temps);
    LTypeUpr = new QLabel(Panel3);
    panel3Layout_->addWidget(LTypeUpr);
    ENomCurve = addTagged(Panel3, QStringLiteral("кривая"), QString(), 9);
    btCurve = addUserCurveButton(ENomCurve, curveRefresh_);
    EMinTemp = addTagged(Panel3, QStringLiteral("t° min"), QString(), 10);
    panel3Layout_->addWidget(ENomCurve.row);
    panel3Layout_->addWidget(EMinTemp.row);
    connect(LTPod, &ClickLabel::doubleClicked, this, [this] {
        const int i = device()->CurKontur;
        askTrend(QStringLiteral("график температуры %1 контура").arg(i + 1), i * 32, 0);
    });
    timer_.setInterval(500);
    connect(&timer_, &QTimer::timeout, this, [this] {
        const auto* k = static_cast<const TKonturKel*>(this->context().currentCircuit());
        blink(LZapusk, k && k->Status.Zapusk);
    });
    timer_.start();
}

// Only tags 9 and 10, curve and minimum, because this window has no return-limit field.
int TKontKel08::paramFor(int tag) const {
    switch (tag) {
    case 9:
        return 11;
    case 10:
        return 1;
    default:
        return reductionParam(tag);
    }
}

int TKontKel08::slot() const {
    return device() ? device()->CurKontur : 0;
}

SwitchOff TKontKel08::switchOff(int param) const {
    const auto* k = static_cast<const TKonturKel*>(context().currentCircuit());
    return k ? kel08SwitchOff(*device(), *k, device()->CurKontur, param) : SwitchOff{};
}

void TKontKel08::refreshOwn() {
    TUstr* u = device();
    auto* k = static_cast<TKonturKel*>(context().currentCircuit());
    // Without a circuit only the base labels refresh.
    if (!k) {
        TFormKontur::refreshOwn();
        return;
    }
    if (k->Status.Recirc) {
        // A recirculation circuit has no reductions; the record says so before they are shown.
        k->SnizSut = 0;
        k->SnizNed = 0;
    }
    TFormKontur::refreshOwn();
    if (k->Status.Otkl)
        reject();
    if (curveRefresh_)
        curveRefresh_();
    const int n = u->CurKontur + 1;
    LNomKont->setText(QStringLiteral("контур №: ") + QString::number(n));
    EMinTemp.edit->setText(emptyOr(k->TempMin, QStringLiteral("--")));
    LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(u->NomZdan));
    if (!hasReading(k->Temp)) {
        LTekTemp->clear();
        LTPod->clear();
    } else {
        LTekTemp->setText(QStringLiteral("t° подачи = "));
        LTPod->setText(tempText(k->Temp));
    }
    // Any type other than 8 is titled KEL-04.
    const QString prefix = u->TypeUstr == 8 ? QStringLiteral("KEL-08:") : QStringLiteral("KEL-04:");
    if (k->Status.Recirc) {
        setWindowTitle(prefix + QStringLiteral(" настройки ") + QString::number(n) +
                       QStringLiteral(" контура рециркуляции"));
        ENomCurve.row->hide();
        EMinTemp.row->hide();
        LNazvKont->setText(QStringLiteral("рециркуляция"));
        ESutUm.edit->setEnabled(false);
        ENedelUm.edit->setEnabled(false);
        // The buttons move off the disabled reduction fields and off any tag above 8 (the hidden
        // curve and minimum) to the daily start hour; each refresh of a recirculation circuit also
        // puts the focus there.
        if (field_ == ESutUm.edit || field_ == ENedelUm.edit || tagOf(field_) > 8)
            field_ = EBegSutUm.edit;
        EBegSutUm.edit->setFocus();
    } else {
        setWindowTitle(prefix + QStringLiteral(" настройки ") + QString::number(n) +
                       QStringLiteral(" контура "));
        ENomCurve.edit->setText(curveText(*k));
        btCurve->setVisible(k->curveNumber() != 0);
        LNazvKont->setText(QStringLiteral("название: ") + k->Name.text());
    }
    if (k->Status.BezKlapa)
        LTypeUpr->setText(QStringLiteral("тип управления: насос"));
    else if (k->Status.Klap2Hod)
        LTypeUpr->setText(QStringLiteral("тип управления: дискретный"));
    else
        LTypeUpr->setText(QStringLiteral("тип управления: плавный"));
}

// ---- TFormKontKel06 ----

TFormKontKel06::TFormKontKel06(DeviceContext& context, QWidget* parent) : TFormKontur(context, parent) {
    setWindowTitle(QStringLiteral("Контур KEL-06"));
    auto* floor = new QHBoxLayout;
    LEtazh = addLabel(floor, this, QStringLiteral("этаж ID: "));
    LNazvEtazh = addLabel(floor, this, QStringLiteral("название: "));
    // The floor line goes in at index 1 of the base layout, right under the building grid.
    static_cast<QVBoxLayout*>(layout())->insertLayout(1, floor);
    auto* head = new QHBoxLayout;
    LNomKont = addLabel(head, Panel3, QStringLiteral("контур №: "));
    LNazvKont = addLabel(head, Panel3, QStringLiteral("название: "));
    panel3Layout_->addLayout(head);
    auto* temps = new QHBoxLayout;
    LTPod = addTemp(temps, Panel3, &LTekTemp);
    panel3Layout_->addLayout(temps);
    LTypeUpr = new QLabel(Panel3);
    panel3Layout_->addWidget(LTypeUpr);
    // Tag 9 here is the held temperature.
    EMinTemp = addTagged(Panel3, QStringLiteral("t° поддерж"), QString(), 9);
    panel3Layout_->addWidget(EMinTemp.row);
    BtDopolnit = new QPushButton(QStringLiteral("включить режим \"выходные\""), this);
    BtDopolnit->setAutoDefault(false);
    layout()->addWidget(BtDopolnit);
    if (!context.commandsAllowed())
        BtDopolnit->setEnabled(false);
    connect(BtDopolnit, &QPushButton::clicked, this, &TFormKontKel06::weekend);
    connect(LTPod, &ClickLabel::doubleClicked, this, [this] {
        TUstrKel06* u = kel06();
        if (!u)
            return;
        const int i = u->CurZona;
        // A thermal zone has no trend; only circuits do.
        if (u->KonturZon[std::size_t(i)].NomZon != 0) {
            this->context().inform(QStringLiteral("Для температурной зоны неприменимо"));
            return;
        }
        // The index is kept to 0-7 before × 32, so circuit index 5 asks for 160.
        askTrend(QStringLiteral("график температуры %1 контура").arg(i + 1), (i & 7) * 32, 0);
    });
}

TUstrKel06* TFormKontKel06::kel06() const {
    return dynamic_cast<TUstrKel06*>(device());
}

BaseKontur* TFormKontKel06::circuit() const {
    TUstrKel06* u = kel06();
    // The entry is taken modulo 6 to stay inside the six KonturZon entries, while slot() returns
    // CurZona unreduced.
    return u ? &u->KonturZon[std::size_t(u->CurZona % 6)] : nullptr;
}

int TFormKontKel06::slot() const {
    TUstrKel06* u = kel06();
    return u ? u->CurZona : 0;
}

void TFormKontKel06::refreshOwn() {
    TFormKontur::refreshOwn();
    TUstrKel06* u = kel06();
    if (!u)
        return;
    const int i = u->CurZona % 6;
    const KonturKel06& z = u->KonturZon[std::size_t(i)];
    LNazvKont->setText(QStringLiteral("название: ") + z.Name.text());
    // A nonzero NomZon marks a thermal zone, which shows the register's spread instead of one
    // sensor and has no control type or network ID.
    if (z.NomZon != 0) {
        LNomKont->setText(QStringLiteral("тепл.зона ID: ") + QString::number(z.NomZon));
        setWindowTitle(QStringLiteral("KEL-06: настройки тепловой зоны ID") + QString::number(z.NomZon));
        LTypeUpr->clear();
        LNomSetUstr->clear();
        // Locally the register gives the minimum, average and maximum over the zone; the result is
        // empty without a register or in remote mode.
        std::optional<ZoneTemps> t = context().zoneTemps(u->Uzel, u->NomZdan, u->NomEtaz, z.NomZon);
        if (!t && context().remoteMode())
            t = ZoneTemps{z.Temp, z.Temp, z.Temp}; // the remote zones are not in the local register
        if (t && hasReading(t->min) && hasReading(t->avg) && hasReading(t->max)) {
            LTekTemp->setText(QStringLiteral("t°зоны = "));
            // One value when all three agree, otherwise min...avg...max: 20, 21 and 23 give
            // "20°C...21°C...23°C".
            if (t->min == t->avg && t->avg == t->max)
                LTPod->setText(tempText(t->min));
            else
                LTPod->setText(tempText(t->min) + QStringLiteral("...") + tempText(t->avg) +
                               QStringLiteral("...") + tempText(t->max));
        } else {
            LTekTemp->clear();
            LTPod->clear();
        }
    } else {
        LNomKont->setText(QStringLiteral("контур №: ") + QString::number(i + 1));
        setWindowTitle(QStringLiteral("KEL-06: настройки ") + QString::number(i + 1) +
                       QStringLiteral(" контура "));
        // Types other than 0-2 leave the previous text.
        switch (z.Upr.Tip) {
        case 0:
            LTypeUpr->setText(QStringLiteral("тип упр. контура: теплый пол"));
            break;
        case 1:
            LTypeUpr->setText(QStringLiteral("тип упр. контура: радиаторы"));
            break;
        case 2:
            LTypeUpr->setText(QStringLiteral("тип упр. контура: дискр. (вкл\\выкл)"));
            break;
        default:
            break;
        }
        if (!hasReading(z.Temp)) {
            LTekTemp->clear();
            LTPod->clear();
        } else {
            LTekTemp->setText(QStringLiteral("t° контура = "));
            LTPod->setText(tempText(z.Temp));
        }
    }
    LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(u->NomZdan));
    LNazvZdan->setText(QStringLiteral("название: ") + u->Name.text());
    LEtazh->setText(QStringLiteral("этаж ID: ") + QString::number(u->NomEtaz));
    LNazvEtazh->setText(QStringLiteral("название: ") + u->NameEtaz.text());
    // The set-point field shows "--" when the set-point holds the no-value mark.
    EMinTemp.edit->setText(hasReading(z.Ustavka) ? QString::number(z.Ustavka) : QStringLiteral("--"));
    // Weekend mode appends its mark to the temperature and switches the button to offer normal
    // mode.
    if (z.Upr.Vyhodn) {
        LTPod->setText(LTPod->text() + QStringLiteral("  \"выходные\""));
        BtDopolnit->setText(QStringLiteral("включить нормальный режим"));
    } else {
        BtDopolnit->setText(QStringLiteral("включить режим \"выходные\""));
    }
}

void TFormKontKel06::weekend() {
    DeviceContext& ctx = context();
    TUstrKel06* u = kel06();
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    if (!u)
        return;
    // Same modulo as circuit(), so the question and the request concern the entry the window
    // shows.
    const int i = u->CurZona % 6;
    const KonturKel06& z = u->KonturZon[std::size_t(i)];
    const bool weekendOn = z.Upr.Vyhodn != 0;
    const QString question = weekendOn
                                 ? QStringLiteral("Вы действительно хотите включить нормальный режим работы?")
                                 : QStringLiteral("Вы действительно хотите включить режим \"выходные\"?");
    if (ctx.ask(QStringLiteral("Внимание!"), question)) {
        int result = 0;
        // A zone is switched by a group command addressed by building, floor and zone, value 0 to
        // leave weekend and 1 to enter it; a circuit by a request on parameter 30 of its slot,
        // decreasing to leave and increasing to enter.
        if (z.NomZon != 0) {
            const TCanFrame f = makeCommandFrame(u->KeyUstr, kCommandGroup, i * 32 + 30, weekendOn ? 0 : 1,
                                                 u->NomZdan, u->NomEtaz, z.NomZon);
            result = ctx.sendCommand(f.ident, f.data.data(), f.dataLength());
        } else {
            result = ctx.sendRequest(
                requestWord(u->KeyUstr, i, 30, weekendOn ? RequestOp::Decrease : RequestOp::Increase));
        }
        if (result != 0)
            ctx.showSendError();
    }
    // The focus returns whether or not the operator confirmed.
    refocus();
}

// ---- hot water ----

GvsWindowBase::GvsWindowBase(DeviceContext& context, bool kel08, QWidget* parent)
    : TFormKontur(context, parent), kel08_(kel08) {
    setWindowTitle(kel08 ? QStringLiteral("KEL-08: настройки контура ГВС")
                         : QStringLiteral("KEL-04: настройки контура ГВС"));
    auto* temps = new QHBoxLayout;
    LTGVS = addTemp(temps, Panel3, &LTekTemp);
    panel3Layout_->addLayout(temps);
    EGVS = addTagged(Panel3, QStringLiteral("поддерж. t° ГВС"), QString(), 9);
    panel3Layout_->addWidget(EGVS.row);
    auto* rec = new QHBoxLayout;
    LTRec = addTemp(rec, Panel3, &LRecTekTemp);
    LRecTekTemp->setText(QStringLiteral("t° рец = "));
    panel3Layout_->addLayout(rec);
    ERecGVS = addTagged(Panel3, QStringLiteral("разница рец. и ГВС"), QString(), 10);
    panel3Layout_->addWidget(ERecGVS.row);
    // KEL-04 hides recirculation, so only the set-point field and the reductions are reachable.
    if (!kel08) {
        LRecTekTemp->hide();
        LTRec->hide();
        ERecGVS.row->hide();
    }
    connect(LTGVS, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры ГВС"), 128, 0); });
    connect(LTRec, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры рециркуляции ГВС"), 140, 0); });
}

BaseKontur* GvsWindowBase::circuit() const {
    return device() ? &device()->GVS : nullptr;
}

int GvsWindowBase::paramFor(int tag) const {
    if (tag == 9)
        return 1;
    // Tag 10 exists only on KEL-08; on KEL-04 it falls through to reductionParam, which gives 0.
    if (tag == 10 && kel08_)
        return 11;
    return reductionParam(tag);
}

SwitchOff GvsWindowBase::switchOff(int param) const {
    SwitchOff r = gvsSwitchOff(*device(), paramByteOf(kSlotGVS, param));
    // KEL-04 always switches off with 0x81, whatever its version.
    if (!kel08_)
        r.paramByte = 0x81;
    return r;
}

void GvsWindowBase::refreshOwn() {
    TUstr* u = device();
    // reject() is called for switched-off hot water before the refresh, which still runs.
    if (u->GVS.Status.Otkl)
        reject();
    TFormKontur::refreshOwn();
    LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(u->NomZdan));
    EGVS.edit->setText(emptyOr(u->GVS.Ustavka, QStringLiteral("--")));
    const bool hasTemp = hasReading(u->GVS.Temp);
    if (kel08_) {
        ERecGVS.edit->setText(QString::number(u->GVS.RaznRecirc));
        if (hasTemp) {
            LTekTemp->setText(QStringLiteral("t° ГВС = "));
            LTGVS->setText(tempText(u->GVS.Temp));
        } else {
            LTekTemp->clear();
            LTGVS->clear();
        }
        const bool rec = hasReading(u->GVS.TempRecirc);
        LRecTekTemp->setVisible(rec);
        LTRec->setText(rec ? tempText(u->GVS.TempRecirc) : QString());
        // The recirculation temperature and its difference field appear only with a recirculation
        // reading.
        ERecGVS.row->setVisible(rec);
        return;
    }
    // Without a hot-water sensor the reduction periods switch the hot water off.
    Panel3->setVisible(hasTemp);
    // The captions go with their fields: a lone "понижение на" before "отключить" reads as nonsense.
    for (TaggedEdit* e : {&ESutUm, &ENedelUm}) {
        e->edit->setVisible(hasTemp);
        e->label->setVisible(hasTemp);
    }
    const QString unit = hasTemp ? QStringLiteral("°C") : QStringLiteral("отключить");
    ESutUm.unit->setText(unit);
    ENedelUm.unit->setText(unit);
    if (hasTemp) {
        LTekTemp->setText(QStringLiteral("t° ГВС = "));
        LTGVS->setText(tempText(u->GVS.Temp));
    } else {
        LTekTemp->clear();
        LTGVS->clear();
        // With the set-point hidden, the buttons move to the daily start hour.
        if (tagOf(field_) == 9) {
            field_ = EBegSutUm.edit;
            EBegSutUm.edit->setFocus();
        }
    }
    // Visibility changed above, so the window resizes to fit.
    adjustSize();
}

} // namespace kelcon
