#pragma once

#include "UpdateProtocol.h"
#include "update/Signature.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "storage/SettingsStore.h"

#include <functional>
#include <optional>

class QTcpSocket;

namespace kelcon {

// The update host and the retired addresses it replaces are kept with the settings (kUpdateHost).
constexpr quint16 kUpdatePort = 4461;
constexpr int kMaxUpdateAttempts = 50;

// Where and how the program starts again after the update: the working folder it was started in
// and its options, so the updated console opens the same files.
struct RestartAs {
    QString folder;        // empty: the installer's own folder
    QStringList arguments; // without the program's name
};

struct UpdateSettings {
    QString host = kUpdateHost; // hostupdate
    quint16 port = kUpdatePort;
    bool autoUpdate = true;    // autoupdate
    QString folder;            // holds update.zip; empty: the working folder
    QString programFolder;     // holds the program and kelswap; empty: found by findInstallFolder
    int idleTimeoutMs = 30000; // the server said nothing for this long: the attempt failed
    // False in an install the package manager updates: nothing is ever fetched, whatever asks.
    bool selfUpdate = true;
    RestartAs restart;
};

// How an update leaves the program. Tests put an observer in place of the installer start.
class UpdateLauncher {
public:
    virtual ~UpdateLauncher() = default;
    // kelswap from folder, told how to start the program again, not waited for; false when it
    // could not be started.
    virtual bool startInstaller(const QString& folder, const RestartAs& restart) = 0;
};

class ProcessUpdateLauncher : public UpdateLauncher {
public:
    bool startInstaller(const QString& folder, const RestartAs& restart) override;
};

// The restart also travels in the installer's environment, which an installer of an older version
// hands on to the program it starts even though it ignores its arguments: the program started
// without options takes folder and options from there.
inline const char* const kRestartVariable = "KELCON_RESTART";
QString restartVariableValue(const RestartAs& restart);
std::optional<RestartAs> restartFromVariable(const QString& value);

// kelswap's command line for a restart.
QStringList installerArguments(const RestartAs& restart);

// Where the update is installed: beside the running executable when kelswap is there (the
// program may run in another working folder), else the working folder when kelswap is there,
// else beside the executable all the same.
QString findInstallFolder(const QString& executableFolder, const QString& workingFolder);

// Self-update over the update server's line dialogue, event driven on one QTcpSocket. A received
// archive is unpacked into a folder of its own and installed only when its signature holds.
class UpdateClient final : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        EventSink postEvent;
        std::function<void(int percent, bool visible)> progress; // the main window's progress bar
        std::function<void()> quitProgram;                       // end with exit code 0
    };

    UpdateClient(UpdateSettings settings, UpdateLauncher& launcher, Hooks hooks, QObject* parent = nullptr);
    ~UpdateClient() override;

    void setSettings(const UpdateSettings& settings) { settings_ = settings; }
    // The key updates are checked against; the one built into the program by default.
    void setVerifier(const UpdateVerifier& verifier) { verifier_ = &verifier; }
    const UpdateSettings& settings() const { return settings_; }

    // Pending from the weekly rule or from the settings dialog; the count of attempts starts anew.
    void setUpdatePending();

    // At second 0 of each minute. No attempt while a list window is open, after 50 attempts of a
    // series, or while the previous attempt is still under way.
    void minuteTick(bool listWindowOpen);
    // At minute 0 of each hour: Monday 10:00 starts a series when automatic updating is on.
    void hourTick(const QDateTime& now);

    // One attempt; the outcome arrives through the hooks.
    void checkForUpdate();

    bool pending() const { return pending_; }
    int attempts() const { return attempts_; }
    bool attemptUnderWay() const { return socket_ != nullptr; }

private:
    enum class Stage { Connecting, Offer, FileLine, Receiving };

    QString folder() const;
    QString programFolder() const;
    void install();
    // The attempt's archive cannot be installed: the reason in the event list, and the archive
    // goes, so that the next check fetches it again instead of taking its size for the version.
    void refuse(const QString& reason);
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onIdleTimeout();
    void processOffer();
    void processFileLine();
    void processData();
    void fail();
    void endAttempt(bool sayEnd);
    void post(const QString& text);

    UpdateSettings settings_;
    UpdateLauncher& launcher_;
    const UpdateVerifier* verifier_ = &builtInUpdateVerifier();
    Hooks hooks_;
    bool pending_ = false;
    int attempts_ = 0;

    QTcpSocket* socket_ = nullptr; // the attempt under way; a child of this
    Stage stage_ = Stage::Connecting;
    QByteArray buffer_;
    quint32 size_ = 0;
    bool progressShown_ = false;
    QTimer idleTimer_;
};

} // namespace kelcon
