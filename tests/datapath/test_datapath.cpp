// The data path under a seeded simulation. One seed draws a run of steps: frames of the own bus
// and of GSM nodes (every device number, every type and unknown ones; names, alarms, parameters,
// zones), clock jumps over month and year ends, rows the database refuses, a lost attachment, a
// full disk, minute and hourly reopens, restarts on the same files, deletes from the inactive list
// and from remote consoles, and remote lists asked right after a change.
//
// The system (dispatcher, register in memory, writer thread, reader threads) runs on one file;
// the model is the register's and the log's statements run one at a time (the dispatcher without
// a store) on a second file with the same rules. After every step the register in memory, both
// registers, alarm tables and frame logs must be the same, and every list a reader answers must
// equal the model's. A divergence prints the seed and the shortest failing prefix of steps.
//
//   test_datapath --seeds N [--jobs J] [--first F]
//                                        N seeds from F (1), J at a time (ctest runs a few hundred)
//   test_datapath --seed S [--steps K]   one seed, its first K steps, every step printed
//
// The faults: a lost attachment is the writer's attachment rolled back and closed under it (a
// connection that dies), a full disk is every write failing while the attachment still answers.
// Both go through the writer's fault hook; a refused row is a trigger of the file.
#include "support/Frames.h"

#include "can/CanFrame.h"
#include "can/DeviceRegister.h"
#include "can/FrameDispatcher.h"
#include "can/RegisterMirror.h"
#include "core/Alarm.h"
#include "core/ConsoleState.h"
#include "core/DbErrorReporter.h"
#include "core/EventLog.h"
#include "nodelink/Messages.h"
#include "nodelink/Records.h"
#include "nodelink/RemoteQueries.h"
#include "storage/Db.h"
#include "storage/EventReader.h"
#include "storage/EventWriter.h"
#include "storage/FrameLog.h"
#include "storage/Schema.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

using namespace kelcon;

