/*
 * Fetches an update archive over a TCP exchange, unpacks it, checks its signature and hands over
 * to the kelswap installer. While an update is pending, minuteTick starts an attempt and
 * checkForUpdate opens the socket. Each readyRead then moves stage_ from the offer line with the
 * archive size, through the file line, to the raw bytes, all gathered in buffer_. Every attempt
 * ends in fail or endAttempt, which drop socket_ and stop idleTimer_. A completed download is
 * written as update.zip and passed to install, whose order of steps keeps unverified files out of
 * the program folder.
 */
#include "UpdateClient.h"

#include "update/Archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QTcpSocket>

namespace kelcon {

namespace {

// All three names are resolved against folder(); the archive also serves as the record of the last
// download's size.
const QString kArchive = QStringLiteral("update.zip");
const QString kStaging = QStringLiteral("update.new");
const QString kInstaller = QStringLiteral("kelswap");

// The unpacked files over those of the target folder, the signature left behind.
bool copyInto(const QString& from, const QString& to) {
    const QDir source(from);
    // Only files are listed; each file's folders are created from its path below.
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = source.relativeFilePath(it.next());
        if (relative == kUpdateSignatureFile)
            continue;
        const QString target = QDir(to).filePath(relative);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            return false;
        // QFile::copy does not overwrite an existing file, so the old one is removed first.
        if (QFileInfo::exists(target) && !QFile::remove(target))
            return false;
        if (!QFile::copy(it.filePath(), target))
            return false;
    }
    return true;
}

} // namespace

QString findInstallFolder(const QString& executableFolder, const QString& workingFolder) {
    for (const QString& folder : {executableFolder, workingFolder}) {
        // The first of the two folders that holds an executable installer wins. With neither, the
        // executable's folder is used, or the working folder when that is empty.
        if (!folder.isEmpty() && QFileInfo(QDir(folder).filePath(kInstaller)).isExecutable())
            return folder;
    }
    return executableFolder.isEmpty() ? workingFolder : executableFolder;
}

QStringList installerArguments(const RestartAs& restart) {
    if (restart.folder.isEmpty())
        return {};
    // Example: folder /opt/k with arguments -x gives --restart-in /opt/k -- -x; with no folder the
    // installer gets no arguments at all.
    return QStringList{QStringLiteral("--restart-in"), restart.folder, QStringLiteral("--")} +
           restart.arguments;
}

QString restartVariableValue(const RestartAs& restart) {
    // The folder is always the first element, e.g. ["/opt/k","-x"], which is the layout
    // restartFromVariable reads back.
    QJsonArray words{restart.folder};
    for (const QString& a : restart.arguments)
        words.append(a);
    return QString::fromUtf8(QJsonDocument(words).toJson(QJsonDocument::Compact));
}

std::optional<RestartAs> restartFromVariable(const QString& value) {
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8());
    // Accepts only a non-empty array of strings whose first element, the folder, is itself
    // non-empty.
    if (!doc.isArray() || doc.array().isEmpty())
        return std::nullopt;
    RestartAs restart;
    const QJsonArray words = doc.array();
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (!words[i].isString())
            return std::nullopt;
        if (i == 0)
            restart.folder = words[i].toString();
        else
            restart.arguments.append(words[i].toString());
    }
    if (restart.folder.isEmpty())
        return std::nullopt;
    return restart;
}

bool ProcessUpdateLauncher::startInstaller(const QString& folder, const RestartAs& restart) {
    QProcess installer;
    installer.setProgram(QDir(folder).absoluteFilePath(kInstaller));
    installer.setArguments(installerArguments(restart));
    installer.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The inherited value is removed first, so an installer started without a restart folder never
    // sees a stale one.
    env.remove(QString::fromLatin1(kRestartVariable));
    if (!restart.folder.isEmpty())
        env.insert(QString::fromLatin1(kRestartVariable), restartVariableValue(restart));
    installer.setProcessEnvironment(env);
    // Detached so the installer keeps running after this program quits.
    return installer.startDetached();
}

UpdateClient::UpdateClient(UpdateSettings settings, UpdateLauncher& launcher, Hooks hooks, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), launcher_(launcher), hooks_(std::move(hooks)) {
    // Single-shot and restarted on each connect and read, so it fires only after a whole idle
    // period with no traffic.
    idleTimer_.setSingleShot(true);
    connect(&idleTimer_, &QTimer::timeout, this, &UpdateClient::onIdleTimeout);
}

UpdateClient::~UpdateClient() = default;

void UpdateClient::setUpdatePending() {
    if (!settings_.selfUpdate)
        return;
    pending_ = true;
    // A newly pending update gets the full number of attempts again.
    attempts_ = 0;
}

