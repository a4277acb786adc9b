// A city on one console: the whole console (KelconSystem, headless) in this process, kelsim's
// city plant of N GSM nodes with 20 controllers each connecting over loopback, and a remote
// console asking for the heating-point list five times a second.
//
//   bench_city NODES [seconds=60] [--broker] [--viewers N]     e.g. 50, 500, 2000
//   bench_city flood [seconds=30] [nodes=4]                    nodes pushing "RDC" as fast as they can
//
// --broker: a mosquitto on a free loopback port, the console publishing to it and a subscriber
// to every topic counting what arrives.
// --viewers N: the web page on, and N live viewers of it (bench/web/web_viewers.py --attach, in a
// process of its own) on the alarms, the heating-point list and controllers' pages in turn; with
// 0, the page is on and nobody looks.
//
// Reported: the console's CPU time (this process, every thread but the counting subscriber's: user
// + system, so other load on the machine does not count) per 1,000 frames a second, and that of the
// console's own thread alone, the list's p50 and p99, MQTT messages a second, RSS, and frames sent
// against frames stored. The window starts once every node has connected and 10 s have passed.
// With a broker, after the plant has ended, every controller changes at once and the time until
// each one's topic has been published is reported.

#include "ProcessFigures.h"
#include "can/FrameDispatcher.h"
#include "can/RegisterMirror.h"
#include "mqtt/DeviceJson.h"
#include "nodelink/Messages.h"
#include "nodelink/NodeServer.h"
#include "storage/EventWriter.h"
#include "storage/Schema.h"
#include "storage/SettingsStore.h"
#include "system/Console.h"
#include "system/KelconSystem.h"
#include "web/WebUsers.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

using namespace kelcon;
using Steady = std::chrono::steady_clock;

