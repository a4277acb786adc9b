#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kelcon {

// The command line of kelcon. The desktop program needs none of it; a service uses all of it.
struct ProgramOptions {
    bool headless = false;
    QString folder;   // empty: the current folder
    QString database; // empty: the "dbpath" setting, else kelcon.fdb in the folder
    bool showHelp = false;
    bool showVersion = false;
    QString webUser; // --web-user: set this web page user's password (a line of standard input)
    QString error;   // not empty: the command line was wrong; the text says how
    // As started, for the program that an update starts in its place.
    QString startFolder;   // the working folder before --folder applies
    QStringList arguments; // without the program's name
    QString restartFolder; // not empty: an update's installer started the program for this folder
};

// `args` begins with the program name. Without --headless the program still runs headless when
// `env` offers no display at all (no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM).
ProgramOptions parseOptions(const QStringList& args, const QProcessEnvironment& env);
QString usageText();
QString versionText();

// Prints help, version or the error and gives the exit code, or applies the folder (the process
// works in it from then on) and gives -1: go on.
int applyOptions(const ProgramOptions& options);

// Whether this executable was installed by the distribution's package (its data folder holds the
// package's mark), which updates it instead of the self-update client.
bool installedFromPackage();

} // namespace kelcon