void UpdateClient::minuteTick(bool listWindowOpen) {
    // A download can outlast a minute; a second attempt beside it would write the same file.
    if (!settings_.selfUpdate || !pending_ || attempts_ >= kMaxUpdateAttempts || listWindowOpen ||
        attemptUnderWay())
        return;
    post(QStringLiteral("Проверяем обновления..."));
    ++attempts_;
    checkForUpdate();
}

void UpdateClient::hourTick(const QDateTime& now) {
    const QTime t = now.time();
    // Only during the minute 10:00 on a Monday, and through setUpdatePending, which does nothing
    // unless self-update is on.
    if (settings_.autoUpdate && now.date().dayOfWeek() == Qt::Monday && t.hour() == 10 && t.minute() == 0)
        setUpdatePending();
}

QString UpdateClient::folder() const {
    return settings_.folder.isEmpty() ? QDir::currentPath() : settings_.folder;
}

QString UpdateClient::programFolder() const {
    if (!settings_.programFolder.isEmpty())
        return settings_.programFolder;
    return findInstallFolder(QCoreApplication::applicationDirPath(), folder());
}

void UpdateClient::post(const QString& text) {
    if (hooks_.postEvent)
        hooks_.postEvent(text);
}

void UpdateClient::checkForUpdate() {
    if (!settings_.selfUpdate || attemptUnderWay())
        return;
    // The socket is a child of this object and tracked through socket_; each lambda compares
    // against socket_, so signals from a socket already given up are ignored.
    auto* socket = new QTcpSocket(this);
    socket_ = socket;
    stage_ = Stage::Connecting;
    buffer_.clear();
    size_ = 0;
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        if (socket == socket_)
            onConnected();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (socket == socket_)
            onReadyRead();
    });
    // A server that closes right after the last bytes: what arrived is used before the loss counts.
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
        if (socket == socket_)
            onDisconnected();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket == socket_)
            onDisconnected();
    });
    idleTimer_.start(settings_.idleTimeoutMs);
    // Blanks around the configured host name are dropped.
    socket->connectToHost(settings_.host.trimmed(), settings_.port);
}

void UpdateClient::onConnected() {
    post(QStringLiteral("Обновление: соединились"));
    stage_ = Stage::Offer;
    idleTimer_.start(settings_.idleTimeoutMs);
}

void UpdateClient::onReadyRead() {
    buffer_ += socket_->readAll();
    idleTimer_.start(settings_.idleTimeoutMs);
    switch (stage_) {
    case Stage::Connecting:
        break;
    case Stage::Offer:
        processOffer();
        break;
    case Stage::FileLine:
        processFileLine();
        break;
    case Stage::Receiving:
        processData();
        break;
    }
}

void UpdateClient::onDisconnected() {
    // Bytes still waiting in the socket are processed first, so a transfer that completed just
    // before the close still succeeds.
    if (socket_->bytesAvailable() > 0)
        onReadyRead();
    if (attemptUnderWay())
        fail();
}

void UpdateClient::onIdleTimeout() {
    if (attemptUnderWay())
        fail();
}

void UpdateClient::processOffer() {
    const std::optional<UpdateLine> line = takeUpdateLine(buffer_);
    if (!line) {
        // Without a whole line the stage waits for more bytes, but a buffer already longer than
        // kMaxUpdateLineLength ends the attempt.
        if (buffer_.size() > kMaxUpdateLineLength)
            endAttempt(false);
        return;
    }
    if (line->text != QLatin1String("isfile")) {
        endAttempt(false);
        return;
    }
    // Until the size has arrived nothing is removed, and the next read tries the same line again.
    const std::optional<quint32> size = takeUpdateSize(buffer_, line->consumed);
    if (!size)
        return;
    size_ = *size;
    // Drops the line and the four size bytes after it, leaving only what the server sent next.
    buffer_.remove(0, line->consumed + 4);

    // The size is the archive's only version mark.
    const QFileInfo local(QDir(folder()).filePath(kArchive));
    // Compared before the zero check, so an offered size equal to the local archive's size, zero
    // included, counts as no update and clears pending_.
    if (local.exists() && local.size() == size_) {
        post(QStringLiteral("Обновлений нет, отключаемся..."));
        pending_ = false;
        endAttempt(true);
        return;
    }
    if (size_ == 0) {
        fail();
        return;
    }
    // Only a non-zero size that differs from the local archive gets requested.
    socket_->write(updateClientLine(QStringLiteral("start")));
    stage_ = Stage::FileLine;
    // The file line may already be in the buffer, so it is parsed now rather than on the next
    // read.
    processFileLine();
}

void UpdateClient::processFileLine() {
    const std::optional<UpdateLine> line = takeUpdateLine(buffer_);
    if (!line) {
        if (buffer_.size() > kMaxUpdateLineLength)
            endAttempt(false);
        return;
    }
    if (line->text != QLatin1String("file")) {
        endAttempt(false);
        return;
    }
    buffer_.remove(0, line->consumed);
    stage_ = Stage::Receiving;
    // Any archive bytes already buffered are handled now for the same reason.
    processData();
}

