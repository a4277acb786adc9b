#pragma once

#include "devicewin/Picture.h"

#include <QGroupBox>
#include <QTimer>

namespace kelcon {

// Positions of the panels' parts are laid out on a grid of this many pixels per design unit.
constexpr double kPanelScale = 1.3;
QPoint panelPos(int x, int y);

// One heating circuit: its pump or pair of pumps, its valve and its temperatures. The owning
// window calls the setters on every refresh; a setter that changes nothing redraws nothing.
class TKonturPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit TKonturPanel(QWidget* parent = nullptr);

    void SetKonturEnable(bool b);
    void VklKontur();
    void SetDvaNasosa(bool b);
    void SetVklNasos1();
    void SetVklNasos2();
    void SetOffNasos();
    void SetDiskr(bool b);
    void SetKlapNo(bool b);
    void SetKlapOtkr();
    void SetKlapZakr();
    void SetKlapOff();
    void SetZapusk(bool b);
    void SetKonturGVS(bool b);
    void SetTempPodac(int t);
    void SetTempObrat(int t);

    bool KonturEnable() const { return enable_; }
    bool DvaNasosa() const { return dvaNasosa_; }
    bool KonturGVS() const { return gvs_; }
    bool Diskr() const { return diskr_; }
    bool KlapNo() const { return klapNo_; }

    Picture* pumpPicture() const { return pump_; }
    Picture* valvePicture() const { return valve_; }
    ClickLabel* podacLabel() const { return podac_; }
    ClickLabel* obratLabel() const { return obrat_; }
    ClickLabel* zapuskLabel() const { return zapusk_; }

    // One step of the blinking (every 500 ms by the panel's own timer).
    void TelTimer();

signals:
    void OnPanelClick();
    void OnPodacClick();
    void OnObratClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override { emit OnPanelClick(); }

private:
    // Heating-set name -> the name in the set in use.
    QString inSet(const QString& name) const;
    void setPump(const QString& name);
    void setValve(const QString& name);
    void placeLabels();

    Picture* valve_;
    Picture* pump_;
    ClickLabel* zapusk_;
    ClickLabel* podac_;
    ClickLabel* obrat_;
    QTimer tel_;
    QString pumpName_ = QStringLiteral("NASOS0_OF1");
    QString valveName_ = QStringLiteral("KLAP3H_OFF");
    QString savedCaption_;
    int tempPodac_ = 150;
    int tempObrat_ = 150;
    bool enable_ = false;
    bool dvaNasosa_ = false;
    bool zapuskOn_ = false;
    bool gvs_ = false;
    bool diskr_ = false;
    bool klapNo_ = false;
};

// The boiler room with up to two boilers (the second may be the reserve boiler).
class TKotl2Panel : public QGroupBox {
    Q_OBJECT
public:
    explicit TKotl2Panel(QWidget* parent = nullptr);

    void SetKonturEnable(bool b);
    void SetVklKot1(bool b);
    void SetVklKot2(bool b);
    void SetVklNasKot1(bool b);
    void SetVklNasKot2(bool b);
    void SetVklStup2Kot1(bool b);
    void SetVklStup2Kot2(bool b);
    void SetReserv(bool b);
    void SetKotelOdnStup(bool b);
    void SetKolKotl(int n);
    void SetTempPodac(int t);
    void SetTempObrat(int t);

    bool KonturEnable() const { return enable_; }
    int KolKotlov() const { return kolKotlov_; }
    Picture* kotel(int i) const { return kot_[i]; }
    Picture* stup2(int i) const { return stup2_[i]; }
    Picture* nasos(int i) const { return nas_[i]; }
    ClickLabel* reservLabel() const { return reserv_; }
    ClickLabel* podacLabel() const { return podac_; }
    ClickLabel* obratLabel() const { return obrat_; }

signals:
    void OnPanelClick();
    void OnTempPodacClick();
    void OnTempObratClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override { emit OnPanelClick(); }

private:
    void showStup2(int i, bool show, bool on);

    Picture* kot_[2];
    Picture* stup2_[2];
    Picture* nas_[2];
    ClickLabel* podac_;
    ClickLabel* obrat_;
    ClickLabel* reserv_;
    bool enable_ = true; // switched off at the end of construction
    int kolKotlov_ = 0;
    bool odnStup_ = true;
    bool kot1_ = false, kot2_ = false, stupKot1_ = false, stupKot2_ = false, nas1_ = false, nas2_ = false;
    bool reserv_on_ = false;
    int tempPodac_ = 150;
    int tempObrat_ = 150;
};

// The hot-water circuit: hot-water pump, recirculation pump and both temperatures.
class TGVSPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit TGVSPanel(QWidget* parent = nullptr);

    void SetKonturEnable(bool b);
    void SetVklNasGVS(bool b);
    void SetVklNasRec(bool b);
    void SetTempGVS(int t);
    void SetTempRec(int t);
    void SetNameKontur(const QString& s) { name_ = s; }
    // Switched off, with the caption of a circuit that is not fitted (the state at creation).
    void setNotUsed();

    bool KonturEnable() const { return enable_; }
    Picture* gvsPicture() const { return gvs_; }
    Picture* recPicture() const { return rec_; }
    ClickLabel* gvsLabel() const { return tGvs_; }
    ClickLabel* recLabel() const { return tRec_; }

signals:
    void OnPanelClick();
    void OnTempGVSClick();
    void OnTempRecClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override { emit OnPanelClick(); }

private:
    Picture* gvs_;
    Picture* rec_;
    ClickLabel* tGvs_;
    ClickLabel* tRec_;
    QString name_ = QStringLiteral("контур ГВС");
    bool enable_ = false;
    bool nasGvs_ = false;
    bool nasRec_ = false;
    int tempGvs_ = 150;
    int tempRec_ = 150;
};

} // namespace kelcon
