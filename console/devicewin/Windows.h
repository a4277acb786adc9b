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

    QLabel* LNomSetUstr;        // "сетевой ID: " and the device's number
    QLabel* LZdanie;            // "здание ID: " and the building's number
    QLabel* LNazvZdan;          // "название: " and the building's name
    QGroupBox* GrBoxZapros;     // "запрос на изменение параметра"
    QPushButton* BtZaprDec;     // "уменьшить"
    QPushButton* BtZaprInc;     // "увеличить"
    QGroupBox* SutPanel;        // "суточное понижение температуры"
    QGroupBox* NedelPanel;      // "недельное понижение температуры"
    TaggedEdit ESutUm;          // "понижение на" … "°C"
    TaggedEdit EBegSutUm;       // "с" … "часов"
    TaggedEdit EEndSutUm;       // "по" … "часов"
    TaggedEdit ENedelUm;        // "понижение на" … "°C"
    TaggedEdit EBegTimeNedelUm; // "с"
    TaggedEdit EBegDayNedel;    // "часов"
    TaggedEdit EEndTimeNedelUm; // "по"
    TaggedEdit EEndDayNedel;    // "часов"
    QWidget* Panel3;            // the circuit's own fields (per window)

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
    TaggedEdit ENomCurve; // "кривая"
    TaggedEdit EMinTemp;  // "t° min"
    TaggedEdit EUstObrat; // "t°обр.max"
    QLabel* LNomKont;     // "контур №: " and the circuit's number
    QLabel* LNazvKont;    // "название: " and the circuit's name
    QLabel* LTekTemp;     // "t° подачи = " or "t° гвс = " (set per circuit)
    QLabel* LObrTekTemp;  // "t° обратки = " or "t° рец = " (set per circuit)
    QLabel* LTypeUpr;     // "тип управления: …" (set per circuit)
    QLabel* LZapusk;      // the start-up state (set per circuit)
    ClickLabel* LTPod;    // the supply temperature (set per device)
    ClickLabel* LTObr;    // the return temperature (set per device)
    QPushButton* btCurve; // "кр"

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
    TaggedEdit ENomCurve; // "кривая"
    TaggedEdit EMinTemp;  // "t° min"
    QLabel* LNomKont;     // "контур №: " and the circuit's number
    QLabel* LNazvKont;    // "название: " and the name, or "рециркуляция"
    QLabel* LTekTemp;     // "t° подачи = "
    QLabel* LTypeUpr;     // "тип управления: …" (set per circuit)
    QLabel* LZapusk;      // the start-up state (set per circuit)
    ClickLabel* LTPod;    // the supply temperature (set per device)
    QPushButton* btCurve; // "кр"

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
    TaggedEdit EMinTemp; // "t° поддерж"
    QLabel* LNomKont;    // "тепл.зона ID: " or "контур №: " and the number
    QLabel* LNazvKont;   // "название: " and the zone's or circuit's name
    QLabel* LTekTemp;    // "t°зоны = " or "t° контура = " (set per circuit)
    QLabel* LTypeUpr;    // "тип упр. контура: …" (set per circuit)
    QLabel* LEtazh;      // "этаж ID: " and the floor's number
    QLabel* LNazvEtazh;  // "название: " and the floor's name
    ClickLabel* LTPod;   // the temperature (set per device)
    QPushButton* BtDopolnit; // "включить режим "выходные"" or "включить нормальный режим"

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
    TaggedEdit EGVS;     // "поддерж. t° ГВС"
    TaggedEdit ERecGVS;  // "разница рец. и ГВС" (KEL-08)
    QLabel* LTekTemp;    // "t° ГВС = "
    QLabel* LRecTekTemp; // "t° рец = " (KEL-08)
    ClickLabel* LTGVS;   // the hot-water temperature (set per device)
    ClickLabel* LTRec;   // the recirculation temperature (set per device)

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

    QLabel* LNomSetUstr; // "сетевой номер №: " and the device's number
    QLabel* LNazvZdan;   // "название: " and the building's name
    QLabel* LZdanie;     // "здание ID: " and the building's number
    QLabel* LTekTemp;    // "t° подачи = "
    QLabel* LObrTekTemp; // "t° обратки = "
    QLabel* LDeltaObr; // "макс.дельта t° обратки" or "минимальная t° обратки" (KEL-08)
    QLabel* LKolStup;       // "количество ступеней: …" (set per device)
    QLabel* LKolKotl;       // the number of boilers (set per device)
    QLabel* LPoddReserv;    // "t°резерв. котла"
    ClickLabel* LTPod;      // the supply temperature (set per device)
    ClickLabel* LTObr;      // the return temperature (set per device)
    QLineEdit* ENomCurve;   // "поддерживаемая t°" (a number or "адапт.")
    QLineEdit* EMinTemp;    // "макс. дельта t° обратки" (KEL-08)
    QLineEdit* ERotKotl;    // "ротация котлов" ("вкл" or "выкл")
    QLineEdit* EPoddReserv; // "t°резерв. котла"
    QPushButton* BtZaprDec; // "уменьшить"
    QPushButton* BtZaprInc; // "увеличить"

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

    QLabel* LNazvZdan;        // "название: " and the building's name
    QLabel* LZdanie;          // "здание ID: " and the building's number
    QLabel* LNomSetUstr;      // "сетевой ID: " and the device's number
    QLabel* Label1;           // "сообщения:"
    QLabel* LTUlicy;          // "t° улицы ="
    ClickLabel* LSoobs;       // the outside temperature, with the weekend or stop mark (set per device)
    QListWidget* ListAvar;    // the controller's alarms (set per device)
    QPushButton* BtDopolnit;  // "дополнительно"
    QLabel* LDavlName[3];     // a sensor's name and ":" (set per device)
    ClickLabel* LDavlZnac[3]; // that sensor's value (set per device)
    QLabel* LLastCommand;     // the state of the last command sent to this controller
    QLabel* LSilent;          // "нет данных", or the time of the last report of a silent controller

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
    // Whether the controller reported since the window opened; the silence line follows the clock.
    bool heard() const { return context().lastReport().isValid(); }

