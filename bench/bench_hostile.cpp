// The node-link server under a flood of hostile connections, beside a legitimate console and a
// GSM node.
//
// A child process keeps up to 1,000 hostile connections open from 40 loopback addresses, each
// reconnecting 200 ms after it was closed: silent ones, garbage senders, drippers (one byte of an
// "RDC" a second) and oversized claims (an "RDC" header for 255 records, then nothing). A second
// child is the legitimate pair, on addresses of their own: a console asking for the heating-point
// list ten times a second over its connection, and a GSM node pushing 20 frames every 50 ms.
//
// A third child floods with requests: connections that never greet, each sending "GTZGNW" in a
// loop as fast as the server takes it, from an address of their own.
//
// Reported: the console's reply times (p50, p99, the slowest, replies missing), the node's frames
// stored in the frame log of those sent, the server's memory growth, the event lines written and
// how fast Kelcon.log grew. Bar: p99 under 500 ms (100 ms under a request flood alone), every
// frame stored, memory growth under 64 MiB, the log under 1 MB a minute.
//
//   bench_hostile [seconds=60] [hostile=1000] [request flooders=0]
// Run from a folder on the disk under test (the files go to $TMPDIR, by default /tmp).

#include "ProcessFigures.h"
#include "nodelink/Messages.h"
#include "nodelink/NodeServer.h"
#include "system/Console.h"
#include "system/KelconSystem.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace kelcon;
using Steady = std::chrono::steady_clock;

namespace {

constexpr UzelIdent kNode = 0x501;
constexpr int kFramesPerRdc = 20;

double seconds(Steady::duration d) {
    return std::chrono::duration<double>(d).count();
}

int connectFrom(std::uint32_t from, quint16 port, bool blocking) {
    const int s = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (s < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, const QByteArray& bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(s, bytes.constData() + at, std::size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// The hostile process: peers of connections, each of one kind, reconnecting after a pause.
[[noreturn]] void hostile(quint16 port, int count, double runFor) {
    struct Slot {
        int fd = -1;
        int kind = 0;
        std::uint32_t from = 0;
        Steady::time_point next;
        int dripped = 0;
    };
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    const QByteArray drip = "RDC00000501FF";
    const QByteArray claim = "RDC00000501FF" + QByteArray(38, '0');
    std::vector<Slot> peers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        peers[std::size_t(i)].kind = i % 4;
        peers[std::size_t(i)].from = 0x7F000000u | std::uint32_t(2 + i % 40);
    }
    long connects = 0;
    const auto end =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(runFor));
    std::vector<pollfd> polls;
    char sink[4096];
    while (Steady::now() < end) {
        const auto now = Steady::now();
        for (Slot& s : peers) {
            if (s.fd < 0 && now >= s.next) {
                s.fd = connectFrom(s.from, port, false);
                s.dripped = 0;
                s.next = now + std::chrono::seconds(1);
                ++connects;
            } else if (s.fd >= 0 && now >= s.next) {
                // What each kind does once a second while its connection lasts.
                bool ok = true;
                if (s.kind == 1) {
                    QByteArray garbage(64, '\0');
                    for (char& c : garbage)
                        c = char(std::rand());
                    ok = ::send(s.fd, garbage.constData(), std::size_t(garbage.size()), MSG_NOSIGNAL) >= 0 ||
                         errno == EAGAIN;
                } else if (s.kind == 2) {
                    ok = ::send(s.fd, drip.constData() + s.dripped % drip.size(), 1, MSG_NOSIGNAL) >= 0 ||
                         errno == EAGAIN;
                    ++s.dripped;
                } else if (s.kind == 3 && s.dripped++ == 0) {
                    ok = ::send(s.fd, claim.constData(), std::size_t(claim.size()), MSG_NOSIGNAL) >= 0 ||
                         errno == EAGAIN;
                }
                s.next = now + std::chrono::seconds(1);
                if (!ok) {
                    ::close(s.fd);
                    s.fd = -1;
                    s.next = now + std::chrono::milliseconds(200);
                }
            }
        }
        polls.clear();
        for (const Slot& s : peers) {
            if (s.fd >= 0)
                polls.push_back({s.fd, POLLIN, 0});
        }
        ::poll(polls.data(), polls.size(), 20);
        for (const pollfd& p : polls) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                for (Slot& s : peers) {
                    if (s.fd == p.fd) {
                        ::close(s.fd);
                        s.fd = -1;
                        s.next = Steady::now() + std::chrono::milliseconds(200);
                    }
                }
            }
        }
    }
    std::fprintf(stderr, "hostile: %ld connection attempts\n", connects);
    _exit(0);
}