namespace {

using bench::cpuSeconds;
using bench::rssKiB;
using bench::threadCpuSeconds;

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int connectTo(quint16 port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, const QByteArray& bytes) {
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::send(s, bytes.constData() + at, std::size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

void writeAll(int fd, const QByteArray& bytes) {
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + at, std::size_t(bytes.size() - at));
        if (n <= 0)
            return;
        at += n;
    }
}

// The remote console: greets, asks for the heating-point list every 200 ms and times the reply;
// every relayed frame in between is read and skipped. Writes "missing t1 t2 ..." (ms) to `out`.
[[noreturn]] void remoteConsole(quint16 port, double runFor, int out) {
    const auto end = Steady::now() + std::chrono::milliseconds(qint64(runFor * 1000));
    std::vector<double> times;
    int missing = 0;
    const int s = connectTo(port);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    QByteArray in;
    qsizetype at = 0;
    if (s >= 0 && sendAll(s, buildConsoleGreeting(QStringLiteral("Диспетчер")))) {
        while (Steady::now() < end) {
            const auto asked = Steady::now();
            if (!sendAll(s, buildListRequest(Code::GTP)))
                break;
            bool got = false;
            while (!got) {
                // Relayed frames ("CAN") and readings ("SDP") come in between.
                for (;;) {
                    const QByteArrayView p = QByteArrayView(in).sliced(at);
                    if (p.size() >= 12 && p.startsWith("CAN") &&
                        p.size() >= 12 + (std::uint8_t(p[11]) & 0x0F)) {
                        at += 12 + (std::uint8_t(p[11]) & 0x0F);
                    } else if (p.size() >= kSdpHeaderSize && p.startsWith("SDP")) {
                        const qsizetype total = kSdpHeaderSize + kSdpRecordSize * (p[27] - '0');
                        if (p.size() < total)
                            break;
                        at += total;
                    } else if (p.size() >= 7 && p.startsWith("QTP")) {
                        std::int32_t length = 0;
                        std::memcpy(&length, p.data() + 3, 4);
                        if (p.size() < 7 + length)
                            break;
                        at += 7 + length;
                        got = true;
                        break;
                    } else {
                        break;
                    }
                }
                if (at > (1 << 20)) {
                    in.remove(0, at);
                    at = 0;
                }
                if (got)
                    break;
                char buf[65536];
                const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, n);
            }
            if (!got) {
                ++missing;
                break;
            }
            times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    QByteArray report = QByteArray::number(missing);
    for (double t : times)
        report += ' ' + QByteArray::number(t, 'f', 2);
    writeAll(out, report + '\n');
    _exit(0);
}

// A GSM node pushing "RDC" of 255 frames as fast as the console takes them; writes the frames
// sent to `out`.
[[noreturn]] void floodingNode(quint16 port, UzelIdent node, double runFor, int out) {
    const auto end = Steady::now() + std::chrono::milliseconds(qint64(runFor * 1000));
    long sent = 0;
    const int s = connectTo(port);
    if (s >= 0 && sendAll(s, buildGreeting(node, QStringLiteral("Поток %1").arg(node)))) {
        std::vector<RdcRecord> records(255);
        for (int seq = 0; Steady::now() < end; ++seq) {
            const QDateTime t = QDateTime::currentDateTime();
            for (int i = 0; i < 255; ++i) {
                TCanFrame& f = records[std::size_t(i)].frame;
                f.ident = 0x8000F008u | makeDeviceKey(1 + i % 20, 2);
                f.len = 8;
                for (int b = 0; b < 8; ++b)
                    f.data[std::size_t(b)] = std::uint8_t(seq + b);
                records[std::size_t(i)].stamp = t;
            }
            if (!sendAll(s, buildRdc(node, records)))
                break;
            sent += 255;
            char sink[4096];
            while (::recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        ::close(s);
    }
    writeAll(out, QByteArray::number(qint64(sent)) + '\n');
    _exit(0);
}

// Counts every message the broker hands to a subscriber of "#". It runs in this process, so its
// thread's CPU is the bench's, not the console's: it is left out of the console's figure.
struct Subscriber {
    std::atomic<long> messages{0};
    std::atomic<long> deviceMessages{0};
    mosquitto* m = nullptr;
    std::thread loop;
    explicit Subscriber(quint16 port) {
        mosquitto_lib_init();
        m = mosquitto_new("bench_city_sub", true, this);
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* sub = static_cast<Subscriber*>(self);
            sub->messages.fetch_add(1, std::memory_order_relaxed);
            if (std::strstr(msg->topic, "/device/"))
                sub->deviceMessages.fetch_add(1, std::memory_order_relaxed);
        });
        mosquitto_connect(m, "127.0.0.1", port, 60);
        mosquitto_subscribe(m, nullptr, "#", 0);
        // Our own thread rather than the library's, so that its CPU time can be read.
        mosquitto_threaded_set(m, true);
        loop = std::thread([this] { mosquitto_loop_forever(m, -1, 1); });
    }
    double cpuSeconds() { return threadCpuSeconds(loop.native_handle()); }
    ~Subscriber() {
        mosquitto_disconnect(m);
        loop.join();
        mosquitto_destroy(m);
    }
};

void presetSettings(const QString& folder, const std::vector<std::pair<QString, QString>>& values) {
    DbConnection eventDb;
    openDatabases(folder, eventDb);
    SettingsStore store(databasePath(folder, kSettingsDbFile));
    for (const auto& [name, value] : values) {
        store.read(name); // a missing row is created empty; write only changes rows
        store.write(name, value);
    }
}

// The event loop for `ms`, sleeping while nothing happens (as the program's own loop does).
void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool flood = argc > 1 && std::strcmp(argv[1], "flood") == 0;
    const int nodes = flood ? (argc > 3 ? std::atoi(argv[3]) : 4) : (argc > 1 ? std::atoi(argv[1]) : 500);
    const double window = argc > 2 && argv[2][0] != '-' ? std::atof(argv[2]) : (flood ? 30.0 : 60.0);
    bool broker = false;
    int viewers = -1; // no web page
    for (int i = 1; i < argc; ++i) {
        broker = broker || std::strcmp(argv[i], "--broker") == 0;
        if (std::strcmp(argv[i], "--viewers") == 0 && i + 1 < argc)
            viewers = std::atoi(argv[i + 1]);
    }
    raiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN);

