#pragma once

#include "can/Requests.h"
#include "devicewin/DeviceTexts.h"
#include "devicewin/Panels.h"
#include "devicewin/VirtForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kelcon {

// A read-only edit with its caption and unit, carrying the Tag that names its parameter.
struct TaggedEdit {
    QWidget* row = nullptr;
    QLabel* label = nullptr;
    QLineEdit* edit = nullptr;
    QLabel* unit = nullptr;
};

// Circuit settings base: daily and weekly reductions, the increase/decrease buttons, the field
// being changed.
class TFormKontur : public TVirtForm {
    Q_OBJECT
public:
    explicit TFormKontur(DeviceContext& context, QWidget* parent = nullptr);

    QLineEdit* FieldBeingChanged() const { return field_; }
    void setFieldBeingChanged(QLineEdit* e);

    QLabel *LNomSetUstr, *LZdanie, *LNazvZdan;
    QGroupBox* GrBoxZapros;
    QPushButton *BtZaprDec, *BtZaprInc;
    QGroupBox *SutPanel, *NedelPanel;
    TaggedEdit ESutUm, EBegSutUm, EEndSutUm, ENedelUm, EBegTimeNedelUm, EBegDayNedel, EEndTimeNedelUm,
        EEndDayNedel;
    QWidget* Panel3;

protected:
    // The circuit record the reduction fields show (CurrentCircuit unless the window says otherwise).
    virtual BaseKontur* circuit() const;
    // Tag -> parameter number; 0 for a tag the window does not know.
    virtual int paramFor(int tag) const { return reductionParam(tag); }
    virtual int slot() const = 0;
    // A decrease of this parameter that switches the circuit off.
    virtual SwitchOff switchOff(int /*param*/) const { return {}; }

    void refreshOwn() override;
    TaggedEdit addTagged(QWidget* parent, const QString& label, const QString& unit, int tag);
    // "кр" beside the curve field: opens the user-curve window, then leaves the curve to be stepped.
    QPushButton* addUserCurveButton(TaggedEdit& curve, std::function<void()>& whileOpen);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void refocus();
    void step(bool increase);

    QLineEdit* field_ = nullptr;
    QVBoxLayout* panel3Layout_ = nullptr;
};

class TFormKontKel02 : public TFormKontur {
    Q_OBJECT
public:
    explicit TFormKontKel02(DeviceContext& context, QWidget* parent = nullptr);
    TaggedEdit ENomCurve, EMinTemp, EUstObrat;
    QLabel *LNomKont, *LNazvKont, *LTekTemp, *LObrTekTemp, *LTypeUpr, *LZapusk;
    ClickLabel *LTPod, *LTObr;
    QPushButton* btCurve;

protected:
    void refreshOwn() override;
    int paramFor(int tag) const override;
    int slot() const override;
    SwitchOff switchOff(int param) const override;
    void showEvent(QShowEvent*) override;

private:
    QTimer timer_;
    std::function<void()> curveRefresh_; // the user-curve window while it is open
};

class TKontKel08 : public TFormKontur {
    Q_OBJECT
public:
    explicit TKontKel08(DeviceContext& context, QWidget* parent = nullptr);
    TaggedEdit ENomCurve, EMinTemp;
    QLabel *LNomKont, *LNazvKont, *LTekTemp, *LTypeUpr, *LZapusk;
    ClickLabel* LTPod;
    QPushButton* btCurve;

protected:
    void refreshOwn() override;
    int paramFor(int tag) const override;
    int slot() const override;
    SwitchOff switchOff(int param) const override;

private:
    QTimer timer_;
    std::function<void()> curveRefresh_; // the user-curve window while it is open
};

