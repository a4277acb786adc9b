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

} // namespace kelcon
