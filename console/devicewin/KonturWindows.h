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

} // namespace kelcon
