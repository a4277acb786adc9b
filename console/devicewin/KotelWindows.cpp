/*
 * Builds and refreshes the boiler-circuit settings window for KEL-04 and KEL-08 devices, with the
 * kel08 flag choosing which rows exist and how tags map to parameters. The constructor lays out
 * read-only tagged edits and the increase/decrease buttons. The event filter records the last
 * focused tagged edit as field_, and step sends an increase or decrease request for that field's
 * parameter in the boiler slot. refreshOwn fills the labels and edits from the device record and
 * shows or hides the return-temperature and reserve-boiler rows. field_ is the state these three
 * share, defaulting to the set-point edit.
 */
#include "devicewin/KotelWindows.h"

#include "can/Requests.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kelcon {

KontKotWindowBase::KontKotWindowBase(DeviceContext& context, bool kel08, QWidget* parent)
    : TVirtForm(context, parent), kel08_(kel08) {
    setWindowTitle(kel08 ? QStringLiteral("KEL-08: настройки котлового контура")
                         : QStringLiteral("KEL-04: настройки котлового контура"));
    auto* top = new QVBoxLayout(this);
    LNomSetUstr = new QLabel(QStringLiteral("сетевой номер №: "), this);
    LZdanie = new QLabel(QStringLiteral("здание ID: "), this);
    LNazvZdan = new QLabel(QStringLiteral("название: "), this);
    for (auto* l : {LNomSetUstr, LZdanie, LNazvZdan})
        top->addWidget(l);
    LKolKotl = new QLabel(this);
    LKolStup = new QLabel(this);
    top->addWidget(LKolKotl);
    top->addWidget(LKolStup);

    auto* grid = new QGridLayout;
    int row = 0;
    // Places a caption, an edit and an optional temperature caption and value in columns 0 to 3 of
    // the current row, then advances row; row is captured by reference, so each call stacks a new
    // row.
    const auto addRow = [&](QLabel* caption, QLineEdit* edit, QLabel* tempCaption = nullptr,
                            QLabel* temp = nullptr) {
        grid->addWidget(caption, row, 0);
        grid->addWidget(edit, row, 1);
        if (tempCaption)
            grid->addWidget(tempCaption, row, 2);
        if (temp)
            grid->addWidget(temp, row, 3);
        ++row;
    };
    LTekTemp = new QLabel(this);
    LTPod = new ClickLabel(QString(), this);
    styleTemperature(LTPod);
    LObrTekTemp = new QLabel(QStringLiteral("t° обратки = "), this);
    LTObr = new ClickLabel(QString(), this);
    styleTemperature(LTObr);
    // The tag numbers given here are what step maps to request parameters; the set-point is tag 1
    // on both models.
    ENomCurve = tagged(QStringLiteral("поддерживаемая t°"), 1);
    addRow(new QLabel(QStringLiteral("поддерживаемая t°"), this), ENomCurve, LTekTemp, LTPod);
    if (kel08) {
        LDeltaObr = new QLabel(QStringLiteral("макс.дельта t° обратки"), this);
        EMinTemp = tagged(QStringLiteral("макс. дельта t° обратки"), 2);
        addRow(LDeltaObr, EMinTemp, LObrTekTemp, LTObr);
    } else {
        // On KEL-04 the return-delta row is still created but hidden, so these members are never
        // null.
        LDeltaObr = new QLabel(this);
        EMinTemp = new QLineEdit(this);
        LDeltaObr->hide();
        EMinTemp->hide();
        LObrTekTemp->hide();
        LTObr->hide();
    }
    // Tags shift by one on KEL-04 because it has no delta row: rotation is tag 3 on KEL-08 and tag
    // 2 on KEL-04, and the reserve boiler is 4 or 3.
    ERotKotl = tagged(QStringLiteral("ротация котлов"), kel08 ? 3 : 2, QStringLiteral("выкл"));
    addRow(new QLabel(QStringLiteral("ротация котлов"), this), ERotKotl);
    LPoddReserv = new QLabel(QStringLiteral("t°резерв. котла"), this);
    EPoddReserv = tagged(QStringLiteral("t°резерв. котла"), kel08 ? 4 : 3);
    addRow(LPoddReserv, EPoddReserv);
    // The reserve row stays hidden until refreshOwn finds k.Rezerv set.
    LPoddReserv->hide();
    EPoddReserv->hide();
    grid->setColumnStretch(3, 1);
    top->addLayout(grid);

    auto* box = new QGroupBox(QStringLiteral("запрос на изменение параметра"), this);
    auto* buttons = new QHBoxLayout(box);
    BtZaprDec = new QPushButton(QStringLiteral("уменьшить"), box);
    BtZaprInc = new QPushButton(QStringLiteral("увеличить"), box);
    buttons->addWidget(BtZaprDec);
    buttons->addWidget(BtZaprInc);
    for (auto* b : {BtZaprDec, BtZaprInc})
        b->setAutoDefault(false);
    top->addWidget(box);
    connect(BtZaprInc, &QPushButton::clicked, this, [this] { step(true); });
    connect(BtZaprDec, &QPushButton::clicked, this, [this] { step(false); });
    connect(LTPod, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры подающей линии котлов"), 160, 0); });
    connect(LTObr, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры обратной линии котлов"), 161, 0); });
    // Nothing has had the focus yet: the set-point is what the buttons change first.
    field_ = ENomCurve;
    // Without command rights the buttons are disabled while the values are still shown.
    if (!context.commandsAllowed()) {
        BtZaprInc->setEnabled(false);
        BtZaprDec->setEnabled(false);
    }
}

QLineEdit* KontKotWindowBase::tagged(const QString& name, int tag, const QString& initial) {
    auto* e = new QLineEdit(initial, this);
    e->setReadOnly(true);
    // The tag is kept as a dynamic property that eventFilter and step read back; the installed
    // filter routes this edit's focus events to eventFilter.
    e->setProperty("tag", tag);
    e->setAccessibleName(name);
    e->setMaximumWidth(110);
    e->installEventFilter(this);
    return e;
}

bool KontKotWindowBase::eventFilter(QObject* watched, QEvent* event) {
    // Only edits with a positive tag become field_, so focusing any other line edit leaves the
    // current target unchanged.
    if (event->type() == QEvent::FocusIn)
        if (auto* e = qobject_cast<QLineEdit*>(watched); e && e->property("tag").toInt() > 0)
            field_ = e;
    return TVirtForm::eventFilter(watched, event);
}

void KontKotWindowBase::step(bool increase) {
    DeviceContext& ctx = context();
    TUstr* u = device();
    // The link check comes before the device and field checks, so a down link is reported even
    // when there is nothing to change.
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    if (!u || !field_)
        return;
    // Both tables are indexed by tag, and index 0 is unused. Example: KEL-08 tag 3 and KEL-04 tag
    // 2 (rotation) both give 31; a tag out of range gives 0 and no request is sent.
    static constexpr int kKot04[] = {0, 2, 31, 9};
    static constexpr int kKot08[] = {0, 2, 3, 31, 9};
    const int tag = field_->property("tag").toInt();
    const int param =
        kel08_ ? (tag >= 1 && tag <= 4 ? kKot08[tag] : 0) : (tag >= 1 && tag <= 3 ? kKot04[tag] : 0);
    if (param == 0)
        return;
    const int result = ctx.sendRequest(
        requestWord(u->KeyUstr, kSlotKotly, param, increase ? RequestOp::Increase : RequestOp::Decrease));
    if (result != 0)
        ctx.showSendError();
    // Focus returns to the field after any decrease and after a successful increase; a failed
    // increase leaves the focus where it is.
    if (!increase || result == 0)
        field_->setFocus();
}

void KontKotWindowBase::refreshOwn() {
    TUstr* u = device();
    LNomSetUstr->setText(QStringLiteral("сетевой номер №: ") + QString::number(u->NomerUstr));
    LNazvZdan->setText(QStringLiteral("название: ") + u->Name.text());
    LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(u->NomZdan));
    // A set-point of 0 is shown as "адапт." rather than a number.
    ENomCurve->setText(u->KotUstavka == 0 ? QStringLiteral("адапт.") : QString::number(u->KotUstavka));
    ERotKotl->setText(u->Kotelnaya.Rotacia ? QStringLiteral("вкл") : QStringLiteral("выкл"));
    if (!hasReading(u->KotTempPodac)) {
        LTekTemp->clear();
        LTPod->clear();
    } else {
        LTekTemp->setText(QStringLiteral("t° подачи = "));
        LTPod->setText(tempText(u->KotTempPodac));
    }
    const KotelnayaState& k = u->Kotelnaya;
    QString kol;
    if (!kel08_) {
        LKolStup->setText(k.OdnoStup ? QStringLiteral("количество ступеней: 1")
                                     : QStringLiteral("количество ступеней: 2"));
        kol = k.KolKotlov == 2 ? QStringLiteral("количество котлов: 2")
                               : QStringLiteral("количество котлов: 1");
    } else {
        EMinTemp->setText(QString::number(u->KotMinObrat));
        if (!hasReading(u->KotTempObrat)) {
            LObrTekTemp->hide();
            LTObr->clear();
            EMinTemp->hide();
            LDeltaObr->hide();
        } else {
            LObrTekTemp->show();
            LTObr->setText(tempText(u->KotTempObrat));
            // Below software version 3 this row is the maximum return delta and is always shown;
            // from version 3 on it is the minimum return temperature, shown only when the
            // set-point is non-zero.
            if (u->VersPO < 3) {
                LDeltaObr->setText(QStringLiteral("макс.дельта t° обратки"));
                EMinTemp->show();
                LDeltaObr->show();
            } else {
                LDeltaObr->setText(QStringLiteral("минимальная t° обратки"));
                EMinTemp->setVisible(u->KotUstavka != 0);
                LDeltaObr->setVisible(u->KotUstavka != 0);
            }
        }
        if (k.OdnoStup)
            LKolStup->setText(QStringLiteral("количество ступеней: 1"));
        else if (k.Modul)
            LKolStup->setText(QStringLiteral("количество ступеней: модулирующие горелки"));
        else
            LKolStup->setText(QStringLiteral("количество ступеней: 2"));
        // Any boiler count other than 2 or 3 is shown as 1.
        kol = k.KolKotlov == 2   ? QStringLiteral("количество котлов: 2")
              : k.KolKotlov == 3 ? QStringLiteral("количество котлов: 3")
                                 : QStringLiteral("количество котлов: 1");
    }
    // With a reserve boiler, count 2 gives "количество котлов: 2+1 резервный", and the
    // reserve-temperature row is shown.
    if (k.Rezerv) {
        kol += QStringLiteral("+1 резервный");
        EPoddReserv->setText(QString::number(u->TempRezervKot));
    }
    LKolKotl->setText(kol);
    EPoddReserv->setVisible(k.Rezerv);
    LPoddReserv->setVisible(k.Rezerv);
}

} // namespace kelcon
