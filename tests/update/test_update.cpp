/*
 * Tests the update client against a local TCP server that plays the update server's side: an offer
 * line with a four-byte big-endian size, a "file" answer to the client's "start", the raw archive
 * bytes, and the client's closing "end". Archives are real zip files built by a python3 child
 * process from a scratch folder, signed with a test key pair unless told otherwise and tampered
 * with after signing when a case asks. A Fixture gives an UpdateClient its own working folder and
 * program folder, records its status texts, progress pairs and quit requests through callbacks,
 * and swaps the installer start for an observing launcher. Each attempt is armed with
 * setUpdatePending, started by minuteTick, and awaited on the Qt event loop until attemptUnderWay
 * turns false. Further tests cover the line and size parsers, the signing tool, where the
 * installer is looked for, and the hourly re-arming of a series.
 */
#include "update/UpdateClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>
#include <QtEndian>

#include <gtest/gtest.h>

#include <optional>

using namespace kelcon;

namespace {

// The bytes put in each archive as the new program; tests tell an installed update from the "left
// from before" file by comparing against them.
const QByteArray kNewProgram = "new kelcon executable, build 2";

// The deployment's key pair of these tests; the program's own key is not involved.
const UpdateKeyPair& testKeys() {
    // Generated once, on first use, and shared by every test in the run, so archives signed by
    // makeArchive and each Fixture's verifier always hold the same pair.
    static const UpdateKeyPair keys = *generateUpdateKeyPair();
    return keys;
}

// Creates or truncates the file; ASSERT_TRUE in a void helper returns only from this helper, so
// the calling test records the failure and goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// How the archive was made, for the cases of a bad one.
struct Packing {
    // Signs with the test key unless set to nullopt, which skips signUpdateFolder and yields an
    // unsigned archive.
    std::optional<QByteArray> signedWith = testKeys().privatePem; // none: unsigned
    // Runs on the content folder after the signature is written, so its change lands in the zip
    // without being covered by the signature.
    std::function<void(const QString& folder)> afterSigning;      // tampering
};

// A real zip archive holding kelcon.ex_, a second file and, signed, update.sig, as the update
// server would serve it.
QByteArray makeArchive(const QTemporaryDir& dir, const Packing& packing = {}) {
    // The content folder is removed and rebuilt on every call, so each archive starts without
    // earlier files or tampering.
    const QString content = dir.filePath(QStringLiteral("content"));
    QDir(content).removeRecursively();
    // mkpath creates the content folder and its doc subfolder in one call.
    QDir().mkpath(content + QStringLiteral("/doc"));
    writeFile(content + QStringLiteral("/kelcon.ex_"), kNewProgram);
    // A second file, in a subfolder, whose 5000-byte size is checked after unpacking.
    writeFile(content + QStringLiteral("/doc/readme.txt"), QByteArray(5000, 'x'));
    // Signing comes before tampering, so the signature describes the untouched folder; qFatal ends
    // the whole test binary rather than one test.
    if (packing.signedWith && !signUpdateFolder(content, *packing.signedWith))
        qFatal("the test archive could not be signed");
    if (packing.afterSigning)
        packing.afterSigning(content);
    // An archive left by an earlier call is removed first, so the bytes read back belong to this
    // call.
    const QString path = dir.filePath(QStringLiteral("served.zip"));
    QFile::remove(path);
    // Each file is stored deflated under its path relative to the content folder, giving entries
    // such as kelcon.ex_ and doc/readme.txt with no leading folder; forwarded channels let
    // python's errors appear in the test output.
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {"-c",
                  "import os, sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    for d, _, files in os.walk(sys.argv[2]):\n"
                  "        for f in files:\n"
                  "            p = os.path.join(d, f)\n"
                  "            z.write(p, os.path.relpath(p, sys.argv[2]))\n",
                  path, content});
    // waitForFinished waits up to its default of 30 seconds; a timeout and a nonzero exit are both
    // fatal.
    if (!python.waitForFinished() || python.exitCode() != 0)
        qFatal("python3 could not make the test archive");
    // The whole archive is returned so tests can compare the client's saved copy with the served
    // bytes byte for byte.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Gives an empty array for a missing or unreadable file, which the tests use as "not yet written"
// in wait conditions.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Four bytes, most significant first: 3000 (0x00000BB8) becomes 00 00 0B B8, the form
// takeUpdateSize reads right after the offer line.
QByteArray sizeBytes(quint32 size) {
    QByteArray b(4, '\0');
    qToBigEndian(size, b.data());
    return b;
}

// The update server's side of the dialogue, with knobs for the ways a server goes wrong.
class UpdateServer {
public:
    // Sent as raw bytes after the "file" line.
    QByteArray archive;
    // Ends with LF only; cases replace it with "nofile\n" or a 300-byte line with no LF to test
    // unexpected offers.
    QByteArray offerLine = "isfile\n";
    // The client compares this size with its saved archive's size and treats 0 as a reception
    // error.
    std::optional<quint32> announced; // default: the archive's size
    // CRLF here while the offer uses LF; both are accepted because takeUpdateLine drops a CR
    // before the LF.
    QByteArray fileLine = "file\r\n";
    // When 0 or more, only that many archive bytes are written before the server disconnects,
    // imitating a broken download.
    qsizetype bytesBeforeClose = -1; // -1: the whole archive
    // Accepts the connection but sends nothing, so only the client's idle timeout can end the
    // attempt.
    bool silent = false;
    // Each byte goes out 5 ms after the one before, forcing the client to assemble lines and the
    // size across many reads.
    bool dribble = false; // header lines one byte at a time