    QTemporaryDir dir;
    const QString folder = dir.path();
    const quint16 port = freePort();
    const QString many = QString::number(nodes + 64);
    std::vector<std::pair<QString, QString>> settings = {
        {QStringLiteral("portremot"), QString::number(port)},
        {QStringLiteral("maxconn"), many},
        {QStringLiteral("maxconnip"), many},
        {QStringLiteral("maxregmin"), many},
        {QStringLiteral("maxreg"), many},
        {QStringLiteral("maxregip"), many},
        {QStringLiteral("autoupdate"), QStringLiteral("false")}};
    if (flood)
        settings.push_back({QStringLiteral("nodefps"), QStringLiteral("1000000")});
    const quint16 webPort = viewers >= 0 ? freePort() : 0;
    if (viewers >= 0) {
        settings.push_back({QStringLiteral("web_port"), QString::number(webPort)});
        settings.push_back({QStringLiteral("web_conns"), QString::number(viewers + 16)});
    }
    QProcess mosquittoProcess;
    quint16 brokerPort = 0;
    if (broker) {
        brokerPort = freePort();
        QFile conf(QDir(folder).filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return 1;
        QString text =
            QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\nlog_dest none\n").arg(brokerPort);
        if (const passwd* me = ::getpwuid(::geteuid()))
            text += QStringLiteral("user %1\n").arg(QString::fromLocal8Bit(me->pw_name));
        conf.write(text.toUtf8());
        conf.close();
        mosquittoProcess.start(QStringLiteral("/usr/sbin/mosquitto"),
                               {QStringLiteral("-c"), conf.fileName()});
        mosquittoProcess.waitForStarted(5000);
        pump(300);
        settings.push_back({QStringLiteral("mqtt_host"), QStringLiteral("127.0.0.1")});
        settings.push_back({QStringLiteral("mqtt_port"), QString::number(brokerPort)});
    }
    presetSettings(folder, settings);
    if (viewers >= 0) // webrig's user
        setWebUser(databasePath(folder, kSettingsDbFile), QStringLiteral("dispatcher"),
                   QStringLiteral("Пароль-на-смену 1"));

    SystemClock clock;
    ConsoleEnv env;
    env.folder = folder;
    env.clock = &clock;
    env.pause = [](int) {};
    env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
    KelconSystem system(env, KelconSystem::Options{});
    if (!system.start())
        return 1;
    NodeServer& server = system.server();
    std::unique_ptr<Subscriber> sub;
    if (broker)
        sub = std::make_unique<Subscriber>(brokerPort);

    long received = 0;
    QObject::connect(&server, &NodeServer::recordsReceived, [&](quint32 n) { received += long(n); });

    // The plant: kelsim's city, or the flooding nodes.
    const double settle = flood ? 3.0 : 10.0;
    QProcess kelsim;
    std::vector<int> floodPipes;
    std::vector<pid_t> children;
    QElapsedTimer started;
    started.start();
    if (!flood) {
        const QString sim = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kelsim"));
        // Time to connect, the settling and the window, then kelsim ends and reports.
        const int connectSeconds = 20 + nodes / 20;
        kelsim.start(sim, {QStringLiteral("--no-bus"), QStringLiteral("--quiet"), QStringLiteral("--report"),
                           QStringLiteral("--no-faults"), QStringLiteral("--city"), QString::number(nodes),
                           QStringLiteral("--node"), QStringLiteral("127.0.0.1:%1").arg(port),
                           QStringLiteral("--duration"),
                           QString::number(int(connectSeconds + settle + window + 2))});
        if (!kelsim.waitForStarted(5000))
            return 1;
        // Every node in.
        while (server.registry().gsmNodeCount() < nodes && started.elapsed() < connectSeconds * 1000)
            pump(100);
        std::printf("every node registered after %.1f s\n", double(started.elapsed()) / 1000.0);
    } else {
        for (int i = 0; i < nodes; ++i) {
            int p[2];
            if (::pipe(p) != 0)
                return 1;
            const pid_t child = fork();
            if (child == 0)
                floodingNode(port, UzelIdent(0x00020000 + i), settle + window, p[1]);
            ::close(p[1]);
            floodPipes.push_back(p[0]);
            children.push_back(child);
        }
    }
    const int connected = server.registry().gsmNodeCount();
    QProcess viewerProcess;
    if (viewers > 0) {
        viewerProcess.start(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral(WEB_VIEWERS_SCRIPT), QStringLiteral("--attach"),
                             QString::number(webPort), QString::number(settle + window + 5),
                             QString::number(viewers)});
        viewerProcess.waitForStarted(5000);
    }
    pump(int(settle * 1000));