class TFormKontKel06 : public TFormKontur {
    Q_OBJECT
public:
    explicit TFormKontKel06(DeviceContext& context, QWidget* parent = nullptr);
    TaggedEdit EMinTemp;
    QLabel *LNomKont, *LNazvKont, *LTekTemp, *LTypeUpr, *LEtazh, *LNazvEtazh;
    ClickLabel* LTPod;
    QPushButton* BtDopolnit;

protected:
    void refreshOwn() override;
    BaseKontur* circuit() const override;
    int paramFor(int tag) const override { return tag == 9 ? 1 : reductionParam(tag); }
    int slot() const override;

private:
    void weekend();
    TUstrKel06* kel06() const;
};

// Hot water of a KEL-04 (set-point) and of a KEL-08 (set-point and recirculation difference).
class GvsWindowBase : public TFormKontur {
    Q_OBJECT
public:
    GvsWindowBase(DeviceContext& context, bool kel08, QWidget* parent = nullptr);
    TaggedEdit EGVS, ERecGVS;
    QLabel *LTekTemp, *LRecTekTemp;
    ClickLabel *LTGVS, *LTRec;

protected:
    void refreshOwn() override;
    BaseKontur* circuit() const override;
    int paramFor(int tag) const override;
    int slot() const override { return kSlotGVS; }
    SwitchOff switchOff(int param) const override;

private:
    bool kel08_;
};

class TFormGVSKel04 : public GvsWindowBase {
    Q_OBJECT
public:
    explicit TFormGVSKel04(DeviceContext& c, QWidget* p = nullptr) : GvsWindowBase(c, false, p) {}
};
class TFormGVSKel08 : public GvsWindowBase {
    Q_OBJECT
public:
    explicit TFormGVSKel08(DeviceContext& c, QWidget* p = nullptr) : GvsWindowBase(c, true, p) {}
};

// The boiler windows of a KEL-04 (TKontKot04) and a KEL-08 (TKontKot).
class KontKotWindowBase : public TVirtForm {
    Q_OBJECT
public:
    KontKotWindowBase(DeviceContext& context, bool kel08, QWidget* parent = nullptr);
    QLineEdit* FieldBeingChanged() const { return field_; }

    QLabel *LNomSetUstr, *LNazvZdan, *LZdanie, *LTekTemp, *LObrTekTemp, *LDeltaObr, *LKolStup, *LKolKotl,
        *LPoddReserv;
    ClickLabel *LTPod, *LTObr;
    QLineEdit *ENomCurve, *EMinTemp, *ERotKotl, *EPoddReserv;
    QPushButton *BtZaprDec, *BtZaprInc;

protected:
    void refreshOwn() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* tagged(const QString& name, int tag, const QString& initial = {});
    void step(bool increase);

    bool kel08_;
    QLineEdit* field_ = nullptr;
};

class TKontKot04 : public KontKotWindowBase {
    Q_OBJECT
public:
    explicit TKontKot04(DeviceContext& c, QWidget* p = nullptr) : KontKotWindowBase(c, false, p) {}
};
class TKontKot : public KontKotWindowBase {
    Q_OBJECT
public:
    explicit TKontKot(DeviceContext& c, QWidget* p = nullptr) : KontKotWindowBase(c, true, p) {}
};

// Controller overviews.
class CommWindowBase : public TVirtForm {
    Q_OBJECT
public:
    CommWindowBase(DeviceContext& context, const QString& caption, QWidget* parent = nullptr);

    QLabel *LNazvZdan, *LZdanie, *LNomSetUstr, *Label1, *LTUlicy;
    ClickLabel* LSoobs;
    QListWidget* ListAvar;
    QPushButton* BtDopolnit;
    QLabel* LDavlName[3];
    ClickLabel* LDavlZnac[3];
    QLabel* LLastCommand; // the state of the last command sent to this controller

    // Empty hides the line: no command was sent to this controller yet.
    void showLastCommand(const QString& text);