    // Every complete line the client sent, CRLF included, in arrival order.
    QList<QByteArray> clientLines;
    // Set when the client's socket disconnects; stays false if nobody ever connected.
    bool clientClosed = false;

    UpdateServer() {
        // No port is given, so the system picks a free one, which port() reports to the Fixture.
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    // Writes at once, or schedules one timer per byte with delays 0, 5, 10 ms and on;
    // pendingDribble_ carries across calls, so a later send queues behind an earlier one.
    void send(QTcpSocket* s, const QByteArray& bytes) {
        if (!dribble) {
            s->write(bytes);
            return;
        }
        for (qsizetype i = 0; i < bytes.size(); ++i)
            QTimer::singleShot(5 * (pendingDribble_++), s, [s, b = bytes[i]] {
                s->write(&b, 1);
                s->flush();
            });
    }

    void accept() {
        QTcpSocket* s = server_.nextPendingConnection();
        // Reset per connection, so a second attempt's dribble starts again at zero delay.
        pendingDribble_ = 0;
        // Connected before the silent check, so a silent server still sees the client give up.
        QObject::connect(s, &QTcpSocket::disconnected, [this] { clientClosed = true; });
        if (silent)
            return;
        // Offer line and size go in one send; the size defaults to the archive's real length cast
        // to 32 bits.
        send(s, offerLine + sizeBytes(announced.value_or(static_cast<quint32>(archive.size()))));
        // A read may hold several lines or part of one; canReadLine handles only complete lines
        // and leaves the rest buffered for the next signal.
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
            while (s->canReadLine()) {
                const QByteArray line = s->readLine();
                clientLines.append(line);
                // Only the exact "start\r\n" triggers the download; "end\r\n" and anything else
                // are just recorded.
                if (line == "start\r\n")
                    answerStart(s);
            }
        });
    }

    void answerStart(QTcpSocket* s) {
        send(s, fileLine);
        if (bytesBeforeClose < 0) {
            // Delayed past every queued header byte so the archive never overtakes them: with
            // dribbling, the 11-byte offer and 6-byte "file\r\n" end at 80 ms, so the archive goes
            // at 85 ms; without it the delay is 0.
            QTimer::singleShot(5 * pendingDribble_, s, [this, s] { s->write(archive); });
            return;
        }
        // disconnectFromHost lets Qt flush the partial write first, so the client receives those
        // bytes and then the end of the stream.
        QTimer::singleShot(5 * pendingDribble_, s, [this, s] {
            s->write(archive.left(bytesBeforeClose));
            s->disconnectFromHost();
        });
    }

    QTcpServer server_;
    // Bytes scheduled so far on the current connection, which sets the delay of the next one.
    int pendingDribble_ = 0;
};

// Records each start instead of running a process, yet calls installerArguments so the real
// argument list built by the base class is kept for checks.
class ObservingLauncher : public ProcessUpdateLauncher {
public:
    // The folder passed to each start, one entry per call.
    QStringList installerStarts;
    QList<QStringList> installerArgs;
    // Reports a failed start when false, which the client must turn into a refusal text.
    bool installerStarts_ = true; // false: as if kelswap could not be started
    bool startInstaller(const QString& folder, const RestartAs& restart) override {
        installerStarts.append(folder);
        installerArgs.append(installerArguments(restart));
        return installerStarts_;
    }
};