    // The window.
    int report[2];
    if (::pipe(report) != 0)
        return 1;
    const pid_t remote = fork();
    if (remote == 0)
        remoteConsole(port, window, report[1]);
    ::close(report[1]);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    const double cpu0 = cpuSeconds();
    const double subscriber0 = sub ? sub->cpuSeconds() : 0.0;
    const double thread0 = threadCpuSeconds();
    const long received0 = received;
    const long mqtt0 = sub ? sub->messages.load() : 0;
    const std::int64_t dropped0 = system.console().eventWriter().droppedFrames();
    QElapsedTimer wall;
    wall.start();
    long peakRss = 0;
    QByteArray result;
    for (;;) {
        pump(250);
        peakRss = std::max(peakRss, rssKiB());
        char buf[65536];
        const ssize_t n = ::read(report[0], buf, sizeof buf);
        if (n > 0)
            result.append(buf, n);
        else if (n == 0 || wall.elapsed() > qint64(window * 1000) + 15000)
            break;
    }
    const double seconds = double(wall.elapsed()) / 1000.0;
    const double subscriberCpu = sub ? sub->cpuSeconds() - subscriber0 : 0.0;
    const double cpu = cpuSeconds() - cpu0 - subscriberCpu;
    const double threadCpu = threadCpuSeconds() - thread0;
    const long frames = received - received0;
    const long mqtt = sub ? sub->messages.load() - mqtt0 : 0;
    ::waitpid(remote, nullptr, 0);
    QByteArray viewersSaid;
    if (viewers > 0) {
        while (viewerProcess.state() != QProcess::NotRunning)
            pump(100);
        viewersSaid =
            (viewerProcess.readAllStandardOutput() + viewerProcess.readAllStandardError()).trimmed();
    }