namespace {

std::uint64_t g_seeds = 200;
std::uint64_t g_first = 1;
std::optional<std::uint64_t> g_seed;
std::optional<int> g_steps;
int g_jobs = 4;

// The controller whose first row every file refuses, and the alarm text it refuses.
constexpr int kRefusedNumber = 1000;
constexpr int kRefusedType = 8;
// On a node of its own: the register in memory lets go of a refused row only once the writer has
// tried it, and meanwhile a building name heard on the same node would reach the row and the alarm
// lines that name it.
constexpr UzelIdent kRefusedNode = 4;
const UzelIdent kNodes[] = {0, 0, 3, 7, 70001};
const int kTypes[] = {2, 4, 6, 8, 0, 1, 5, 31};
const char* const kNames[] = {"Котел", "ьная ", "Школа", "Дом 1", "Зал 2",
                              "Этаж ", "верх ", "ABCDE", "     "};

enum class Kind {
    Frame,
    Clock,    // time goes on by `ms`
    MonthEnd, // to the last second of the month (December: the year's end)
    Delete,   // the inactive list's delete, or a remote console's DNW
    List,     // a remote console's QTP (0), GTZ (1) or GNW (2), right after what came before
    Reopen,   // the minute's reopen
    Hourly,   // the hourly reopen: detach, renew
    Restart,  // the console stops and starts again on the same files
    Lose,     // the writer's attachment dies; `ms` steps later a minute reopen finds the server again
    DiskFull, // every write fails for `ms` steps, while the attachment answers
};

struct Step {
    Kind kind = Kind::Frame;
    UzelIdent node = 0;
    TCanFrame frame;
    int number = 0, type = 0;
    int ms = 0;
    // Frames that come right after this one, before the writer's next round: the bus delivers
    // many frames between two commits.
    std::vector<std::pair<UzelIdent, TCanFrame>> more;
    // A remote list (as Kind::List) asked at once after this step, before anything is committed.
    int listAfter = -1;
};

QString describe(const Step& s) {
    switch (s.kind) {
    case Kind::Frame: {
        const auto one = [](UzelIdent node, const TCanFrame& f) {
            QString data;
            for (int i = 0; i < f.len; ++i)
                data += QStringLiteral(" %1").arg(f.data[std::size_t(i)], 2, 16, QLatin1Char('0'));
            return QStringLiteral("frame node %1 word %2 (device %3 type %4) len %5:%6")
                .arg(node)
                .arg(f.ident, 8, 16, QLatin1Char('0'))
                .arg(deviceNumber(f.ident))
                .arg(deviceType(f.ident))
                .arg(f.len)
                .arg(data);
        };
        QString out = one(s.node, s.frame);
        for (const auto& [node, f] : s.more)
            out += QStringLiteral("\n       and ") + one(node, f);
        if (s.listAfter >= 0)
            out += QStringLiteral("\n       and at once a remote list %1").arg(s.listAfter);
        return out;
    }
    case Kind::Clock:
        return QStringLiteral("clock +%1 ms").arg(s.ms);
    case Kind::MonthEnd:
        return QStringLiteral("clock to the month's last second");
    case Kind::Delete:
        return QStringLiteral("delete node %1 device %2 type %3%4")
            .arg(s.node)
            .arg(s.number)
            .arg(s.type)
            .arg(s.listAfter >= 0 ? QStringLiteral(", at once a remote list %1").arg(s.listAfter)
                                  : QString());
    case Kind::List:
        return QStringLiteral("remote list %1").arg(s.ms == 0 ? "QTP" : s.ms == 1 ? "GTZ" : "GNW");
    case Kind::Reopen:
        return QStringLiteral("minute reopen");
    case Kind::Hourly:
        return QStringLiteral("hourly reopen");
    case Kind::Restart:
        return QStringLiteral("restart");
    case Kind::Lose:
        return QStringLiteral("attachment lost for %1 steps").arg(s.ms);
    case Kind::DiskFull:
        return QStringLiteral("disk full for %1 steps").arg(s.ms);
    }
    return {};
}

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::vector<Step> steps(int count) {
        std::vector<Step> out;
        int outage = 0;
        while (int(out.size()) < count) {
            Step s;
            const int roll = pick(0, 999);
            if (roll < 620) {
                s = frame();
                if (pick(0, 3) == 0) {
                    for (int n = pick(1, 8); n > 0; --n) {
                        const Step f = frame();
                        s.more.emplace_back(f.node, f.frame);
                    }
                }
            } else if (roll < 700) {
                s.kind = Kind::Clock;
                s.ms = pick(0, 3) == 0 ? pick(60'000, 3'600'000) : pick(1, 2'000);
            } else if (roll < 730) {
                s.kind = Kind::MonthEnd;
            } else if (roll < 790) {
                s.kind = Kind::Delete;
                const Step heard =
                    known_.empty() ? frame() : known_[std::size_t(pick(0, int(known_.size()) - 1))];
                s.node = heard.node;
                s.number = deviceNumber(heard.frame.ident);
                s.type = deviceType(heard.frame.ident);
            } else if (roll < 860) {
                if (outage > 0)
                    continue; // a list asked during an outage waits for the writer: no model for that
                s.kind = Kind::List;
                s.ms = pick(0, 2);
            } else if (roll < 900) {
                s.kind = Kind::Reopen;
            } else if (roll < 925) {
                if (outage > 0)
                    continue;
                s.kind = Kind::Hourly;
            } else if (roll < 950) {
                if (outage > 0)
                    continue; // an orderly stop needs the database (the queue would be lost)
                s.kind = Kind::Restart;
            } else {
                if (outage > 0)
                    continue;
                s.kind = roll < 975 ? Kind::Lose : Kind::DiskFull;
                s.ms = pick(1, 4);
                outage = s.ms + 1;
            }
            // The steps of an outage are counted as the simulation counts them: from the next one.
            if (outage > 0 && s.kind != Kind::Lose && s.kind != Kind::DiskFull)
                --outage;
            if ((s.kind == Kind::Frame || s.kind == Kind::Delete) && outage == 0 && pick(0, 4) == 0)
                s.listAfter = pick(0, 2);
            out.push_back(s);
        }
        return out;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    Step frame() {
        Step s;
        // A device heard before, often: names, alarms and zones build on what a row holds.
        if (!known_.empty() && pick(0, 2) > 0) {
            const Step& k = known_[std::size_t(pick(0, int(known_.size()) - 1))];
            s.node = k.node;
            s.frame = body(deviceNumber(k.frame.ident), deviceType(k.frame.ident), s.node);
        } else {
            s.node = kNodes[pick(0, std::size(kNodes) - 1)];
            // Numbers that share their low eight bits, and the refused controller, now and then.
            int number = pick(0, 1023);
            const int r = pick(0, 9);
            if (r == 0)
                number = 5 + 256 * pick(0, 3);
            else if (r == 1)
                number = 1023;
            int type = kTypes[pick(0, std::size(kTypes) - 1)];
            if (r == 2) {
                number = kRefusedNumber;
                type = kRefusedType;
                s.node = kRefusedNode;
            }
            s.frame = body(number, type, s.node);
            known_.push_back(s);
        }
        s.kind = Kind::Frame;
        return s;
    }

    TCanFrame body(int number, int type, UzelIdent node) {
        const std::uint32_t key = makeDeviceKey(number, type);
        const auto byte = [&] { return std::uint8_t(pick(0, 255)); };
        // The refused controller gets no name frames: a name spreads to the building's other
        // rows, which the model skips once the controller's own statement failed.
        const bool refused = number == kRefusedNumber && type == kRefusedType && node == kRefusedNode;
        const int zdan = pick(0, 3), etaz = pick(0, 2), zon = pick(0, 3), circuit = pick(0, 5);
        const char* name = kNames[pick(0, std::size(kNames) - 1)];
        switch (pick(refused ? 4 : 0, 11)) {
        case 0:
            return nameFrame(key | (pick(0, 1) ? 0xDF04u : 0xDF05u), zdan, etaz, zon, name);
        case 1:
            return nameFrame(key | (pick(0, 1) ? 0xDE04u : 0xDE05u), zdan, etaz, zon, name);
        case 2:
        case 3:
            return nameFrame(key | (std::uint32_t(circuit) << 8) | (pick(0, 1) ? 0xD004u : 0xD005u), zdan,
                             etaz, zon, name);
        case 4:
            return makeFrame(key | kAlarmReport,
                             {std::uint8_t(pick(0, 7)), byte(), std::uint8_t(pick(0, 7)), byte()});
        case 5:
            return makeFrame(key | kAlarmClearReport, {});
        case 6:
            return makeFrame(key | 0x8000FF0Bu, {std::uint8_t(pick(0, 7)), byte(), std::uint8_t(pick(0, 7)),
                                                 byte(), std::uint8_t(pick(0, 7)), byte()});
        case 7:
        case 8:
            return makeFrame(key | kParameterReport,
                             {std::uint8_t(pick(0, 5) << 5), byte(), std::uint8_t(pick(0, 255)), byte()});
        case 9:
            return makeFrame(key | kStateReport, {byte(), byte(), byte(), byte()});
        case 10:
            return makeFrame(key | kAlarmReport, {byte()});
        default:
            return makeFrame(key | std::uint32_t(pick(0, 0xFFFF)), {byte(), byte()});
        }
    }

    std::mt19937_64 rng_;
    std::vector<Step> known_;
};

class Sink : public AlarmSink {
public:
    explicit Sink(std::function<void(const Alarm&)> fn) : fn_(std::move(fn)) {}
    void raise(const Alarm& alarm) override { fn_(alarm); }
    void acknowledge() override {}

private:
    std::function<void(const Alarm&)> fn_;
};

const QString kRegisterColumns = QStringLiteral(
    "UzelIdent, NameUzel, PriborNo, TypeNo, NomZdan, NameZdan, NomEtaz, NameEtaz, NomZon, NomKont, NameZon, "
    "LastDate, TempZon, SpisAvar1, SpisAvar2, SpisAvar3, SpisAvar4, SpisAvar5, SpisAvar6, SpisAvar7");

QString cell(const DbValue& v) {
    if (v.isNull())
        return QStringLiteral("<null>");
    QString s = v.toString();
    while (s.endsWith(u' '))
        s.chop(1);
    return s;
}

QString lineOf(const RegisterRow& r) {
    QStringList c{QString::number(r.node), cell(r.nameUzel), QString::number(r.number),
                  QString::number(r.type), cell(r.nomZdan),  cell(r.nameZdan),
                  cell(r.nomEtaz),         cell(r.nameEtaz), cell(r.nomZon),
                  cell(r.nomKont),         cell(r.nameZon),  cell(r.lastDate),
                  cell(r.tempZon)};
    for (const DbValue& a : r.avar)
        c << cell(a);
    return c.join(u'|');
}

QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

QStringList registerOf(DbConnection& db) {
    QStringList out;
    db.forEach(QStringLiteral("select ") + kRegisterColumns + QStringLiteral(" from SPISKEL"), {},
               [&](const DbRow& r) {
                   out << lineOf(registerRowOf(r));
                   return true;
               });
    db.commit();
    return sorted(out);
}

QStringList registerOf(const RegisterMirror& mirror) {
    QStringList out;
    mirror.forEachRow([&](const RegisterRow& r) { out << lineOf(r); });
    return sorted(out);
}

QStringList tableOf(DbConnection& db, const QString& sql) {
    QStringList out;
    db.forEach(sql, {}, [&](const DbRow& r) {
        QStringList c;
        for (int i = 0; i < r.size(); ++i)
            c << cell(r.at(i));
        out << c.join(u'|');
        return true;
    });
    db.commit();
    return sorted(out);
}

QStringList logOf(DbConnection& db) {
    QStringList out;
    QStringList tables = db.userTables();
    tables.sort();
    for (const QString& t : tables) {
        if (!t.startsWith(QStringLiteral("CAN_")) || t == QStringLiteral("CAN_INFR"))
            continue;
        for (const QString& row : tableOf(db, QStringLiteral("select * from ") + t))
            out << t + u'|' + row;
    }
    return out;
}

// A reply's records as a sorted list: rows the lists do not order among themselves may come in
// any order from two files.
QStringList recordsOf(const QByteArray& reply, int recordSize) {
    QStringList out;
    if (reply.size() < kReplyHeaderSize)
        return {QStringLiteral("<short reply %1>").arg(reply.size())};
    const QByteArray payload = reply.mid(kReplyHeaderSize);
    if (payload.size() % recordSize != 0)
        return {QStringLiteral("<payload %1 not records of %2>").arg(payload.size()).arg(recordSize)};
    for (qsizetype i = 0; i < payload.size(); i += recordSize)
        out << QString::fromLatin1(payload.mid(i, recordSize).toHex());
    return sorted(out);
}

QString diff(const QStringList& model, const QStringList& system) {
    QString out;
    for (const QString& l : model)
        if (!system.contains(l))
            out += QStringLiteral("  model only:  ") + l + u'\n';
    for (const QString& l : system)
        if (!model.contains(l))
            out += QStringLiteral("  system only: ") + l + u'\n';
    if (out.isEmpty())
        out = QStringLiteral("  same rows, %1 in the model, %2 in the system (duplicates)\n")
                  .arg(model.size())
                  .arg(system.size());
    return out;
}

// Folders with fresh files, made once per run and copied for each seed.
class Template {
public:
    static Template& get() {
        static Template t;
        return t;
    }
    void copyTo(const QString& folder) const {
        QDir().mkpath(folder);
        for (const QString& name : QDir(dir_.path()).entryList(QDir::Files))
            QFile::copy(dir_.filePath(name), QDir(folder).filePath(name));
    }

private:
    Template() {
        DbConnection db(TransactionMode::ReadCommitted);
        if (openDatabases(dir_.path(), db) != 0)
            throw std::runtime_error("template files");
        // The rules a site's file may carry: a controller's row and an alarm text refused.
        db.execute(QStringLiteral("create exception REFUSED 'refused by the site'"));
        db.commit();
        db.execute(QStringLiteral("create trigger SPISKEL_REFUSE for SPISKEL before insert as begin "
                                  "if (new.PriborNo = %1 and new.TypeNo = %2 and new.UzelIdent = %3) then "
                                  "exception REFUSED; end")
                       .arg(kRefusedNumber)
                       .arg(kRefusedType)
                       .arg(kRefusedNode));
        db.commit();
        db.close();
    }
    QTemporaryDir dir_;
};

class Simulation {
public:
    Simulation(std::uint64_t seed, std::vector<Step> steps, bool verbose)
        : seed_(seed), steps_(std::move(steps)), verbose_(verbose) {}