// A zip archive of the given entries, names as they stand (a name may try to step out).
QByteArray zipOf(const QTemporaryDir& dir, const QList<QPair<QString, QByteArray>>& entries) {
    // Entries are written with writestr under the exact names given, so a name like
    // ../../outside.txt enters the archive unchanged.
    const QString path = dir.filePath(QStringLiteral("entries.zip"));
    QFile::remove(path);
    // After the archive path the arguments come in name, content pairs: argv[2] and argv[3], then
    // argv[4] and argv[5], and so on.
    QStringList args{"-c",
                     "import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    for i in range(2, len(sys.argv), 2):\n"
                     "        z.writestr(sys.argv[i], sys.argv[i + 1])\n",
                     path};
    for (const auto& [name, bytes] : entries)
        args << name << QString::fromLatin1(bytes);
    QProcess python;
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start(QStringLiteral("/usr/bin/python3"), args);
    if (!python.waitForFinished() || python.exitCode() != 0)
        qFatal("python3 could not make the test archive");
    return readFile(path);
}

// Members are built in declaration order, so dir, programDir, verifier and launcher all exist
// before client, which takes settings made from their paths and a reference to launcher.
struct Fixture {
    QTemporaryDir dir;
    QTemporaryDir programDir; // where the program and kelswap are, apart from the working folder
    // Built from the public half of the key pair whose private half makeArchive signs with by
    // default.
    Ed25519UpdateVerifier verifier{testKeys().publicKey};
    // Where the client keeps the downloaded archive; the next offer's size is compared with this
    // file's size.
    QString zipPath = dir.filePath(QStringLiteral("update.zip"));
    QStringList events;
    // Each report of the progress bar as a percent and whether the bar is shown.
    QList<QPair<int, bool>> progress;
    int quits = 0;
    ObservingLauncher launcher;
    UpdateClient client;

    // The callbacks capture this, so a Fixture is never copied while its client lives; failure
    // cases pass a 300 ms idle timeout so a silent server ends quickly.
    explicit Fixture(quint16 port, int idleTimeoutMs = 5000)
        : client(settings(port, idleTimeoutMs), launcher,
                 {[this](const QString& t) { events.append(t); },
                  [this](int percent, bool visible) {
                      progress.append({percent, visible});
                  },
                  [this] { ++quits; }}) {
        client.setVerifier(verifier);
    }
    UpdateSettings settings(quint16 port, int idleTimeoutMs) const {
        UpdateSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = port;
        s.folder = dir.path();
        s.programFolder = programDir.path();
        s.idleTimeoutMs = idleTimeoutMs;
        // The installer must receive this folder and these arguments so the program restarts as it
        // was started.
        s.restart = {QStringLiteral("/srv/plant"),
                     {QStringLiteral("--folder"), QStringLiteral("var"), QStringLiteral("--database"),
                      QStringLiteral("db/k.fdb")}};
        return s;
    }
    // Arms a series and starts one attempt with no list window open, then runs events for up to 10
    // seconds; true means only that the attempt ended, not that it succeeded.
    bool attempt() {
        client.setUpdatePending();
        client.minuteTick(false);
        return QTest::qWaitFor([this] { return !client.attemptUnderWay(); }, 10000);
    }
};

// Listens on a free port and closes it when probe is destroyed on return, so a connection to that
// port finds no listener.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

} // namespace

TEST(UpdateProtocol, ServerLines) {
    const struct {
        const char* name;
        QByteArray buffer;
        std::optional<QString> text;
        qsizetype consumed;
    } cases[] = {
        {"line ended by LF", "isfile\n\0\0\1\0", QStringLiteral("isfile"), 7},
        {"CR before LF dropped", "file\r\nPK", QStringLiteral("file"), 6},
        {"empty line", "\n", QString(), 1},
        {"incomplete line", "isfi", std::nullopt, 0},
    };
    // The text comes without its line ending and consumed counts the ending too: "file\r\nPK"
    // gives "file" with 6, leaving "PK" for the archive; a buffer with no LF gives nothing.
    for (const auto& c : cases) {
        const auto line = takeUpdateLine(c.buffer);
        ASSERT_EQ(line.has_value(), c.text.has_value()) << c.name;
        if (line) {
            EXPECT_EQ(line->text, *c.text) << c.name;
            EXPECT_EQ(line->consumed, c.consumed) << c.name;
        }
    }
    // Reads four big-endian bytes at offset 7, just past "isfile\n": 00 01 02 03 gives 0x00010203;
    // with only three bytes there the result is nullopt. The explicit lengths keep the zero bytes
    // in the arrays.
    EXPECT_EQ(takeUpdateSize(QByteArray("isfile\n\x00\x01\x02\x03", 11), 7), 0x00010203u);
    EXPECT_EQ(takeUpdateSize(QByteArray("isfile\n\x00\x01\x02", 10), 7), std::nullopt);
    // Lines the client sends end with CRLF.
    EXPECT_EQ(updateClientLine(QStringLiteral("start")), "start\r\n");
}