private:
    void showSilence();

    QWidget* plant_;
    QWidget* side_;
    QTimer* silenceTimer_;
    int davlEntry_[3] = {-1, -1, -1}; // the sensor entry each label pair shows
};

class TFormCommKel08 : public CommWindowBase {
    Q_OBJECT
public:
    explicit TFormCommKel08(DeviceContext& context, QWidget* parent = nullptr);

    struct KonturView {
        QGroupBox* panel;
        Picture* ImNasos;  // the pump (picture per state)
        Picture* ImKlap;   // the valve (picture per state)
        QLabel* LZapusk;   // the start-up state (set per circuit)
        QLabel* LNazvKont; // "1 контур: " … "4 контур: " and the circuit's name
        ClickLabel* LT;    // the circuit's temperature (set per device)
    };
    KonturView Kontur[4];
    QLabel* LNazvGVS; // "контур ГВС и рециркуляции ГВС: ", or that it is off or not used
    QWidget* PanelGVS;
    Picture* ImGVS;    // the hot-water pump (picture per state)
    Picture* ImRecGVS; // the recirculation pump (picture per state)
    ClickLabel* LTGVS; // the hot-water temperature (set per device)
    ClickLabel* LTRec; // the recirculation temperature (set per device)
    QLabel* LKontKotl; // "контур котлов:"
    QWidget* PanelKotlov;
    Picture* ImKot[3];        // the boilers (picture per state)
    Picture* ImStup2Kot[3];   // their second stages (picture per state)
    Picture* ImNasKot[3];     // their pumps (picture per state)
    QProgressBar* PBarKot[3]; // their modulation (set per device)
    ClickLabel* LTPodacKot;   // the boilers' supply temperature (set per device)
    ClickLabel* LTObrKot;     // the boilers' return temperature (set per device)
    ClickLabel* LReserv;      // "резерв"
    Picture* ImPodpit;        // the make-up valve (picture per state)
    QLabel* LTPodpit;         // how long the make-up valve has been open (set per device)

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
    QRadioButton* RbWeekEnd; // "включить режим "выходные"" or "включить нормальный режим"
    QRadioButton* RbOstanov; // ""остановить"" (hidden on a weekend or stop)
    QRadioButton* RbSbrAvar; // "сбросить аварии"
    QPushButton* Button1;    // "Выполнить"
    QPushButton* Button2;    // "Отменить"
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
    QRadioButton* RadioBtSet;          // "Установить значение"
    QRadioButton* RadioBtSetHoliday;   // "Включить режим "выходные""
    QRadioButton* RadioBtSetNormRegim; // "Вернуть нормальный режим"
    QPushButton* BtOK;                 // "Выполнить"
    QPushButton* BtCancel;             // "Отменить"
    QLabel* LZdanie;                   // "здание № : " and the building's number
    QLabel* LNazvZdan;                 // the building's name (set per group)
    QLabel* LEtazh;                    // "этаж № : " and the floor's number
    QLabel* LNazvEtazh;                // the floor's name (set per group)
    QLabel* LTekTemp; // "t° на этаже =", "t° в здании = " or "t° в зданиях = "
    QLabel* LTPod;    // "-- °C", then the floor's temperatures

    void BtOKClick();
    // The zone list's answer to the temperature-summary query.
    void showZoneSummary(int minimum, int average, int maximum);
    void takeZoneSummary(const ZoneSummary& s) override { showZoneSummary(s.minTemp, s.avgTemp, s.maxTemp); }

private:
    void radioClicked();
};

} // namespace kelcon
