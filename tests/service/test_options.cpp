// The service's command line, where its event database lives, and its lines on standard error.
#include "app/HeadlessViews.h"
#include "app/ProgramOptions.h"
#include "storage/Schema.h"
#include "storage/SettingsStore.h"
#include "update/UpdateClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> vars) {
    QProcessEnvironment env;
    for (const auto& [name, value] : vars)
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    return env;
}

// Each case lists the arguments after the program name, an environment, and what parseOptions must
// make of them. When error is set, only a non-empty error text is checked and the other fields are
// skipped.
TEST(ProgramOptions, CommandLines) {
    // A display is present in most cases, so in those cases headless can come only from
    // --headless.
    const QProcessEnvironment display = environment({{"DISPLAY", ":0"}});
    struct Case {
        const char* name;
        QStringList args;
        QProcessEnvironment env;
        bool headless;
        QString folder, database;
        bool error;
    };
    // DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM=offscreen each count as a display on their own,
    // while an environment with only HOME makes the start headless. A value follows its option as
    // the next argument or after an equals sign, and an unknown option, a stray argument, a
    // missing value or an empty --database= each give an error.
    const Case cases[] = {
        {"desktop", {}, display, false, {}, {}, false},
        {"headless asked for", {"--headless"}, display, true, {}, {}, false},
        {"no display at all", {}, environment({{"HOME", "/root"}}), true, {}, {}, false},
        {"wayland is a display", {}, environment({{"WAYLAND_DISPLAY", "wayland-0"}}), false, {}, {}, false},
        {"offscreen platform is a display",
         {},
         environment({{"QT_QPA_PLATFORM", "offscreen"}}),
         false,
         {},
         {},
         false},
        {"folder and server database",
         {"--headless", "--folder", "/var/lib/kelcon", "--database", "fb.plant/3050:/srv/kelcon.fdb"},
         display,
         true,
         "/var/lib/kelcon",
         "fb.plant/3050:/srv/kelcon.fdb",
         false},
        {"folder with equals sign", {"--folder=/tmp/x"}, display, false, "/tmp/x", {}, false},
        {"unknown option", {"--bogus"}, display, false, {}, {}, true},
        {"stray argument", {"kelcon.fdb"}, display, false, {}, {}, true},
        {"folder without value", {"--folder"}, display, false, {}, {}, true},
        {"empty database", {"--database="}, display, false, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // parseOptions gets the whole argument list with the program name first, as main would
        // pass it.
        const ProgramOptions o = parseOptions(QStringList{QStringLiteral("kelcon")} + c.args, c.env);
        // The error text is printed on a mismatch, so a failing case shows what parseOptions
        // complained about.
        EXPECT_EQ(!o.error.isEmpty(), c.error) << o.error.toStdString();
        if (c.error)
            continue;
        EXPECT_EQ(o.headless, c.headless);
        EXPECT_EQ(o.folder, c.folder);
        EXPECT_EQ(o.database, c.database);
    }
    EXPECT_TRUE(parseOptions({"kelcon", "--version"}, display).showVersion);
    EXPECT_TRUE(parseOptions({"kelcon", "-h"}, display).showHelp);
    // The usage text must name every option that parseOptions accepts.
    for (const char* option : {"--headless", "--folder", "--database", "--version", "--help"})
        EXPECT_TRUE(usageText().contains(QString::fromLatin1(option))) << option;
}

// An installer of an older version ignores its arguments and starts the new program without
// options in its own folder; the environment it hands on still carries them.
TEST(ProgramOptions, AnUpdateComesBackWithTheOptionsOfTheEnvironment) {
    // The restart record holds a start folder and the arguments of the earlier run.
    // restartVariableValue turns it into the text stored under kRestartVariable.
    const RestartAs restart{QStringLiteral("/srv/plant"),
                            {QStringLiteral("--headless"), QStringLiteral("--folder"), QStringLiteral("var"),
                             QStringLiteral("--database"), QStringLiteral("db/k.fdb")}};
    QProcessEnvironment env = environment({{"DISPLAY", ":0"}});
    env.insert(QString::fromLatin1(kRestartVariable), restartVariableValue(restart));

    // With only the program name, everything comes from the variable. The folder becomes both the
    // restart and the start folder, and the arguments are kept as they are and also parsed:
    // headless, the relative folder "var" and the database "db/k.fdb".
    const ProgramOptions bare = parseOptions({"kelcon"}, env);
    EXPECT_TRUE(bare.error.isEmpty()) << bare.error.toStdString();
    EXPECT_EQ(bare.restartFolder, "/srv/plant");
    EXPECT_EQ(bare.startFolder, "/srv/plant");
    EXPECT_EQ(bare.arguments, restart.arguments) << "handed on again at the next update";
    EXPECT_TRUE(bare.headless);
    EXPECT_EQ(bare.folder, "var");
    EXPECT_EQ(bare.database, "db/k.fdb");

    // Any option of its own makes parseOptions ignore the variable entirely. There is no restart
    // folder, and with DISPLAY set the start is not headless.
    const ProgramOptions given = parseOptions({"kelcon", "--folder", "/x"}, env);
    EXPECT_TRUE(given.restartFolder.isEmpty()) << "options of its own win";
    EXPECT_EQ(given.folder, "/x");
    EXPECT_FALSE(given.headless);
    // Each of these values is refused and leaves no restart folder: empty text, an empty array, an
    // empty folder name, an object, a non-string element, and text that is not JSON.
    for (const char* broken : {"", "[]", "[\"\"]", "{\"a\":1}", "[\"/srv\", 3]", "not json"}) {
        env.insert(QString::fromLatin1(kRestartVariable), QString::fromLatin1(broken));
        EXPECT_TRUE(parseOptions({"kelcon"}, env).restartFolder.isEmpty()) << broken;
    }

    // Applied: the folder first, then --folder within it; the variable goes.
    QTemporaryDir dir;
    // "var" must exist inside the temporary folder, because applyOptions enters restartFolder
    // first and then the relative --folder within it.
    ASSERT_TRUE(QDir(dir.path()).mkpath("var"));
    const QString previous = QDir::currentPath();
    // The process variable gets a throwaway value only so the test can see that applyOptions
    // removes it.
    qputenv(kRestartVariable, "x");
    // env still holds the last broken value from the loop, so the parsed options have no restart
    // folder; the test fills in both folders by hand.
    ProgramOptions o = parseOptions({"kelcon"}, env);
    o.restartFolder = dir.path();
    o.folder = "var";
    EXPECT_EQ(applyOptions(o), -1);
    // The expected side goes through canonicalPath because the working directory is reported with
    // the symlinks of the temporary path resolved.
    EXPECT_EQ(QDir::currentPath(), QDir(dir.filePath("var")).canonicalPath());
    EXPECT_FALSE(qEnvironmentVariableIsSet(kRestartVariable));
    // The old working directory is restored, so later tests in this process do not run inside a
    // folder that is deleted when dir goes out of scope.
    QDir::setCurrent(previous);
}

// A host, optionally followed by /port or /service, then a colon and a path or alias, is a server
// location. Absolute, relative and drive-letter file names are files, and so is "./odd:name.fdb"
// despite its colon.
TEST(EventDatabaseLocation, ServerOrFile) {
    struct Case {
        const char* location;
        bool server;
    };
    const Case cases[] = {
        {"localhost:/srv/kelcon.fdb", true},
        {"fb.plant/3050:/srv/kelcon.fdb", true},
        {"10.0.0.5/gds_db:kelcon", true}, // a service name and an alias
        {"/var/lib/kelcon/kelcon.fdb", false},
        {"kelcon.fdb", false},
        {"events/kelcon.fdb", false},
        {"C:\\Kelcon\\kelcon.fdb", false},
        {"./odd:name.fdb", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isServerLocation(QString::fromUtf8(c.location)), c.server) << c.location;
}

TEST(EventDatabaseLocation, CommandLineThenSettingThenFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // kEventDbFile inside the folder is where the event database lives when nothing else names a
    // place for it.
    const QString local = databasePath(dir.path(), kEventDbFile);
    // A first start: nothing to read, and no settings file is made by asking.
    EXPECT_EQ(eventDatabaseLocation(dir.path()), local);
    EXPECT_FALSE(QFile::exists(databasePath(dir.path(), kSettingsDbFile)));

    DbConnection eventDb;
    // openDatabases returns 0 on success and creates the settings file, so from here on the
    // setting can be read, though it is still empty.
    ASSERT_EQ(openDatabases(dir.path(), eventDb), 0);
    eventDb.close();
    EXPECT_EQ(eventDatabaseLocation(dir.path()), local) << "an empty setting keeps the file in the folder";

    // This store writes to the same settings file that eventDatabaseLocation reads on each call.
    SettingsStore store(databasePath(dir.path(), kSettingsDbFile));
    store.write(kEventDbLocationKey, QStringLiteral("fb.plant/3050:/srv/kelcon.fdb"));
    EXPECT_EQ(eventDatabaseLocation(dir.path()), QStringLiteral("fb.plant/3050:/srv/kelcon.fdb"));
    // A non-empty second argument, the value of --database, wins over the stored setting.
    EXPECT_EQ(eventDatabaseLocation(dir.path(), QStringLiteral("other:/x.fdb")),
              QStringLiteral("other:/x.fdb"));
    // A bare file name, whichever source it comes from, is resolved inside the folder, while a
    // server location is returned as it stands.
    EXPECT_EQ(eventDatabaseLocation(dir.path(), QStringLiteral("events.fdb")),
              databasePath(dir.path(), QStringLiteral("events.fdb")));
    store.write(kEventDbLocationKey, QStringLiteral("archive.fdb"));
    EXPECT_EQ(eventDatabaseLocation(dir.path()), databasePath(dir.path(), QStringLiteral("archive.fdb")));

    // A file named by the setting is created with its tables like the default one.
    ASSERT_EQ(openDatabases(dir.path(), eventDb), 0);
    EXPECT_EQ(eventDb.fileName(), databasePath(dir.path(), QStringLiteral("archive.fdb")));
    EXPECT_TRUE(eventDb.tableExists(QStringLiteral("SPISAVAR")));
}

// Collects every line HeadlessViews writes, priority prefix included. The sink captures this, so
// out must outlive views, which is why it is declared first.
struct Lines {
    QStringList lines;
    HeadlessViews::Sink sink() {
        return [this](const QByteArray& l) { lines << QString::fromUtf8(l); };
    }
};

// Each line starts with a syslog priority in angle brackets. Here that is 6 for an event, 4 for an
// alarm, and 3 for errors and also for the information text.
TEST(HeadlessViews, PrioritiesAndAlarmsWrittenOnce) {
    Lines out;
    HeadlessViews views(out.sink());
    const QString event = QStringLiteral("12.12.2026 10:00:00 ->Прием разрешен");
    const QString alarm = QStringLiteral("12.12.2026 10:00:01 ->Авария 1 насоса 1 контура");
    const QString failedAlarm = QStringLiteral("12.12.2026 10:00:02 ->Авария котла");

    views.appendEventLine(event);
    views.appendEventLine(alarm); // an alarm: the event list first, the alarm list right after
    views.addAlarmLine(alarm);
    views.appendEventLine(failedAlarm); // an alarm that never reached the alarm list
    // By the time the event loop runs, failedAlarm has not reached the alarm list, so it is
    // written at the event priority.
    QCoreApplication::processEvents();
    views.addAlarmLine(alarm); // the alarm list first, then the event list: still written once
    views.appendEventLine(alarm);
    // The line break inside an error becomes a space, so each message stays one line on standard
    // error.
    views.error(QStringLiteral("Ошибка базы данных\nвторая строка"));
    const QString failure = QStringLiteral("12.12.2026 10:00:03 ->Error writing data to the connection.");
    views.appendEventLine(failure); // a failure is posted, then shown
    // An error with the same text as the failure just posted takes that event's place. The result
    // is a single priority 3 line carrying the timestamped event text.
    views.error(QStringLiteral("Error writing data to the connection."));
    views.information(QStringLiteral("Файл Kelcon.fdb поврежден или заблокирован"));

    EXPECT_EQ(out.lines, (QStringList{QStringLiteral("<6>") + event, QStringLiteral("<4>") + alarm,
                                      QStringLiteral("<6>") + failedAlarm, QStringLiteral("<4>") + alarm,
                                      QStringLiteral("<3>Ошибка базы данных вторая строка"),
                                      QStringLiteral("<3>") + failure,
                                      QStringLiteral("<3>Файл Kelcon.fdb поврежден или заблокирован")}));
}

// Each question is answered without waiting for anyone: closing the program gets yes, removing a
// device gets no. Each is written at priority 5 with the answer appended.
TEST(HeadlessViews, QuestionsHaveFixedAnswers) {
    Lines out;
    HeadlessViews views(out.sink());
    EXPECT_TRUE(views.question(QStringLiteral("Вы действительно хотите закрыть программу?")));
    EXPECT_FALSE(views.question(QStringLiteral("Удалить прибор из списка?")));
    EXPECT_EQ(out.lines, (QStringList{QStringLiteral("<5>Вы действительно хотите закрыть программу? - Да"),
                                      QStringLiteral("<5>Удалить прибор из списка? - Нет")}));
    EXPECT_FALSE(views.isShown()) << "nobody to ring an alert for";
}

} // namespace