// Dribbling the header one byte per 5 ms makes the client assemble the offer, size and "file" line
// from many small reads.
TEST(UpdateClient, FirstAttemptDownloadsUnpacksAndHandsOver) {
    QTemporaryDir scratch;
    UpdateServer server;
    server.archive = makeArchive(scratch);
    server.dribble = true;
    Fixture f(server.port());

    ASSERT_TRUE(f.attempt());
    // The quit request may come after the attempt ends, so it is awaited on its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.quits > 0; }, 10000));

    // Exactly these three texts, in this order; any extra status fails the test.
    EXPECT_EQ(f.events, QStringList({"Проверяем обновления...", "Обновление: соединились",
                                     "Обновление: файл принят! Отключаемся..."}));
    EXPECT_EQ(readFile(f.zipPath), server.archive);
    EXPECT_EQ(readFile(f.programDir.filePath(QStringLiteral("kelcon.ex_"))), kNewProgram)
        << "unpacked beside the program";
    EXPECT_EQ(readFile(f.programDir.filePath(QStringLiteral("doc/readme.txt"))).size(), 5000);
    // The signature file is not copied beside the program.
    EXPECT_FALSE(QFile::exists(f.programDir.filePath(kUpdateSignatureFile)));
    EXPECT_EQ(QDir(f.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"update.zip"})
        << "nothing unpacked is left in the working folder";
    // The installer is started in the program folder, not the working folder.
    EXPECT_EQ(f.launcher.installerStarts, QStringList{f.programDir.path()});
    // The argument list is --restart-in, the restart folder, a -- separator, then the original
    // arguments in order.
    EXPECT_EQ(f.launcher.installerArgs.value(0),
              QStringList({"--restart-in", "/srv/plant", "--", "--folder", "var", "--database", "db/k.fdb"}))
        << "the program comes back where it was, as it was started";
    EXPECT_EQ(f.quits, 1);
    EXPECT_FALSE(f.client.pending());
    // Written before the program ends; the server reads it at its own pace.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.clientLines.size() >= 2; }, 5000));
    EXPECT_EQ(server.clientLines, QList<QByteArray>({"start\r\n", "end\r\n"}));

    // The last pair hides the bar, the one before shows 100, and the percents never fall before
    // that.
    ASSERT_GE(f.progress.size(), 2);
    EXPECT_EQ(f.progress.last(), qMakePair(0, false)) << "the bar is hidden at the end";
    EXPECT_EQ(f.progress[f.progress.size() - 2], qMakePair(100, true));
    // Stops short of the final pair, since its 0 after 100 would fail the rising check.
    for (qsizetype i = 1; i + 1 < f.progress.size(); ++i)
        EXPECT_LE(f.progress[i - 1].first, f.progress[i].first);

    // A successful download ends the series, so a later minute starts no attempt.
    f.client.minuteTick(false);
    EXPECT_FALSE(f.client.attemptUnderWay()) << "the series ended with the download";
}

