/*
 * Assembles the console's subsystems around one Console and keeps them alive for the object's
 * lifetime. The constructor creates the node server and client, the alarm forwarder, the alarm
 * mail, the update client and two serial bridges. It connects them through the console's hook
 * functions, so the console's ticks and bridge calls reach them. start() starts the console and
 * then pushes the loaded mail and update settings. reloadSettings() reads the settings again,
 * applies them and restarts only what changed.
 */
#include "app/KelconSystem.h"

namespace kelcon {

KelconSystem::KelconSystem(ConsoleEnv env, Options options, QObject* parent)
    : QObject(parent), console_(std::move(env)), selfUpdate_(options.selfUpdate) {
    auto post = [this](const QString& text) { console_.log().PostEvent(text); };

    server_ = std::make_unique<NodeServer>(console_);
    server_->install();

    client_ = std::make_unique<NodeClient>(console_);
    attachNodeClient(console_, *client_);

    forwarder_ = std::make_unique<AlarmForwarder>(console_);
    attachAlarmForwarder(console_, *forwarder_);
    // The server hands alarm text straight to the forwarder, which was created just above.
    server_->forwardAlarmText = [this](const QByteArray& sap) { forwarder_->ForwardAlarmText(sap); };
    attachInactivityCheck(console_, console_.view());

    mail_ = std::make_unique<TAlarmMail>(post, options.mailTransport);
    console_.hooks().addAlarmMailLine = [this](const QString& line) { mail_->AddAlarmLine(line); };
    console_.hooks().mailMinuteTick = [this](const QDateTime& now) { mail_->MinuteTick(now); };

    TUpdateClient::Hooks updateHooks;
    updateHooks.postEvent = post;
    updateHooks.quitProgram = options.quitProgram;
    updateHooks.progress = options.updateProgress;
    update_ = std::make_unique<TUpdateClient>(
        UpdateSettings{}, options.launcher ? *options.launcher : processLauncher_, updateHooks);
    console_.hooks().updateMinuteTick = [this](bool listOpen) { update_->MinuteTick(listOpen); };
    console_.hooks().updateHourTick = [this](const QDateTime& now) { update_->HourTick(now); };

    bridge1_ = std::make_unique<SerialBridge>(1, post);
    bridge2_ = std::make_unique<SerialBridge>(2, post);
    console_.hooks().configureBridge = [this](int n, const TComParam& p) { bridge(n).load(p); };
    console_.hooks().bridgeListening = [this](int n) { return bridge(n).isListening(); };
}

KelconSystem::~KelconSystem() {
    // The body runs before any member is destroyed, so the console shuts down while the subsystems
    // its hooks reach still exist.
    console_.shutDown();
}

bool KelconSystem::start() {
    if (!console_.start())
        return false;
    applyLoadedSettings();
    if (!selfUpdate_)
        console_.log().PostEvent(QStringLiteral(
            "Программа установлена из пакета: обновления через менеджер пакетов, самообновление отключено"));
    return true;
}

void KelconSystem::reloadSettings() {
    // Copied before the settings are overwritten, so the comparisons below see the old values.
    const TSettings before = console_.state().settings;
    console_.state().settings =
        loadSettings(console_.settings(), [this](const QString& text) { console_.log().PostEvent(text); });
    const TSettings& now = console_.state().settings;
    applyLoadedSettings();
    // A bridge is reconfigured only when the new settings name a port that differs from the old
    // one. A port that is dropped leaves the bridge as it was.
    if (now.com1 && now.com1 != before.com1)
        bridge1_->reconfigure(*now.com1);
    if (now.com2 && now.com2 != before.com2)
        bridge2_->reconfigure(*now.com2);
    // The server restarts only on a port change, and the event is posted only when that start
    // succeeds.
    if (now.remotePort != before.remotePort && server_->start(now.remotePort))
        console_.log().PostEvent(QStringLiteral("Перезапуск сервиса удаленного управления с новыми параметрами"));
}

void KelconSystem::applyLoadedSettings() {
    const TSettings& s = console_.state().settings;
    MailSettings m;
    m.sendMail = s.sendMail;
    m.smtpAddr = s.smtpAddr;
    m.smtpPort = s.smtpPort;
    m.sslMail = s.sslMail;
    m.fromMail = s.fromMail;
    m.toMail = s.toMail;
    m.logMail = s.logMail;
    m.passMail = s.passMail;
    m.subjMail = s.subjMail;
    mail_->setSettings(m);

    UpdateSettings u = update_->settings();
    u.host = s.updateHost;
    // A package install keeps selfUpdate_ false, so automatic updates stay off whatever the
    // settings say.
    u.autoUpdate = s.autoUpdate && selfUpdate_;
    u.folder = console_.folder();
    update_->setSettings(u);
}

} // namespace kelcon