    // The step after which the system and the model first differ, with what differs; nothing
    // when they never do.
    std::optional<std::pair<int, QString>> run(int count) {
        if (!dir_.isValid())
            return std::pair{0, QStringLiteral("no temporary folder")};
        Template::get().copyTo(dir_.filePath("system"));
        Template::get().copyTo(dir_.filePath("model"));
        try {
            model_.open(eventDatabaseLocation(dir_.filePath("model")));
            console_.open(eventDatabaseLocation(dir_.filePath("system")));
            QElapsedTimer elapsed;
            elapsed.start();
            startSystem();
            for (int i = 0; i < count; ++i) {
                if (verbose_)
                    std::printf("%5lld ms, step %d: %s\n", elapsed.elapsed(), i + 1,
                                qPrintable(describe(steps_[std::size_t(i)])));
                QString why = step(steps_[std::size_t(i)]);
                if (why.isEmpty())
                    why = compare();
                if (!why.isEmpty()) {
                    stopSystem();
                    return std::pair{i + 1, why};
                }
            }
            // What is still queued ends in the file at an orderly stop, once the outage is over.
            if (lost_ > 0 || diskFull_ > 0) {
                lost_ = diskFull_ = 0;
                sys_->writer.reopen();
            }
            stopSystem();
            if (verbose_)
                std::printf("%5lld ms, stopped\n", elapsed.elapsed());
            startSystem();
            const QString why = compare();
            stopSystem();
            if (verbose_)
                std::printf("%5lld ms, compared after a restart\n", elapsed.elapsed());
            if (!why.isEmpty())
                return std::pair{count, why};
        } catch (const std::exception& e) {
            return std::pair{0, QStringLiteral("exception: ") + QString::fromLocal8Bit(e.what())};
        }
        return std::nullopt;
    }

private:
    struct System {
        explicit System(const Clock& clock) : mirror(clock) {}
        RegisterMirror mirror;
        EventWriter writer;
        EventReader reader;
        std::unique_ptr<QueuedFrameStore> store;
    };

