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