// The program folder holds an old file that must survive each refusal; only the correctly signed,
// untouched archive may replace it.
TEST(UpdateClient, OnlyAnArchiveSignedWithTheKeyIsInstalled) {
    const QString rejected = QStringLiteral("Обновление: подпись не совпадает, обновление отклонено");
    // A well-formed key pair that the verifier does not know.
    const auto otherKey = generateUpdateKeyPair();
    ASSERT_TRUE(otherKey);
    const struct {
        const char* name;
        Packing packing;
        bool installed;
    } cases[] = {
        {"signed with the key", {}, true},
        {"unsigned", {std::nullopt, {}}, false},
        {"signed with another key", {otherKey->privatePem, {}}, false},
        {"program changed after signing",
         {testKeys().privatePem, [](const QString& d) { writeFile(d + "/kelcon.ex_", "evil program"); }},
         false},
        {"file added after signing",
         {testKeys().privatePem, [](const QString& d) { writeFile(d + "/doc/extra.so", "x"); }},
         false},
        {"file left out after signing",
         {testKeys().privatePem, [](const QString& d) { QFile::remove(d + "/doc/readme.txt"); }},
         false},
        {"signature cut short",
         {testKeys().privatePem,
          [](const QString& d) { writeFile(d + "/update.sig", readFile(d + "/update.sig").left(32)); }},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir scratch;
        UpdateServer server;
        server.archive = makeArchive(scratch, c.packing);
        Fixture f(server.port());
        writeFile(f.programDir.filePath("kelcon.ex_"), "left from before");

        ASSERT_TRUE(f.attempt());
        // Ends on a quit or on the refusal as the latest text; attempt has already logged the
        // checking text, so events is not empty here.
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.quits > 0 || f.events.last() == rejected; }, 10000));
        EXPECT_EQ(f.quits, c.installed ? 1 : 0);
        EXPECT_EQ(f.launcher.installerStarts.size(), c.installed ? 1 : 0);
        EXPECT_EQ(readFile(f.programDir.filePath("kelcon.ex_")),
                  c.installed ? kNewProgram : "left from before");
        EXPECT_EQ(f.events.count(rejected), c.installed ? 0 : 1);
        // The archive is kept only when installed, so a refused one is downloaded again at the
        // next check.
        EXPECT_EQ(QFile::exists(f.zipPath), c.installed)
            << "a refused archive is not kept as the version mark";
        // No file named update.new is left in the working folder in any case.
        EXPECT_FALSE(QFile::exists(f.dir.filePath("update.new")));
    }
}

