/*
 * Builds the controller windows for KEL-08, KEL-04 and KEL-02. CommWindowBase lays out a side
 * column (identity labels, outside temperature, alarm list, up to three sensor pairs, last
 * command, silence line, extra button) next to a plant area that each subclass fills: KEL-08 with
 * placed pictures, KEL-04 and KEL-02 with panel widgets. refreshOwn fills the side column from
 * device() and then calls the subclass's refreshPlant. Clicks on a circuit, hot water or boilers
 * go through PanelKonturClick, PanelGVSClick and PanelKotlovClick, which check the link, send
 * requests through the DeviceContext and open a modal child window chosen by TypeUstr.
 * Double-clicked temperatures call askTrend.
 */
#include "devicewin/CommWindows.h"
#include "devicewin/CommandWindows.h"
#include "devicewin/KonturWindows.h"
#include "devicewin/KotelWindows.h"

#include "can/Requests.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace kelcon {

namespace {

// A circuit without its status: unused once the controller said so, unknown before it said anything.
void showUnused(TKonturPanel* panel, int index, bool heard) {
    // heard picks between the two titles; without it the title is numbered from one, so index 0
    // gives "1 контур: нет данных".
    panel->setTitle(heard ? QStringLiteral("контур не используется")
                          : QStringLiteral("%1 контур: нет данных").arg(index + 1));
}

} // namespace

// ---- common part ----