    // The plant ends; what it sent is stored once the writer has caught up.
    long sent = 0;
    if (!flood) {
        while (kelsim.state() != QProcess::NotRunning)
            pump(100);
        const QByteArray out = kelsim.readAllStandardOutput();
        const qsizetype at = out.lastIndexOf("frames sent ");
        sent = at >= 0 ? out.mid(at + 12).split('\n').value(0).trimmed().toLong() : 0;
    } else {
        for (std::size_t i = 0; i < children.size(); ++i) {
            // The node may be blocked in its send until the console reads it: the loop runs.
            ::fcntl(floodPipes[i], F_SETFL, O_NONBLOCK);
            QByteArray out;
            while (!out.endsWith('\n')) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                char buf[64];
                const ssize_t n = ::read(floodPipes[i], buf, sizeof buf);
                if (n == 0)
                    break;
                if (n > 0)
                    out.append(buf, n);
            }
            sent += out.trimmed().toLong();
            ::waitpid(children[i], nullptr, 0);
        }
    }
    // What the nodes sent before they ended is still read and stored.
    for (long last = -1; last != received;) {
        last = received;
        pump(3000);
    }
    system.console().eventWriter().waitCommitted(120000);

    // With a broker: a burst that changes every controller at once (each hears a new building
    // name), and how long until each one's topic has been published.
    QString burst;
    if (broker) {
        std::vector<RegisterRow> controllers;
        QSet<quint64> seen;
        system.console().registerMirror().forEachRow([&](const RegisterRow& r) {
            if (r.node != 0 && (r.type == 2 || r.type == 4 || r.type == 6 || r.type == 8) &&
                !seen.contains(mqttDeviceId(r.node, r.type, r.number))) {
                seen.insert(mqttDeviceId(r.node, r.type, r.number));
                controllers.push_back(r);
            }
        });
        pump(1500); // each controller's second since its last message is over
        const long before = sub->deviceMessages.load();
        QElapsedTimer took;
        took.start();
        for (const RegisterRow& r : controllers) {
            TCanFrame f;
            f.ident = makeDeviceKey(r.number, r.type) | kNameFirstHalf | 0xF00u; // the building's
            f.len = 6;
            f.data = {std::uint8_t(r.nomZdan.toInt64()), 'B', 'u', 'r', 's', 't'};
            system.console().dispatcher().dispatch(f, clock.now(), r.node);
        }
        const long expected = long(controllers.size());
        long arrived = 0;
        qint64 lastAt = 0;
        while (arrived < expected && took.elapsed() < 20000) {
            pump(10);
            if (const long now = sub->deviceMessages.load() - before; now != arrived) {
                arrived = now;
                lastAt = took.elapsed();
            }
        }
        burst = QStringLiteral("%1 controllers changed at once: %2 of their topics published, the last %3 ms "
                               "after the burst")
                    .arg(expected)
                    .arg(arrived)
                    .arg(lastAt);
    }
    const QString table = QStringLiteral("CAN_") + QDate::currentDate().toString(QStringLiteral("MMyy"));
    const long stored = system.console()
                            .eventDb()
                            .query(QStringLiteral("select count(*) from %1 where UzelIdent<>0").arg(table))
                            .at(0)
                            .at(0)
                            .toInt64();

    const QList<QByteArray> fields = result.trimmed().split(' ');
    const int missing = fields.value(0).toInt();
    std::vector<double> times;
    for (qsizetype i = 1; i < fields.size(); ++i)
        times.push_back(fields[i].toDouble());
    std::sort(times.begin(), times.end());
    const auto pct = [&](double p) {
        return times.empty() ? 0.0 : times[std::min(times.size() - 1, std::size_t(p * double(times.size())))];
    };
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    const double fps = double(frames) / seconds;
    std::printf("%s, %d GSM nodes (%d connected), %.0f s window, %s%s\n", flood ? "flood" : "city", nodes,
                connected, seconds, broker ? "with a local broker" : "without MQTT",
                viewers >= 0 ? qPrintable(QStringLiteral(", web page on, %1 viewers").arg(viewers)) : "");
    std::printf("frames accepted          %.0f/s\n", fps);
    std::printf("console CPU              %.1f %% of one core, %.2f %% per 1,000 frames/s\n",
                100.0 * cpu / seconds, fps > 0 ? 100.0 * cpu / seconds / (fps / 1000.0) : 0.0);
    std::printf("console's thread         %.1f %% of one core (the event loop; the rest is the writer, "
                "readers, MQTT)\n",
                100.0 * threadCpu / seconds);
    std::printf("remote list              %zu replies, missing %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                times.size(), missing, pct(0.5), pct(0.99), times.empty() ? 0.0 : times.back());
    std::printf(
        "MQTT messages            %.0f/s (the bench's counting subscriber, %.1f %% of a core, left out of "
        "the console's CPU)\n",
        double(mqtt) / seconds, 100.0 * subscriberCpu / seconds);
    std::printf("RSS                      peak %.1f MiB\n", double(peakRss) / 1024.0);
    std::printf("frames sent / received  %ld / %ld\n", sent, received);
    std::printf("frames sent / stored     %ld / %ld, dropped by the writer %lld\n", sent, stored,
                static_cast<long long>(system.console().eventWriter().droppedFrames() - dropped0));
    if (!burst.isEmpty())
        std::printf("MQTT burst               %s\n", qPrintable(burst));
    if (viewers > 0)
        std::printf("web viewers              %s\n", viewersSaid.constData());
    std::printf("machine load             %.1f %.1f %.1f (2 cores, shared)\n", load[0], load[1], load[2]);
    if (qEnvironmentVariableIsSet("BENCH_DEBUG")) {
        QFile log(QDir(folder).filePath(QStringLiteral("Kelcon.log")));
        if (log.open(QIODevice::ReadOnly)) {
            // Each kind of line once, numbers left out, with how often it came.
            std::map<QString, int> kinds;
            for (const QByteArray& line : log.readAll().split('\n')) {
                QString text = QString::fromUtf8(line.mid(20));
                text.replace(QRegularExpression(QStringLiteral("\\d+")), QStringLiteral("#"));
                ++kinds[text];
            }
            for (const auto& [text, count] : kinds)
                std::printf("  %6d  %s\n", count, qPrintable(text.left(150)));
        }
    }
    std::fflush(stdout);
    system.shutDown();
    if (broker) {
        sub.reset();
        mosquittoProcess.terminate();
        mosquittoProcess.waitForFinished(5000);
    }
    return 0;
}