    void startSystem() {
        sys_ = std::make_unique<System>(clock_);
        System& s = *sys_;
        s.mirror.setNodeName(nodeName);
        s.mirror.load(console_);
        console_.commit();
        s.writer.setFaultHook([this](DbConnection& db) {
            if (lost_ > 0) {
                try {
                    db.rollback();
                    db.close();
                } catch (const DbError&) {
                }
                throw DbError(QStringLiteral("connection lost"));
            }
            if (diskFull_ > 0)
                throw DbError(QStringLiteral("I/O error during \"write\": No space left on device"));
        });
        QObject::connect(&s.writer, &EventWriter::rowRefused, &s.writer,
                         [this](const RegisterKey& key, const QList<RegisterRow>& stored) {
                             sys_->mirror.correct(key, stored);
                         });
        // Commits come when the simulation waits for them, not at a pace of their own.
        s.writer.start(console_.fileName(), 60'000);
        s.reader.setWriter(&s.writer);
        s.reader.start(console_.fileName());
        s.store = std::make_unique<QueuedFrameStore>(s.mirror, s.writer);
        AlarmNames names;
        names.nodeName = nodeName;
        names.buildingName = [this](UzelIdent n, int number, int type) {
            return sys_->mirror.buildingName(n, number, type);
        };
        dispatcher_ = std::make_unique<FrameDispatcher>(
            FrameDispatcher::Deps{state_, unusedLog_, unusedRegister_, systemSink_, errors_});
        dispatcher_->setStore(s.store.get());
        dispatcher_->setAlarmNames(names);
    }

    void stopSystem() {
        if (!sys_)
            return;
        settle();
        sys_->reader.stop();
        sys_->writer.stop();
        loop_.processEvents();
        dispatcher_.reset();
        sys_.reset();
    }

    // What the minute's reopen does once the writer has found the database lost.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            loop_.processEvents();
            if (sys_->writer.waitCommitted(200)) {
                loop_.processEvents();
                return;
            }
            sys_->writer.reopen();
        }
    }