CommWindowBase::CommWindowBase(DeviceContext& context, const QString& caption, QWidget* parent)
    : TVirtForm(context, parent) {
    // In remote mode the remote name follows the caption, so windows of different remote consoles
    // can be told apart.
    setWindowTitle(context.remoteMode() ? caption + QStringLiteral(" на ") + context.remoteName() : caption);
    auto* top = new QHBoxLayout(this);
    plant_ = new QWidget(this);
    side_ = new QWidget(this);
    // Stretch factor 1 gives the plant area all spare width; the side column keeps its natural
    // width.
    top->addWidget(plant_, 1);
    top->addWidget(side_);
    auto* s = new QVBoxLayout(side_);
    LNazvZdan = new QLabel(QStringLiteral("название: "), side_);
    LZdanie = new QLabel(QStringLiteral("здание ID : "), side_);
    LNomSetUstr = new QLabel(QStringLiteral("сетевой ID: "), side_);
    for (auto* l : {LNazvZdan, LZdanie, LNomSetUstr})
        s->addWidget(l);
    auto* panel3 = new QFrame(side_);
    panel3->setFrameShape(QFrame::StyledPanel);
    auto* p3 = new QHBoxLayout(panel3);
    LTUlicy = new QLabel(QStringLiteral("t° улицы ="), panel3);
    LSoobs = new ClickLabel(QString(), panel3);
    LSoobs->setStyleSheet(QStringLiteral("font-weight: bold;"));
    p3->addWidget(LTUlicy);
    p3->addWidget(LSoobs, 1);
    s->addWidget(panel3);
    Label1 = new QLabel(QStringLiteral("сообщения:"), side_);
    s->addWidget(Label1);
    ListAvar = new QListWidget(side_);
    ListAvar->setMinimumWidth(340);
    // The alarm list is for reading only: no selection and no keyboard focus, so clicks and Tab
    // pass it by.
    ListAvar->setSelectionMode(QAbstractItemView::NoSelection);
    ListAvar->setFocusPolicy(Qt::NoFocus);
    ListAvar->setAccessibleName(QStringLiteral("сообщения"));
    Label1->setBuddy(ListAvar);
    s->addWidget(ListAvar, 1);
    auto* sensors = new QGridLayout;
    // Three sensor pairs are made hidden; refreshOwn shows one pair per configured sensor and
    // records which sensor entry it shows.
    for (int i = 0; i < 3; ++i) {
        LDavlName[i] = new QLabel(side_);
        LDavlZnac[i] = new ClickLabel(QString(), side_);
        LDavlZnac[i]->setStyleSheet(QStringLiteral("font-weight: bold;"));
        LDavlName[i]->hide();
        LDavlZnac[i]->hide();
        sensors->addWidget(LDavlName[i], i, 0);
        sensors->addWidget(LDavlZnac[i], i, 1);
        // The trend of the sensor the pair shows, which need not be entry i when an earlier entry
        // is not configured.
        connect(LDavlZnac[i], &ClickLabel::doubleClicked, this, [this, i] {
            // A pair with a negative entry, or a window without a device, ignores the double
            // click.
            if (davlEntry_[i] < 0 || !device())
                return;
            const AnalogReading& d = device()->AnalogDatc[std::size_t(davlEntry_[i])];
            askTrend(QStringLiteral("график показаний датчика: ") + d.Name, d.Kod, 2);
        });
    }
    s->addLayout(sensors);
    LLastCommand = new QLabel(side_);
    LLastCommand->setWordWrap(true);
    LLastCommand->setAccessibleName(QStringLiteral("последняя команда"));
    LLastCommand->hide();
    s->addWidget(LLastCommand);
    LSilent = new QLabel(side_);
    LSilent->setStyleSheet(QStringLiteral("color: #b00000;"));
    LSilent->setAccessibleName(QStringLiteral("связь с контроллером"));
    s->addWidget(LSilent);
    // No frame means no redraw: the silence is looked at by the clock.
    silenceTimer_ = new QTimer(this);
    // Every 2000 ms, so the silence line changes even when no new frame arrives to trigger
    // refreshOwn.
    silenceTimer_->start(2000);
    connect(silenceTimer_, &QTimer::timeout, this, &CommWindowBase::showSilence);
    BtDopolnit = new QPushButton(QStringLiteral("дополнительно"), side_);
    BtDopolnit->setAutoDefault(false);
    s->addWidget(BtDopolnit);
    connect(BtDopolnit, &QPushButton::clicked, this, &CommWindowBase::BtDopolnitClick);
    connect(LSoobs, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график уличной температуры"), 256, 1); });
}

void CommWindowBase::showSilence() {
    const QDateTime last = context().lastReport();
    QString text;
    // Three cases: no valid report time gives the "no data" text; a report at least kSilentSeconds
    // old gives "no data since" with its time; a recent report gives empty text, which hides the
    // label.
    if (!last.isValid())
        text = QStringLiteral("нет данных от контроллера");
    else if (last.secsTo(context().clock().now()) >= DeviceContext::kSilentSeconds)
        text = QStringLiteral("нет данных с ") + last.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    LSilent->setText(text);
    LSilent->setVisible(!text.isEmpty());
}

// Empty text hides the label, so a window with no last command shows no blank line.
void CommWindowBase::showLastCommand(const QString& text) {
    LLastCommand->setText(text);
    LLastCommand->setVisible(!text.isEmpty());
}

// Needs a device: u is used without a check. The alarm list is rebuilt from alarms() on each call.
void CommWindowBase::refreshOwn() {
    TUstr* u = device();
    LNazvZdan->setText(QStringLiteral("название: ") + u->Name.text());
    LNomSetUstr->setText(QStringLiteral("сетевой ID: ") + QString::number(u->NomerUstr));
    LZdanie->setText(QStringLiteral("здание ID: ") + QString::number(u->NomZdan));
    ListAvar->clear();
    const QStringList lines = alarms();
    ListAvar->addItems(lines);
    // Lines turn dark red unless the list holds only kNoAvarLine: one line equal to it keeps the
    // default colour, while two lines, or one different line, are all painted red.
    if (lines.size() != 1 || lines.front() != kNoAvarLine)
        for (int i = 0; i < ListAvar->count(); ++i)
            ListAvar->item(i)->setForeground(QColor(0xb0, 0, 0));
    const QString soobs = soobsText(*u);
    // The outside-temperature caption appears only with a reading; LSoobs takes its text from
    // soobsText either way.
    LTUlicy->setText(hasReading(u->TempUlic) ? QStringLiteral("t° улицы =") : QString());
    LSoobs->setText(soobs);
    // Side column first, then the subclass's plant area, so both reflect the same device state.
    showSilence();
    refreshPlant();
    // pair counts shown pairs, not entries: with configured entries {1, 2}, pair 0 shows entry 1
    // and pair 1 shows entry 2, and davlEntry_ keeps that mapping for the double-click trend.
    int pair = 0;
    for (int entry : configuredSensors(*u)) {
        const AnalogReading& d = u->AnalogDatc[std::size_t(entry)];
        LDavlName[pair]->setText(d.Name + QStringLiteral(":"));
        LDavlZnac[pair]->setText(sensorValueText(d.Znac));
        LDavlName[pair]->show();
        LDavlZnac[pair]->show();
        davlEntry_[pair] = entry;
        ++pair;
    }
}

// n is the circuit number from 1 to 4; anything else, or no device, does nothing.
void CommWindowBase::PanelKonturClick(int n) {
    DeviceContext& ctx = context();
    TUstr* u = device();
    if (!u || n < 1 || n > 4)
        return;
    TKonturKel& k = u->Kontur[std::size_t(n - 1)];
    if (k.Status.NeIspolz)
        return;
    // With the link down the operator gets the no-link message and no request is sent.
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    // A switched-off circuit only gets the switch-on question: on Yes an Increase request with
    // switchOnParam goes out, then a device-data request only when the first returned 0. Any
    // nonzero result shows the send error; no child window opens.
    if (k.Status.Otkl) {
        if (ctx.ask(QStringLiteral("Внимание!"),
                    QStringLiteral("Вы действительно хотите включить контур?"))) {
            int r = ctx.sendRequest(requestWord(u->KeyUstr, n - 1, switchOnParam(*u), RequestOp::Increase));
            if (r == 0)
                r = ctx.sendRequest(deviceDataWord(u->KeyUstr));
            if (r != 0)
                ctx.showSendError();
        }
    } else if (ctx.sendRequest(slotDataWord(u->KeyUstr, n - 1)) != 0) {
        ctx.showSendError();
    } else {
        u->CurKontur = std::uint8_t(n - 1);
        std::unique_ptr<TVirtForm> child;
        // TypeUstr 2 opens the KEL-02 circuit form; every other type opens the KEL-08 one.
        if (u->TypeUstr == 2)
            child = std::make_unique<TFormKontKel02>(ctx);
        else
            child = std::make_unique<TKontKel08>(ctx);
        showChildModal(std::move(child), &k);
    }
    // device() is read again because the modal child may have run long enough for the device to be
    // gone; CurKontur returns to 0 either way.
    if (TUstr* still = device())
        still->CurKontur = 0;
}

void CommWindowBase::PanelGVSClick() {
    DeviceContext& ctx = context();
    TUstr* u = device();
    if (!u || u->GVS.Status.NeIspolz)
        return;
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    // Unlike a circuit, switched-off hot water goes on to the window after a successful switch-on:
    // Otkl is cleared locally and the slot request follows.
    if (u->GVS.Status.Otkl) {
        if (!ctx.ask(QStringLiteral("Внимание!"),
                     QStringLiteral("Вы действительно хотите включить контур ГВС?")))
            return;
        if (ctx.sendRequest(stepWord(u->KeyUstr, gvsSwitchOnByte(*u), true)) != 0) {
            ctx.showSendError();
            return;
        }
        u->GVS.Status.Otkl = 0;
    }
    if (ctx.sendRequest(slotDataWord(u->KeyUstr, kSlotGVS)) != 0) {
        ctx.showSendError();
        return;
    }
    std::unique_ptr<TVirtForm> child;
    // TypeUstr 8 opens the KEL-08 hot-water form, any other type the KEL-04 one.
    if (u->TypeUstr == 8)
        child = std::make_unique<TFormGVSKel08>(ctx);
    else
        child = std::make_unique<TFormGVSKel04>(ctx);
    showChildModal(std::move(child), &u->GVS);
}

// Boilers have no switch-on step: unless unused, with the link up, the slot data is requested and
// the form for the type opens.
void CommWindowBase::PanelKotlovClick() {
    DeviceContext& ctx = context();
    TUstr* u = device();
    if (!u || u->Kotelnaya.NeIspolz)
        return;
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    if (ctx.sendRequest(slotDataWord(u->KeyUstr, kSlotKotly)) != 0) {
        ctx.showSendError();
        return;
    }
    std::unique_ptr<TVirtForm> child;
    if (u->TypeUstr == 8)
        child = std::make_unique<TKontKot>(ctx);
    else
        child = std::make_unique<TKontKot04>(ctx);
    showChildModal(std::move(child));
}

void CommWindowBase::BtDopolnitClick() {
    DeviceContext& ctx = context();
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return;
    }
    // Over the overview, which stays visible; frames do not refresh it.
    TVFormDop dop(ctx, this);
    dop.exec();
}

