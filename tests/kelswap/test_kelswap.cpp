/*
 * Tests swapProgram and parseArguments, each test in a fresh temporary working folder. swapProgram
 * reaches the file system through a FileOperations value. Most tests start from systemOperations()
 * and replace sleep, remove, rename or start with lambdas that count calls or fail on purpose,
 * then compare the folder's files afterwards. Tests that use the real start fork first, since a
 * successful start turns the calling process into the new program. The parent judges the child
 * only by its exit status and by the files the new program wrote. The last test runs the built
 * kelswap binary itself.
 */
#include "kelswap/Swap.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace kelswap;
using namespace std::chrono_literals;

namespace {

// Built once for all tests; its program and newProgram names are the two files each test creates
// or inspects in the working folder.
const Names kNames = programNames();

QByteArray contents(const std::string& name) {
    QFile f(QString::fromStdString(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// The ASSERT_TRUE here returns only from put, not from the calling test; the failure is still
// recorded against the running test.
void put(const std::string& name, const QByteArray& bytes) {
    QFile f(QString::fromStdString(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A folder of its own as the working folder, as the installer finds it after an update.
class Folder : public ::testing::Test {
protected:
    // The previous folder is saved before switching, so TearDown can restore it before dir, and
    // the folder with it, is removed after TearDown.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
    }
    void TearDown() override { QDir::setCurrent(previous); }

    QTemporaryDir dir;
    QString previous;
};

struct Case {
    const char* name;
    bool program, update;
    int heldRounds; // the old program's file cannot be deleted for this many tries
    bool renameFails;
    int sleeps, removes;
    QByteArray programAfter, updateAfter;
    std::vector<std::string> started;
};

// In the fourth row remove fails on tries 1 and 2 and deletes on try 3, so sleeps and removes are
// both 3. In the third row, heldRounds 99 outlasts the 5 rounds passed to swapProgram, so both
// counts stop at 5 and both files stay.
const Case kCases[] = {
    {"no update: ends at once, nothing changes", true, false, 0, false, 0, 0, "old", "<none>", {}},
    {"no program: ends at once, nothing changes", false, true, 0, false, 0, 0, "<none>", "new", {}},
    {"program held throughout: a try every round, nothing changes",
     true,
     true,
     99,
     false,
     5,
     5,
     "old",
     "new",
     {}},
    {"program free after two rounds: replaced and started",
     true,
     true,
     2,
     false,
     3,
     3,
     "new",
     "<none>",
     {kNames.program}},
    {"rename fails after the delete: nothing is started", true, true, 0, true, 1, 1, "<none>", "new", {}},
};

} // namespace

TEST_F(Folder, WaitsForTheProgramThenReplacesIt) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // All rows share the one folder, so both files are removed first and each row starts with
        // only the files it asks for.
        QFile::remove(QString::fromStdString(kNames.program));
        QFile::remove(QString::fromStdString(kNames.newProgram));
        if (c.program)
            put(kNames.program, "old");
        if (c.update)
            put(kNames.newProgram, "new");

        // real keeps the unchanged operations, so the remove lambda can still delete for real once
        // the held tries are over.
        const FileOperations real = systemOperations();
        FileOperations ops = real;
        int sleeps = 0, removes = 0;
        std::vector<std::string> started;
        ops.sleep = [&](std::chrono::milliseconds d) {
            // Each wait must use the delay passed to swapProgram below.
            EXPECT_EQ(d, 7ms);
            ++sleeps;
        };
        // Counts every call. For the first heldRounds calls it reports failure without touching
        // the file, because && skips real.remove until the count exceeds heldRounds.
        ops.remove = [&](const std::string& name) { return ++removes > c.heldRounds && real.remove(name); };
        if (c.renameFails)
            ops.rename = [](const std::string&, const std::string&) { return false; };
        // Records names instead of running anything, so the test process keeps going.
        ops.start = [&](const std::string& name) { started.push_back(name); };

        // 7ms is the delay the sleep lambda checks, and 5 is the round limit that the held row
        // reaches.
        swapProgram(kNames, ops, 7ms, 5);

        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(removes, c.removes);
        EXPECT_EQ(contents(kNames.program), c.programAfter);
        EXPECT_EQ(contents(kNames.newProgram), c.updateAfter);
        EXPECT_EQ(started, c.started);
    }
}

TEST_F(Folder, NewProgramTakesOverTheProcess) {
    // The update as unpacking leaves it: a program without execute permission.
    put(kNames.program, "#!/bin/sh\nexit 3\n");
    put(kNames.newProgram, "#!/bin/sh\necho \"$#\" > started\n");

    // The swap runs in a child, since the real start makes the calling process the new program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        swapProgram(kNames, systemOperations(), 1ms, 3);
        _exit(99); // only reached when the new program did not start
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The old script exits 3 and the fallback exits 99, so 0 means the new script ran.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the process should have become the new program";
    // $# is the number of arguments the new program received.
    EXPECT_EQ(contents("started"), "0\n") << "started with an empty argument list";
    EXPECT_EQ(contents(kNames.program), "#!/bin/sh\necho \"$#\" > started\n");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(kNames.newProgram)));
}

// The README's layout: the program in build/bin, its files in var/, started from the checkout
// with options. The new program comes back in the same working folder with the same options.
TEST_F(Folder, NewProgramStartsWhereTheOldOneWasStartedWithItsOptions) {
    // checkout becomes the folder given to --restart-in while the swap runs from build/bin, so pwd
    // in the new script shows which folder it was started in.
    ASSERT_TRUE(QDir().mkpath("build/bin"));
    ASSERT_TRUE(QDir().mkpath("var"));
    const std::string checkout = QDir::currentPath().toStdString();
    QDir::setCurrent(QStringLiteral("build/bin"));
    put(kNames.program, "#!/bin/sh\nexit 3\n");
    put(kNames.newProgram,
        "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$KELSWAP_TEST_OUT\"\n");
    // out is an absolute path in the test folder, because the new program runs in another folder
    // than build/bin and a relative name would miss this file.
    const QString out = dir.filePath(QStringLiteral("started"));
    qputenv("KELSWAP_TEST_OUT", out.toLocal8Bit());

    // Everything after -- is handed to the new program; "plant server:/db/k.fdb" checks that an
    // argument containing a space stays one argument.
    const char* argv[] = {"kelswap", "--restart-in", checkout.c_str(),         "--",        "--folder",
                          "var",     "--database",   "plant server:/db/k.fdb", "--headless"};
    const std::optional<Restart> restart = parseArguments(int(std::size(argv)), argv);
    ASSERT_TRUE(restart);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // systemOperations(*restart) carries the folder and the options into the real start.
        swapProgram(kNames, systemOperations(*restart), 1ms, 3);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // pwd must print checkout, not build/bin, followed by one line per option in order.
    EXPECT_EQ(contents(out.toStdString()),
              QByteArray::fromStdString(checkout) +
                  "\n--folder\nvar\n--database\nplant server:/db/k.fdb\n--headless\n");
}

TEST(Arguments, OnlyARestartFolderWithItsOptionsIsTaken) {
    // Rows with nullopt must be rejected. An explicit empty folder is rejected while no options at
    // all give an empty folder, and only the first -- separates, so a later one is passed on.
    const struct {
        const char* name;
        std::vector<const char*> argv;
        std::optional<std::vector<std::string>> expected; // folder, then the arguments
    } cases[] = {
        {"none: started in place as before", {"kelswap"}, std::vector<std::string>{""}},
        {"folder alone", {"kelswap", "--restart-in", "/srv"}, std::vector<std::string>{"/srv"}},
        {"folder and options",
         {"kelswap", "--restart-in", "/srv", "--", "-x", "--"},
         std::vector<std::string>{"/srv", "-x", "--"}},
        {"folder without a name", {"kelswap", "--restart-in"}, std::nullopt},
        {"empty folder", {"kelswap", "--restart-in", ""}, std::nullopt},
        {"options without the separator", {"kelswap", "--restart-in", "/srv", "-x"}, std::nullopt},
        {"something else", {"kelswap", "--help"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parseArguments(int(c.argv.size()), c.argv.data());
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
        if (!r)
            continue;
        // Flattens the Restart into folder then arguments to compare against one vector.
        std::vector<std::string> got{r->folder};
        got.insert(got.end(), r->arguments.begin(), r->arguments.end());
        EXPECT_EQ(got, *c.expected) << c.name;
    }
}

TEST_F(Folder, WaitsUntilTheRunningProgramHasEnded) {
    // A real program under the console's name, running from this folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), QString::fromStdString(kNames.program)));
    put(kNames.newProgram, "new");
    const pid_t old = fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        // Started as ./name so the process runs the file from this folder; if exec fails the child
        // leaves with 99.
        const std::string path = "./" + kNames.program;
        ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        _exit(99);
    }
    FileOperations ops = systemOperations();
    // Waits until the running check sees the child, so swapProgram begins while the old program is
    // still alive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ops.running(kNames.program); }, 5000));
    int rounds = 0, removesWhileRunning = 0;
    bool ended = false;
    // Counts waits. On the fourth it ends the old program and reaps it, so the process is gone
    // before swapProgram looks again.
    ops.sleep = [&](std::chrono::milliseconds) {
        if (++rounds == 4) { // the old program ends during the fourth wait
            ::kill(old, SIGTERM);
            ::waitpid(old, nullptr, 0);
            ended = true;
        }
    };
    const auto remove = ops.remove;
    ops.remove = [&](const std::string& name) {
        // Counts only removes tried before the old program ended; the expectation below is 0.
        removesWhileRunning += ended ? 0 : 1;
        return remove(name);
    };
    std::vector<std::string> started;
    ops.start = [&](const std::string& name) { started.push_back(name); };

    swapProgram(kNames, ops, 1ms, 10);

    EXPECT_EQ(removesWhileRunning, 0) << "deleting a running program's file would succeed on Linux";
    // No further wait follows once the program has ended.
    EXPECT_EQ(rounds, 4);
    EXPECT_EQ(contents(kNames.program), "new");
    EXPECT_EQ(started, std::vector<std::string>{kNames.program});
}

TEST_F(Folder, ProgramEndsWithZeroWhenThereIsNothingToDo) {
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update without program" : "program without update");
        QFile::remove(QString::fromStdString(kNames.program));
        QFile::remove(QString::fromStdString(kNames.newProgram));
        // Leaves exactly one of the two files, so the binary has nothing to swap.
        put(update ? kNames.newProgram : kNames.program, "x");

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(KELSWAP_PATH, KELSWAP_PATH, static_cast<char*>(nullptr));
            _exit(99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The folder must still hold only that one file: nothing deleted, renamed or added.
        EXPECT_EQ(QDir().entryList(QDir::Files),
                  QStringList{QString::fromStdString(update ? kNames.newProgram : kNames.program)});
    }
}
