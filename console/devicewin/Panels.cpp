/*
 * Draws three group-box panels: a heating circuit, a boiler room with up to two boilers, and a
 * hot-water circuit. Each is built from Picture and ClickLabel children placed by panelPos on a
 * grid scaled by kPanelScale. Every panel keeps its last state in fields, and most setters return
 * early when nothing changed, so they can be called on every refresh. A setter switches picture
 * names, positions and visibility from the stored state. Double-clicks on parts become panel
 * signals. TKonturPanel's hot-water mode (gvs_) prefixes picture names through inSet, and its own
 * timer blinks the launch mark.
 */
#include "devicewin/Panels.h"

#include "devicewin/DeviceTexts.h"

namespace kelcon {

// Truncates toward zero. With kPanelScale 1.3, the point (124, 28) becomes (161, 36).
QPoint panelPos(int x, int y) {
    return QPoint(int(x * kPanelScale), int(y * kPanelScale));
}

namespace {

const QString kNoTemp = QStringLiteral("--°C");

// Each label starts hidden with the no-value text at 75×23 pixels (58×18 units). The temperature
// setters show it once a reading arrives.
ClickLabel* tempLabel(QWidget* parent, int x, int y) {
    auto* l = new ClickLabel(kNoTemp, parent);
    styleTemperature(l);
    l->resize(int(58 * kPanelScale), int(18 * kPanelScale));
    l->move(panelPos(x, y));
    l->hide();
    return l;
}

// Pictures start hidden; the panel's enable logic decides when they appear.
Picture* picture(QWidget* parent, const QString& name, int x, int y) {
    auto* p = new Picture(parent);
    p->setPicture(name);
    p->move(panelPos(x, y));
    p->hide();
    return p;
}

// The controllers send temperatures as bytes; the low byte read signed is the value. A reading
// that turns into the no-value mark must not leave the last number standing.
void setTempText(QLabel* label, int t) {
    label->setText(hasReading(t) ? tempText(t) : kNoTemp);
}

} // namespace

// ---- TKonturPanel ----

TKonturPanel::TKonturPanel(QWidget* parent) : QGroupBox(QStringLiteral("контур не используется"), parent) {
    // 185×139 units gives 240×180 pixels.
    setFixedSize(int(185 * kPanelScale), int(139 * kPanelScale));
    valve_ = picture(this, valveName_, 8, 26);
    pump_ = picture(this, pumpName_, 95, 42);
    zapusk_ = new ClickLabel(QString(), this);
    zapusk_->move(panelPos(118, 80));
    zapusk_->resize(int(60 * kPanelScale), int(14 * kPanelScale));
    zapusk_->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    zapusk_->hide();
    podac_ = tempLabel(this, 124, 28);
    obrat_ = tempLabel(this, 38, 92);
    // The pump, the valve and the launch mark all raise the same signal as a double-click on the
    // panel background. Only the temperatures have their own signals.
    for (auto* p : {valve_, pump_})
        connect(p, &Picture::doubleClicked, this, &TKonturPanel::OnPanelClick);
    connect(zapusk_, &ClickLabel::doubleClicked, this, &TKonturPanel::OnPanelClick);
    connect(podac_, &ClickLabel::doubleClicked, this, &TKonturPanel::OnPodacClick);
    connect(obrat_, &ClickLabel::doubleClicked, this, &TKonturPanel::OnObratClick);
    // The blink timer runs for the panel's whole life. TelTimer itself keeps the mark hidden while
    // it has no text.
    tel_.setInterval(500);
    connect(&tel_, &QTimer::timeout, this, &TKonturPanel::TelTimer);
    tel_.start();
}

QString TKonturPanel::inSet(const QString& name) const {
    // In hot-water mode "KLAP3H_OFF" becomes "GVSKLAP3H_OFF". The name "KLAP_NO" is never
    // prefixed.
    return gvs_ && name != QStringLiteral("KLAP_NO") ? QStringLiteral("GVS") + name : name;
}

// pumpName_ keeps the plain name; only the picture gets the set-specific one.
void TKonturPanel::setPump(const QString& name) {
    pumpName_ = name;
    pump_->setPicture(inSet(name));
}

void TKonturPanel::setValve(const QString& name) {
    valveName_ = name;
    valve_->setPicture(inSet(name));
}

// Enabling shows the pump and valve but not the temperatures, which appear through the temperature
// setters or VklKontur.
void TKonturPanel::SetKonturEnable(bool b) {
    enable_ = b;
    if (b) {
        pump_->show();
        valve_->show();
        if (!savedCaption_.isEmpty()) {
            setTitle(savedCaption_);
            savedCaption_.clear();
        }
        return;
    }
    pump_->hide();
    valve_->hide();
    podac_->hide();
    obrat_->hide();
    // Skips saving when the caption is already the disabled one, so a second disable keeps the
    // real caption to restore.
    if (title() != QStringLiteral("контур выключен"))
        savedCaption_ = title();
    setTitle(QStringLiteral("контур выключен"));
}

void TKonturPanel::VklKontur() {
    pump_->show();
    valve_->show();
    podac_->show();
}

// The pump sits at y 27 or 42 for heating and 76 or 91 for hot water; a pair of pumps sits 15
// units higher. The picture is reset to the state SetOffNasos uses.
void TKonturPanel::SetDvaNasosa(bool b) {
    setPump(pumpPictureName(b, 0));
    pump_->move(panelPos(95, gvs_ ? (b ? 76 : 91) : (b ? 27 : 42)));
    dvaNasosa_ = b;
}

void TKonturPanel::SetVklNasos1() {
    setPump(pumpPictureName(dvaNasosa_, 1));
}
void TKonturPanel::SetVklNasos2() {
    setPump(pumpPictureName(dvaNasosa_, 2));
}
void TKonturPanel::SetOffNasos() {
    setPump(pumpPictureName(dvaNasosa_, 0));
}

// Moves the valve back to its upper spot and draws it still.
void TKonturPanel::SetDiskr(bool b) {
    valve_->move(panelPos(8, 26));
    setValve(valvePictureName(false, b, ValveMove::Still));
    diskr_ = b;
}

// Ignored in hot-water mode. The no-valve picture sits lower, at (8, 46). Clearing the flag
// restores the upper spot and redraws through SetDiskr with the remembered diskr_.
void TKonturPanel::SetKlapNo(bool b) {
    if (gvs_)
        return;
    if (b) {
        setValve(valvePictureName(true, false, ValveMove::Still));
        valve_->move(panelPos(8, 46));
        klapNo_ = true;
        return;
    }
    valve_->move(panelPos(8, 26));
    klapNo_ = false;
    SetDiskr(diskr_);
}

// The motion pictures are skipped while no valve is fitted, so the no-valve picture stays.
void TKonturPanel::SetKlapOtkr() {
    if (!klapNo_)
        setValve(valvePictureName(false, diskr_, ValveMove::Opening));
}

void TKonturPanel::SetKlapZakr() {
    if (!klapNo_)
        setValve(valvePictureName(false, diskr_, ValveMove::Closing));
}

void TKonturPanel::SetKlapOff() {
    if (!klapNo_)
        setValve(valvePictureName(false, diskr_, ValveMove::Still));
}

// Empty text is what stops the blinking in TelTimer.
void TKonturPanel::SetZapusk(bool b) {
    if (gvs_)
        return;
    zapusk_->setText(b ? QStringLiteral("запуск") : QString());
}

void TKonturPanel::placeLabels() {
    if (gvs_) {
        podac_->move(panelPos(124, 18));
        obrat_->move(panelPos(124, 68));
    } else {
        podac_->move(panelPos(124, 28));
        obrat_->move(panelPos(38, 92));
    }
}

// After the mode changes, the valve and pump are redrawn so their names pass through inSet again.
// SetZapusk(false) returns early because gvs_ is already true, so the text is cleared directly on
// the next line.
void TKonturPanel::SetKonturGVS(bool b) {
    if (b == gvs_)
        return;
    gvs_ = b;
    if (b) {
        klapNo_ = false;
        valve_->move(panelPos(8, 26));
        SetZapusk(false);
        zapusk_->setText(QString());
    }
    placeLabels();
    SetKlapNo(klapNo_);
    SetKlapOff();
    SetDvaNasosa(dvaNasosa_);
}

// The fields start at 150, so the first call redraws unless it passes 150. With no reading or a
// disabled panel, both labels are hidden. The return label comes back only if the last return
// reading is valid.
void TKonturPanel::SetTempPodac(int t) {
    if (t == tempPodac_)
        return;
    tempPodac_ = t;
    if (!hasReading(t) || !enable_) {
        podac_->hide();
        obrat_->hide();
        return;
    }
    podac_->show();
    if (hasReading(tempObrat_))
        obrat_->show();
    setTempText(podac_, t);
}

void TKonturPanel::SetTempObrat(int t) {
    if (t == tempObrat_)
        return;
    tempObrat_ = t;
    if (hasReading(t)) {
        setTempText(obrat_, t);
        obrat_->show();
    } else {
        obrat_->hide();
    }
}

// While the mark has text, each 500 ms tick flips its visibility, giving 500 ms on and 500 ms off.
void TKonturPanel::TelTimer() {
    if (zapusk_->text().isEmpty()) {
        zapusk_->hide();
        return;
    }
    zapusk_->setVisible(zapusk_->isHidden());
}

// ---- TKotl2Panel ----

TKotl2Panel::TKotl2Panel(QWidget* parent) : QGroupBox(QStringLiteral("котловой контур"), parent) {
    // 267×113 units gives 347×146 pixels.
    setFixedSize(int(267 * kPanelScale), int(113 * kPanelScale));
    kot_[0] = picture(this, QStringLiteral("BASE2KOTEL_OFF"), 8, 8);
    kot_[1] = picture(this, QStringLiteral("KOTEL_OFF"), 118, 16);
    stup2_[0] = picture(this, QStringLiteral("GOREL2_OFF"), 14, 65);
    stup2_[1] = picture(this, QStringLiteral("GOREL2_OFF"), 124, 65);
    nas_[0] = picture(this, QStringLiteral("KOTNAS_OFF"), 28, 19);
    nas_[1] = picture(this, QStringLiteral("KOTNAS_OFF"), 138, 19);
    for (Picture* p : {kot_[0], kot_[1], stup2_[0], stup2_[1], nas_[0], nas_[1]})
        connect(p, &Picture::doubleClicked, this, &TKotl2Panel::OnPanelClick);
    // Pumps and second stages sit on the boilers.
    for (Picture* p : {stup2_[0], stup2_[1], nas_[0], nas_[1]})
        p->raise();
    // Both labels are widened to 64 units (83 pixels).
    podac_ = tempLabel(this, 199, 25);
    obrat_ = tempLabel(this, 199, 65);
    podac_->resize(int(64 * kPanelScale), podac_->height());
    obrat_->resize(int(64 * kPanelScale), obrat_->height());
    reserv_ = new ClickLabel(QStringLiteral("резерв"), this);
    reserv_->setStyleSheet(QStringLiteral("color: #0a7a0a;"));
    reserv_->move(panelPos(180, 92));
    reserv_->hide();
    connect(podac_, &ClickLabel::doubleClicked, this, &TKotl2Panel::OnTempPodacClick);
    connect(obrat_, &ClickLabel::doubleClicked, this, &TKotl2Panel::OnTempObratClick);
    connect(reserv_, &ClickLabel::doubleClicked, this, &TKotl2Panel::OnPanelClick);
    // enable_ starts true so this call passes the equality check and hides every part.
    SetKonturEnable(false);
}

// A lit second stage is drawn one unit higher (y 64 against 65), at x 14 or 124.
void TKotl2Panel::showStup2(int i, bool show, bool on) {
    stup2_[i]->setPicture(on ? QStringLiteral("GOREL2_ON") : QStringLiteral("GOREL2_OFF"));
    stup2_[i]->move(panelPos(i == 0 ? 14 : 124, on ? 64 : 65));
    stup2_[i]->setVisible(show);
}

void TKotl2Panel::SetKonturEnable(bool b) {
    if (b == enable_)
        return;
    enable_ = b;
    if (!b) {
        for (QWidget* w : std::initializer_list<QWidget*>{kot_[0], kot_[1], stup2_[0], stup2_[1], nas_[0],
                                                          nas_[1], podac_, obrat_, reserv_})
            w->hide();
        setTitle(QStringLiteral("котловой контур не используется"));
        return;
    }
    kot_[0]->show();
    nas_[0]->show();
    stup2_[0]->setVisible(!odnStup_);
    // For example, with kolKotlov_ 1 and the reserve on, the second boiler and pump are shown, its
    // second stage is hidden and "резерв" appears.
    const bool second = kolKotlov_ == 2 || reserv_on_;
    kot_[1]->setVisible(second);
    nas_[1]->setVisible(second);
    stup2_[1]->setVisible(second && !odnStup_ && !reserv_on_);
    setTitle(QStringLiteral("котловой контур"));
    reserv_->setVisible(reserv_on_);
    podac_->setVisible(hasReading(tempPodac_));
    obrat_->setVisible(hasReading(tempObrat_));
}

void TKotl2Panel::SetVklKot1(bool b) {
    kot1_ = b;
    kot_[0]->setPicture(b ? QStringLiteral("BASE2KOTEL_ON") : QStringLiteral("BASE2KOTEL_OFF"));
}

void TKotl2Panel::SetVklKot2(bool b) {
    kot2_ = b;
    kot_[1]->setPicture(b ? QStringLiteral("KOTEL_ON") : QStringLiteral("KOTEL_OFF"));
}

void TKotl2Panel::SetVklNasKot1(bool b) {
    nas1_ = b;
    nas_[0]->setPicture(b ? QStringLiteral("KOTNAS_ON") : QStringLiteral("KOTNAS_OFF"));
}

void TKotl2Panel::SetVklNasKot2(bool b) {
    nas2_ = b;
    nas_[1]->setPicture(b ? QStringLiteral("KOTNAS_ON") : QStringLiteral("KOTNAS_OFF"));
}

void TKotl2Panel::SetVklStup2Kot1(bool b) {
    stupKot1_ = b;
    showStup2(0, enable_ && !odnStup_, b);
}

void TKotl2Panel::SetVklStup2Kot2(bool b) {
    stupKot2_ = b;
    const bool second = kolKotlov_ == 2 && !reserv_on_;
    showStup2(1, enable_ && second && !odnStup_, b);
}

// Turning the reserve on first forces one boiler. Because reserv_on_ is already set, SetKolKotl
// keeps the second boiler's place visible. Turning it off shows that place again only when
// kolKotlov_ is not 1.
void TKotl2Panel::SetReserv(bool b) {
    if (b == reserv_on_)
        return;
    reserv_on_ = b;
    if (b)
        SetKolKotl(1);
    if (!enable_)
        return;
    if (b) {
        kot_[1]->show();
        nas_[1]->show();
        stup2_[1]->hide();
        reserv_->show();
        return;
    }
    kot_[1]->setVisible(kolKotlov_ != 1);
    nas_[1]->setVisible(kolKotlov_ != 1);
    stup2_[1]->setVisible(!odnStup_ && kolKotlov_ != 1);
    reserv_->hide();
}

void TKotl2Panel::SetKotelOdnStup(bool b) {
    if (b == odnStup_)
        return;
    odnStup_ = b;
    if (!enable_)
        return;
    if (b) {
        stup2_[0]->hide();
        stup2_[1]->hide();
        return;
    }
    stup2_[0]->show();
    stup2_[1]->setVisible(kolKotlov_ > 1 && !reserv_on_);
}

// kolKotlov_ starts at 0. Any count other than 1 ends reserve mode, and SetReserv(false) returns
// at once when the reserve was already off.
void TKotl2Panel::SetKolKotl(int n) {
    if (n == kolKotlov_)
        return;
    kolKotlov_ = n;
    if (!enable_)
        return;
    kot_[0]->show();
    nas_[0]->show();
    stup2_[0]->setVisible(!odnStup_);
    if (n == 1) {
        // The reserve boiler keeps the second place when there is one.
        if (!reserv_on_) {
            kot_[1]->hide();
            nas_[1]->hide();
        }
        stup2_[1]->hide();
        return;
    }
    SetReserv(false);
    kot_[1]->show();
    nas_[1]->show();
    stup2_[1]->setVisible(!odnStup_);
}

// Any change of the supply value enables a disabled panel, even a value hasReading rejects. The
// label then shows only for a valid reading.
void TKotl2Panel::SetTempPodac(int t) {
    if (t == tempPodac_)
        return;
    tempPodac_ = t;
    setTempText(podac_, t);
    if (!enable_)
        SetKonturEnable(true);
    podac_->setVisible(hasReading(t));
}

// A return reading never enables the panel; it only updates the label, and shows it while enabled.
void TKotl2Panel::SetTempObrat(int t) {
    if (t == tempObrat_)
        return;
    tempObrat_ = t;
    setTempText(obrat_, t);
    if (enable_)
        obrat_->setVisible(hasReading(t));
}

// ---- TGVSPanel ----

TGVSPanel::TGVSPanel(QWidget* parent) : QGroupBox(parent) {
    setFixedSize(int(185 * kPanelScale), int(139 * kPanelScale));
    gvs_ = picture(this, QStringLiteral("GVSNAS_OFF"), 8, 30);
    rec_ = picture(this, QStringLiteral("GVSNASREC_NO"), 95, 44);
    tGvs_ = tempLabel(this, 118, 16);
    tRec_ = tempLabel(this, 8, 112);
    connect(gvs_, &Picture::doubleClicked, this, &TGVSPanel::OnPanelClick);
    connect(rec_, &Picture::doubleClicked, this, &TGVSPanel::OnPanelClick);
    connect(tGvs_, &ClickLabel::doubleClicked, this, &TGVSPanel::OnTempGVSClick);
    connect(tRec_, &ClickLabel::doubleClicked, this, &TGVSPanel::OnTempRecClick);
    // Starts disabled with the not-used caption.
    setNotUsed();
}

// name_ is applied only here, so SetNameKontur takes effect at the next enable.
void TGVSPanel::SetKonturEnable(bool b) {
    enable_ = b;
    if (b) {
        gvs_->show();
        rec_->show();
        setTitle(name_);
        tGvs_->setVisible(hasReading(tempGvs_));
        tRec_->setVisible(hasReading(tempRec_));
        return;
    }
    for (QWidget* w : std::initializer_list<QWidget*>{gvs_, rec_, tGvs_, tRec_})
        w->hide();
    setTitle(QStringLiteral("контур выключен"));
}

// SetKonturEnable(false) writes the switched-off caption, which this then replaces.
void TGVSPanel::setNotUsed() {
    SetKonturEnable(false);
    setTitle(QStringLiteral("контур не используется"));
}

void TGVSPanel::SetVklNasGVS(bool b) {
    if (b == nasGvs_)
        return;
    nasGvs_ = b;
    gvs_->setPicture(b ? QStringLiteral("GVSNAS_ON") : QStringLiteral("GVSNAS_OFF"));
}

void TGVSPanel::SetVklNasRec(bool b) {
    if (b == nasRec_)
        return;
    nasRec_ = b;
    rec_->setPicture(b ? QStringLiteral("GVSNASREC_ON") : QStringLiteral("GVSNASREC_OFF"));
}

// As in the boiler room, a changed hot-water value enables the panel.
void TGVSPanel::SetTempGVS(int t) {
    if (t == tempGvs_)
        return;
    tempGvs_ = t;
    setTempText(tGvs_, t);
    if (!enable_)
        SetKonturEnable(true);
    tGvs_->setVisible(enable_ && hasReading(t));
}

void TGVSPanel::SetTempRec(int t) {
    if (t == tempRec_)
        return;
    tempRec_ = t;
    setTempText(tRec_, t);
    if (enable_)
        tRec_->setVisible(hasReading(t));
}

} // namespace kelcon
