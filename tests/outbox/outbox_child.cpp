// A console with the real mail and forwarding path, for the tests that kill it.
//
// outbox_child FOLDER DISPATCHER_PORT MODE FIRST COUNT
// Raises COUNT address-conflict alarms for devices FIRST.. on its own bus. MODE "queue" then says
// "queued" and waits to be killed; MODE "deliver" waits until the outbox is empty and says
// "delivered" (or "undelivered" after 20 s). The settings (mail server, ip_alert) are preset by the
// test; the dispatcher's port is set after start-up, since the child's own node-link server has to
// listen on another one.
#include "support/FakeAdapter.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace kelcon;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6)
        return 2;
    const QString folder = args[1];
    const auto dispatcherPort = quint16(args[2].toUInt());
    const QString mode = args[3];
    const int first = args[4].toInt(), count = args[5].toInt();

    ManualClock clock(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5)));
    RecordingViews views;
    fake::reset();
    ConsoleEnv env = headlessEnv(folder, clock, views);
    env.ownTimer = false;
    KelconSystem::Options options;
    options.mailTransport.totalTimeoutMs = 3000;
    KelconSystem system(env, options);
    if (!system.start())
        return 3;
    stateForTest(system.console()).settings.remotePort = dispatcherPort;

    for (int n = first; n < first + count; ++n) {
        TCanFrame conflict;
        conflict.ident = makeDeviceKey(n, 4) | kAddressConflict;
        system.console().dispatcher().dispatch(conflict, clock.now(), 0);
        clock.advance(1);
    }

    if (mode == QLatin1String("queue")) {
        std::printf("queued\n");
        std::fflush(stdout);
        QTimer::singleShot(30000, &app, [] { QCoreApplication::exit(4); }); // never outlive a lost test
        return app.exec();
    }

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (system.outbox().waiting() == 0 && !system.mail().busy()) {
            std::printf("delivered\n");
            QCoreApplication::exit(0);
        }
    });
    poll.start(20);
    QTimer::singleShot(20000, &app, [] {
        std::printf("undelivered\n");
        QCoreApplication::exit(5);
    });
    const int rc = app.exec();
    std::fflush(stdout);
    system.shutDown();
    return rc;
}
