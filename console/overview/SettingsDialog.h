#pragma once

#include "alarms/MailMessage.h"
#include "overview/MqttTab.h"
#include "storage/Settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTableWidget>

#include <functional>

class QFormLayout;

namespace kelcon {

class Console;

// What saving the settings changes in the running program beyond the console's state.
struct SettingsHooks {
    std::function<bool(quint16 port)> restartServer;                     // true when listening again
    std::function<void(int bridge, const TComParam&)> reconfigureBridge; // applies, starts or stops
    std::function<TComParam(int bridge)> bridgeParam;                    // what the bridge runs with now
    std::function<void()> settingsApplied;                               // mail and update settings
    std::function<void()> requestUpdateCheck;
    std::function<void()> remoteListChanged;
    std::function<void()> titleChanged;
    std::function<void(const MailSettings&)> sendTestLetter;
    std::function<void(const QString& section)> showHelp;       // F1
    std::function<void()> nodeTableChanged;                     // SPISUZEL was rewritten
    std::function<void(const QString& value)> trailDaysChanged; // trail_days as stored
    // Why the program does not update itself (an install of the package); empty: it does.
    QString selfUpdateOff;
};

// "Настройки" (TSettingForm): the node's settings on six tabs. Only the groups the operator
// changed are saved; every field is checked before anything is stored.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(Console& console, SettingsHooks hooks, QWidget* parent = nullptr);

    // "Сохранить": false (the dialog stays open, nothing stored) after a message naming the field.
    bool save();
    // "Отменить": asks when something was changed.
    void cancel();
    // The first field that cannot be stored, as the operator's message; empty when all are fine.
    QString validate() const;

    const QSet<QString>& changedGroups() const { return changed_; }

    // The controls, by their names.
    QTabWidget* tabs = nullptr;
    QLineEdit* LETrailDays = nullptr;
    QLabel* LUpdateOff = nullptr; // the reason the update box is off, when it is
    QLineEdit *EIP, *LENeact02, *LENeact06, *LEPort, *LENazv, *IzmPassw, *EAlert, *LEBindIp, *LEAllowIp;
    QCheckBox *ChBoxUpdate, *ChBoxOnlyRemote, *ChBoxTimeSync, *ChBoxRazrIzmen, *ChBoxSendAlert,
        *ChBoxSendEmail, *ChBoxNeedSSL;
    QLineEdit *LEdSMTP, *LEdPort, *LEdLogin, *LEdPassword, *LEdTo, *LEdFrom, *LEdIdent;
    QTableWidget *SGAdr, *SGUzel;
    QPushButton *BtAdd, *BtEdit, *BtDelete, *BtUzelEdit, *BtUzelDelete, *BtUzelAdd, *BtTest, *BtApply,
        *BtCancel;
    struct ComControls {
        QCheckBox* on;
        QComboBox *speed, *bits, *stop, *parity;
        QLineEdit* port;
    };
    ComControls com[2];
    MqttTab mqtt;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    QWidget* generalTab();
    QWidget* connectionsTab();
    QWidget* controlTab();
    QWidget* alarmsTab();
    QWidget* dataTab();
    void load();
    void showSelfUpdateOff(QWidget* page, QFormLayout* form);
    void mark(const QString& group);
    void track(QLineEdit* edit, const QString& group);
    void track(QCheckBox* box, const QString& group);
    void enableDependents();
    void addAddress();
    void deleteRow(QTableWidget* grid, int columns);
    TComParam comParam(int n) const;
    MailSettings typedMail() const;
    void apply();

    Console& console_;
    SettingsHooks hooks_;
    QSet<QString> changed_;
    bool loading_ = true;
};

} // namespace kelcon
