#pragma once

#include "alarms/AlarmRecorder.h"
#include "can/Adapter.h"
#include "can/DeviceRegister.h"
#include "can/FrameDispatcher.h"
#include "can/RegisterMirror.h"
#include "can/RequestSender.h"
#include "core/ConsoleState.h"
#include "core/DateTime.h"
#include "core/DbErrorReporter.h"
#include "core/EventLog.h"
#include "core/PeriodicTasks.h"
#include "storage/CommitScheduler.h"
#include "storage/Db.h"
#include "storage/EventReader.h"
#include "storage/EventWriter.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"
#include "storage/SettingsStore.h"
#include "system/SettingsService.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <thread>
#include <vector>

namespace kelcon {

class AlarmPopup;
class MainView;
class OperatorPrompt;

// What the console is given from outside: its folder, its clock, its windows and where the
// adapter library comes from.
struct ConsoleEnv {
    QString folder;
    // Where the event database lives when not where the settings say ("host/port:path" on a
    // server, or a file); empty: the "dbpath" setting, else kelcon.fdb in the folder.
    QString eventDatabase;
    const Clock* clock = nullptr;
    OperatorPrompt* prompt = nullptr;
    MainView* view = nullptr;
    AlarmPopup* popup = nullptr;
    Adapter::Loader loadAdapterLibrary; // unset: libucanx.so through the system's search
    // Pause between attempts at a locked event database; tests pass a no-op.
    std::function<void(int ms)> pause;
    // False: the caller drives tick() itself (tests with a manual clock); no timer of our own.
    bool ownTimer = true;
};

class NodeRegistry;
class PeerService;
class RemoteLink;

// The running console without its windows: start-up, the one-second tick and shutdown, and the
// objects every frame and request passes through. The rest of the system plugs in through a few
// interfaces (node registry, remote link, peer services, alarm delivery) and the ordered minute
// and hour task lists; windows watch its signals and those of dispatcher(), alarms() and the
// node client.
class Console : public QObject {
    Q_OBJECT
public:
    explicit Console(ConsoleEnv env, QObject* parent = nullptr);
    ~Console() override;

    // False: the program must end (exit code 0); the operator has been told why.
    bool start();
    // Leaves the program in order; safe to call twice.
    void shutDown();
    // "Вы&ход": asks, and shuts down on Yes.
    bool confirmExit();

    // One tick at the clock's time; the timer calls it every second.
    void tick();
    bool isRunning() const { return running_; }

    // The node-link server's registry: relays, GSM nodes behind controllers, node names.
    void setNodeRegistry(NodeRegistry* registry);
    // The link of remote mode: requests, the minute's reconnection, the shutdown's close.
    void setRemoteLink(RemoteLink* link);
    // Started in the order added, after the adapter; stopped in that order at shutdown.
    void addPeerService(PeerService* service) { services_.push_back(service); }
    // Built with the console's own tasks ("reopen", "commit", "reconnect", "adapter" each minute,
    // "reopen hourly" each hour); the system inserts its own around them.
    PeriodicTasks& minuteTasks() { return minuteTasks_; }
    PeriodicTasks& hourTasks() { return hourTasks_; }

    // New settings (from the settings service: start-up's loading, the settings dialog, SIGHUP):
    // kept in the state, then settingsChanged() tells every subsystem that applies them.
    void changeSettings(const ConsoleSettings& settings);

    const ConsoleState& state() const { return state_; }
    // For the flags' owners (adapter, node client, alarm recorder, forwarder, inactivity check,
    // list window): each setter asks for its owner's key, so this hands out nothing else.
    ConsoleState& stateForOwners() { return state_; }
    // Records the node-link server relayed: they count with the polled frames on the status line.
    void countReceived(quint32 n) { state_.addReceivedFrames({}, n); }
    EventLog& log() { return log_; }
    DbErrorReporter& errors() { return errors_; }
    AlarmRecorder& alarms() { return alarms_; }
    DbConnection& eventDb() { return eventDb_; }
    SettingsStore& settings() { return settingsStore_; }
    // Where settings are loaded (start-up, SIGHUP) and changed (the settings dialog).
    SettingsService& settingsService() { return settingsService_; }
    Adapter& adapter() { return adapter_; }
    FrameDispatcher& dispatcher() { return dispatcher_; }
    LogIndexBuilder& logIndex() { return logIndex_; }
    DeviceRegister& deviceRegister() { return register_; }
    // The one writer of frames, register rows and alarm rows, and the register it keeps in step.
    EventWriter& eventWriter() { return writer_; }
    // Remote data queries on attachments of their own.
    EventReader& eventReader() { return reader_; }
    RegisterMirror& registerMirror() { return mirror_; }
    // Every row of a controller leaves SPISKEL (the inactive list's delete), through the writer.
    void deleteRegisterRows(UzelIdent node, int number, int type);
    RequestSender& requests() { return requests_; }
    const Clock& clock() const { return *env_.clock; }
    OperatorPrompt* prompt() const { return env_.prompt; }
    MainView* view() const { return env_.view; }
    AlarmPopup* popup() const { return env_.popup; }
    const QString& folder() const { return env_.folder; }
    const QList<SettingsStore::RemoteNode>& remoteNodes() const { return remoteNodes_; }
    // A saved or reloaded list: peers are named by it from the next line on.
    void setRemoteNodes(const QList<SettingsStore::RemoteNode>& nodes) { remoteNodes_ = nodes; }

    QString applicationTitle() const { return kelcon::applicationTitle(state_.settings()); }

    // The event database is on a Firebird server (not a file the embedded engine opens here).
    bool eventDbOnServer() const;
    // The hourly renewal is under way: the writer and the readers are letting go.
    bool renewing() const { return renewing_; }

signals:
    void settingsChanged(const kelcon::ConsoleSettings& settings);
    void stopped();
    // The hourly renewal has asked the writer to attach afresh (tests wait for it).
    void renewed();

private:
    bool openEventDatabase();
    void usePlansWithIndex();
    void alarmSignal();
    void wireEventWriter();
    // Closed or failing: attach the file again; "hourly" also renews a healthy attachment.
    void reopenEventDatabase(bool hourly);
    // The hour's reopen, without waiting on this thread: the writer and the readers let go on a
    // thread of their own, then finishRenewal() attaches again here.
    void renewEventDatabase();
    void finishRenewal();
    QString nameOfNode(UzelIdent node) const;

    ConsoleEnv env_;
    ConsoleState state_;
    EventLog log_;
    DbErrorReporter errors_;
    DbConnection eventDb_;
    SettingsStore settingsStore_;
    SettingsService settingsService_{*this};
    FrameLog frameLog_;
    DeviceRegister register_;
    AlarmRecorder alarms_;
    FrameDispatcher dispatcher_;
    EventWriter writer_;
    EventReader reader_;
    RegisterMirror mirror_;
    QueuedFrameStore store_;
    Adapter adapter_;
    RequestSender requests_;
    CommitScheduler commits_;
    LogIndexBuilder logIndex_;
    QString logIndexMonth_; // the month table being written when the log index was last looked at
    QTimer timer_;
    NodeRegistry* registry_ = nullptr;
    RemoteLink* link_ = nullptr;
    std::vector<PeerService*> services_;
    PeriodicTasks minuteTasks_;
    PeriodicTasks hourTasks_;
    QList<SettingsStore::RemoteNode> remoteNodes_;
    QDateTime lastMinuteRun_; // two ticks within one second 0 must not run a minute twice
    bool running_ = false;
    bool started_ = false;
    std::thread renewal_;
    bool renewing_ = false;
};

} // namespace kelcon
