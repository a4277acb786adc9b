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

} // namespace kelcon
