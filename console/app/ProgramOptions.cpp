/*
 * Turns the command line into a ProgramOptions record and acts on it before any window or service
 * starts. parseOptions only records what was asked, plus at most one error. applyOptions then
 * prints help, the version or the error, moves into the working folder and runs the one-shot web
 * user command, returning -1 when startup should go on. The six option objects are shared by the
 * parser and by usageText, so the help text lists exactly the options that parse. When only the
 * program name is given, a restart record read from the environment can stand in for the original
 * command line.
 */
#include "app/ProgramOptions.h"

#include "storage/Schema.h"
#include "update/UpdateClient.h"
#include "web/WebUsers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace kelcon {

namespace {

// usageText prints these options in the order of its own list, so that list decides the order of
// the help text.
const QCommandLineOption
    kHeadless(QStringLiteral("headless"),
              QStringLiteral("Run without windows: a node service. Implied when there is no "
                             "display."));
const QCommandLineOption kFolder(QStringLiteral("folder"),
                                 QStringLiteral("Working folder with kelcon.sdb, the logs and (by default) "
                                                "kelcon.fdb."),
                                 QStringLiteral("dir"));
const QCommandLineOption
    kDatabase(QStringLiteral("database"),
              QStringLiteral("Event database: host[/port]:path on a Firebird server, or a "
                             "file. Overrides the dbpath setting."),
              QStringLiteral("location"));
// The option's value is only the user name; setWebUserFromInput reads the password afterwards,
// from standard input.
const QCommandLineOption
    kWebUser(QStringLiteral("web-user"),
             QStringLiteral("Set the password of a user of the web page to the line read from standard "
                            "input (an empty line removes the user), then exit."),
             QStringLiteral("name"));
const QCommandLineOption kHelp({QStringLiteral("h"), QStringLiteral("help")},
                               QStringLiteral("Show this help."));
const QCommandLineOption kVersion({QStringLiteral("v"), QStringLiteral("version")},
                                  QStringLiteral("Show the version."));

// The password comes from standard input, never from the command line (where any user of the
// machine could read it).
int setWebUserFromInput(const QString& name) {
    // Only the first line of input counts. An empty line, or end of input, gives an empty
    // password, and the message below then reports the user as removed.
    QTextStream in(stdin);
    const QString password = in.readLine();
    try {
        // When the settings file is missing, openDatabases runs once over the current folder
        // first, with an event connection that is dropped at the end of the block; setWebUser then
        // works on the same path.
        const QString sdb = databasePath(QDir::currentPath(), kSettingsDbFile);
        if (!QFile::exists(sdb)) {
            DbConnection eventDb;
            openDatabases(QDir::currentPath(), eventDb);
        }
        setWebUser(sdb, name, password);
    } catch (const DbError& e) {
        std::fprintf(stderr, "kelcon: %s\n", qPrintable(e.text()));
        return 1;
    }
    std::printf(password.isEmpty() ? "web user %s removed\n" : "web user %s set\n", qPrintable(name));
    return 0;
}

void setUp(QCommandLineParser& parser) {
    parser.addOptions({kHeadless, kFolder, kDatabase, kWebUser, kHelp, kVersion});
}

// Any one of the three variables being non-empty counts as a display, so the program runs headless
// only when all three are empty or unset.
bool hasDisplay(const QProcessEnvironment& env) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!env.value(QString::fromLatin1(name)).isEmpty())
            return true;
    }
    return false;
}

} // namespace

