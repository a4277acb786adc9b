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
#include <vector>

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
    QLineEdit* LETrailDays = nullptr;  // "хранить журнал команд, дней"
    QLineEdit* LEBridgeIdle = nullptr; // "закрывать молчащих клиентов через, с"
    QLabel* LUpdateOff = nullptr;      // why the update box is off, when it is (set at start)
    // "Общие"
    QCheckBox* ChBoxUpdate; // "автоматическое обновление"
    QLineEdit* EIP;         // "адрес сервера обновления:"
    QCheckBox* ChBoxOnlyRemote; // "только удаленное управление оборудованием"
    QCheckBox* ChBoxTimeSync; // "синхронизировать время с компьютером"
    QLineEdit* LEPort;        // "номер порта удаленной связи"
    QLineEdit* LENazv;        // "Заголовок программы "
    QLineEdit* LENeact02; // "KEL-02, KEL-04, KEL-08" under "максимальное время неактивности, в минутах"
    QLineEdit* LENeact06; // "KEL-06" under the same
    // "Подключения"
    QTableWidget* SGAdr;   // "Список адресов для подключения"
    QPushButton* BtAdd;    // "Добавить"
    QPushButton* BtEdit;   // "Изменить"
    QPushButton* BtDelete; // "Удалить"
    QLineEdit* LEBindIp;   // "адрес приема:" under "прием подключений"
    QLineEdit* LEAllowIp;  // "разрешенные адреса:"
    // "Управление"
    QCheckBox* ChBoxRazrIzmen; // "разрешить изменения по сети"
    QLineEdit* IzmPassw;       // "пароль  для изменения"
    // "Аварии"
    QCheckBox* ChBoxSendAlert; // "передавать сигналы аварий диспетчеру"
    QLineEdit* EAlert;         // "адрес компьютера диспетчера:"
    QCheckBox* ChBoxSendEmail; // "передавать сигналы аварий по E-mail"
    QLineEdit* LEdSMTP;        // "адрес SMTP сервера:"
    QLineEdit* LEdPort;        // "порт:"
    QLineEdit* LEdLogin;       // "логин:"
    QLineEdit* LEdPassword;    // "пароль:"
    QLineEdit* LEdTo;          // "получатели:"
    QLineEdit* LEdFrom;        // "от кого:"
    QLineEdit* LEdIdent;       // "тема:"
    QCheckBox* ChBoxNeedSSL;   // "сервер требует SSL/TLS-авторизацию"
    QPushButton* BtTest;       // "тест"
    // "Данные"
    QTableWidget* SGUzel;      // "Передача данных через удаленные узлы"
    QPushButton* BtUzelEdit;   // "Изменить"
    QPushButton* BtUzelDelete; // "Удалить"
    QPushButton* BtUzelAdd;    // "Добавить"
    // Below the tabs
    QPushButton* BtApply;  // "Сохранить"
    QPushButton* BtCancel; // "Отменить"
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
    // The control of a key of settingKeys(): loaded, collected and marked by the key's group.
    void bind(QLineEdit* edit, const char* key);
    void bind(QCheckBox* box, const char* key);
    void track(QLineEdit* edit, const QString& group);
    void track(QCheckBox* box, const QString& group);
    void enableDependents();
    void addAddress();
    void deleteRow(QTableWidget* grid, int columns);
    ComPortParams comParam(int n) const;
    MailSettings typedMail() const;
    // The controls as the settings service takes them.
    SettingsEdit edited() const;
    // The broker's first bad value naming its field, when the MQTT tab was edited.
    QString mqttProblem() const;

    struct Bound {
        const SettingKey* key;
        QLineEdit* edit;
        QCheckBox* box;
    };
    std::vector<Bound> bound_;

    SettingsService& settings_;
    OperatorPrompt* prompt_;
    QSet<QString> changed_;
    bool loading_ = true;
};

} // namespace kelcon
