/*
 * Builds the console core and drives it. The constructor wires adapter frames into the dispatcher
 * and gives the event log, dispatcher and device register their views, database, hooks and name
 * lookups. start() opens the event database, loads and applies the settings, brings up the
 * adapter, starts the log index build, the timer and the optional hooks. tick() then runs every
 * second: it updates the status text, polls the adapter, blinks the alarm, and runs minute and
 * hour tasks. shutDown() takes all this down in order.
 */
#include "core/Console.h"

#include "core/Views.h"
#include "storage/Schema.h"

#include <QThread>

namespace kelcon {

namespace {
const QString kDefaultTitle = QStringLiteral("Диспетчеризация KEL");
}

Console::Console(ConsoleEnv env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      log_(env_.folder, *env_.clock),
      eventDb_(TransactionMode::ReadCommitted),
      settingsStore_(databasePath(env_.folder, kSettingsDbFile)),
      frameLog_(eventDb_),
      register_(eventDb_, *env_.clock),
      dispatcher_(state_, frameLog_, register_, log_),
      adapter_(state_, log_, *env_.clock,
               env_.loadAdapterLibrary ? env_.loadAdapterLibrary : Adapter::Loader([] { return loadUcanx(); })),
      requests_(state_, adapter_),
      commits_([this] { eventDb_.commit(); })
{
    // Every frame the adapter delivers is dispatched at once with its receive time and node 0.
    adapter_.setFrameSink([this](const TCanFrame& f, const QDateTime& t) { dispatcher_.dispatch(f, t, 0); });
    log_.setMainView(env_.view);
    log_.setAlarmPopup(env_.popup);
    log_.setDatabase(&eventDb_);
    // The hook is looked up when a line arrives, not when the lambda is made, so a mail hook set
    // after construction is still used and an unset one drops the line.
    log_.setMailHook([this](const QString& line) {
        if (hooks_.addAlarmMailLine)
            hooks_.addAlarmMailLine(line);
    });
    dispatcher_.setMainView(env_.view);
    // The same late lookup: with no nodeName hook every node's name is empty.
    auto nodeName = [this](UzelIdent node) { return hooks_.nodeName ? hooks_.nodeName(node) : QString(); };
    register_.setNodeName(nodeName);
    AlarmNames names;
    names.buildingName = [this](UzelIdent node, int number, int type) { return buildingName(node, number, type); };
    names.nodeName = nodeName;
    // AlarmNames is captured by value, but its functions capture this, so the dispatcher's
    // alarmText may only be called while this Console exists.
    dispatcher_.alarmText = [names](const TCanFrame& f, UzelIdent node) { return AlarmText(f, node, names); };
    dispatcher_.onDatabaseError = [this](const QString& text) { reportDatabaseError(text); };
    // Each transaction the database opens marks the commit scheduler dirty, which is how it learns
    // there is something to commit.
    eventDb_.setTransactionStarted([this] { commits_.markDirty(); });
    connect(&logIndex_, &LogIndexBuilder::tableIndexed, this, [this](const QString& table, qint64 ms) {
        // Milliseconds become seconds with one decimal and a comma: 12340 ms gives "12.3" and then
        // "12,3".
        const QString seconds = QString::number(double(ms) / 1000.0, 'f', 1).replace('.', ',');
        log_.PostEvent(QStringLiteral("Построен индекс журнала %1 за %2 с").arg(table, seconds));
    });
    connect(&logIndex_, &LogIndexBuilder::tableFailed, this, [this](const QString& table, const QString& error) {
        // An empty table name means the index build failed as a whole rather than for one table.
        log_.PostEvent(table.isEmpty()
                           ? QStringLiteral("Не удалось построить индексы журнала: ") + error
                           : QStringLiteral("Не удалось построить индекс журнала %1: %2").arg(table, error));
    });
    commits_.setErrorHandler([this](const QString& text) { reportDatabaseError(text); });

    timer_.setInterval(1000);
    // A database error thrown anywhere in a tick is reported here and goes no further, so the
    // timer keeps firing.
    connect(&timer_, &QTimer::timeout, this, [this] {
        try {
            tick();
        } catch (const DbError& e) {
            reportDatabaseError(e.text());
        }
    });
}

Console::~Console()
{
    // The started_ guard in shutDown makes this a no-op after an explicit shutdown or exit.
    shutDown();
}

void Console::reportDatabaseError(const QString& text)
{
    log_.PostEvent(text);
    // Without a prompt the failure is only in the event log.
    if (env_.prompt)
        env_.prompt->error(text);
}

QString Console::buildingName(UzelIdent node, int number, int type)
{
    QString name;
    // Looks up the building of a device by node, device number and type. With no matching row the
    // name stays empty.
    eventDb_.forEach(QStringLiteral("select NameZdan from SPISKEL where UzelIdent=:Uzel_ID and PriborNo=:NomerUstr "
                                    "and TypeNo=:TypeUstr"),
                     {{QStringLiteral("Uzel_ID"), node}, {QStringLiteral("NomerUstr"), number},
                      {QStringLiteral("TypeUstr"), type}},
                     [&](const DbRow& row) {
                         name = row.toString(QStringLiteral("NAMEZDAN")).trimmed();
                         return false;
                     });
    return name;
}

QString Console::applicationTitle() const
{
    const QString name = state_.settings.nodeName.trimmed();
    return name.isEmpty() ? kDefaultTitle : name;
}

bool Console::openEventDatabase()
{
    // Up to three attempts. openDatabases returns 0 on success. The pause of 1000 ms comes only
    // between attempts, never after the third, and is skipped when no pause function is given.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (openDatabases(env_.folder, eventDb_, env_.eventDatabase) == 0)
            return true;
        if (attempt < 3 && env_.pause)
            env_.pause(1000);
    }
    return false;
}

bool Console::start()
{
    try {
        // On a database that will not open, start ends before the settings are read and before the
        // timer starts. running_ stays false.
        if (!openEventDatabase()) {
            if (env_.prompt)
                env_.prompt->information(QStringLiteral("Файл Kelcon.fdb поврежден или заблокирован\n"
                                                        "Попробуйте снова, разблокируйте или удалите файл"));
            return false;
        }
        // Messages from loading the settings go to the event log.
        state_.settings = loadSettings(settingsStore_, [this](const QString& text) { log_.PostEvent(text); });
        applySettings();

        // In remote-control-only mode the local adapter is set up neither here nor by the minute
        // tasks.
        if (!state_.settings.remoteControlOnly)
            adapter_.setUp();
        // The current month's table name is kept so hourTasks can see when the month changes and
        // start a build for the new one.
        logIndexMonth_ = frameLogTableName(env_.clock->now().date());
        logIndex_.start(eventDb_.fileName(), logIndexMonth_);

        if (env_.ownTimer)
            timer_.start();
        // Both flags are set before the hooks run, so shutDown still tears down if a later step
        // throws.
        running_ = true;
        started_ = true;

        // Only a true answer from the server hook is logged; an unset hook starts nothing.
        if (hooks_.startServer && hooks_.startServer(state_.settings.remotePort))
            log_.PostEvent(QStringLiteral("Старт сервиса удаленного управления"));
        for (int bridge : {1, 2}) {
            if (hooks_.bridgeListening && hooks_.bridgeListening(bridge))
                log_.PostEvent(QStringLiteral("COM%1: Старт сервиса удаленного доступа").arg(bridge));
        }

        // An empty list from the store keeps the remote nodes already held.
        const auto nodes = settingsStore_.remoteNodes();
        if (!nodes.isEmpty())
            remoteNodes_ = nodes;

        if (env_.view)
            env_.view->setTitle(applicationTitle());
        return true;
    } catch (const SettingsUnavailable&) {
        if (env_.prompt)
            env_.prompt->information(QStringLiteral("Файл Kelcon.sdb поврежден или заблокирован\n"
                                                    "Удалите файл или разблокируйте и попробуйте снова"));
    } catch (const DbError& e) {
        if (env_.prompt)
            env_.prompt->information(e.text());
    }
    timer_.stop();
    running_ = false;
    return false;
}

void Console::applySettings()
{
    // Each bridge with settings present is configured. An absent one, or every one when the hook
    // is unset, is left as it is.
    if (!hooks_.configureBridge)
        return;
    if (state_.settings.com1)
        hooks_.configureBridge(1, *state_.settings.com1);
    if (state_.settings.com2)
        hooks_.configureBridge(2, *state_.settings.com2);
}

bool Console::confirmExit()
{
    // With no prompt there is nothing to ask, and the console shuts down at once.
    if (env_.prompt && !env_.prompt->question(QStringLiteral("Вы действительно хотите закрыть программу?")))
        return false;
    shutDown();
    return true;
}

void Console::shutDown()
{
    // This guard makes a second call return at once; stopped is emitted once per successful start.
    if (!started_)
        return;
    started_ = false;
    running_ = false;
    // The timer stops first so that no tick runs while the parts below are being taken down.
    timer_.stop();
    adapter_.shutDown();
    logIndex_.stop();
    try {
        // A pending transaction is committed before the close. A failure is posted to the log and
        // shutdown goes on.
        if (eventDb_.inTransaction())
            eventDb_.commit();
    } catch (const DbError& e) {
        log_.PostEvent(e.text());
    }
    if (hooks_.closeRemoteClient)
        hooks_.closeRemoteClient();
    if (hooks_.stopServer)
        hooks_.stopServer();
    log_.PostEvent(QStringLiteral("Закрываем программу"));
    try {
        eventDb_.close();
    } catch (const DbError&) {
        // A commit that failed above (and was posted) fails here again and the attachment is
        // dropped; a failed detach leaves nothing to save. Shutdown runs from a slot or a
        // destructor: nothing may leave it.
    }
    emit stopped();
}

void Console::tick()
{
    // The clock is read once, so every minute and hour decision in this tick sees the same time.
    const QDateTime now = env_.clock->now();

    const QString& s = state_.spinner;
    // The spinner steps through "-", "\\", "|", "/". Any other value, such as the empty start
    // value, becomes "-".
    state_.spinner = s == QStringLiteral("-")    ? QStringLiteral("\\")
                     : s == QStringLiteral("\\") ? QStringLiteral("|")
                     : s == QStringLiteral("|")  ? QStringLiteral("/")
                                                 : QStringLiteral("-");

    const QString counter = QString::number(state_.receivedFrames);
    QString status;
    // There are three status forms: remote control only with nothing received, remote control only
    // with a count, and local with a count.
    if (state_.settings.remoteControlOnly && state_.receivedFrames == 0)
        status = state_.spinner + QStringLiteral("   только удаленное управление     | F1 - Помощь");
    else if (state_.settings.remoteControlOnly)
        status = state_.spinner + QStringLiteral("   удаленное управление, принято пакетов: ") + counter +
                 QStringLiteral("     | F1 - Помощь");
    else
        status = state_.spinner + QStringLiteral("   принято пакетов: ") + counter + QStringLiteral("     | F1 - Помощь");

    QString hint = state_.settings.nodeName.trimmed();
    // The tray hint starts with the node name. An active remote connection wins over the
    // remote-only note.
    if (state_.remoteMode)
        hint += QStringLiteral(": подключены к удаленному узлу - ") + state_.remoteNodeName;
    else if (state_.settings.remoteControlOnly)
        hint += QStringLiteral(": только удаленное управление");
    else
        hint += QStringLiteral(": принято пакетов: ") + counter;
    // The texts are set before the poll below, so the count shown is the one from the previous
    // tick.
    if (env_.view) {
        env_.view->setStatusText(status);
        env_.view->setTrayHint(hint);
    }

    // The adapter is polled only while it is ready; its frame count is added to the status
    // counter.
    if (state_.adapterReady)
        state_.receivedFrames += quint32(adapter_.poll());

    alarmSignal();

    // Minute tasks run only on a tick that falls on second 0. If ticks jump over it (say :59 then
    // :01), that minute's tasks are skipped.
    if (now.time().second() != 0)
        return;
    // The timer is not tied to the clock: a late tick and the next one can both fall on second 0.
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    if (minute == lastMinuteRun_)
        return;
    lastMinuteRun_ = minute;
    minuteTasks(now);
    // At minute 0 the hour tasks run after the minute tasks of the same tick, so 15:00:00 runs
    // both.
    if (now.time().minute() != 0)
        return;
    hourTasks(now);
}

void Console::alarmSignal()
{
    AlarmPopup* popup = env_.popup;
    if (!popup)
        return;
    // When the shapes are visible, or the indicator is off, the shapes are hidden. With the
    // indicator on they therefore alternate: shown on one tick, hidden on the next.
    if (popup->shapesVisible() || !state_.alarmIndicatorOn) {
        popup->setShapesVisible(false);
        return;
    }
    // The counter rises only on shown phases, which come every other second. So 3600 of them,
    // about two hours, hide the pop-up and turn the indicator off; this last phase still shows the
    // shapes once.
    if (++state_.blinkCounter > 3600) {
        state_.blinkCounter = 0;
        popup->hide();
        state_.alarmIndicatorOn = false;
    }
    popup->setShapesVisible(true);
    // The alert sounds on each shown phase, and only while the pop-up itself is shown.
    if (popup->isShown())
        popup->playAlert();
}

void Console::minuteTasks(const QDateTime& now)
{
    if (hooks_.expireIdleNodes)
        hooks_.expireIdleNodes();
    if (hooks_.mailMinuteTick)
        hooks_.mailMinuteTick(now);
    // Any transaction left open is committed at least once a minute.
    if (eventDb_.inTransaction())
        eventDb_.commit();
    // A reconnect is tried only in remote mode with the link down.
    if (state_.remoteMode && !state_.remoteLinkUp && hooks_.reconnectRemote)
        hooks_.reconnectRemote();
    // A local adapter that is not ready is set up again every minute, unless the console is
    // remote-control-only.
    if (!state_.adapterReady && !state_.settings.remoteControlOnly)
        adapter_.setUp();
    if (!state_.settings.remoteControlOnly && hooks_.checkInactiveDevices)
        hooks_.checkInactiveDevices();
    if (hooks_.updateMinuteTick)
        hooks_.updateMinuteTick(state_.listWindowOpen);
    if (hooks_.retryAlarmForwarding)
        hooks_.retryAlarmForwarding();
}

void Console::hourTasks(const QDateTime& now)
{
    // Once an hour, while the adapter is ready, the event database is closed and reopened under
    // the same file name.
    if (eventDb_.isOpen() && state_.adapterReady) {
        const QString file = eventDb_.fileName();
        eventDb_.close();
        eventDb_.open(file);
    }
    if (hooks_.updateHourTick)
        hooks_.updateHourTick(now);
    // The time broadcast goes out only in the 03:00 run, and only when time sync is on.
    if (now.time().hour() == 3 && state_.settings.timeSync && hooks_.sendTimeBroadcast)
        hooks_.sendTimeBroadcast();
    // The month that was being written at start is over now: its index can be built.
    const QString month = frameLogTableName(now.date());
    // A build still running from start is looked at again the next hour.
    if (month != logIndexMonth_ && eventDb_.isOpen() && logIndex_.start(eventDb_.fileName(), month))
        logIndexMonth_ = month;
}

} // namespace kelcon
