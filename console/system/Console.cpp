#include "system/Console.h"

#include "can/Links.h"
#include "core/PeerService.h"
#include "core/Views.h"
#include "storage/Schema.h"

#include <QCoreApplication>
#include <QThread>

namespace kelcon {

Console::Console(ConsoleEnv env, QObject* parent)
    : QObject(parent), env_(std::move(env)), log_(env_.folder, *env_.clock), errors_(log_, *env_.clock),
      eventDb_(TransactionMode::ReadCommitted), settingsStore_(databasePath(env_.folder, kSettingsDbFile)),
      frameLog_(eventDb_), register_(eventDb_, *env_.clock),
      alarms_(AlarmRecorder::Deps{log_, state_, eventDb_, errors_, env_.view, env_.popup}),
      dispatcher_(FrameDispatcher::Deps{state_, frameLog_, register_, alarms_, errors_}),
      mirror_(*env_.clock), store_(mirror_, writer_),
      adapter_(state_, log_, *env_.clock,
               env_.loadAdapterLibrary ? env_.loadAdapterLibrary
                                       : Adapter::Loader([] { return loadUcanx(); })),
      requests_(state_, adapter_), commits_([this] { eventDb_.commit(); }) {
    adapter_.setFrameSink([this](const TCanFrame& f, const QDateTime& t) { dispatcher_.dispatch(f, t, 0); });
    log_.setMainView(env_.view);
    errors_.setPrompt(env_.prompt);
    register_.setNodeName([this](UzelIdent node) { return nameOfNode(node); });
    AlarmNames names;
    names.buildingName = [this](UzelIdent node, int number, int type) {
        return mirror_.buildingName(node, number, type);
    };
    names.nodeName = [this](UzelIdent node) { return nameOfNode(node); };
    dispatcher_.setAlarmNames(names);
    wireEventWriter();
    eventDb_.setTransactionStarted([this] { commits_.markDirty(); });
    connect(&logIndex_, &LogIndexBuilder::tableIndexed, this, [this](const QString& table, qint64 ms) {
        const QString seconds = QString::number(double(ms) / 1000.0, 'f', 1).replace('.', ',');
        log_.PostEvent(QStringLiteral("Построен индекс журнала %1 за %2 с").arg(table, seconds));
        usePlansWithIndex();
    });
    connect(&logIndex_, &LogIndexBuilder::tableFailed, this,
            [this](const QString& table, const QString& error) {
                log_.PostEvent(
                    table.isEmpty()
                        ? QStringLiteral("Не удалось построить индексы журнала: ") + error
                        : QStringLiteral("Не удалось построить индекс журнала %1: %2").arg(table, error));
            });
    commits_.setErrorHandler([this](const QString& text) { errors_.report(text); });

    minuteTasks_.add(QStringLiteral("reopen"), [this](const QDateTime&) {
        // A file of this machine is attached again here first (the file was moved away, the disk
        // was full). A file on a server is left to the writer and the readers, which attach on
        // their own threads: a server that does not answer would hold this thread otherwise,
        // and right after a restart the first attachment to a file waits for it to be set up.
        if (!eventDbOnServer())
            reopenEventDatabase(false);
        writer_.reopen();
    });
    minuteTasks_.add(QStringLiteral("commit"), [this](const QDateTime&) {
        if (eventDb_.inTransaction())
            eventDb_.commit();
    });
    minuteTasks_.add(QStringLiteral("reconnect"), [this](const QDateTime&) {
        if (state_.remoteMode() && !state_.remoteLinkUp() && link_)
            link_->reconnect();
    });
    minuteTasks_.add(QStringLiteral("adapter"), [this](const QDateTime&) {
        if (!state_.adapterReady() && !state_.settings().remoteControlOnly)
            adapter_.setUp();
    });
    hourTasks_.add(QStringLiteral("reopen hourly"), [this](const QDateTime&) { renewEventDatabase(); });
    hourTasks_.add(QStringLiteral("log index"), [this](const QDateTime& now) {
        // The month that was being written at start is over now: its index can be built. A build
        // still running from start is looked at again the next hour.
        const QString month = frameLogTableName(now.date());
        if (month != logIndexMonth_ && eventDb_.isOpen() && logIndex_.start(eventDb_.fileName(), month))
            logIndexMonth_ = month;
    });

    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] {
        try {
            tick();
        } catch (const DbError& e) {
            errors_.report(e.text());
        }
    });
}

Console::~Console() {
    shutDown();
}

void Console::setNodeRegistry(NodeRegistry* registry) {
    registry_ = registry;
    dispatcher_.setNodeRegistry(registry);
    requests_.setNodeRegistry(registry);
}