    QString step(const Step& s) {
        if (lost_ > 0 && --lost_ == 0)
            sys_->writer.reopen();
        if (diskFull_ > 0 && --diskFull_ == 0)
            sys_->writer.reopen();
        switch (s.kind) {
        case Kind::Frame:
            clock_.set(clock_.now().addMSecs(7));
            dispatcher_->dispatch(s.frame, clock_.now(), s.node);
            modelDispatch(s.frame, s.node);
            for (const auto& [node, f] : s.more) {
                clock_.set(clock_.now().addMSecs(1));
                dispatcher_->dispatch(f, clock_.now(), node);
                modelDispatch(f, node);
            }
            if (s.listAfter >= 0)
                return list(s.listAfter);
            break;
        case Kind::Clock:
            clock_.set(clock_.now().addMSecs(s.ms));
            break;
        case Kind::MonthEnd: {
            const QDate d = clock_.now().date();
            clock_.set(QDateTime(QDate(d.year(), d.month(), d.daysInMonth()), QTime(23, 59, 59, 990)));
            break;
        }
        case Kind::Delete:
            sys_->mirror.remove(s.node, s.number, s.type);
            sys_->writer.postRegisterDelete(s.node, s.number, s.type);
            model_.execute(QStringLiteral("delete from SpisKel where TypeNo=:NType and PriborNo=:NPrib and "
                                          "UZELIDENT=:UzelID"),
                           {{QStringLiteral("NType"), s.type},
                            {QStringLiteral("NPrib"), s.number},
                            {QStringLiteral("UzelID"), s.node}});
            model_.commit();
            if (s.listAfter >= 0)
                return list(s.listAfter);
            break;
        case Kind::List:
            return list(s.ms);
        case Kind::Reopen:
            sys_->writer.reopen();
            break;
        case Kind::Hourly:
            sys_->writer.detach();
            sys_->reader.detach();
            sys_->writer.reopen(true);
            break;
        case Kind::Restart:
            stopSystem();
            startSystem();
            break;
        case Kind::Lose:
            lost_ = s.ms;
            break;
        case Kind::DiskFull:
            diskFull_ = s.ms;
            break;
        }
        return {};
    }

