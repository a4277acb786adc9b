#include "system/KelconSystem.h"

#include "alarms/OutboxReplay.h"
#include "can/RegisterMirror.h"
#include "core/Cp1251.h"
#include "core/PeerSocket.h"
#include "core/Views.h"
#include "mqtt/DeviceJson.h"
#include "nodelink/CommandLog.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

#include <utility>

namespace kelcon {

NodeServer::Deps serverDeps(Console& c, std::function<void(UzelIdent, int, int)> forgotten) {
    return NodeServer::Deps{c.log(),
                            c.state(),
                            c.eventDb(),
                            c.clock(),
                            c.requests(),
                            c.dispatcher(),
                            c.alarms(),
                            c.errors(),
                            c.remoteNodes(),
                            c.popup(),
                            c.eventWriter(),
                            c.eventReader(),
                            [&c, forgotten](UzelIdent node, int number, int type) {
                                c.deleteRegisterRows(node, number, type);
                                if (forgotten)
                                    forgotten(node, number, type);
                            },
                            c.registerMirror()};
}

NodeClient::Deps clientDeps(Console& c) {
    return NodeClient::Deps{c.stateForOwners(), c.log(), c.view(), c.popup(), c.prompt()};
}

AlarmForwarder::Deps forwarderDeps(Console& c) {
    return AlarmForwarder::Deps{c.stateForOwners(), c.clock(), c.settings()};
}

InactivityCheck::Deps inactivityDeps(Console& c) {
    return InactivityCheck::Deps{c.stateForOwners(), c.clock(),  c.registerMirror(), c.requests(),
                                 c.adapter(),        c.alarms(), c.errors()};
}

KelconSystem::KelconSystem(ConsoleEnv env, Options options, QObject* parent)
    : QObject(parent), console_(std::move(env)), selfUpdate_(options.selfUpdate) {
    auto post = [this](const QString& text) { console_.log().PostEvent(text); };

    // A controller deleted from the register leaves the broker too.
    auto forgotten = [this](UzelIdent node, int number, int type) {
        if (mqtt_)
            mqtt_->forget(node, number, type);
    };
    server_ = std::make_unique<NodeServer>(serverDeps(console_, forgotten));
    connect(server_.get(), &NodeServer::recordsReceived, &console_, &Console::countReceived);
    client_ = std::make_unique<NodeClient>(clientDeps(console_));
    forwarder_ = std::make_unique<AlarmForwarder>(forwarderDeps(console_));
    inactivity_ = std::make_unique<InactivityCheck>(inactivityDeps(console_));
    mail_ = std::make_unique<AlarmMail>(post, options.mailTransport);
    outbox_ = std::make_unique<AlarmOutbox>(QDir(console_.folder()).filePath(QStringLiteral("kelcon.outbox")),
                                            post);
    UpdateClient::Hooks updateHooks;
    updateHooks.postEvent = post;
    updateHooks.quitProgram = options.quitProgram;
    updateHooks.progress = options.updateProgress;
    UpdateSettings updateSettings;
    updateSettings.selfUpdate = selfUpdate_;
    updateSettings.restart = options.restart;
    update_ = std::make_unique<UpdateClient>(
        updateSettings, options.launcher ? *options.launcher : processLauncher_, updateHooks);
    bridge1_ = std::make_unique<SerialBridge>(1, post);
    bridge2_ = std::make_unique<SerialBridge>(2, post);
    mqtt_ = std::make_unique<MqttPublisher>(
        MqttPublisher::Deps{console_.clock(), post, {}, [this](TUstr& u) { seedFromRegister(u); }});
    mqtt_->setInstallationId(mqttInstallationId(console_.folder()));
    mqtt_->setOutbox(outbox_.get());
    localLists_ = std::make_unique<LocalLists>(console_.registerMirror(), console_.clock(), console_.state(),
                                               [this, forgotten](UzelIdent node, int number, int type) {
                                                   console_.deleteRegisterRows(node, number, type);
                                                   forgotten(node, number, type);
                                               });
    settingsService().attach({bridge1_.get(), bridge2_.get()}, mail_.get());
    if (!selfUpdate_)
        settingsService().setSelfUpdateOff(
            QStringLiteral("Программа установлена из пакета и обновляется менеджером "
                           "пакетов; самообновление отключено"));

    // The bus side's ports.
    console_.setNodeRegistry(server_.get());
    console_.setRemoteLink(client_.get());
    console_.alarms().setDelivery(this);

    // Started after the adapter, in this order.
    console_.addPeerService(server_.get());
    console_.addPeerService(bridge1_.get());
    console_.addPeerService(bridge2_.get());
    for (SerialBridge* b : {bridge1_.get(), bridge2_.get()}) {
        b->setPeerName([this](const QHostAddress& a) { return peerNameOf(a); });
        // The same allow_ip as the node link and the tunnels: a serial line is no back door.
        b->setAdmission([this](const QHostAddress& a) { return server_->gate().filter().allows(a); });
    }

    // Loaded at start, then changed through the settings service; applied before the adapter's
    // first frame.
    connect(&console_, &Console::settingsChanged, this, &KelconSystem::applySettings);

    // The minute: expire, mail, [reopen, commit, reconnect, adapter], inactive, update, forwarding.
    PeriodicTasks& minute = console_.minuteTasks();
    minute.insertBefore(QStringLiteral("reopen"), QStringLiteral("expire"),
                        [this](const QDateTime&) { server_->ExpireIdleNodes(); });
    minute.insertBefore(QStringLiteral("reopen"), QStringLiteral("mail"),
                        [this](const QDateTime& now) { mail_->minuteTick(now); });
    minute.add(QStringLiteral("inactive"), [this](const QDateTime&) { inactivity_->CheckInactiveDevices(); });
    minute.add(QStringLiteral("update"),
               [this](const QDateTime&) { update_->minuteTick(console_.state().listWindowOpen()); });
    minute.add(QStringLiteral("forward"), [this](const QDateTime&) { forwarder_->retry(); });

    // The hour: [reopen hourly], arm the weekly update check, the daily time broadcast.
    PeriodicTasks& hour = console_.hourTasks();
    hour.add(QStringLiteral("update"), [this](const QDateTime& now) { update_->hourTick(now); });
    hour.add(QStringLiteral("time"), [this](const QDateTime& now) {
        if (now.time().hour() == 3 && console_.state().settings().timeSync)
            server_->sendTimeBroadcast();
    });

    attachCommandTrail();

    // The broker hears of every frame the device windows could show, and of the GSM nodes.
    connect(&console_.dispatcher(), &FrameDispatcher::frameForOpenDevice, mqtt_.get(), &MqttPublisher::frame);
    connect(server_.get(), &NodeServer::sensorsReceived, mqtt_.get(), &MqttPublisher::sensors);
    connect(&nodeTimer_, &QTimer::timeout, this, &KelconSystem::publishNodes);
    connect(&console_, &Console::stopped, mqtt_.get(), &MqttPublisher::shutDown);

    wireWeb();
}

// The building's number and name of the register row, for the broker's and the page's records.
void KelconSystem::seedFromRegister(TUstr& u) {
    const RegisterRow* row = console_.registerMirror().find(u.Uzel, u.NomerUstr, u.TypeUstr);
    if (!row)
        return;
    if (!row->nomZdan.isNull())
        u.NomZdan = std::uint8_t(row->nomZdan.toInt());
    if (row->nameZdan.isText())
        takeRegisterNames(u, {toCp1251(row->nameZdan.toString()), {}, {}, 0});
}

// The supervisors' web page: the frames and alarms the broker hears of, the GSM nodes, and the
// event database's readers for lists, trends and password checks.
void KelconSystem::wireWeb() {
    WebServer::Deps deps{
        console_.clock(),
        [this](const QString& text) { console_.log().PostEvent(text); },
        console_.eventReader(),
        console_.settings().fileName(),
        console_.log().eventFile(),
        [this] {
            QJsonArray nodes;
            for (const auto& e : server_->registry().entries()) {
                if (e->UzelIdent == 0)
                    continue;
                nodes.append(nodeContent(UzelIdent(e->UzelIdent), e->NameUzel,
                                         e->link ? dottedAddress(e->link->peerAddress()) : QString(),
                                         e->link && e->link->state() == QAbstractSocket::ConnectedState));
            }
            return QJsonDocument(nodes).toJson(QJsonDocument::Compact);
        },
        [this](TUstr& u) { seedFromRegister(u); }};
    web_ = std::make_unique<WebServer>(std::move(deps));
    connect(&console_.dispatcher(), &FrameDispatcher::frameForOpenDevice, web_.get(), &WebServer::frame);
    connect(server_.get(), &NodeServer::sensorsReceived, web_.get(), &WebServer::sensors);
    connect(&console_, &Console::stopped, web_.get(), &WebServer::stop);
}

void KelconSystem::applyWeb(const ConsoleSettings& s) {
    QString error;
    WebSettings web;
    try {
        SettingsStore::Batch batch(console_.settings());
        web = readWebSettings(console_.settings(), &error);
        batch.commit();
    } catch (const DbError& e) {
        console_.errors().report(e.text());
        return;
    }
    if (!error.isEmpty())
        console_.log().PostEvent(
            QStringLiteral("Веб-страница: неверное значение %1, веб-страница выключена").arg(error));
    web.bindIp = s.bindIp;
    web.allowIp = s.allowIp;
    web_->apply(web, s.neact02, s.neact06);
}

KelconSystem::~KelconSystem() {
    console_.shutDown();
    console_.alarms().setDelivery(nullptr);
    console_.setNodeRegistry(nullptr);
    console_.setRemoteLink(nullptr);
    console_.requests().setObserver(nullptr);
}

bool KelconSystem::start() {
    if (!console_.start())
        return false;
    if (!selfUpdate_)
        console_.log().PostEvent(QStringLiteral(
            "Программа установлена из пакета: обновления через менеджер пакетов, самообновление отключено"));
    // Alarms still waiting from the last run go out before any new one.
    replayAlarmOutbox(
        *outbox_, *mail_, *forwarder_, console_.state().settings().forwardAlarms,
        [this](const QString& text) { console_.log().PostEvent(text); },
        [this](const AlarmOutbox::Entry& e) { return mqtt_->restore(e); });
    applyWeb(console_.state().settings());
    try {
        commands_->open(trailDays(console_.settings().read(kTrailDaysKey)));
    } catch (const DbError&) {
        commands_->open(kTrailDefaultDays);
    }
    return true;
}

// Everything the trail hears of, in one place: this console's requests, the commands other consoles
// have it send, and the frames that may confirm a change (own bus, or relayed in remote mode).
void KelconSystem::attachCommandTrail() {
    commands_ =
        std::make_unique<CommandTracker>(console_.eventDb(), console_.clock(), console_.requests(),
                                         [this](const QString& text) { console_.log().PostEvent(text); });
    // Its rows go to the writer and its reads to the readers: a command never waits for the database.
    commands_->setWriter([this](const QString& sql, const DbParams& params) {
        console_.eventWriter().postStatement(sql, params);
    });
    commands_->setReader(&console_.eventReader());
    console_.requests().setObserver(commands_.get());
    connect(&console_.dispatcher(), &FrameDispatcher::frameForOpenDevice, commands_.get(),
            &CommandTracker::frameSeen);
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

QString KelconSystem::peerNameOf(const QHostAddress& address) const {
    QStringList lines;
    for (const auto& node : console_.remoteNodes())
        lines << node.entry();
    return PeerName(dottedAddress(address), lines);
}

void KelconSystem::applyMqtt(const ConsoleSettings& s) {
    mqtt_->apply(s.mqtt, s.nodeName, s.neact02, s.neact06);
    if (mqtt_->enabled() && !nodeTimer_.isActive())
        nodeTimer_.start(1000);
    else if (!mqtt_->enabled())
        nodeTimer_.stop();
}

// The GSM nodes the server knows, looked at once a second: the broker hears of changes only.
void KelconSystem::publishNodes() {
    for (const auto& e : server_->registry().entries()) {
        if (e->UzelIdent == 0)
            continue;
        const bool connected = e->link && e->link->state() == QAbstractSocket::ConnectedState;
        mqtt_->nodeState(UzelIdent(e->UzelIdent), e->NameUzel,
                         e->link ? dottedAddress(e->link->peerAddress()) : QString(), connected);
    }
}

void KelconSystem::applySettings(const ConsoleSettings& s) {
    const ConsoleSettings before = std::exchange(applied_, s);
    const Restarts differ = restartsBetween(before, s);
    // Start-up's settings are applied whole; later ones only where they changed.
    const Restarts changed = std::exchange(appliedOnce_, true) ? differ : ~Restarts();
    if (changed & Restart::Mail)
        mail_->setSettings(s.mail);
    if (changed & Restart::Update)
        applyUpdate(s);
    if (changed & Restart::Mqtt)
        applyMqtt(s);
    // At start-up the trail opens with its stored days (start()).
    if ((differ & Restart::Trail) && commands_)
        commands_->setKeepDays(trailDays(s.trailDays));
    if (changed & Restart::Bridges) {
        // The bridges listen where the node link does (bind_ip).
        const QHostAddress bind(s.bindIp);
        for (SerialBridge* b : {bridge1_.get(), bridge2_.get()}) {
            b->setListenAddress(bind.isNull() ? QHostAddress(QHostAddress::Any) : bind);
            if (b->idleTimeout() != s.bridgeIdle)
                b->setIdleTimeout(s.bridgeIdle);
        }
    }
    // The web page's own rows are read from the store each time: they are no keys of the table.
    if (console_.isRunning())
        applyWeb(s);
    if (!console_.isRunning()) {
        // Start-up: the bridges are loaded; the server starts after the adapter.
        if (s.com1)
            bridge1_->load(*s.com1);
        if (s.com2)
            bridge2_->load(*s.com2);
        return;
    }
    restartListeners(s, before, changed);
    // The node table may have been rewritten with the settings (it is no key of the table, and
    // SIGHUP cannot tell whether it was).
    try {
        server_->registry().refreshTunnelPorts();
    } catch (const DbError& e) {
        console_.errors().report(e.text());
    }
    if (s.autoUpdate && !before.autoUpdate)
        update_->setUpdatePending();
    if ((changed & Restart::Title) && console_.view())
        console_.view()->setTitle(applicationTitle(s));
}

void KelconSystem::restartListeners(const ConsoleSettings& s, const ConsoleSettings& before,
                                    Restarts changed) {
    const bool bindChanged = s.bindIp != before.bindIp;
    // A new port, bind address or allow-list holds at once: the server listens anew and the peers
    // it still lets in reconnect. The client takes a new port at its next connection.
    if (changed & Restart::NodeServer) {
        server_->stop();
        if (server_->start(s.remotePort) && s.remotePort != before.remotePort)
            console_.log().PostEvent(
                QStringLiteral("Перезапуск сервиса удаленного управления с новыми параметрами"));
    } else {
        if (changed & Restart::NodeLimits)
            server_->applyLimits();
        // A port that was taken stays wanted: a reload (SIGHUP) tries it again at once.
        if (!server_->isListening())
            server_->retryListen();
    }
    if (!(changed & Restart::Bridges))
        return;
    for (int n = 1; n <= 2; ++n) {
        SerialBridge* bridge = n == 1 ? bridge1_.get() : bridge2_.get();
        const std::optional<ComPortParams>& now = n == 1 ? s.com1 : s.com2;
        const std::optional<ComPortParams>& was = n == 1 ? before.com1 : before.com2;
        if (now && now != was)
            bridge->reconfigure(*now);
        if (bindChanged && bridge->isListening()) {
            bridge->stopListening();
            bridge->startListening();
        }
    }
}

void KelconSystem::applyUpdate(const ConsoleSettings& s) {
    UpdateSettings u = update_->settings();
    u.host = s.updateHost;
    u.autoUpdate = s.autoUpdate && selfUpdate_;
    u.selfUpdate = selfUpdate_;
    u.folder = console_.folder();
    update_->setSettings(u);
}

} // namespace kelcon
