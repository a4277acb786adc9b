/*
 * Runs the console without windows. It blocks the stop and reload signals, builds the system with
 * a windowless view object standing in for the prompt, the main view and the alarm popup, starts
 * it, and then runs the Qt event loop. Signals arrive as reads from a signal descriptor watched by
 * a socket notifier, so they are handled on the main thread between events. SIGHUP reloads the
 * settings and posts any database error as an event. SIGTERM and SIGINT shut the system down,
 * write the held line and leave with code 0. A failed start returns 1.
 */
#include "app/Headless.h"

#include "app/HeadlessViews.h"
#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kelcon {

int runHeadless(const ProgramOptions& options, int argc, char** argv) {
    // Blocked before any thread exists (the database engine starts its own) and read from a
    // descriptor by the event loop, so the stop and the re-read run between two events.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, s);
    // Threads created later inherit this mask, so no thread takes these signals; they stay pending
    // for the descriptor.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    const int signalFd = ::signalfd(-1, &handled, SFD_CLOEXEC);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelcon"));

    SystemClock clock;
    HeadlessViews views;
    ConsoleEnv env;
    env.folder = QDir::currentPath();
    env.eventDatabase = options.database;
    env.clock = &clock;
    env.prompt = &views;
    env.view = &views;
    env.popup = &views;
    env.pause = [](int ms) { QThread::msleep(ulong(ms)); };

    KelconSystem::Options systemOptions;
    systemOptions.quitProgram = [] { QCoreApplication::exit(0); };
    systemOptions.selfUpdate = !installedFromPackage();
    systemOptions.restart = {options.startFolder, options.arguments};
    KelconSystem system(env, systemOptions);
    if (!system.start()) {
        views.flush();
        views.error(QStringLiteral("kelcon: the console could not start in %1 (see the line above)")
                        .arg(QDir::currentPath()));
        return 1;
    }

    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info;
        if (::read(signalFd, &info, sizeof info) != sizeof info)
            return;
        if (info.ssi_signo == SIGHUP) {
            try {
                system.settingsService().reload();
            } catch (const DbError& e) {
                system.console().log().PostEvent(e.text());
            }
            return;
        }
        system.shutDown();
        views.flush();
        QCoreApplication::exit(0);
    });
    const int code = app.exec();
    // Runs again after the loop returns, which also covers a stop through quitProgram rather than
    // through a signal.
    system.shutDown();
    return code;
}

} // namespace kelcon
