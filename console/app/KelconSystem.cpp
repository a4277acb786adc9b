#include "app/KelconSystem.h"

#include "alarms/OutboxReplay.h"

#include <QDir>

namespace kelcon {

KelconSystem::KelconSystem(ConsoleEnv env, Options options, QObject* parent)
    : QObject(parent), console_(std::move(env)) {
    auto post = [this](const QString& text) { console_.log().PostEvent(text); };

    server_ = std::make_unique<NodeServer>(console_);
    server_->install();

    client_ = std::make_unique<NodeClient>(console_);
    attachNodeClient(console_, *client_);

    forwarder_ = std::make_unique<AlarmForwarder>(console_);
    attachAlarmForwarder(console_, *forwarder_);
    server_->forwardAlarmText = [this](const QByteArray& sap) { forwarder_->ForwardAlarmText(sap); };
    attachInactivityCheck(console_, console_.view());

    mail_ = std::make_unique<TAlarmMail>(post, options.mailTransport);
    outbox_ = std::make_unique<AlarmOutbox>(QDir(console_.folder()).filePath(QStringLiteral("kelcon.outbox")),
                                            post);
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

    attachCommandTrail();

    bridge1_ = std::make_unique<SerialBridge>(1, post);
    bridge2_ = std::make_unique<SerialBridge>(2, post);
    console_.hooks().configureBridge = [this](int n, const TComParam& p) { bridge(n).load(p); };
    console_.hooks().bridgeListening = [this](int n) { return bridge(n).isListening(); };
}

KelconSystem::~KelconSystem() {
    console_.shutDown();
    console_.requests().setObserver(nullptr);
    console_.dispatcher().watchFrame = nullptr;
}

bool KelconSystem::start() {
    if (!console_.start())
        return false;
    applyLoadedSettings();
    // Alarms still waiting from the last run go out before any new one.
    replayAlarmOutbox(*outbox_, *mail_, *forwarder_, console_.state().settings.forwardAlarms,
                      [this](const QString& text) { console_.log().PostEvent(text); });
    try {
        commands_->open(trailDays(console_.settings().read(kTrailDaysKey)));
    } catch (const DbError&) {
        commands_->open(kTrailDefaultDays);
    }
    return true;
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
    u.autoUpdate = s.autoUpdate;
    u.folder = console_.folder();
    update_->setSettings(u);
}

// Everything the trail hears of, in one place: this console's requests, the commands other consoles
// have it send, and the frames that may confirm a change (own bus, or relayed in remote mode).
void KelconSystem::attachCommandTrail() {
    commands_ =
        std::make_unique<CommandTracker>(console_.eventDb(), console_.clock(), console_.requests(),
                                         [this](const QString& text) { console_.log().PostEvent(text); });
    console_.requests().setObserver(commands_.get());
    console_.dispatcher().watchFrame = [this](const TCanFrame& f, UzelIdent node) {
        commands_->frameSeen(f, node);
    };
    connect(client_.get(), &NodeClient::frameRelayed, commands_.get(), &CommandTracker::frameSeen);
    connect(server_.get(), &NodeServer::controllerCommand, commands_.get(),
            [this](const QString& address, UzelIdent node, quint32 word, const QByteArray& data, int result) {
                const bool request = (word & kServiceBit) != 0;
                commands_->commandReceived(address, node, word,
                                           request ? nullptr
                                                   : reinterpret_cast<const std::uint8_t*>(data.constData()),
                                           int(data.size()), result);
            });
}

} // namespace kelcon