    void modelDispatch(const TCanFrame& frame, UzelIdent node) {
        DeviceRegister reg(model_, clock_);
        reg.setNodeName(nodeName);
        FrameLog log(model_);
        Sink sink([&](const Alarm& a) {
            try {
                model_.execute(QStringLiteral("insert into SPISAVAR (DateInf,UzelIdent,TextAvar) values "
                                              "(:DateTime,:Uzel,:TAvar)"),
                               {{QStringLiteral("DateTime"), a.time},
                                {QStringLiteral("Uzel"), a.node},
                                {QStringLiteral("TAvar"), a.text.left(50)}});
            } catch (const DbError&) {
            }
        });
        FrameDispatcher d(FrameDispatcher::Deps{state_, log, reg, sink, errors_});
        AlarmNames names;
        names.nodeName = nodeName;
        names.buildingName = [this](UzelIdent n, int number, int type) {
            const DbRows rows = model_.query(
                QStringLiteral("select NameZdan from SPISKEL where UzelIdent=:U "
                               "and PriborNo=:P and TypeNo=:T order by NomKont"),
                {{QStringLiteral("U"), n}, {QStringLiteral("P"), number}, {QStringLiteral("T"), type}});
            return rows.empty() ? QString() : rows.front().at(0).toString().trimmed();
        };
        d.setAlarmNames(names);
        d.dispatch(frame, clock_.now(), node);
        model_.commit();
    }