    // Circuit N (1-4) double-clicked: switch on after confirmation, or open its window.
    void PanelKonturClick(int n);
    void PanelGVSClick();
    void PanelKotlovClick();
    void BtDopolnitClick();

protected:
    void refreshOwn() override;
    virtual QStringList alarms() const = 0;
    virtual void refreshPlant() = 0;
    QWidget* plantArea() const { return plant_; }
    QWidget* sideArea() const { return side_; }

private:
    QWidget* plant_;
    QWidget* side_;
    int davlEntry_[3] = {-1, -1, -1}; // the sensor entry each label pair shows
};

class TFormCommKel08 : public CommWindowBase {
    Q_OBJECT
public:
    explicit TFormCommKel08(DeviceContext& context, QWidget* parent = nullptr);

    struct KonturView {
        QGroupBox* panel;
        Picture *ImNasos, *ImKlap;
        QLabel *LZapusk, *LNazvKont;
        ClickLabel* LT;
    };
    KonturView Kontur[4];
    QLabel* LNazvGVS;
    QWidget* PanelGVS;
    Picture *ImGVS, *ImRecGVS;
    ClickLabel *LTGVS, *LTRec;
    QLabel* LKontKotl;
    QWidget* PanelKotlov;
    Picture *ImKot[3], *ImStup2Kot[3], *ImNasKot[3];
    QProgressBar* PBarKot[3];
    ClickLabel *LTPodacKot, *LTObrKot, *LReserv;
    Picture* ImPodpit;
    QLabel* LTPodpit;

    void Timer1Timer();

protected:
    QStringList alarms() const override { return avarListKel08(*device()); }
    void refreshPlant() override;
    // A double-click anywhere on a circuit's panel but its temperature is that circuit's.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTimer timer_;
};

class TFormCommKel04 : public CommWindowBase {
    Q_OBJECT
public:
    explicit TFormCommKel04(DeviceContext& context, QWidget* parent = nullptr);
    TKonturPanel* KonturPanel[4];
    TKotl2Panel* Kotl2Panel;
    TGVSPanel* GVSPanel;

protected:
    QStringList alarms() const override { return avarListKel04(*device()); }
    void refreshPlant() override;
};

class TFormCommKel02 : public CommWindowBase {
    Q_OBJECT
public:
    explicit TFormCommKel02(DeviceContext& context, QWidget* parent = nullptr);
    TKonturPanel* KonturPanel[2];

protected:
    QStringList alarms() const override { return avarListKel02(*device()); }
    void refreshPlant() override;
};

// Weekend, stop and alarm reset of the controller an overview shows.
class TVFormDop : public TVirtForm {
    Q_OBJECT
public:
    explicit TVFormDop(DeviceContext& context, QWidget* parent = nullptr);
    QRadioButton *RbWeekEnd, *RbOstanov, *RbSbrAvar;
    QPushButton *Button1, *Button2;
    void Button1Click();
};

// Absolute zone settings and weekend mode for a group of KEL-06 controllers.
class TFormGrupUst : public TVirtForm {
    Q_OBJECT
public:
    explicit TFormGrupUst(DeviceContext& context, QWidget* parent = nullptr);

    struct Setting {
        QCheckBox* box;
        QLineEdit* edit;    // or
        QComboBox* dayList; // for the two day settings
        int param;
        int fallback;
    };
    std::vector<Setting> Settings;
    QRadioButton *RadioBtSet, *RadioBtSetHoliday, *RadioBtSetNormRegim;
    QPushButton *BtOK, *BtCancel;
    QLabel *LZdanie, *LNazvZdan, *LEtazh, *LNazvEtazh, *LTekTemp, *LTPod;

    void BtOKClick();
    // The zone list's answer to the temperature-summary query.
    void showZoneSummary(int minimum, int average, int maximum);
    void takeZoneSummary(const ZoneSummary& s) override { showZoneSummary(s.minTemp, s.avgTemp, s.maxTemp); }

private:
    void radioClicked();
};

} // namespace kelcon
