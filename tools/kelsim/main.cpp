/*
 * Runs a heating-plant simulator from the command line. It builds a plant description from a file,
 * a generated city of N nodes or the built-in plant, then adjusts its fault schedule. A Simulator
 * is driven through a Runner, which feeds an optional CAN attachment and one NodeAttachment per
 * GSM node. The Runner is pumped by a timer and after each fault command read on standard input;
 * in load mode the runner also moves the manual clock on. Status lines every ten seconds report
 * plant time and frame counts. After the event loop ends, each node is finished and an optional
 * total of node frames is printed.
 */
#include "CanAttachment.h"
#include "NodeAttachment.h"
#include "PlantFile.h"
#include "Runner.h"
#include "Simulator.h"
#include "core/DateTime.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <unistd.h>

using namespace kelcon;
using namespace kelcon::kelsim;

namespace {

// Plant time that runs `speed` times as fast as the wall clock from a chosen start.
class ScaledClock final : public Clock {
public:
    // The wall timer starts at construction, so plant time equals start_ at that moment and then
    // gains speed_ milliseconds per wall millisecond.
    ScaledClock(QDateTime start, double speed) : start_(std::move(start)), speed_(speed) { wall_.start(); }
    // Example: with speed 60 and 2000 ms of wall time elapsed, plant time is start + 120000 ms,
    // two plant minutes; fractional milliseconds are truncated by the qint64 conversion.
    QDateTime now() const override { return start_.addMSecs(qint64(double(wall_.elapsed()) * speed_)); }

private:
    QDateTime start_;
    double speed_;
    QElapsedTimer wall_;
};

// Stamped with the wall-clock time, not plant time, so lines stay readable when plant time runs
// faster.
void say(const QString& text) {
    QTextStream(stdout) << logTimeText(QDateTime::currentDateTime()) << " kelsim: " << text << Qt::endl;
}

// Setup errors end the process with status 2 at once, so callers need no error path after calling
// this.
[[noreturn]] void fail(const QString& text) {
    QTextStream(stderr) << "kelsim: " << text << Qt::endl;
    std::exit(2);
}

// Each colon-separated part multiplies the running total by 60: "1:02:03" gives (1*60+2)*60+3 =
// 3723 and "90" gives 90. Parts are not limited to 0..59, so "1:75" gives 135; an empty part such
// as in "1::2" fails toInt and ends the program.
qint64 parseSeconds(const QString& text) {
    qint64 total = 0;
    for (const QString& part : text.split(u':')) {
        bool ok = false;
        const int v = part.toInt(&ok);
        if (!ok || v < 0)
            fail(QStringLiteral("bad time \"%1\", expected [h:]mm:ss or seconds").arg(text));
        total = total * 60 + v;
    }
    return total;
}

// Zero-padded, eight-digit upper-case hex, e.g. 0x1A2B becomes "00001A2B".
QString hex8(UzelIdent id) {
    return QStringLiteral("%1").arg(quint32(id), 8, 16, QChar(u'0')).toUpper();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelsim"));
    // The virtual bus reports every client connecting; our own lines say what matters.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.canbus.plugins.virtualcan.info=false"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral(
        "Simulates a heating plant of KEL controllers on a CAN bus and behind GSM nodes.\n"
        "Commands on standard input, one a line, inject faults now: "
        "<pump|sensor|mains|silent|conflict> <number>[@<node>] [circuit=] [pump=] [sensor=] [duration=]"));
    cli.addHelpOption();
    const QCommandLineOption plantOpt(QStringLiteral("plant"),
                                      QStringLiteral("Plant file (default: the built-in plant)."),
                                      QStringLiteral("file"));
    const QCommandLineOption dumpOpt(QStringLiteral("print-plant"),
                                     QStringLiteral("Print the built-in plant file and exit."));
    const QCommandLineOption busOpt(
        QStringLiteral("bus"),
        QStringLiteral("CAN bus as plugin:interface: virtualcan:can0 (default), socketcan:can0."),
        QStringLiteral("bus"), QStringLiteral("virtualcan:can0"));
    const QCommandLineOption noBusOpt(QStringLiteral("no-bus"), QStringLiteral("No CAN bus."));
    const QCommandLineOption nodeOpt(
        QStringLiteral("node"),
        QStringLiteral("Console node-link server the GSM nodes connect to (default 127.0.0.1:4462)."),
        QStringLiteral("host:port"), QStringLiteral("127.0.0.1:4462"));
    const QCommandLineOption noNodeOpt(QStringLiteral("no-node"),
                                       QStringLiteral("Do not attach the GSM nodes."));
    const QCommandLineOption rateOpt(
        QStringLiteral("rate"),
        QStringLiteral("Load mode: N frames per second on the bus, plant time running as fast as needed."),
        QStringLiteral("N"));
    const QCommandLineOption speedOpt(QStringLiteral("speed"),
                                      QStringLiteral("Plant time runs X times as fast (default 1)."),
                                      QStringLiteral("X"), QStringLiteral("1"));
    const QCommandLineOption durationOpt(
        QStringLiteral("duration"), QStringLiteral("Stop after this much plant time ([h:]mm:ss or seconds)."),
        QStringLiteral("time"));
    const QCommandLineOption startOpt(
        QStringLiteral("start"), QStringLiteral("Plant clock start, \"yyyy-MM-dd hh:mm:ss\" (default: now)."),
        QStringLiteral("time"));
    const QCommandLineOption faultOpt(
        QStringLiteral("fault"),
        QStringLiteral("Add a scheduled fault, as a plant file's fault line without \"fault\"."),
        QStringLiteral("line"));
    const QCommandLineOption noFaultsOpt(QStringLiteral("no-faults"),
                                         QStringLiteral("Drop the plant's fault schedule."));
    const QCommandLineOption seedOpt(QStringLiteral("seed"), QStringLiteral("Random seed (default 1)."),
                                     QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption quietOpt(QStringLiteral("quiet"), QStringLiteral("Only errors."));
    const QCommandLineOption cityOpt(
        QStringLiteral("city"),
        QStringLiteral("A city plant instead: N GSM nodes with 20 controllers each, all four types."),
        QStringLiteral("N"));
    const QCommandLineOption reportOpt(QStringLiteral("report"),
                                       QStringLiteral("At the end, print the frames the GSM nodes sent."));
    cli.addOptions({cityOpt, reportOpt, plantOpt, dumpOpt, busOpt, noBusOpt, nodeOpt, noNodeOpt, rateOpt,
                    speedOpt, durationOpt, startOpt, faultOpt, noFaultsOpt, seedOpt, quietOpt});
    // Handles --help and unknown options itself, exiting before anything below runs.
    cli.process(app);

    // Checked before any other option is validated, so bad values elsewhere do not stop the dump.
    if (cli.isSet(dumpOpt)) {
        QTextStream(stdout) << defaultPlantText();
        return 0;
    }

    PlantDesc plant;
    // --plant takes precedence: when both --plant and --city are given, --city is ignored.
    if (cli.isSet(plantOpt)) {
        QFile file(cli.value(plantOpt));
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        auto parsed = parsePlant(QString::fromUtf8(file.readAll()));
        if (!parsed.plant)
            fail(QStringLiteral("%1: %2").arg(file.fileName(), parsed.error));
        plant = std::move(*parsed.plant);
    } else if (cli.isSet(cityOpt)) {
        bool ok = false;
        const int n = cli.value(cityOpt).toInt(&ok);
        // Anything outside 1..60000 or not a whole number is refused before the plant is
        // generated.
        if (!ok || n < 1 || n > 60000)
            fail(QStringLiteral("--city must be a number of nodes, 1..60000"));
        plant = cityPlant(n);
    } else {
        plant = defaultPlant();
    }
    // Cleared before the --fault lines are added, so --no-faults with --fault leaves only the
    // command-line faults.
    if (cli.isSet(noFaultsOpt))
        plant.faults.clear();
    for (const QString& faultLine : cli.values(faultOpt)) {
        QString error;
        // The plant is passed so the line can be checked against it; accepted faults are appended
        // after the plant's own schedule.
        const auto f = parseFaultLine(faultLine, plant, &error);
        if (!f)
            fail(QStringLiteral("--fault \"%1\": %2").arg(faultLine, error));
        plant.faults.push_back(*f);
    }

    // The same ok flag is reused by the speed, rate, seed and node-port parses; each parse that
    // runs overwrites it before it is tested.
    bool ok = true;
    const double speed = cli.value(speedOpt).toDouble(&ok);
    if (!ok || speed <= 0)
        fail(QStringLiteral("--speed must be a positive number"));
    // A rate of 0, whether unset or given explicitly, means the ordinary scaled-clock mode.
    const int rate = cli.isSet(rateOpt) ? cli.value(rateOpt).toInt(&ok) : 0;
    if (!ok || rate < 0)
        fail(QStringLiteral("--rate must be a whole number of frames per second"));
    const std::uint32_t seed = cli.value(seedOpt).toUInt(&ok);
    if (!ok)
        fail(QStringLiteral("--seed must be a whole number"));
    QDateTime start = QDateTime::currentDateTime();
    if (cli.isSet(startOpt)) {
        // The text is read as local time in exactly this format; anything else gives an invalid
        // date and ends the program.
        start = QDateTime::fromString(cli.value(startOpt), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        if (!start.isValid())
            fail(QStringLiteral("--start: expected \"yyyy-MM-dd hh:mm:ss\""));
    }
    // A duration of 0 means no time limit.
    const qint64 duration = cli.isSet(durationOpt) ? parseSeconds(cli.value(durationOpt)) : 0;
    const bool quiet = cli.isSet(quietOpt);

    // The plant's clock: scaled wall time, or in load mode moved on by the runner itself.
    ScaledClock scaled(start, speed);
    // Both clocks are built but the simulator reads only one; in load mode --speed has no effect.
    // Both are declared before sim, so they outlive it.
    ManualClock manual(start);
    const Clock& clock = rate > 0 ? static_cast<const Clock&>(manual) : scaled;
    Simulator sim(plant, clock, seed);

    std::unique_ptr<CanAttachment> can;
    if (!cli.isSet(noBusOpt)) {
        QString error;
        // An open failure ends the program with the attachment's own error text.
        can = CanAttachment::open(cli.value(busOpt), &error);
        if (!can)
            fail(error);
        // The lambda captures cli by reference, which holds because cli lives until main returns.
        QObject::connect(can.get(), &CanAttachment::connected,
                         [&] { say(QStringLiteral("bus %1 connected").arg(cli.value(busOpt))); });
        QObject::connect(can.get(), &CanAttachment::failed,
                         [](const QString& text) { say(QStringLiteral("bus: ") + text); });
    }

    std::vector<std::unique_ptr<NodeAttachment>> nodes;
    std::vector<NodeAttachment*> nodePtrs;
    // No node attachments are made for a plant without nodes, even when --no-node is absent.
    if (!cli.isSet(noNodeOpt) && !plant.uzly.empty()) {
        const QString target = cli.value(nodeOpt);
        const int colon = target.lastIndexOf(u':');
        const int port = colon > 0 ? target.mid(colon + 1).toInt(&ok) : 0;
        if (colon <= 0 || !ok || port <= 0 || port > 65535)
            fail(QStringLiteral("--node must be host:port"));
        for (const auto& u : plant.uzly) {
            // Every node gets its own attachment to the same host and port; nodes owns them, and
            // nodePtrs holds plain pointers for the Runner.
            nodes.push_back(std::make_unique<NodeAttachment>(u, target.left(colon), quint16(port)));
            nodePtrs.push_back(nodes.back().get());
            // u and target are captured by value, so the handler keeps its own copies after this
            // loop moves on.
            QObject::connect(nodes.back().get(), &NodeAttachment::linkChanged, [u, target](bool up) {
                say(QStringLiteral("node %1 \"%2\" %3 %4")
                        .arg(hex8(u.ident), u.name, up ? "connected to" : "lost", target));
            });
        }
    }

    // can.get() is null under --no-bus; runner is declared after nodes, so it is destroyed before
    // the attachments it points to.
    Runner runner(sim, can.get(), nodePtrs);
    if (!quiet)
        QObject::connect(&runner, &Runner::event, [](const QString& e) { say(e); });

    // Skipped for a city plant, whose list would have twenty entries per node.
    if (!quiet && !cli.isSet(cityOpt)) {
        QStringList list;
        // Example: type 3, number 7 on node 0x1A prints "KEL-03 7@0000001A"; a controller with
        // node 0 gets no "@" suffix.
        for (const auto& k : plant.kontrollery)
            list << QStringLiteral("KEL-%1 %2%3")
                        .arg(k.type, 2, 10, QChar(u'0'))
                        .arg(k.number)
                        .arg(k.uzel ? QStringLiteral("@") + hex8(k.uzel) : QString());
        say(QStringLiteral("%1 controllers: %2")
                .arg(plant.kontrollery.size())
                .arg(list.join(QStringLiteral(", "))));
    }

    // Fault commands on standard input; not from a terminal this process does not own (a background job
    // that reads its terminal is stopped by the system).
    std::unique_ptr<QSocketNotifier> stdinNotifier;
    QByteArray typed;
    // Reads when standard input is a pipe or file, or when this process group is the terminal's
    // foreground group.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        stdinNotifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(stdinNotifier.get(), &QSocketNotifier::activated, [&] {
            char buf[512];
            // n is 0 at end of input and negative on error; both disable the notifier.
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                stdinNotifier->setEnabled(false); // end of input: keep running without commands
                return;
            }
            // Bytes gather in typed until a newline arrives, so a command split across reads is
            // completed on a later read, and an unfinished last line waits.
            typed.append(buf, qsizetype(n));
            for (qsizetype eol; (eol = typed.indexOf('\n')) >= 0;) {
                const QString text = QString::fromUtf8(typed.left(eol)).trimmed();
                typed.remove(0, eol + 1);
                if (text.isEmpty())
                    continue;
                QString error;
                // The command is prefixed with "0 " so it parses like a --fault line, checked
                // against the simulator's plant, and is applied at once instead of being
                // scheduled.
                const auto f = parseFaultLine(QStringLiteral("0 ") + text, sim.plant(), &error);
                if (!f) {
                    say(QStringLiteral("command \"%1\": %2").arg(text, error));
                    continue;
                }
                sim.applyFault(*f);
                // Pumped right away, so the fault's effect goes out without waiting for the next
                // tick.
                runner.pump();
            }
        });
    }

    QTimer tick;
    // The limit is compared with plant time and checked only on ticks: with --speed 10, a duration
    // of 600 ends after about a minute of wall time, up to one tick late.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        runner.pump();
        if (duration > 0 && sim.elapsedSeconds() >= duration)
            app.quit();
    });
    // Ticks every 200 ms in load mode and every 100 ms otherwise.
    tick.start(rate > 0 ? 200 : 100);

    QElapsedTimer wall;
    wall.start();
    QTimer status;
    qint64 lastFrames = 0;
    // Every ten seconds; the rate is integer division of the frames since the last line by 10,
    // e.g. 12345 new frames shows 1234/s. The first line counts from zero.
    QObject::connect(&status, &QTimer::timeout, [&] {
        const qint64 frames = runner.busFrames();
        QStringList links;
        for (const auto& n : nodes)
            links << QStringLiteral("node %1 %2, %3 frames")
                         .arg(hex8(n->ident()), n->isConnected() ? "up" : "down")
                         .arg(n->framesSent());
        say(QStringLiteral("plant time %1, %2 frames on the bus (%3/s)%4")
                .arg(logTimeText(clock.now()))
                .arg(frames)
                .arg((frames - lastFrames) / 10)
                .arg(links.isEmpty() ? QString() : QStringLiteral("; ") + links.join(QStringLiteral("; "))));
        lastFrames = frames;
    });
    if (!quiet)
        status.start(10000);

    // Started only after every linkChanged handler is connected, so no link change is missed.
    for (const auto& n : nodes)
        n->start();
    // Given the manual clock, the same one the simulator reads.
    if (rate > 0)
        runner.startLoad(manual, rate);
    const int code = app.exec();
    // Runs after the event loop returns, one node after another.
    for (const auto& n : nodes)
        n->finish(2000);
    // Totals the frames sent by all nodes; with no nodes it prints 0.
    if (cli.isSet(reportOpt)) {
        qint64 sent = 0;
        for (const auto& n : nodes)
            sent += n->framesSent();
        QTextStream(stdout) << "frames sent " << sent << Qt::endl;
    }
    // The event loop's exit code, which is 0 when the loop ends through app.quit().
    return code;
}