    QString list(int which) {
        const QDateTime now = clock_.now();
        const auto build = [which, now](DbConnection& db) {
            return which == 0   ? BuildPointList(db)
                   : which == 1 ? BuildZoneList(db)
                                : BuildInactiveList(db, now, 1, 1);
        };
        // Asked at once, as a remote console asks right after its DNW or a frame it relayed.
        std::optional<QByteArray> got;
        const auto c = QObject::connect(&sys_->reader, &EventReader::ready, &sys_->reader,
                                        [&](quint64, const QByteArray& reply) { got = reply; });
        sys_->reader.post(1, 1, build);
        QElapsedTimer t;
        t.start();
        while (!got && t.elapsed() < 20'000)
            loop_.processEvents(QEventLoop::WaitForMoreEvents, 50);
        QObject::disconnect(c);
        if (!got)
            return QStringLiteral("no answer from the reader");
        const QByteArray expected = build(model_);
        model_.commit();
        const int size = which == 0   ? int(sizeof(TablIPTP))
                         : which == 1 ? int(sizeof(TablIPTZ))
                                      : int(sizeof(TablNoActUstr));
        const QStringList want = recordsOf(expected, size), have = recordsOf(*got, size);
        if (want != have)
            return QStringLiteral("the list differs:\n") + diff(want, have);
        return {};
    }

    QString compare() {
        const QStringList model = registerOf(model_);
        if (lost_ > 0 || diskFull_ > 0) {
            // The file catches up after the outage; the register in memory learns of a refused
            // row only once the writer has tried it.
            const auto withoutRefused = [](QStringList rows) {
                rows.removeIf([](const QString& r) {
                    return r.startsWith(
                        QStringLiteral("%1||%2|%3|").arg(kRefusedNode).arg(kRefusedNumber).arg(kRefusedType));
                });
                return rows;
            };
            if (const QStringList mem = withoutRefused(registerOf(sys_->mirror));
                mem != withoutRefused(model))
                return QStringLiteral("the register in memory differs:\n") + diff(withoutRefused(model), mem);
            return {};
        }
        settle();
        if (const QStringList mem = registerOf(sys_->mirror); mem != model)
            return QStringLiteral("the register in memory differs:\n") + diff(model, mem);
        if (const QStringList file = registerOf(console_); file != model)
            return QStringLiteral("SPISKEL differs:\n") + diff(model, file);
        const QString alarms = QStringLiteral("select DateInf, UzelIdent, TextAvar from SPISAVAR");
        if (const QStringList a = tableOf(model_, alarms), b = tableOf(console_, alarms); a != b)
            return QStringLiteral("SPISAVAR differs:\n") + diff(a, b);
        if (const QStringList a = logOf(model_), b = logOf(console_); a != b)
            return QStringLiteral("the frame log differs:\n") + diff(a, b);
        return {};
    }

    static QString nodeName(UzelIdent n) { return n == 7 ? QStringLiteral("Заречье") : QString(); }

    std::uint64_t seed_;
    std::vector<Step> steps_;
    bool verbose_;
    // Seeds run on threads of their own: each has its own event loop for the writer's and the
    // readers' signals.
    QEventLoop loop_;
    QTemporaryDir dir_;
    ManualClock clock_{QDateTime(QDate(2030, 11, 29), QTime(22, 0))};
    ConsoleState state_;
    EventLog eventLog_{dir_.path(), clock_};
    DbErrorReporter errors_{eventLog_, clock_};
    DbConnection model_{TransactionMode::ReadCommitted};
    DbConnection console_{TransactionMode::ReadCommitted};
    DbConnection unused_{TransactionMode::ReadCommitted};
    FrameLog unusedLog_{unused_};
    DeviceRegister unusedRegister_{unused_, clock_};
    Sink systemSink_{[this](const Alarm& a) { sys_->writer.postAlarm(a.time, a.node, a.text); }};
    std::unique_ptr<System> sys_;
    std::unique_ptr<FrameDispatcher> dispatcher_;
    int lost_ = 0, diskFull_ = 0;
};

constexpr int kSteps = 40;

// Runs one seed; on a divergence, the report names the seed and the shortest prefix that shows it.
std::optional<QString> runSeed(std::uint64_t seed, int count, bool verbose = false) {
    const std::vector<Step> steps = Generator(seed).steps(count);
    Simulation sim(seed, steps, verbose);
    const auto failure = sim.run(count);
    if (!failure)
        return std::nullopt;
    // Every step is compared, so the first diverging step ends the shortest failing prefix.
    QString out = QStringLiteral("seed %1: diverged after step %2 of %3 (replay: test_datapath --seed %1 "
                                 "--steps %2)\n%4\nthe steps:\n")
                      .arg(seed)
                      .arg(failure->first)
                      .arg(count)
                      .arg(failure->second);
    for (int i = 0; i < failure->first; ++i)
        out += QStringLiteral("  %1. %2\n").arg(i + 1).arg(describe(steps[std::size_t(i)]));
    return out;
}

// A run of steps given by hand: the faults this simulation was written for.
std::optional<QString> runSteps(const std::vector<Step>& steps) {
    Simulation sim(0, steps, false);
    const auto failure = sim.run(int(steps.size()));
    if (!failure)
        return std::nullopt;
    QString out = QStringLiteral("after step %1: %2\n").arg(failure->first).arg(failure->second);
    for (int i = 0; i < failure->first; ++i)
        out += QStringLiteral("  %1. %2\n").arg(i + 1).arg(describe(steps[std::size_t(i)]));
    return out;
}

Step frameStep(UzelIdent node, TCanFrame f) {
    Step s;
    s.node = node;
    s.frame = f;
    return s;
}

Step kindStep(Kind k, int ms = 0) {
    Step s;
    s.kind = k;
    s.ms = ms;
    return s;
}

} // namespace

