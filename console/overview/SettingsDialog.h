#pragma once

#include "overview/MqttTab.h"
#include "system/SettingsService.h"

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

class OperatorPrompt;

// "Настройки" (TSettingForm): the node's settings on six tabs. Only the groups the operator
// changed are saved; every field is checked before anything is stored. What "Сохранить" stores
// and applies is the settings service's (SettingsService::save); the dialog shows and collects.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(SettingsService& settings, OperatorPrompt* prompt, QWidget* parent = nullptr);

    // F1: the operator's guide at the dialog's section; unset: no help.
    std::function<void(const QString& section)> showHelp;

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
    // The controls as the settings service takes them.
    SettingsEdit edited() const;

    SettingsService& settings_;
    OperatorPrompt* prompt_;
    QSet<QString> changed_;
    bool loading_ = true;
};

} // namespace kelcon