// ---- KEL-08 ----

namespace {

// A picture child of parent, loaded by name and moved to panelPos(x, y).
Picture* placed(QWidget* parent, const QString& name, int x, int y) {
    auto* p = new Picture(parent);
    p->setPicture(name);
    p->move(panelPos(x, y));
    return p;
}

// A temperature label, w wide (58 by default) and 18 high before kPanelScale, at panelPos(x, y).
ClickLabel* placedTemp(QWidget* parent, int x, int y, int w = 58) {
    auto* l = new ClickLabel(QString(), parent);
    styleTemperature(l);
    l->move(panelPos(x, y));
    l->resize(int(w * kPanelScale), int(18 * kPanelScale));
    return l;
}

} // namespace

TFormCommKel08::TFormCommKel08(DeviceContext& context, QWidget* parent)
    : CommWindowBase(context, QStringLiteral("KEL-08"), parent) {
    auto* grid = new QGridLayout(plantArea());
    // Four circuit boxes in a 2-by-2 grid (i = 3 goes to row 1, column 1); hot water and make-up
    // take row 2, boilers span row 3.
    for (int i = 0; i < 4; ++i) {
        KonturView& v = Kontur[i];
        v.panel = new QGroupBox(plantArea());
        v.panel->setFixedSize(int(185 * kPanelScale), int(130 * kPanelScale));
        v.LNazvKont = new QLabel(QStringLiteral("%1 контур: ").arg(i + 1), v.panel);
        v.LNazvKont->move(8, 4);
        v.LNazvKont->resize(v.panel->width() - 16, 20);
        v.ImKlap = placed(v.panel, QStringLiteral("KLAP3H_OFF"), 8, 16);
        v.ImNasos = placed(v.panel, QStringLiteral("NASOS0_OF1"), 95, 32);
        v.LT = placedTemp(v.panel, 124, 20);
        v.LZapusk = new QLabel(QString(), v.panel);
        v.LZapusk->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
        v.LZapusk->move(panelPos(118, 100));
        v.LZapusk->hide();
        grid->addWidget(v.panel, i / 2, i % 2);
        const int n = i + 1;
        // The box and its two labels carry the circuit number in "kontur" and this window's event
        // filter, so a double click anywhere on them opens the circuit.
        for (QWidget* part : std::initializer_list<QWidget*>{v.panel, v.LNazvKont, v.LZapusk}) {
            part->setProperty("kontur", n);
            part->installEventFilter(this);
        }
        for (Picture* p : {v.ImKlap, v.ImNasos})
            connect(p, &Picture::doubleClicked, this, [this, n] { PanelKonturClick(n); });
        // The trend code steps by 32 per circuit: circuit 3 asks for 64.
        connect(v.LT, &ClickLabel::doubleClicked, this, [this, n] {
            askTrend(QStringLiteral("график температуры подающей линии %1 контура").arg(n), (n - 1) * 32, 0);
        });
    }

    auto* gvsBox = new QGroupBox(plantArea());
    gvsBox->setFixedSize(int(185 * kPanelScale), int(130 * kPanelScale));
    LNazvGVS = new QLabel(gvsBox);
    LNazvGVS->move(8, 4);
    LNazvGVS->resize(gvsBox->width() - 16, 20);
    PanelGVS = gvsBox;
    ImGVS = placed(gvsBox, QStringLiteral("GVS_OFF"), 8, 22);
    ImRecGVS = placed(gvsBox, QStringLiteral("RECGVS_OFF"), 95, 44);
    LTGVS = placedTemp(gvsBox, 118, 16);
    LTRec = placedTemp(gvsBox, 8, 112);
    grid->addWidget(gvsBox, 2, 0);
    for (Picture* p : {ImGVS, ImRecGVS})
        connect(p, &Picture::doubleClicked, this, &TFormCommKel08::PanelGVSClick);
    connect(LTGVS, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры ГВС"), 128, 0); });
    connect(LTRec, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры рециркуляции ГВС"), 140, 0); });

    auto* podpitBox = new QGroupBox(plantArea());
    podpitBox->setFixedSize(int(185 * kPanelScale), int(130 * kPanelScale));
    auto* label2 = new QLabel(QStringLiteral("подпитка:"), podpitBox);
    label2->move(8, 4);
    ImPodpit = placed(podpitBox, QStringLiteral("PODPIT_OFF"), 20, 30);
    LTPodpit = new QLabel(podpitBox);
    LTPodpit->setToolTip(QStringLiteral("Сколько времени открыт клапан"));
    LTPodpit->move(panelPos(80, 60));
    LTPodpit->resize(int(90 * kPanelScale), 24);
    LTPodpit->setStyleSheet(QStringLiteral("font-weight: bold;"));
    grid->addWidget(podpitBox, 2, 1);

    auto* kotBox = new QGroupBox(plantArea());
    kotBox->setFixedSize(int(375 * kPanelScale), int(125 * kPanelScale));
    LKontKotl = new QLabel(QStringLiteral("контур котлов:"), kotBox);
    LKontKotl->move(8, 4);
    LKontKotl->resize(kotBox->width() - 16, 20);
    PanelKotlov = kotBox;
    // Three boiler units 110 apart (x = 8, 118, 228); unit 0 uses the base-boiler picture and sits
    // 8 higher.
    for (int i = 0; i < 3; ++i) {
        const int x = 8 + 110 * i;
        ImKot[i] = placed(kotBox, i == 0 ? QStringLiteral("BASEKOTEL_OFF") : QStringLiteral("KOTEL_OFF"), x,
                          i == 0 ? 14 : 22);
        ImStup2Kot[i] = placed(kotBox, QStringLiteral("GOREL2_OFF"), x + 6, 71);
        ImNasKot[i] = placed(kotBox, QStringLiteral("KOTNAS_OFF"), x + 20, 25);
        PBarKot[i] = new QProgressBar(kotBox);
        PBarKot[i]->setRange(0, 100);
        PBarKot[i]->setTextVisible(false);
        PBarKot[i]->setStyleSheet(QStringLiteral("QProgressBar::chunk { background: #c62828; }"));
        PBarKot[i]->move(panelPos(x + 62, 30));
        PBarKot[i]->resize(10, int(60 * kPanelScale));
        PBarKot[i]->setOrientation(Qt::Vertical);
        // All three pictures open the boilers; the stage and pump pictures are raised above the
        // boiler picture that overlaps them.
        for (Picture* p : {ImKot[i], ImStup2Kot[i], ImNasKot[i]}) {
            connect(p, &Picture::doubleClicked, this, &TFormCommKel08::PanelKotlovClick);
            if (p != ImKot[i])
                p->raise();
        }
    }
    LTPodacKot = placedTemp(kotBox, 318, 30);
    LTObrKot = placedTemp(kotBox, 318, 70);
    LReserv = new ClickLabel(QStringLiteral("резерв"), kotBox);
    LReserv->setStyleSheet(QStringLiteral("color: #0a7a0a;"));
    LReserv->move(panelPos(238, 100));
    // The reserve label reacts to a single click, unlike the pictures.
    connect(LReserv, &ClickLabel::clicked, this, &TFormCommKel08::PanelKotlovClick);
    connect(LTPodacKot, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры подающей линии котлов"), 160, 0); });
    connect(LTObrKot, &ClickLabel::doubleClicked, this,
            [this] { askTrend(QStringLiteral("график температуры обратной линии котлов"), 161, 0); });
    grid->addWidget(kotBox, 3, 0, 1, 2);

    // Every 500 ms Timer1Timer redraws the start-up labels.
    timer_.setInterval(500);
    connect(&timer_, &QTimer::timeout, this, &TFormCommKel08::Timer1Timer);
    timer_.start();
}

bool TFormCommKel08::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        // Objects without "kontur" give 0 and go on to the base filter; a circuit part's double
        // click is consumed after opening the circuit.
        const int n = watched->property("kontur").toInt();
        if (n > 0) {
            PanelKonturClick(n);
            return true;
        }
    }
    return CommWindowBase::eventFilter(watched, event);
}

void TFormCommKel08::Timer1Timer() {
    TUstr* u = device();
    for (int i = 0; i < 4; ++i) {
        QLabel* l = Kontur[i].LZapusk;
        const bool zapusk = u && u->Kontur[std::size_t(i)].Status.Zapusk;
        l->setText(zapusk ? QStringLiteral("запуск") : QString());
        // Shown only when starting up and hidden now, so a circuit in start-up blinks: visible on
        // one tick, hidden on the next. Without a device all labels are cleared.
        l->setVisible(zapusk && l->isHidden());
    }
}

// Needs a device: u is used without a check. Each circuit is first drawn as running and then
// overridden when off or unused.
void TFormCommKel08::refreshPlant() {
    TUstr* u = device();
    for (int i = 0; i < 4; ++i) {
        KonturView& v = Kontur[i];
        const TKonturKel& k = u->Kontur[std::size_t(i)];
        v.LNazvKont->setText(QStringLiteral("%1 контур: ").arg(i + 1) + k.Name.text());
        // The valve goes back to its normal place on every frame before a no-valve circuit moves
        // it down, so an earlier frame's position never sticks.
        v.ImKlap->move(panelPos(8, 16));
        if (k.Status.BezKlapa)
            v.ImKlap->move(panelPos(8, 36));
        v.ImKlap->setPicture(valvePictureName(k.Status.BezKlapa, k.Status.Klap2Hod,
                                              k.Klap.Otkr   ? ValveMove::Opening
                                              : k.Klap.Zakr ? ValveMove::Closing
                                                            : ValveMove::Still));
        v.ImKlap->show();
        // Two pumps sit higher (17) than one (32) to fit the taller picture.
        v.ImNasos->move(panelPos(95, k.Nasos.DvaNasosa ? 17 : 32));
        v.ImNasos->setPicture(pumpPictureName(k.Nasos.DvaNasosa, k.Nasos.Rabota1   ? 1
                                                                 : k.Nasos.Rabota2 ? 2
                                                                                   : 0));
        v.ImNasos->show();
        // A sensor that stops reading must not leave its last number on screen.
        v.LT->setText(hasReading(k.Temp) ? tempText(k.Temp) : QString());
        v.LT->setVisible(hasReading(k.Temp));
        // Before anything is heard the caption says "no data"; then unused wins over switched off.
        // The temperature and pictures are hidden in all three cases.
        if (k.Status.NeIspolz || k.Status.Otkl) {
            v.LNazvKont->setText(!heard() ? QStringLiteral("%1 контур: нет данных").arg(i + 1)
                                 : k.Status.NeIspolz ? QStringLiteral("контур не используется")
                                                     : QStringLiteral("контур выключен"));
            v.LT->clear();
            v.ImKlap->hide();
            v.ImNasos->hide();
        }
    }

    const KotelnayaState& kot = u->Kotelnaya;
    const bool used = !kot.NeIspolz;
    for (int i = 0; i < 3; ++i) {
        const BoilerUnit& unit = u->Kotel[std::size_t(i)];
        // Unit 0 needs at least one boiler, unit 1 at least two, unit 2 a reserve or more than
        // two: with KolKotlov 2 and no reserve, units 0 and 1 show.
        const bool present = (i == 0 && kot.KolKotlov >= 1) || (i == 1 && kot.KolKotlov >= 2) ||
                             (i == 2 && (kot.Rezerv || kot.KolKotlov > 2));
        // Units show only with a supply reading and a used boiler room; otherwise all four parts
        // of the unit hide.
        const bool show = hasReading(u->KotTempPodac) && used && present;
        if (!show) {
            for (QWidget* w :
                 std::initializer_list<QWidget*>{ImKot[i], ImStup2Kot[i], ImNasKot[i], PBarKot[i]})
                w->hide();
            continue;
        }
        const bool reserveUnit = i == 2 && kot.Rezerv;
        ImNasKot[i]->setPicture(unit.Nasos ? QStringLiteral("KOTNAS_ON") : QStringLiteral("KOTNAS_OFF"));
        ImNasKot[i]->show();
        // The modulation bar shows only in modulating mode and never on the reserve unit; it drops
        // to 0 while the burner is off.
        PBarKot[i]->setVisible(kot.Modul && !reserveUnit);
        PBarKot[i]->setValue(unit.Gorelka ? modulPosition(unit.UrovModul, u->KolModul) : 0);
        // The second-stage picture exists only for two-stage, non-modulating, non-reserve units;
        // when on it moves up one point to match its picture.
        const bool stup2 = !kot.OdnoStup && !kot.Modul && !reserveUnit;
        const bool stupOn = unit.Stup2 && !kot.Modul;
        ImStup2Kot[i]->setPicture(stupOn ? QStringLiteral("GOREL2_ON") : QStringLiteral("GOREL2_OFF"));
        ImStup2Kot[i]->move(panelPos(8 + 110 * i + 6, stupOn ? 70 : 71));
        ImStup2Kot[i]->setVisible(stup2);
        if (i == 0)
            ImKot[i]->setPicture(unit.Gorelka ? QStringLiteral("BASEKOTEL_ON")
                                              : QStringLiteral("BASEKOTEL_OFF"));
        else
            ImKot[i]->setPicture(unit.Gorelka ? QStringLiteral("KOTEL_ON") : QStringLiteral("KOTEL_OFF"));
        ImKot[i]->show();
    }
    LReserv->setVisible(kot.Rezerv);
    // Unused boilers say "not used" once heard and "no data" before.
    LKontKotl->setText(used      ? QStringLiteral("контур котлов:")
                       : heard() ? QStringLiteral("контур котлов не используется")
                                 : QStringLiteral("контур котлов: нет данных"));
    const bool podac = used && hasReading(u->KotTempPodac);
    const bool obrat = used && hasReading(u->KotTempObrat);
    LTPodacKot->setText(podac ? tempText(u->KotTempPodac) : QString());
    LTPodacKot->setVisible(podac);
    LTObrKot->setText(obrat ? tempText(u->KotTempObrat) : QString());
    LTObrKot->setVisible(obrat);

    ImPodpit->setPicture(u->KlapPodpit ? QStringLiteral("PODPIT_ON") : QStringLiteral("PODPIT_OFF"));
    ImPodpit->show();
    const TGVSKel08& g = u->GVS;
    // Hot water is hidden without a reading, when off or when unused; the unused caption is set
    // after the off one and replaces it when both flags hold.
    if (!hasReading(g.Temp) || g.Status.Otkl || g.Status.NeIspolz) {
        for (QWidget* w : std::initializer_list<QWidget*>{ImGVS, ImRecGVS, LTGVS, LTRec})
            w->hide();
        if (g.Status.Otkl)
            LNazvGVS->setText(QStringLiteral("контур ГВС выключен"));
        if (g.Status.NeIspolz)
            LNazvGVS->setText(heard() ? QStringLiteral("контур ГВС не используется")
                                      : QStringLiteral("контур ГВС: нет данных"));
    } else {
        LNazvGVS->setText(QStringLiteral("контур ГВС и рециркуляции ГВС: "));
        LTGVS->setText(tempText(g.Temp));
        LTGVS->show();
        ImGVS->setPicture(g.NasosGVS ? QStringLiteral("GVS_ON") : QStringLiteral("GVS_OFF"));
        ImGVS->show();
        // Recirculation parts show only with a recirculation reading.
        if (!hasReading(g.TempRecirc)) {
            ImRecGVS->hide();
            LTRec->hide();
        } else {
            LTRec->setText(tempText(g.TempRecirc));
            ImRecGVS->setPicture(g.NasosRecirc ? QStringLiteral("RECGVS_ON") : QStringLiteral("RECGVS_OFF"));
            ImRecGVS->show();
            LTRec->show();
        }
    }
    LTPodpit->setText(podpitText(u->VremPodpit, u->SchetPodpit));
}

// ---- KEL-04 and KEL-02: the panels ----

namespace {

// Opening wins over closing; neither shows the valve at rest.
void valveState(TKonturPanel* p, const TKonturKel& k) {
    if (k.Klap.Otkr)
        p->SetKlapOtkr();
    else if (k.Klap.Zakr)
        p->SetKlapZakr();
    else
        p->SetKlapOff();
}

} // namespace

TFormCommKel04::TFormCommKel04(DeviceContext& context, QWidget* parent)
    : CommWindowBase(context, QStringLiteral("KEL-04"), parent) {
    // Same grid as KEL-08: four circuit panels 2-by-2, hot water at row 2, boilers spanning row 3.
    auto* grid = new QGridLayout(plantArea());
    for (int i = 0; i < 4; ++i) {
        KonturPanel[i] = new TKonturPanel(plantArea());
        grid->addWidget(KonturPanel[i], i / 2, i % 2);
        const int n = i + 1;
        connect(KonturPanel[i], &TKonturPanel::OnPanelClick, this, [this, n] { PanelKonturClick(n); });
        connect(KonturPanel[i], &TKonturPanel::OnPodacClick, this, [this, n] {
            askTrend(QStringLiteral("график температуры подающей линии %1 контура").arg(n), (n - 1) * 32, 0);
        });
    }
    Kotl2Panel = new TKotl2Panel(plantArea());
    GVSPanel = new TGVSPanel(plantArea());
    grid->addWidget(GVSPanel, 2, 0);
    grid->addWidget(Kotl2Panel, 3, 0, 1, 2);
    connect(Kotl2Panel, &TKotl2Panel::OnPanelClick, this, &TFormCommKel04::PanelKotlovClick);
    connect(Kotl2Panel, &TKotl2Panel::OnTempPodacClick, this,
            [this] { askTrend(QStringLiteral("график температуры подающей линии котлов"), 160, 0); });
    connect(GVSPanel, &TGVSPanel::OnPanelClick, this, &TFormCommKel04::PanelGVSClick);
    connect(GVSPanel, &TGVSPanel::OnTempGVSClick, this,
            [this] { askTrend(QStringLiteral("график температуры ГВС"), 128, 0); });
}

void TFormCommKel04::refreshPlant() {
    TUstr* u = device();
    for (int i = 0; i < 4; ++i) {
        const TKonturKel& k = u->Kontur[std::size_t(i)];
        // Unused circuits get the unused or no-data title and no other panel update.
        if (k.Status.NeIspolz) {
            showUnused(KonturPanel[i], i, heard());
            continue;
        }
        TKonturPanel* p = KonturPanel[i];
        p->VklKontur();
        QString caption = QStringLiteral("%1 контур: ").arg(i + 1);
        // A recirculation circuit shows the recirculation word instead of its name; trimmed drops
        // the trailing blank when the name is empty.
        caption += k.Status.Recirc ? QStringLiteral("рециркуляция") : k.Name.text();
        p->setTitle(caption.trimmed());
        p->SetKonturEnable(!k.Status.Otkl);
        p->SetDiskr(k.Status.Klap2Hod);
        p->SetKlapNo(k.Status.BezKlapa);
        // KEL-04 panels are never hot-water circuits or two-pump circuits, and only pump 1 is
        // checked.
        p->SetKonturGVS(false);
        p->SetTempPodac(k.Temp);
        p->SetZapusk(k.Status.Zapusk);
        p->SetDvaNasosa(false);
        if (k.Nasos.Rabota1)
            p->SetVklNasos1();
        else
            p->SetOffNasos();
        valveState(p, k);
    }
    const KotelnayaState& kot = u->Kotelnaya;
    // Boiler values are passed only while the boiler room is used.
    if (!kot.NeIspolz) {
        Kotl2Panel->SetKolKotl(kot.KolKotlov);
        Kotl2Panel->SetReserv(kot.Rezerv);
        Kotl2Panel->SetKotelOdnStup(kot.OdnoStup);
        Kotl2Panel->SetVklNasKot1(u->Kotel[0].Nasos);
        Kotl2Panel->SetVklNasKot2(u->Kotel[1].Nasos);
        Kotl2Panel->SetTempPodac(u->KotTempPodac);
        Kotl2Panel->SetVklKot1(u->Kotel[0].Gorelka);
    }
    // On single-stage boilers the second unit's burner flag is boiler 2; otherwise it is the
    // second stage of boiler 1.
    if (kot.OdnoStup)
        Kotl2Panel->SetVklKot2(u->Kotel[1].Gorelka);
    else
        Kotl2Panel->SetVklStup2Kot1(u->Kotel[1].Gorelka);
    // A controller without hot water keeps the panel as created, and a switched-off hot water is
    // drawn switched off: enabling the panel on every frame would show both as running.
    if (!u->GVS.Status.NeIspolz) {
        GVSPanel->SetTempGVS(u->GVS.Temp);
        GVSPanel->SetVklNasGVS(u->GVS.NasosGVS);
        GVSPanel->SetKonturEnable(!u->GVS.Status.Otkl);
    }
}

TFormCommKel02::TFormCommKel02(DeviceContext& context, QWidget* parent)
    : CommWindowBase(context, QStringLiteral("KEL-02"), parent) {
    // Two circuit panels stacked, with a stretch below pushing them to the top.
    auto* grid = new QVBoxLayout(plantArea());
    for (int i = 0; i < 2; ++i) {
        KonturPanel[i] = new TKonturPanel(plantArea());
        grid->addWidget(KonturPanel[i]);
        const int n = i + 1;
        connect(KonturPanel[i], &TKonturPanel::OnPanelClick, this, [this, n] { PanelKonturClick(n); });
        connect(KonturPanel[i], &TKonturPanel::OnPodacClick, this, [this, n] {
            askTrend(QStringLiteral("график температуры подающей линии %1 контура").arg(n), (n - 1) * 32, 0);
        });
        connect(KonturPanel[i], &TKonturPanel::OnObratClick, this, [this, n] {
            // Return-line codes are 12 above the supply codes: circuit 2 asks for 44.
            askTrend(QStringLiteral("график температуры обратной линии %1 контура").arg(n), (n - 1) * 32 + 12,
                     0);
        });
    }
    grid->addStretch(1);
}

void TFormCommKel02::refreshPlant() {
    TUstr* u = device();
    for (int i = 0; i < 2; ++i) {
        const TKonturKel& k = u->Kontur[std::size_t(i)];
        if (k.Status.NeIspolz) {
            showUnused(KonturPanel[i], i, heard());
            continue;
        }
        TKonturPanel* p = KonturPanel[i];
        p->setTitle((QStringLiteral("%1 контур: ").arg(i + 1) + k.Name.text()).trimmed());
        p->SetKonturEnable(!k.Status.Otkl);
        p->SetDiskr(k.Status.Klap2Hod);
        p->SetKlapNo(k.Status.BezKlapa);
        // KEL-02 panels also take the hot-water type, the return temperature and a second pump;
        // pump 1 is checked before pump 2.
        p->SetKonturGVS(k.Status.TipGVS);
        p->SetTempPodac(k.Temp);
        p->SetTempObrat(k.TempObrat);
        p->SetZapusk(k.Status.Zapusk);
        p->SetDvaNasosa(k.Nasos.DvaNasosa);
        if (k.Nasos.Rabota1)
            p->SetVklNasos1();
        else if (k.Nasos.Rabota2)
            p->SetVklNasos2();
        else
            p->SetOffNasos();
        valveState(p, k);
    }
}

} // namespace kelcon