TEST(DataPath, Cases) {
    const auto heard = [](int number, int type, UzelIdent node, std::uint8_t v = 1) {
        return frameStep(node, makeFrame(makeDeviceKey(number, type) | kParameterReport, {0x20, v}));
    };
    const auto del = [](int number, int type, UzelIdent node) {
        Step s = kindStep(Kind::Delete);
        s.node = node;
        s.number = number;
        s.type = type;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Case> cases;
    {
        Case c{"controllers sharing their low eight bits on one GSM node, across a restart", {}};
        for (int round = 0; round < 3; ++round) {
            // Heard together, between two rounds of the writer.
            Step burst = heard(5, 2, 7, std::uint8_t(round));
            for (int n : {261, 517, 773, 1023})
                burst.more.emplace_back(7, heard(n, 2, 7, std::uint8_t(round)).frame);
            c.steps.push_back(burst);
            c.steps.push_back(kindStep(Kind::Restart));
        }
        c.steps.push_back(frameStep(7, makeFrame(makeDeviceKey(261, 2) | 0x8000FF0Bu, {0, 9})));
        cases.push_back(c);
    }
    {
        Case c{"a restart keeps one row per controller", {}};
        for (int restart = 0; restart < 3; ++restart) {
            for (int n = 0; n < 300; n += 7)
                c.steps.push_back(heard(n, restart % 2 ? 4 : 2, 0));
            c.steps.push_back(kindStep(Kind::Restart));
        }
        cases.push_back(c);
    }
    {
        Case c{"five DNW, each followed at once by a GNW, list 9 down to 5", {}};
        for (int n = 0; n < 10; ++n)
            c.steps.push_back(heard(10 + n, 2, 0));
        c.steps.push_back(kindStep(Kind::Clock, 120'000));
        for (int n = 0; n < 5; ++n) {
            c.steps.push_back(del(10 + n, 2, 0));
            c.steps.back().listAfter = 2;
        }
        cases.push_back(c);
    }
    {
        Case c{"a device heard just before a QTP is in it", {heard(40, 2, 0), heard(41, 4, 3)}};
        c.steps.back().listAfter = 0;
        cases.push_back(c);
    }
    cases.push_back({"a month's first frame, then the attachment lost in the same round",
                     {heard(1, 2, 0), kindStep(Kind::MonthEnd), heard(2, 2, 0), kindStep(Kind::Clock, 20),
                      kindStep(Kind::Lose, 2), heard(3, 2, 0), heard(1, 2, 0), heard(4, 2, 0)}});
    cases.push_back({"a refused row leaves the register in memory, and a later update notices",
                     {heard(kRefusedNumber, kRefusedType, kRefusedNode), heard(1, 2, 0),
                      heard(kRefusedNumber, kRefusedType, kRefusedNode, 5), kindStep(Kind::Restart),
                      heard(kRefusedNumber, kRefusedType, kRefusedNode, 6)}});
    cases.push_back({"a full disk keeps every row for later, alarms included",
                     {heard(1, 2, 0), kindStep(Kind::DiskFull, 3),
                      frameStep(0, makeFrame(makeDeviceKey(1, 2) | kAlarmReport, {0, 0x10})), heard(2, 2, 0),
                      heard(1, 2, 0), kindStep(Kind::Reopen)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = runSteps(c.steps);
        EXPECT_FALSE(failure) << c.name << "\n" << qPrintable(failure.value_or(QString()));
    }
}

TEST(DataPath, Seeds) {
    if (g_seed) {
        const int steps = g_steps.value_or(kSteps);
        const auto failure = runSeed(*g_seed, steps, true);
        EXPECT_FALSE(failure) << qPrintable(failure.value_or(QString()));
        return;
    }
    QElapsedTimer t;
    t.start();
    // Most of a seed's time is waiting for the engine: seeds run side by side.
    std::atomic<std::uint64_t> next{g_first}, done{0};
    std::mutex mutex;
    std::vector<QString> failures;
    const auto worker = [&] {
        for (;;) {
            const std::uint64_t seed = next++;
            if (seed >= g_first + g_seeds)
                return;
            {
                // A long run goes on to count them; a short one stops at the third.
                std::lock_guard lock(mutex);
                if (failures.size() >= 3 && g_seeds <= 1000)
                    return;
            }
            if (auto failure = runSeed(seed, kSteps)) {
                std::lock_guard lock(mutex);
                std::printf("%s\n", qPrintable(*failure));
                std::fflush(stdout);
                failures.push_back(*failure);
            }
            if (++done % 500 == 0) {
                std::printf("%llu seeds, %lld s\n", static_cast<unsigned long long>(done.load()),
                            t.elapsed() / 1000);
                std::fflush(stdout);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < g_jobs; ++i)
        threads.emplace_back(worker);
    for (std::thread& th : threads)
        th.join();
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i)
        ADD_FAILURE() << qPrintable(failures[i]);
    std::printf("%llu seeds in %lld s, %zu failed\n", static_cast<unsigned long long>(done.load()),
                t.elapsed() / 1000, failures.size());
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seeds") == 0)
            g_seeds = std::stoull(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seed") == 0)
            g_seed = std::stoull(argv[i + 1]);
        else if (std::strcmp(argv[i], "--first") == 0)
            g_first = std::stoull(argv[i + 1]);
        else if (std::strcmp(argv[i], "--jobs") == 0)
            g_jobs = std::max(1, std::stoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--steps") == 0)
            g_steps = std::stoi(argv[i + 1]);
    }
    return RUN_ALL_TESTS();
}
