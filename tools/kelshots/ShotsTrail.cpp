// The "Журнал команд" window over a night of commands: steps confirmed by the controllers, one
// left without a confirmation, a switch-off and a mode command from another console, an alarm
// reset that did not go out, and group commands to the zone controllers; all in words.
#include "can/Requests.h"
#include "overview/CommandTrailWindow.h"
#include "storage/Schema.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

namespace {

using namespace kelcon;

// A fixed base time for all rows, so every run gives the same picture; each row's time is this
// plus its minutes.
const QDateTime kNight(QDate(2030, 1, 14), QTime(2, 47, 12));

} // namespace

// Writes sample command rows into a fresh database in a temporary folder and saves the trail
// window built from it as trail.png. If the databases do not open, no picture is made.
void shootTrailWindow(const QString& outDir) {
    QDir().mkpath(outDir);
    QTemporaryDir dir;
    DbConnection db(TransactionMode::ReadCommitted);
    if (openDatabases(dir.path(), db) != 0)
        return;
    struct Row {
        int minutes;
        UzelIdent node;
        std::uint32_t word;
        std::vector<std::uint8_t> data;
        const char* source;
        TrailState state;
    };
    // Device keys by number and type: type 8 number 5, type 2 number 21, and type 8 number 7. Only
    // the row for the type 8 number 7 key has node 0x101.
    const std::uint32_t kel08 = makeDeviceKey(5, 8), kel02 = makeDeviceKey(21, 2),
                        remote = makeDeviceKey(7, 8);
    const Row rows[] = {
        {0, 0, requestWord(kel08, 0, 1, RequestOp::Increase), {}, "", TrailState::Confirmed},
        {1, 0, requestWord(kel08, 0, 1, RequestOp::Increase), {}, "", TrailState::Confirmed},
        {9, 0, requestWord(kel02, 1, 2, RequestOp::Decrease), {}, "", TrailState::Unconfirmed},
        {23, 0x101, requestWord(remote, kSlotGVS, 15, RequestOp::Decrease), {}, "10.0.0.7", TrailState::Sent},
        {31, 0, kel08 | kCommandDop, {0x1E, 1, 1, 0, 0}, "10.0.0.7", TrailState::Sent},
        {44, 0, resetAlarmsWord(kel02), {}, "", TrailState::NotSent},
        {52, 0, requestWord(kel08, kSlotGVS, 1, RequestOp::Decrease), {}, "", TrailState::Confirmed},
        {58, 0, requestWord(kel02, 0, 3, RequestOp::Increase), {}, "", TrailState::Confirmed},
        {63, 0, makeDeviceKey(0, 6) | kCommandGroup, {0x1E, 1, 0, 0, 0}, "", TrailState::Sent},
        {64, 0, makeDeviceKey(0, 6) | kCommandGroup, {1, 21, 1, 2, 0}, "", TrailState::Sent},
    };
    qint64 id = 1;
    for (const Row& r : rows) {
        // Rows without data pass nullptr and 0. A row for which trailEntryOf returns nothing is
        // skipped and takes no id, so the ids stay consecutive.
        auto e = trailEntryOf(r.node, r.word, r.data.empty() ? nullptr : r.data.data(), int(r.data.size()));
        if (!e)
            continue;
        e->id = id++;
        e->time = kNight.addSecs(r.minutes * 60);
        e->source = QString::fromUtf8(r.source);
        e->state = r.state;
        // An unconfirmed row gets its state time a minute after sending and the others two seconds
        // after. For example, the row at 9 minutes shows a state time 10 minutes after kNight.
        e->stateTime = r.state == TrailState::Unconfirmed ? e->time.addSecs(60) : e->time.addSecs(2);
        insertTrailRow(db, *e);
    }

    // The node name lookup names node 0x101 only and returns an empty string for every other node.
    CommandTrailWindow w(trailFrom(db), nullptr, [](UzelIdent n) {
        return n == 0x101 ? QStringLiteral("Поселок Северный") : QString();
    });
    w.resize(1440, 420);
    w.show();
    QCoreApplication::processEvents();
    w.grab().save(QDir(outDir).filePath(QStringLiteral("trail.png")));
}
