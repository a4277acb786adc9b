#pragma once

#include "alarms/AlarmForwarder.h"
#include "alarms/AlarmOutbox.h"
#include "alarms/InactivityCheck.h"
#include "alarms/MailSender.h"
#include "mqtt/MqttPublisher.h"
#include "nodelink/LocalLists.h"
#include "nodelink/NodeClient.h"
#include "nodelink/NodeServer.h"
#include "serial/SerialBridge.h"
#include "system/Console.h"
#include "system/SettingsService.h"
#include "trail/CommandTracker.h"
#include "update/UpdateClient.h"
#include "web/WebServer.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace kelcon {

// What each subsystem is given of a console; KelconSystem wires with these, and tests that build
// one subsystem alone use them too.
// `forgotten` hears of every controller a delete takes out of the register (the MQTT topics go too).
NodeServer::Deps serverDeps(Console& console, std::function<void(UzelIdent, int, int)> forgotten = {});
NodeClient::Deps clientDeps(Console& console);
AlarmForwarder::Deps forwarderDeps(Console& console);
InactivityCheck::Deps inactivityDeps(Console& console);

// Every subsystem of the console, built and wired together in one place (the constructor), without
// windows. The program puts its windows around one of these; the end-to-end tests drive one
// headless.
class KelconSystem : public QObject, private AlarmDelivery {
    Q_OBJECT
public:
    struct Options {
        UpdateLauncher* launcher = nullptr; // unset: kelswap as a process
        std::function<void()> quitProgram;  // an update hands over: end the program
        MailTransportOptions mailTransport;
        std::function<void(int percent, bool visible)> updateProgress; // the main window's bar
        // False in an install of the distribution's package: the package manager updates it.
        bool selfUpdate = true;
        RestartAs restart; // how an update starts the program again
    };

    KelconSystem(ConsoleEnv env, Options options, QObject* parent = nullptr);
    ~KelconSystem() override;

    // Starts the console; false when the program must end.
    bool start();
    void shutDown() { console_.shutDown(); }
    // Where settings change while the program runs (the settings dialog, a service's SIGHUP).
    SettingsService& settingsService() { return console_.settingsService(); }

    Console& console() { return console_; }
    NodeClient& client() { return *client_; }
    NodeServer& server() { return *server_; }
    AlarmForwarder& forwarder() { return *forwarder_; }
    AlarmMail& mail() { return *mail_; }
    AlarmOutbox& outbox() { return *outbox_; }
    CommandTracker& commands() { return *commands_; }
    UpdateClient& update() { return *update_; }
    bool selfUpdate() const { return selfUpdate_; }
    SerialBridge& bridge(int n) { return n == 1 ? *bridge1_ : *bridge2_; }
    MqttPublisher& mqtt() { return *mqtt_; }
    WebServer& web() { return *web_; }
    // The lists of this console as its list windows read them.
    LocalLists& localLists() { return *localLists_; }

    void attachCommandTrail();

private:
    // AlarmDelivery: where the console's recorded alarms leave it.
    void forwardRecord(const TCanFrame& frame) override { forwarder_->ForwardAlarmRecord(frame); }
    void forwardText(const QByteArray& sapMessage) override { forwarder_->ForwardAlarmText(sapMessage); }
    void mailLine(const QString& line) override { mail_->addAlarmLine(line); }
    void publish(const Alarm& alarm) override {
        mqtt_->publishAlarm(alarm);
        web_->alarm(alarm);
    }

    // Console::settingsChanged: start-up's loading, then every change the settings service
    // applied. Compared with what was applied before by the keys' restart flags
    // (core/SettingsKeys.h), so only what changed is restarted.
    void applySettings(const ConsoleSettings& s);
    void restartListeners(const ConsoleSettings& s, const ConsoleSettings& before, Restarts changed);
    void applyUpdate(const ConsoleSettings& s);
    void applyMqtt(const ConsoleSettings& s);
    void publishNodes();
    void wireWeb();
    void seedFromRegister(TUstr& u);
    void applyWeb(const ConsoleSettings& s);
    QString peerNameOf(const QHostAddress& address) const;

    Console console_;
    bool selfUpdate_ = true;
    ProcessUpdateLauncher processLauncher_;
    std::unique_ptr<NodeServer> server_;
    std::unique_ptr<NodeClient> client_;
    std::unique_ptr<AlarmForwarder> forwarder_;
    std::unique_ptr<InactivityCheck> inactivity_;
    std::unique_ptr<AlarmMail> mail_;
    std::unique_ptr<AlarmOutbox> outbox_;
    std::unique_ptr<CommandTracker> commands_;
    std::unique_ptr<UpdateClient> update_;
    std::unique_ptr<SerialBridge> bridge1_, bridge2_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::unique_ptr<WebServer> web_;
    QTimer nodeTimer_;
    std::unique_ptr<LocalLists> localLists_;
    ConsoleSettings applied_;
    bool appliedOnce_ = false;
};

} // namespace kelcon