void UpdateClient::processData() {
    if (buffer_.isEmpty())
        return;
    // Example: size_ 2000 with 500 bytes buffered shows 25 percent; bytes past the size are
    // capped, so the bar never passes 100.
    const quint64 received = std::min<quint64>(static_cast<quint64>(buffer_.size()), size_);
    progressShown_ = true;
    if (hooks_.progress)
        hooks_.progress(static_cast<int>(received * 100 / size_), true);
    if (received < size_)
        return;

    // Bytes past the announced size are not part of the archive; written along they would make
    // its size differ from the server's and the same archive would be fetched again next week.
    // The old archive is replaced only once the new one is completely on disk.
    QSaveFile file(QDir(folder()).filePath(kArchive));
    // Only the first size_ bytes of the buffer are written.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(buffer_.constData(), size_) != static_cast<qint64>(size_) || !file.commit()) {
        fail();
        return;
    }
    buffer_.clear();
    post(QStringLiteral("Обновление: файл принят! Отключаемся..."));
    pending_ = false;
    progressShown_ = false;
    if (hooks_.progress)
        hooks_.progress(0, false);
    // The server is told "end" before installing, because a successful install quits the program.
    endAttempt(true);

    install();
}

void UpdateClient::refuse(const QString& reason) {
    post(reason);
    // Removing the archive as well means the next offer no longer matches a local size, so a
    // refused update is downloaded again instead of being taken as current.
    QDir(QDir(folder()).filePath(kStaging)).removeRecursively();
    QFile::remove(QDir(folder()).filePath(kArchive));
}

void UpdateClient::install() {
    // Unpacked apart from everything else: nothing of it is in place before its signature holds.
    const QString staging = QDir(folder()).filePath(kStaging);
    // Leftovers of an earlier attempt are cleared, so only this archive's files are verified and
    // copied.
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging)) {
        refuse(QStringLiteral("Обновление: не удалось создать папку ") + QDir::toNativeSeparators(staging) +
               QStringLiteral(", обновление отклонено"));
        return;
    }
    if (!unpackArchive(QDir(folder()).filePath(kArchive), staging)) {
        refuse(QStringLiteral("Обновление: архив не удалось распаковать, обновление отклонено"));
        return;
    }
    // Verification runs on the whole staging folder before any file reaches the program folder.
    if (!verifier_->verify(staging)) {
        refuse(QStringLiteral("Обновление: подпись не совпадает, обновление отклонено"));
        return;
    }
    const QString target = programFolder();
    if (!copyInto(staging, target)) {
        // Whatever was copied stays until the next archive replaces it; kelswap is not started,
        // so the program in use is not touched.
        refuse(QStringLiteral("Обновление: не удалось записать файлы в ") + QDir::toNativeSeparators(target) +
               QStringLiteral(", обновление отклонено"));
        return;
    }
    QDir(staging).removeRecursively();
    // The installer is started from the program folder with the configured restart settings; if it
    // cannot start, the update is refused and the archive removed.
    if (!launcher_.startInstaller(target, settings_.restart)) {
        refuse(QStringLiteral("Обновление: не удалось запустить ") +
               QDir::toNativeSeparators(QDir(target).filePath(kInstaller)) +
               QStringLiteral(", обновление отклонено"));
        return;
    }
    // The program ends here once the installer is running, which is why endAttempt flushed "end"
    // beforehand.
    if (hooks_.quitProgram)
        hooks_.quitProgram();
}

// Leaves pending_ and attempts_ unchanged, so minuteTick retries until kMaxUpdateAttempts is
// reached.
void UpdateClient::fail() {
    post(QStringLiteral("Обновление: ошибка приема файла!"));
    // The bar is reset only if processData showed it.
    if (progressShown_ && hooks_.progress)
        hooks_.progress(0, false);
    progressShown_ = false;
    // socket_ is cleared before the abort, so the disconnect and error signals the abort raises
    // fail the guards set in checkForUpdate.
    QTcpSocket* socket = socket_;
    socket_ = nullptr;
    idleTimer_.stop();
    socket->abort();
    socket->deleteLater();
}

void UpdateClient::endAttempt(bool sayEnd) {
    QTcpSocket* socket = socket_;
    socket_ = nullptr;
    idleTimer_.stop();
    buffer_.clear();
    if (sayEnd) {
        socket->write(updateClientLine(QStringLiteral("end")));
        // Handed to the system now: an installed update ends the program right after this.
        socket->flush();
    }
    // Closed once "end" is written; a peer that stays silent cannot hold the socket open.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    // A socket that is already unconnected may never emit disconnected, so it is queued for
    // deletion here directly.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace kelcon