void Console::setRemoteLink(RemoteLink* link) {
    link_ = link;
    requests_.setRemoteLink(link);
}

QString Console::nameOfNode(UzelIdent node) const {
    return registry_ ? registry_->nameOfNode(node) : QString();
}

void Console::changeSettings(const ConsoleSettings& settings) {
    state_.setSettings({}, settings);
    emit settingsChanged(state_.settings());
}

void Console::deleteRegisterRows(UzelIdent node, int number, int type) {
    mirror_.remove(node, number, type);
    writer_.postRegisterDelete(node, number, type);
}

void Console::wireEventWriter() {
    mirror_.setNodeName([this](UzelIdent node) { return nameOfNode(node); });
    dispatcher_.setStore(&store_);
    reader_.setWriter(&writer_);
    alarms_.setTableWriter([this](const QDateTime& time, UzelIdent node, const QString& text) {
        writer_.postAlarm(time, node, text);
    });
    connect(&writer_, &EventWriter::failed, this, [this](const QString& text) { errors_.report(text); });
    connect(
        &writer_, &EventWriter::rowRefused, this,
        [this](const RegisterKey& key, const QList<RegisterRow>& stored) { mirror_.correct(key, stored); });
    // On a server only the writer attaches again after an outage; its return is the database's.
    connect(&writer_, &EventWriter::recovered, this, [this] { errors_.recovered(); });
    connect(&reader_, &EventReader::failed, this, [this](const QString& text) { errors_.report(text); });
    connect(&writer_, &EventWriter::overflow, this, [this](qint64 dropped) {
        log_.PostEvent(
            QStringLiteral("Очередь записи журнала переполнена, пропущено пакетов: %1").arg(dropped));
    });
    connect(&writer_, &EventWriter::indexBuilding, this, [this](const QString& table) {
        log_.PostEvent(QStringLiteral("Строим индекс журнала %1").arg(table));
    });
    connect(&writer_, &EventWriter::indexBuilt, this, [this](const QString& table, qint64 ms) {
        const QString seconds = QString::number(double(ms) / 1000.0, 'f', 1).replace('.', ',');
        log_.PostEvent(QStringLiteral("Построен индекс журнала %1 за %2 с").arg(table, seconds));
        usePlansWithIndex();
    });
}

void Console::usePlansWithIndex() {
    // Trends and lists prepared while the month had no index keep their table scans otherwise,
    // on this attachment and the readers' alike, until the file is attached again.
    eventDb_.forgetStatements();
    reader_.forgetStatements();
}

bool Console::openEventDatabase() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (openDatabases(env_.folder, eventDb_, env_.eventDatabase) == 0)
            return true;
        if (attempt < 3 && env_.pause)
            env_.pause(1000);
    }
    return false;
}