// The request flood: "GTZGNW" again and again on connections that never greet; replies are read
// and thrown away so that the server's writes never hold it back.
[[noreturn]] void requestFlood(quint16 port, int count, double runFor) {
    const auto end =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(runFor));
    QByteArray loop;
    for (int i = 0; i < 100; ++i)
        loop += buildListRequest(Code::GTZ) + buildListRequest(Code::GNW);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(connectFrom(0x7F000180u + std::uint32_t(i), port, false));
    long sent = 0;
    char sink[65536];
    while (Steady::now() < end) {
        std::vector<pollfd> polls;
        for (int fd : fds) {
            if (fd >= 0)
                polls.push_back({fd, POLLIN | POLLOUT, 0});
        }
        if (polls.empty())
            break;
        ::poll(polls.data(), polls.size(), 20);
        for (const pollfd& p : polls) {
            if (p.revents & POLLIN) {
                while (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
            if (p.revents & POLLOUT) {
                const ssize_t n =
                    ::send(p.fd, loop.constData(), std::size_t(loop.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += n / 3;
            }
        }
    }
    std::fprintf(stderr, "request flood: about %ld requests sent\n", sent);
    _exit(0);
}

QByteArray rdc(int sequence) {
    std::vector<RdcRecord> records(static_cast<std::size_t>(kFramesPerRdc));
    const QDateTime t = QDateTime::currentDateTime();
    for (int i = 0; i < kFramesPerRdc; ++i) {
        TCanFrame& f = records[std::size_t(i)].frame;
        f.ident = 0x8000F008u | makeDeviceKey(1 + i, 2);
        f.len = 8;
        for (int b = 0; b < 8; ++b)
            f.data[std::size_t(b)] = std::uint8_t(sequence + b);
        records[std::size_t(i)].stamp = t;
    }
    return buildRdc(kNode, records);
}

// The legitimate pair; writes "sent frames", then the reply times in milliseconds, to `out`.
[[noreturn]] void legitimate(quint16 port, double runFor, int out) {
    const auto end =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(runFor));
    long framesSent = 0;
    std::thread node([&] {
        const int s = connectFrom(0x7F000101u, port, true);
        if (s < 0 || !sendAll(s, buildGreeting(kNode, QStringLiteral("Узел"))))
            return;
        for (int seq = 0; Steady::now() < end; ++seq) {
            if (!sendAll(s, rdc(seq)))
                break;
            framesSent += kFramesPerRdc;
            char sink[1024];
            while (::recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(s);
    });
    std::vector<double> replies;
    int missing = 0;
    const int s = connectFrom(0x7F000102u, port, true);
    if (s >= 0 && sendAll(s, buildConsoleGreeting(QStringLiteral("Пульт")))) {
        timeval tv{10, 0}; // a reply not there within 10 s counts as missing
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (Steady::now() < end) {
            const auto asked = Steady::now();
            if (!sendAll(s, buildListRequest(Code::GTP)))
                break;
            QByteArray in;
            bool ok = true;
            for (;;) {
                // Relayed frames of the node come in between; the reply is what is timed.
                while (in.size() >= 12 && in.startsWith("CAN") &&
                       in.size() >= 12 + (std::uint8_t(in[11]) & 0x0F))
                    in.remove(0, 12 + (std::uint8_t(in[11]) & 0x0F));
                if (in.size() >= 7 && in.startsWith("QTP")) {
                    std::int32_t length = 0;
                    std::memcpy(&length, in.constData() + 3, 4);
                    if (in.size() >= 7 + length)
                        break;
                }
                char buf[65536];
                const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                in.append(buf, n);
            }
            if (!ok) {
                ++missing;
                break;
            }
            replies.push_back(seconds(Steady::now() - asked) * 1000.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    node.join();
    QByteArray report = QByteArray::number(qint64(framesSent)) + ' ' + QByteArray::number(missing);
    for (double r : replies)
        report += ' ' + QByteArray::number(r, 'f', 2);
    report += '\n';
    for (qsizetype at = 0; at < report.size();) {
        const ssize_t n = ::write(out, report.constData() + at, std::size_t(report.size() - at));
        if (n <= 0)
            break;
        at += n;
    }
    _exit(0);
}

// Lines of the event log, and of those the ones naming a hostile address (127.0.0.x).
std::pair<int, int> lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {0, 0};
    int all = 0, hostile = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        ++all;
        hostile += line.contains("(127.0.0.") ? 1 : 0;
    }
    return {all, hostile};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double runFor = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int hostileCount = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int flooders = argc > 3 ? std::atoi(argv[3]) : 0;
    raiseDescriptorLimit();

    QTemporaryDir dir;
    SystemClock clock;
    ConsoleEnv env;
    env.folder = dir.path();
    env.clock = &clock;
    env.pause = [](int) {};
    env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
    Console console(env);
    if (!console.start())
        return 1;
    console.eventDb().execute(
        QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485) "
                       "values (:N,'Узел',0,0,0)"),
        {{QStringLiteral("N"), kNode}});
    console.eventDb().commit();
    NodeServer server(serverDeps(console));
    console.setNodeRegistry(&server);
    if (!server.start(0))
        return 1;
    const quint16 port = server.serverPort();
    const QString log = dir.filePath(QStringLiteral("Kelcon.log"));

    // Settle: the first frames create the month's table and the register rows.
    const long rssBefore = bench::rssKiB();
    const auto linesBefore = lines(log);
    const qint64 logBefore = QFileInfo(log).size();

    int report[2];
    if (::pipe(report) != 0)
        return 1;
    const pid_t pair = fork();
    if (pair == 0)
        legitimate(port, runFor, report[1]);
    QElapsedTimer warm;
    warm.start();
    while (warm.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const pid_t flood = fork();
    if (flood == 0)
        hostile(port, hostileCount, runFor);
    const pid_t requests = flooders > 0 ? fork() : -1;
    if (requests == 0)
        requestFlood(port, flooders, runFor);
    ::close(report[1]);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);

    QByteArray result;
    long peakRss = 0;
    int peakConnections = 0;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peakConnections = std::max(peakConnections, server.connectionCount());
        char buf[65536];
        const ssize_t n = ::read(report[0], buf, sizeof buf);
        if (n > 0)
            result.append(buf, n);
        else if (n == 0)
            break;
        if (peakRss < bench::rssKiB())
            peakRss = bench::rssKiB();
    }
    int pairStatus = 0;
    ::waitpid(pair, &pairStatus, 0);
    if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
        std::fprintf(stderr, "pair status %d\n", pairStatus);
    ::waitpid(flood, nullptr, 0);
    if (requests > 0)
        ::waitpid(requests, nullptr, 0);
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 3000) // the last minute's summary lines fall due
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    console.eventDb().commit();

    if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
        std::fprintf(stderr, "report: %.200s\n", result.constData());
    const QList<QByteArray> fields = result.trimmed().split(' ');
    const long framesSent = fields.value(0).toLong();
    const int missing = fields.value(1).toInt();
    std::vector<double> replies;
    for (qsizetype i = 2; i < fields.size(); ++i)
        replies.push_back(fields[i].toDouble());
    std::sort(replies.begin(), replies.end());
    const auto pct = [&](double p) {
        return replies.empty()
                   ? 0.0
                   : replies[std::min(replies.size() - 1, std::size_t(p * double(replies.size())))];
    };
    const QString table = QStringLiteral("CAN_") + QDate::currentDate().toString(QStringLiteral("MMyy"));
    const long stored =
        console.eventDb()
            .query(QStringLiteral("select count(*) from %1 where UzelIdent=%2").arg(table).arg(kNode))
            .at(0)
            .at(0)
            .toInt64();

    std::printf("hostile connections      %d for %.0f s (the child reports its connection attempts)\n",
                hostileCount, runFor);
    std::printf("server connections       peak %d, cap %d\n", peakConnections, server.gate().connectionCap());
    std::printf("console replies          %zu, missing %d\n", replies.size(), missing);
    std::printf("reply time               p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5), pct(0.99),
                replies.empty() ? 0.0 : replies.back());
    std::printf("frames stored / sent     %ld / %ld\n", stored, framesSent);
    std::printf("memory growth            %.1f MiB (peak RSS %.1f MiB)\n",
                double(peakRss - rssBefore) / 1024.0, double(peakRss) / 1024.0);
    const auto linesAfter = lines(log);
    std::printf("event lines              %d, of them about hostile addresses %d\n",
                linesAfter.first - linesBefore.first, linesAfter.second - linesBefore.second);
    const double logGrowth = double(QFileInfo(log).size() - logBefore);
    std::printf("Kelcon.log growth        %.0f bytes, %.2f MB a minute (%d request flooders)\n", logGrowth,
                logGrowth / 1e6 * 60.0 / runFor, flooders);
    return 0;
}