// Each archive is received whole but fails at unpacking, writing or starting the installer; its
// reason must be the final text, once, with no quit and no saved archive, and a second attempt
// must download again.
TEST(UpdateClient, AnUpdateThatCannotBeInstalledSaysWhyAndIsFetchedAgain) {
    const QString cannotUnpack =
        QStringLiteral("Обновление: архив не удалось распаковать, обновление отклонено");
    const QString received = QStringLiteral("Обновление: файл принят! Отключаемся...");
    const struct {
        const char* name;
        // Builds the served bytes in the case's scratch folder.
        std::function<QByteArray(const QTemporaryDir&)> archive;
        std::function<void(Fixture&)> setUp;
        std::function<QString(const Fixture&)> reason;
    } cases[] = {
        {"not a zip archive",
         [](const QTemporaryDir&) { return QByteArray("PK\x03\x04 but not a zip archive"); }, [](Fixture&) {},
         [&](const Fixture&) { return cannotUnpack; }},
        {"an archive cut short", [](const QTemporaryDir& d) { return makeArchive(d).chopped(300); },
         [](Fixture&) {}, [&](const Fixture&) { return cannotUnpack; }},
        {"an entry that steps out of its folder",
         [](const QTemporaryDir& d) {
             // The second name climbs two folders out of the unpack folder; the checks below look
             // for it above the working folder and in scratch.
             return zipOf(d, {{"kelcon.ex_", "program"}, {"../../outside.txt", "planted"}});
         },
         [](Fixture&) {}, [&](const Fixture&) { return cannotUnpack; }},
        {"a program folder that cannot be written", [](const QTemporaryDir& d) { return makeArchive(d); },
         [](Fixture& f) {
             // A file where the folder should be: no user, root included, can write into it.
             const QString blocked = f.programDir.filePath("blocked");
             writeFile(blocked, "a file");
             // Settings are copied, changed and set back, as the client exposes them by value.
             UpdateSettings s = f.client.settings();
             s.programFolder = blocked;
             f.client.setSettings(s);
         },
         [](const Fixture& f) {
             // The path in the reason uses native separators, as the client reports it.
             return QStringLiteral("Обновление: не удалось записать файлы в ") +
                    QDir::toNativeSeparators(f.programDir.filePath("blocked")) +
                    QStringLiteral(", обновление отклонено");
         }},
        {"an installer that does not start", [](const QTemporaryDir& d) { return makeArchive(d); },
         [](Fixture& f) { f.launcher.installerStarts_ = false; },
         [](const Fixture& f) {
             // The installer is looked for in the program folder: the installer-folder test below
             // shows this is the choice when neither folder holds kelswap.
             return QStringLiteral("Обновление: не удалось запустить ") +
                    QDir::toNativeSeparators(f.programDir.filePath("kelswap")) +
                    QStringLiteral(", обновление отклонено");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir scratch;
        UpdateServer server;
        server.archive = c.archive(scratch);
        Fixture f(server.port());
        c.setUp(f);
        // Taken after setUp so the reason uses the changed settings.
        const QString reason = c.reason(f);

        ASSERT_TRUE(f.attempt());
        // On failure, all texts are printed one per line.
        EXPECT_EQ(f.events.count(reason), 1) << f.events.join('\n').toStdString();
        EXPECT_EQ(f.events.last(), reason);
        EXPECT_EQ(f.quits, 0);
        EXPECT_FALSE(QFile::exists(f.zipPath)) << "not kept as the version mark";
        EXPECT_FALSE(QFile::exists(f.dir.filePath("update.new")));
        // Neither place the escaping entry could reach holds it.
        EXPECT_FALSE(QFile::exists(QDir(f.dir.path()).filePath("../outside.txt")));
        EXPECT_FALSE(QFile::exists(scratch.filePath("outside.txt")));

        // The next check fetches the archive again instead of taking it for the current version.
        ASSERT_TRUE(f.attempt());
        // A second received text and a second reason, with no "no updates" text, show no saved
        // archive was there to match the offer's size.
        EXPECT_EQ(f.events.count(received), 2);
        EXPECT_EQ(f.events.count(reason), 2);
        EXPECT_FALSE(f.events.contains(QStringLiteral("Обновлений нет, отключаемся...")));
    }
}

// With selfUpdate off, no entry point starts anything: arming, a re-arming hour, a minute and a
// direct check leave nothing pending, no texts and no connection.
TEST(UpdateClient, PackageInstallNeverFetches) {
    UpdateServer server;
    server.archive = "PK archive";
    Fixture f(server.port());
    UpdateSettings s = f.client.settings();
    s.selfUpdate = false;
    f.client.setSettings(s);
    f.client.setUpdatePending();
    f.client.hourTick(QDateTime(QDate(2021, 3, 8), QTime(10, 0)));
    f.client.minuteTick(false);
    f.client.checkForUpdate();
    EXPECT_FALSE(f.client.pending());
    EXPECT_FALSE(f.client.attemptUnderWay());
    // Gives a stray connection time to reach the server before clientClosed is read.
    QTest::qWait(200);
    EXPECT_TRUE(f.events.isEmpty());
    EXPECT_FALSE(server.clientClosed) << "nobody connected";
}

// An installer of the previous version ignores its arguments but hands its environment on to the
// program it starts; the restart is there too.
TEST(UpdateClient, TheInstallerCarriesTheRestartInItsEnvironment) {
    QTemporaryDir dir;
    const QString seen = dir.filePath("seen");
    // The script writes the variable's value, with no newline, into the file whose path replaces
    // %1.
    writeFile(dir.filePath("kelswap"),
              QStringLiteral("#!/bin/sh\nprintf '%s' \"$KELCON_RESTART\" > '%1'\n").arg(seen).toUtf8());
    // Owner read, write and execute, so the launcher can run the script.
    QFile::setPermissions(dir.filePath("kelswap"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A space and Cyrillic in the folder and a space and colon in an argument check that the
    // variable's encoding keeps them.
    const RestartAs restart{QStringLiteral("/srv/plant дом"),
                            {QStringLiteral("--folder"), QStringLiteral("var"), QStringLiteral("--database"),
                             QStringLiteral("db server:/k.fdb")}};
    ProcessUpdateLauncher launcher;
    // The real launcher, starting the script found in dir.
    ASSERT_TRUE(launcher.startInstaller(dir.path(), restart));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readFile(seen).isEmpty(); }, 5000));
    // Parsing the written text back must give the same folder and arguments.
    const auto carried = restartFromVariable(QString::fromUtf8(readFile(seen)));
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->folder, restart.folder);
    EXPECT_EQ(carried->arguments, restart.arguments);
}

// Neither folder has kelswap: the program folder; only the working folder has it: the working
// folder; both: the program folder wins.
TEST(UpdateClient, InstallFolderIsWhereKelswapIs) {
    QTemporaryDir exe, work;
    const auto installer = [](const QTemporaryDir& d) {
        writeFile(d.filePath("kelswap"), "#!/bin/sh\n");
        // Made executable, as a real installer would be.
        QFile::setPermissions(d.filePath("kelswap"), QFile::ReadOwner | QFile::ExeOwner);
    };
    EXPECT_EQ(findInstallFolder(exe.path(), work.path()), exe.path()) << "neither: beside the program";
    installer(work);
    EXPECT_EQ(findInstallFolder(exe.path(), work.path()), work.path()) << "only the working folder";
    installer(exe);
    EXPECT_EQ(findInstallFolder(exe.path(), work.path()), exe.path()) << "both: beside the program";
}

