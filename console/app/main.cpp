#include "app/DeviceWindows.h"
#include "app/Headless.h"
#include "app/MainWindow.h"
#include "app/ProgramOptions.h"
#include "app/Translations.h"
#include "devicewin/VirtForm.h"
#include "nodelink/PeerGate.h"
#include "overview/AlarmWindows.h"
#include "system/KelconSystem.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const kelcon::ProgramOptions programOptions =
        kelcon::parseOptions(args, QProcessEnvironment::systemEnvironment());
    if (const int code = kelcon::applyOptions(programOptions); code >= 0)
        return code;
    // Peers of the node link cost a descriptor each; the usual soft limit of 1,024 is far below
    // what the system allows the process (the node service's as much as the window's).
    kelcon::raiseDescriptorLimit();
    if (programOptions.headless)
        return kelcon::runHeadless(programOptions, argc, argv);

    // SIGTERM and SIGINT leave the program the way "Вы&ход" does. They are blocked before any
    // thread exists, so no thread (the database engine's included) is interrupted by them, and
    // are read from a descriptor by the event loop. The Firebird client would otherwise handle
    // them itself by shutting the engine down from another thread while this one is inside it.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    const int stopSignals = ::signalfd(-1, &stopSet, SFD_CLOEXEC);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelcon"));
    // No display name: Qt would append it to every caption, and the caption is the node's own.
    QApplication::setQuitOnLastWindowClosed(false);
    kelcon::loadQtTranslations(app);

    using namespace kelcon;
    SystemClock clock;
    MainWindow window;
    AlarmPopupWindow alarms(provideAlarmSound(QDir::currentPath()));

    ConsoleEnv env;
    env.folder = QDir::currentPath();
    env.eventDatabase = programOptions.database;
    env.clock = &clock;
    env.prompt = &window;
    env.view = &window;
    env.popup = &alarms;
    env.pause = [](int ms) { QThread::msleep(ulong(ms)); };

    KelconSystem::Options options;
    options.quitProgram = [] { QCoreApplication::exit(0); };
    options.updateProgress = [&window](int percent, bool visible) {
        window.showUpdateProgress(percent, visible);
    };
    options.selfUpdate = !installedFromPackage();
    options.restart = {programOptions.startFolder, programOptions.arguments};
    KelconSystem system(env, options);
    window.attach(&system, &alarms);

    // The controller windows the lists open, and the trend windows those hand over to.
    MessageBoxPrompt devicePrompt(system.console().applicationTitle());
    DeviceWindows devices(system, devicePrompt, window);

    window.show();
    if (!system.start())
        return 0;
    window.fillRemoteNodes();

    QSocketNotifier stopNotifier(stopSignals, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info;
        [[maybe_unused]] auto n = ::read(stopSignals, &info, sizeof info);
        system.shutDown();
        QCoreApplication::exit(0);
    });
    return app.exec();
}