ProgramOptions parseOptions(const QStringList& args, const QProcessEnvironment& env) {
    QCommandLineParser parser;
    setUp(parser);
    ProgramOptions o;
    // Records the folder before --folder applies, so that a restart can begin in the same place.
    o.startFolder = QDir::currentPath();
    QStringList given = args;
    // Started without options by an installer that ignores its own arguments: the options and the
    // folder the updated program had come through the environment.
    if (given.size() <= 1) {
        if (const auto restart = restartFromVariable(env.value(QString::fromLatin1(kRestartVariable)))) {
            given = given.mid(0, 1) + restart->arguments;
            o.startFolder = restart->folder;
            o.restartFolder = restart->folder;
        }
    }
    // Taken before parsing, so it is set even when parsing fails, and the restart carries the same
    // arguments without the program name.
    o.arguments = given.mid(1);
    if (!parser.parse(given)) {
        o.error = parser.errorText();
        return o;
    }
    // No positional arguments are accepted; only the first stray one is named in the error.
    if (!parser.positionalArguments().isEmpty()) {
        o.error = QStringLiteral("Unexpected argument: ") + parser.positionalArguments().constFirst();
        return o;
    }
    o.showHelp = parser.isSet(kHelp);
    o.showVersion = parser.isSet(kVersion);
    o.headless = parser.isSet(kHeadless) || !hasDisplay(env);
    o.folder = parser.value(kFolder);
    o.database = parser.value(kDatabase);
    o.webUser = parser.value(kWebUser).trimmed();
    // The checks run in this order and only the first that applies is recorded. The length is
    // taken after trimming: a 40-character name passes, 41 fails, and a name made only of blanks
    // counts as empty.
    if (parser.isSet(kWebUser) && (o.webUser.isEmpty() || o.webUser.size() > 40))
        o.error = QStringLiteral("--web-user needs a name of at most 40 characters");
    else if (parser.isSet(kFolder) && o.folder.isEmpty())
        o.error = QStringLiteral("--folder needs a folder");
    else if (parser.isSet(kDatabase) && o.database.isEmpty())
        o.error = QStringLiteral("--database needs a location");
    return o;
}

QString usageText() {
    QString text =
        QStringLiteral("Usage: kelcon [options]\n"
                       "Kelcon: dispatch console for KEL heating-plant controllers.\n\nOptions:\n");
    // Single-letter names get one dash and longer ones two, as in "-h, --help". An option with a
    // value adds its value name in angle brackets, as in "--folder <dir>". The left part is padded
    // to 24 characters; a longer one is not cut.
    for (const QCommandLineOption* o : {&kHeadless, &kFolder, &kDatabase, &kWebUser, &kHelp, &kVersion}) {
        QStringList names;
        for (const QString& n : o->names())
            names << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
        QString left = names.join(QStringLiteral(", "));
        if (!o->valueName().isEmpty())
            left += QStringLiteral(" <") + o->valueName() + u'>';
        text += QStringLiteral("  ") + left.leftJustified(24) + u' ' + o->description() + u'\n';
    }
    return text;
}

QString versionText() {
    return QStringLiteral("kelcon " KELCON_VERSION);
}

int applyOptions(const ProgramOptions& options) {
    if (!options.error.isEmpty()) {
        // Exit code 2 means a command-line error, 1 a failure while applying the options, and 0
        // help or version; -1 is never an exit code but the signal to continue.
        std::fprintf(stderr, "kelcon: %s\n%s", qPrintable(options.error), qPrintable(usageText()));
        return 2;
    }
    if (options.showHelp) {
        std::fputs(qPrintable(usageText()), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("%s\n", qPrintable(versionText()));
        return 0;
    }
    // Not handed on to anything the program starts.
    qunsetenv(kRestartVariable);
    // A folder that is gone: the program starts where it is rather than not at all.
    if (!options.restartFolder.isEmpty())
        QDir::setCurrent(options.restartFolder);
    // --folder is applied after the restart folder, so an explicit folder wins. Failing to enter
    // it ends the program with code 1, while a failure to enter the restart folder is ignored.
    if (!options.folder.isEmpty() && !QDir::setCurrent(options.folder)) {
        std::fprintf(stderr, "kelcon: cannot work in the folder %s\n", qPrintable(options.folder));
        return 1;
    }
    // The web user command runs in the folder just chosen, and its own code ends the program.
    if (!options.webUser.isEmpty())
        return setWebUserFromInput(options.webUser);
    return -1;
}

// /proc/self/exe is resolved to the running executable, and the mark is looked for relative to its
// folder: for example, /usr/bin/kelcon leads to /usr/bin/../share/kelcon/installed-by-package.
bool installedFromPackage() {
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo::exists(
        QFileInfo(program).dir().filePath(QStringLiteral("../share/kelcon/installed-by-package")));
}

} // namespace kelcon