bool Console::start() {
    try {
        if (!openEventDatabase()) {
            if (env_.prompt)
                env_.prompt->information(QStringLiteral("Файл Kelcon.fdb поврежден или заблокирован\n"
                                                        "Попробуйте снова, разблокируйте или удалите файл"));
            return false;
        }
        // Mail, update and bridges take their settings before the adapter's first frames can raise
        // an alarm.
        settingsService_.reload();

        mirror_.load(eventDb_);
        eventDb_.commit();
        // The same file as the console's own attachment, embedded or on a server.
        writer_.start(eventDb_.fileName(), commits_.intervalMs());
        reader_.start(eventDb_.fileName());
        if (!state_.settings().remoteControlOnly)
            adapter_.setUp();
        // Every month without its log index, the current one included, gets it from the writer
        // before it writes; the builder looks at month ends only.
        logIndexMonth_ = frameLogTableName(env_.clock->now().date());

        if (env_.ownTimer)
            timer_.start();
        running_ = true;
        started_ = true;

        for (PeerService* service : services_) {
            if (service->startService(state_.settings()))
                log_.PostEvent(service->serviceStartedText());
        }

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

bool Console::confirmExit() {
    if (env_.prompt && !env_.prompt->question(QStringLiteral("Вы действительно хотите закрыть программу?")))
        return false;
    shutDown();
    return true;
}

void Console::shutDown() {
    if (!started_)
        return;
    started_ = false;
    running_ = false;
    timer_.stop();
    adapter_.shutDown();
    logIndex_.stop();
    // At most the two detaches' waits; the writer and the readers must outlive it.
    if (renewal_.joinable())
        renewal_.join();
    try {
        if (eventDb_.inTransaction())
            eventDb_.commit();
    } catch (const DbError& e) {
        log_.PostEvent(e.text());
    }
    if (link_)
        link_->close();
    for (PeerService* service : services_)
        service->stopService();
    reader_.stop();
    // Everything queued is written and committed before the program says it closes, and what
    // failed on the way is said before that too.
    writer_.stop();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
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

void Console::tick() {
    const QDateTime now = env_.clock->now();

    const QString& s = state_.spinner();
    state_.setSpinner({}, s == QStringLiteral("-")    ? QStringLiteral("\\")
                          : s == QStringLiteral("\\") ? QStringLiteral("|")
                          : s == QStringLiteral("|")  ? QStringLiteral("/")
                                                      : QStringLiteral("-"));

    const QString counter = QString::number(state_.receivedFrames());
    QString status;
    if (state_.settings().remoteControlOnly && state_.receivedFrames() == 0)
        status = state_.spinner() + QStringLiteral("   только удаленное управление     | F1 - Помощь");
    else if (state_.settings().remoteControlOnly)
        status = state_.spinner() + QStringLiteral("   удаленное управление, принято пакетов: ") + counter +
                 QStringLiteral("     | F1 - Помощь");
    else
        status = state_.spinner() + QStringLiteral("   принято пакетов: ") + counter +
                 QStringLiteral("     | F1 - Помощь");

    QString hint = state_.settings().nodeName.trimmed();
    if (state_.remoteMode())
        hint += QStringLiteral(": подключены к удаленному узлу - ") + state_.remoteNodeName();
    else if (state_.settings().remoteControlOnly)
        hint += QStringLiteral(": только удаленное управление");
    else
        hint += QStringLiteral(": принято пакетов: ") + counter;
    if (env_.view) {
        env_.view->setStatusText(status);
        env_.view->setTrayHint(hint);
    }

    if (state_.adapterReady())
        countReceived(quint32(adapter_.poll()));

    alarmSignal();

    if (now.time().second() != 0)
        return;
    // The timer is not tied to the clock: a late tick and the next one can both fall on second 0.
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    if (minute == lastMinuteRun_)
        return;
    lastMinuteRun_ = minute;
    const auto failed = [this](const QString&, const std::exception& e) {
        const auto* db = dynamic_cast<const DbError*>(&e);
        errors_.report(db ? db->text() : QString::fromLocal8Bit(e.what()));
    };
    minuteTasks_.run(now, failed);
    if (now.time().minute() != 0)
        return;
    hourTasks_.run(now, failed);
}

void Console::alarmSignal() {
    AlarmPopup* popup = env_.popup;
    if (!popup)
        return;
    if (popup->shapesVisible() || !state_.alarmIndicatorOn()) {
        popup->setShapesVisible(false);
        return;
    }
    state_.setBlinkCounter({}, state_.blinkCounter() + 1);
    if (state_.blinkCounter() > 3600) {
        state_.setBlinkCounter({}, 0);
        alarms_.acknowledge();
    }
    popup->setShapesVisible(true);
    if (popup->isShown())
        popup->playAlert();
}

bool Console::eventDbOnServer() const {
    return isServerLocation(eventDatabaseLocation(env_.folder, env_.eventDatabase));
}

void Console::renewEventDatabase() {
    // The other attachments let go first: the embedded engine would hand the renewed one the file
    // they keep open even after it was moved away. Letting go waits for a writer or reader in a
    // long statement (or on a server that does not answer), so the waiting is done by a thread of
    // its own, and the reopen follows whether they let go in time or not: a writer that lets go
    // later still finds the reopen after it.
    if (!(state_.adapterReady() || errors_.failing() || !eventDb_.isOpen())) {
        writer_.reopen();
        return;
    }
    if (renewing_)
        return; // the renewal under way does the same
    if (renewal_.joinable())
        renewal_.join(); // ended: it posted its last step before returning
    renewing_ = true;
    renewal_ = std::thread([this] {
        writer_.detach();
        reader_.detach();
        QMetaObject::invokeMethod(
            this, [this] { finishRenewal(); }, Qt::QueuedConnection);
    });
}

void Console::finishRenewal() {
    renewing_ = false;
    if (!running_)
        return;
    if (!eventDbOnServer())
        reopenEventDatabase(true);
    writer_.reopen(true);
    emit renewed();
}

void Console::reopenEventDatabase(bool hourly) {
    const bool broken = !eventDb_.isOpen() || errors_.failing();
    if (!broken && !(hourly && state_.adapterReady()))
        return;
    try {
        eventDb_.close();
    } catch (const DbError&) {
        // What could not be committed is lost with the attachment; the reopen is what matters.
    }
    try {
        eventDb_.open(eventDatabaseLocation(env_.folder, env_.eventDatabase));
    } catch (const DbError& e) {
        errors_.report(e.text());
        return;
    }
    frameLog_.reset();
    errors_.recovered();
}

} // namespace kelcon