// Runs the kelsign tool at KELSIGN_PATH: keygen prints the public key as 64 hex characters, which
// is 32 bytes, and writes the private key readable by its owner only.
TEST(UpdateClient, KelsignMakesKeysAndSignsFolders) {
    QTemporaryDir dir;
    const QString key = dir.filePath("deploy.pem");
    QProcess keygen;
    keygen.start(QStringLiteral(KELSIGN_PATH), {"keygen", key});
    ASSERT_TRUE(keygen.waitForFinished());
    ASSERT_EQ(keygen.exitCode(), 0);
    const QByteArray publicHex = keygen.readAllStandardOutput().trimmed();
    EXPECT_EQ(publicHex.size(), 64);
    // No group or other read bit may be set on the private key.
    EXPECT_EQ(QFile::permissions(key) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    const QString folder = dir.filePath("update");
    QDir().mkpath(folder);
    writeFile(folder + "/kelcon.ex_", kNewProgram);
    const auto run = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(KELSIGN_PATH), args);
        // -1 when the tool does not finish in time, apart from any exit code.
        return p.waitForFinished() ? p.exitCode() : -1;
    };
    EXPECT_EQ(run({"sign", key, folder}), 0);
    // The client's verifier accepts a folder the tool signed, so both agree on the signature
    // format.
    EXPECT_TRUE(Ed25519UpdateVerifier(QByteArray::fromHex(publicHex)).verify(folder));
    EXPECT_EQ(run({"verify", QString::fromLatin1(publicHex), folder}), 0);
    writeFile(folder + "/kelcon.ex_", "changed");
    // Changing a signed file makes verification exit with 1.
    EXPECT_EQ(run({"verify", QString::fromLatin1(publicHex), folder}), 1);
    // keygen refuses to write over an existing key file.
    EXPECT_NE(run({"keygen", key}), 0) << "an existing key is never overwritten";
}

// Only the size is compared: a saved 3000-byte archive of other content makes a 3000-byte offer
// look current, so the client sends "end" alone and keeps its file.
TEST(UpdateClient, SameSizeIsNotFetchedAgain) {
    UpdateServer server;
    server.archive = QByteArray(3000, 'N');
    Fixture f(server.port());
    const QByteArray old(3000, 'O'); // different content, same size
    writeFile(f.zipPath, old);

    ASSERT_TRUE(f.attempt());
    EXPECT_EQ(f.events, QStringList({"Проверяем обновления...", "Обновление: соединились",
                                     "Обновлений нет, отключаемся..."}));
    EXPECT_FALSE(f.client.pending());
    EXPECT_EQ(readFile(f.zipPath), old);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.clientClosed; }));
    EXPECT_EQ(server.clientLines, QList<QByteArray>{"end\r\n"});
    EXPECT_TRUE(f.launcher.installerStarts.isEmpty());
}

// The server stops after 100000 of 200000 bytes; the client reports a reception error, keeps the
// old archive, stays pending for the next minute and hides the bar.
TEST(UpdateClient, BrokenDownloadKeepsTheOldArchive) {
    UpdateServer server;
    server.archive = QByteArray(200000, 'N');
    server.bytesBeforeClose = 100000;
    Fixture f(server.port());
    const QByteArray old = "old archive";
    writeFile(f.zipPath, old);

    ASSERT_TRUE(f.attempt());
    EXPECT_EQ(f.events.last(), "Обновление: ошибка приема файла!");
    EXPECT_EQ(readFile(f.zipPath), old);
    EXPECT_TRUE(f.client.pending()) << "the next minute tries again";
    EXPECT_TRUE(f.launcher.installerStarts.isEmpty());
    ASSERT_FALSE(f.progress.isEmpty());
    EXPECT_EQ(f.progress.last(), qMakePair(0, false));
    // Only update.zip remains, so no partial download is left behind.
    EXPECT_EQ(QDir(f.dir.path()).entryList(QDir::Files), QStringList{"update.zip"}) << "no leftovers";
}

// Unexpected lines end the attempt without a text, while a zero size, silence and an unreachable
// server report the reception error; every case stays pending and saves no archive.
TEST(UpdateClient, FailuresAndUnexpectedLines) {
    const QString error = QStringLiteral("Обновление: ошибка приема файла!");
    const struct {
        const char* name;
        std::function<void(UpdateServer&)> setUp;
        bool reachable;
        QStringList eventsAfterConnect; // empty: closed without a word
    } cases[] = {
        {"unexpected offer line closes quietly", [](UpdateServer& s) { s.offerLine = "nofile\n"; }, true, {}},
        {"unexpected answer to start closes quietly",
         [](UpdateServer& s) { s.fileLine = "busy\n"; },
         true,
         {}},
        {"a line that never ends closes quietly",
         [](UpdateServer& s) { s.offerLine = QByteArray(300, 'x'); },
         true,
         {}},
        {"size 0 is a reception error", [](UpdateServer& s) { s.announced = 0; }, true, {error}},
        {"a silent server times out", [](UpdateServer& s) { s.silent = true; }, true, {error}},
        {"unreachable server", [](UpdateServer&) {}, false, {error}},
    };
    for (const auto& c : cases) {
        UpdateServer server;
        server.archive = "PK archive";
        c.setUp(server);
        // The 300 ms idle timeout keeps the silent case short.
        Fixture f(c.reachable ? server.port() : closedPort(), 300);
        ASSERT_TRUE(f.attempt()) << c.name;
        QStringList expected{"Проверяем обновления..."};
        if (c.reachable)
            expected.append("Обновление: соединились");
        expected += c.eventsAfterConnect;
        EXPECT_EQ(f.events, expected) << c.name;
        EXPECT_TRUE(f.client.pending()) << c.name;
        EXPECT_FALSE(QFile::exists(f.zipPath)) << c.name;
        if (c.reachable) {
            // In each reachable case the client closes its side of the connection.
            EXPECT_TRUE(QTest::qWaitFor([&] { return server.clientClosed; }, 2000)) << "closed: " << c.name;
        }
    }
}

TEST(UpdateClient, SeriesRules) {
    Fixture f(closedPort());
    f.client.minuteTick(false);
    // Nothing is pending at start, so a minute starts no attempt.
    EXPECT_TRUE(f.events.isEmpty()) << "nothing pending at start";

    f.client.setUpdatePending();
    // An open list window (true) holds the attempt back without counting it.
    f.client.minuteTick(true);
    EXPECT_TRUE(f.events.isEmpty()) << "a list window is open";
    EXPECT_EQ(f.client.attempts(), 0);

    // The first tick starts an attempt; the second finds it under way and adds none.
    f.client.minuteTick(false);
    f.client.minuteTick(false);
    EXPECT_EQ(f.client.attempts(), 1) << "no second attempt beside one under way";
    // Each of 60 further minutes is awaited to its end; attempts stop at kMaxUpdateAttempts while
    // the series stays pending.
    for (int minute = 0; minute < 60; ++minute) {
        f.client.minuteTick(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !f.client.attemptUnderWay(); }, 5000));
    }
    EXPECT_EQ(f.client.attempts(), kMaxUpdateAttempts);
    EXPECT_EQ(f.events.count("Проверяем обновления..."), kMaxUpdateAttempts);
    EXPECT_TRUE(f.client.pending());

    // Each case uses a fresh client and calls hourTick once; only Monday at 10:00 with automatic
    // updating on re-arms the series.
    const QDate monday(2021, 3, 8);
    const struct {
        const char* name;
        QDateTime at;
        bool autoUpdate;
        bool rearmed;
    } cases[] = {
        {"Monday 10:00 re-arms", QDateTime(monday, QTime(10, 0)), true, true},
        {"Monday 11:00 does not", QDateTime(monday, QTime(11, 0)), true, false},
        {"Tuesday 10:00 does not", QDateTime(monday.addDays(1), QTime(10, 0)), true, false},
        {"automatic updating off", QDateTime(monday, QTime(10, 0)), false, false},
    };
    for (const auto& c : cases) {
        Fixture g(closedPort());
        UpdateSettings s = g.client.settings();
        s.autoUpdate = c.autoUpdate;
        g.client.setSettings(s);
        g.client.hourTick(c.at);
        EXPECT_EQ(g.client.pending(), c.rearmed) << c.name;
    }
    // Re-arming starts a new series with its attempt count back at 0.
    f.client.hourTick(QDateTime(monday, QTime(10, 0)));
    EXPECT_EQ(f.client.attempts(), 0) << "a new series counts from 0";
}

// The QCoreApplication is made before gtest runs, because sockets, timers and qWaitFor rely on its
// event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
