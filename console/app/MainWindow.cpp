/*
 * Builds the console's home window: the event list, the remote-node picker with its connect
 * button, side buttons and menus for the lists, settings, command log, help and about box, a tray
 * icon and an update progress bar. information, question and error show message boxes.
 * appendEventLine, setStatusText, setTrayHint and setTitle feed the list, the status bar, the tray
 * and the title. attach() must run first: the list, settings, remote and command-log actions do
 * nothing while system_ is null. Lists run one at a time through runList, whose listOpen_ flag
 * also keeps the tray from raising this window meanwhile.
 */
#include "app/MainWindow.h"

#include "app/HelpWindow.h"
#include "overview/AlarmWindows.h"
#include "overview/CommandTrailWindow.h"
#include "overview/InactiveListWindow.h"
#include "overview/PointListWindow.h"
#include "overview/SettingsDialog.h"
#include "overview/ZoneListWindow.h"
#include "system/KelconSystem.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QVBoxLayout>

#ifndef KELCON_VERSION
#define KELCON_VERSION "0.9"
#endif

// The icons live in this library's resources; a static library has to register them itself.
static void initResources() {
    Q_INIT_RESOURCE(kelcon);
}

namespace kelcon {

namespace {
// Used as the title when no node name is set, and as the message box caption before attach.
const QString kDefaultTitle = QStringLiteral("Диспетчеризация KEL");

QPushButton* sideButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setMinimumHeight(34);
    return b;
}
} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    ::initResources();
    setWindowIcon(QIcon(QStringLiteral(":/kelcon/kelcon.svg")));
    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);

    auto* frame = new QFrame(central);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(2, 2, 2, 2);
    list_ = new EventListView(frame);
    // These minimums set the fixed window size that sizeHint yields below.
    list_->setMinimumSize(720, 380);
    frameLayout->addWidget(list_);
    layout->addWidget(frame, 1);

    auto* side = new QVBoxLayout;
    auto* group = new QGroupBox(QStringLiteral("удаленный узел"), central);
    auto* groupLayout = new QVBoxLayout(group);
    remote_ = new QComboBox(group);
    remote_->setObjectName(QStringLiteral("CmBoxRemote"));
    remote_->setAccessibleName(QStringLiteral("удаленный узел"));
    remote_->setEditable(false);
    remote_->setMinimumWidth(290);
    remote_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    groupLayout->addWidget(remote_);
    connect_ = new QPushButton(QStringLiteral("Соединиться"), group);
    connect_->setObjectName(QStringLiteral("Button2"));
    groupLayout->addWidget(connect_);
    side->addWidget(group);
    side->addSpacing(24);
    points_ = sideButton(QStringLiteral("Т.пункты и котельные"), central);
    points_->setObjectName(QStringLiteral("BtIPTPSelect"));
    zones_ = sideButton(QStringLiteral("Температурные зоны"), central);
    zones_->setObjectName(QStringLiteral("BtIPTZSelect"));
    side->addWidget(points_);
    side->addWidget(zones_);
    side->addStretch(1);
    alarms_ = sideButton(QStringLiteral("Полный список аварий"), central);
    alarms_->setObjectName(QStringLiteral("BtSpisAvar"));
    side->addWidget(alarms_);
    progress_ = new QProgressBar(central);
    progress_->setObjectName(QStringLiteral("ProgressBar1"));
    progress_->setRange(0, 100);
    // Hidden until showUpdateProgress asks for it.
    progress_->hide();
    side->addWidget(progress_);
    layout->addLayout(side);
    setCentralWidget(central);

    QMenu* actions = menuBar()->addMenu(QStringLiteral("&Действия"));
    actions->addAction(QStringLiteral("Очистить списки"), this, &MainWindow::clearLists);
    actions->addSeparator();
    actions->addAction(QStringLiteral("Т.пункты и котельные"), this, &MainWindow::openPointList);
    actions->addAction(QStringLiteral("Температурные зоны"), this, &MainWindow::openZoneList);
    actions->addSeparator();
    actions->addAction(QStringLiteral("Неактивные устройства"), this, &MainWindow::openInactiveList);
    actions->addAction(QStringLiteral("Полный список аварий"), this, &MainWindow::openAlarmLog);
    actions->addAction(QStringLiteral("Журнал команд"), this, [this] {
        // Nothing to show before attach.
        if (!system_)
            return;
        // The name lookup captures the server itself rather than this window.
        NodeServer* registry = &system_->server();
        auto* w = new CommandTrailWindow(
            trailThrough(system_->console().eventReader()), &system_->commands(),
            [registry](UzelIdent n) { return registry->nameOfNode(n); }, this);
        // Qt::Window makes the child a top-level window that this window still owns;
        // WA_DeleteOnClose frees it when closed.
        w->setWindowFlag(Qt::Window);
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
    });
    actions->addSeparator();
    actions->addAction(QStringLiteral("Вы&ход"), this, &MainWindow::exitCommand);
    menuBar()->addAction(QStringLiteral("&Настройки"), this, &MainWindow::openSettings);
    QMenu* help = menuBar()->addMenu(QStringLiteral("Справка"));
    QAction* helpAction = help->addAction(QStringLiteral("Вызов справки"), this, [this] { showHelp(); });
    helpAction->setShortcut(QKeySequence(Qt::Key_F1));
    // An application-wide F1 also fires inside modal lists and dialogs, which showHelp then uses
    // as the guide's owner.
    helpAction->setShortcutContext(Qt::ApplicationShortcut);
    help->addAction(QStringLiteral("О программе"), this, &MainWindow::showAbout);

    connect(points_, &QPushButton::clicked, this, &MainWindow::openPointList);
    connect(zones_, &QPushButton::clicked, this, &MainWindow::openZoneList);
    connect(alarms_, &QPushButton::clicked, this, &MainWindow::openAlarmLog);
    connect(connect_, &QPushButton::clicked, this, &MainWindow::toggleRemote);

    statusBar()->setObjectName(QStringLiteral("MainStatusBar"));
    statusBar()->setSizeGripEnabled(false);
    statusBar()->showMessage(QString());
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A left click, double click or middle click restores the window; the context-menu click
        // does not.
        if (reason != QSystemTrayIcon::Context)
            restoreFromTray();
    });
    if (QSystemTrayIcon::isSystemTrayAvailable())
        tray_->show();

    setWindowTitle(kDefaultTitle);
    // Fixed size, centred: the window is the console's home and is never resized.
    setFixedSize(sizeHint());
    if (QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Lists start out with the window's own placeholders as their child windows.
    lists_.children = &placeholders_;
    lists_.showHelp = [this](const QString& section) { showHelp(section); };
}

MainWindow::~MainWindow() = default;

void MainWindow::attach(KelconSystem* system, AlarmPopupWindow* popup) {
    system_ = system;
    popup_ = popup;
    Console& console = system->console();
    // attach fills the context shared by every list window from the system's console, client and
    // local lists.
    lists_.state = &console.stateForOwners();
    lists_.prompt = console.prompt();
    lists_.popup = console.popup();
    lists_.requests = &console.requests();
    lists_.errorLog = QDir(console.folder()).filePath(QStringLiteral("KelError.log"));
    lists_.client = &system->client();
    lists_.local = &system->localLists();
    if (popup_) {
        // Closing the alarm popup acknowledges the console's alarms.
        popup_->onClose = [this] { system_->console().alarms().acknowledge(); };
    }
    // The connect button follows the client's link state as well as the operator's clicks.
    connect(&system->client(), &NodeClient::remoteLinkChanged, this, &MainWindow::updateConnectButton);
    connect(&console, &Console::settingsChanged, this, [this] {
        // Settings changes are ignored while the console is not running.
        if (!system_->console().isRunning())
            return;
        QStringList shown;
        for (int i = 0; i < remote_->count(); ++i)
            shown << remote_->itemText(i);
        QStringList stored;
        for (const auto& node : system_->console().settings().remoteNodes())
            stored << node.entry();
        stored.sort(Qt::CaseInsensitive);
        // The picker is refilled only when the sorted stored entries differ from the shown ones,
        // so an unrelated change keeps the current selection. Stored entries "b" and "A" sort
        // case-insensitively to "A", "b"; if the picker shows "A", "b" nothing happens.
        if (stored != shown)
            fillRemoteNodes();
    });
}

void MainWindow::fillRemoteNodes() {
    // Cleared even without a system, leaving an empty picker.
    remote_->clear();
    if (!system_)
        return;
    QStringList entries;
    for (const auto& node : system_->console().settings().remoteNodes())
        entries << node.entry();
    entries.sort(Qt::CaseInsensitive); // the list is sorted
    remote_->addItems(entries);
    // The first entry is selected, so toggleRemote has a node to send when there is one.
    if (!entries.isEmpty())
        remote_->setCurrentIndex(0);
}

void MainWindow::appendEventLine(const QString& line) {
    list_->appendLine(line);
}
void MainWindow::setStatusText(const QString& text) {
    statusBar()->showMessage(text);
}
void MainWindow::setTrayHint(const QString& text) {
    tray_->setToolTip(text);
}
void MainWindow::setTitle(const QString& title) {
    setWindowTitle(title);
    // Every title change also refreshes the connect button.
    updateConnectButton();
}

QString MainWindow::UpdateTitle(const QString& suffix) const {
    const QString name = system_ ? system_->console().state().settings().nodeName.trimmed() : QString();
    // A blank node name falls back to the default title. The suffix is added before trimming, so
    // name "  Узел 1 " with suffix " - связь" gives "Узел 1 - связь".
    return ((name.isEmpty() ? kDefaultTitle : name) + suffix).trimmed();
}

QString MainWindow::caption() const {
    return system_ ? system_->console().applicationTitle() : kDefaultTitle;
}

void MainWindow::restoreFromTray() {
    // While a list is open the main window stays hidden behind it.
    if (listOpen_)
        return;
    // A minimised window, or one hidden in the tray, is shown normally before it is raised.
    if (isMinimized() || !isVisible())
        showNormal();
    raise();
    activateWindow();
}

void MainWindow::information(const QString& text) {
    // Parented to the active modal window when there is one, so the box sits on top of it instead
    // of being blocked by it.
    QMessageBox::information(QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this,
                             caption(), text);
}

bool MainWindow::question(const QString& text) {
    // Questions come with the caption "Выход".
    return ask(QStringLiteral("Выход"), text);
}

bool MainWindow::ask(const QString& caption, const QString& text) {
    QWidget* parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void MainWindow::error(const QString& text) {
    // Not modal: the bus, the sockets and the tick go on while the operator reads it.
    auto* box = new QMessageBox(QMessageBox::Critical, caption(), text, QMessageBox::Ok, this);
    // The box frees itself when the operator closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void MainWindow::showUpdateProgress(int percent, bool visible) {
    progress_->setValue(percent);
    progress_->setVisible(visible);
}

void MainWindow::clearLists() {
    // Both lists are emptied, the alarms acknowledged and the popup's shapes hidden, in that
    // order.
    list_->clearLines();
    if (popup_)
        popup_->clearLines();
    if (system_)
        system_->console().alarms().acknowledge();
    if (popup_)
        popup_->setShapesVisible(false);
}

void MainWindow::toggleRemote() {
    if (!system_)
        return;
    // The client gets the node text shown in the picker.
    system_->client().toggle(remote_->currentText());
    updateConnectButton();
}

void MainWindow::updateConnectButton() {
    // While in remote mode the button offers to disconnect and the picker is locked.
    const bool remote = system_ && system_->console().state().remoteMode();
    connect_->setText(remote ? QStringLiteral("Отключиться") : QStringLiteral("Соединиться"));
    remote_->setEnabled(!remote);
}

void MainWindow::runList(std::unique_ptr<ListWindow> window) {
    // listOpen_ is set before run() and cleared after it returns, so a list asked for before that
    // return is refused.
    if (!system_ || listOpen_)
        return;
    listOpen_ = true;
    try {
        ListWindow::run(std::move(window), this, lists_);
    } catch (const DbError& e) {
        // The list is gone; the console goes on.
        system_->console().log().PostEvent(e.text());
        error(e.text());
        // The main window is shown again after a failed list.
        show();
    }
    // Reached on both the normal return and the database error.
    listOpen_ = false;
}

void MainWindow::openPointList() {
    runList(std::make_unique<PointListWindow>(lists_, nullptr));
}
void MainWindow::openZoneList() {
    runList(std::make_unique<ZoneListWindow>(lists_, nullptr));
}
void MainWindow::openInactiveList() {
    runList(std::make_unique<InactiveListWindow>(lists_, nullptr));
}
void MainWindow::openAlarmLog() {
    runList(std::make_unique<AlarmLogWindow>(lists_, nullptr));
}

void MainWindow::openSettings() {
    if (!system_)
        return;
    try {
        // A database error thrown while building or running the dialog is posted as an event and
        // shown.
        SettingsDialog dialog(system_->settingsService(), this, this);
        dialog.showHelp = [this](const QString& section) { showHelp(section); };
        dialog.exec();
    } catch (const DbError& e) {
        system_->console().log().PostEvent(e.text());
        error(e.text());
    }
}

void MainWindow::showHelp(const QString& section) {
    // Under Qt's modal rules a window opened with exec() blocks every window except those it owns
    // (its children, as transient windows). Shown as a window of its own, or as ours, the guide
    // would stay blocked until every list, device window and dialog were closed; made modal in turn,
    // it would block the window the operator is reading about. So the guide goes under the
    // innermost modal window as a plain non-modal child: both stay usable, and it moves on F1 in
    // another window of the chain.
    QWidget* owner = QApplication::activeModalWidget();
    if (!owner)
        owner = this;
    // Created once and moved between owners by followOwner afterwards.
    if (!help_)
        help_ = new HelpWindow(owner);
    help_->followOwner(owner);
    // With no section given, the guide opens at "main".
    const QString target = section.isEmpty() ? QStringLiteral("main") : section;
    if (!help_->showSection(target))
        information(QStringLiteral("Не найден файл справки kelcon-help.html"));
}

std::unique_ptr<QDialog> MainWindow::createAboutBox() {
    auto owned = std::make_unique<QDialog>(this);
    QDialog& box = *owned;
    box.setWindowTitle(QStringLiteral("О программе"));
    auto* layout = new QHBoxLayout(&box);
    auto* picture = new QLabel(&box);
    picture->setPixmap(windowIcon().pixmap(96, 96));
    picture->setAlignment(Qt::AlignTop);
    layout->addWidget(picture);
    auto* texts = new QVBoxLayout;
    auto* product = new QLabel(QStringLiteral("Диспетчеризация KEL"), &box);
    QFont f = product->font();
    // The product name is 1.4 times the default size: 10 points become 14.
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    product->setFont(f);
    product->setObjectName(QStringLiteral("product"));
    texts->addWidget(product);
    auto* version = new QLabel(QStringLiteral("Версия: ") + QStringLiteral(KELCON_VERSION), &box);
    version->setObjectName(QStringLiteral("version"));
    texts->addWidget(version);
    texts->addWidget(new QLabel(QStringLiteral("Диспетчерская программа для контроллеров KEL-02, KEL-04,\n"
                                               "KEL-06 и KEL-08 тепловых пунктов и котельных."),
                                &box));
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    connect(ok, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    texts->addWidget(ok);
    layout->addLayout(texts);
    return owned;
}

void MainWindow::showAbout() {
    // The dialog is destroyed when exec() returns and the statement ends.
    createAboutBox()->exec();
}

void MainWindow::exitCommand() {
    if (system_ && system_->console().confirmExit()) {
        // Set before close() so that closeEvent lets the close through.
        closing_ = true;
        close();
        QApplication::quit();
    }
}

// closing_ is set only in exitCommand after confirmExit, so that is the only path that closes the
// window.
void MainWindow::closeEvent(QCloseEvent* event) {
    // The title bar's close button does nothing; the program is left through "Вы&ход".
    if (!closing_)
        event->ignore();
}

void MainWindow::changeEvent(QEvent* event) {
    // The hide is queued so that it runs after this state change is processed. It happens only
    // while the tray icon is visible, so a hidden window still has the icon to bring it back.
    QMainWindow::changeEvent(event);
    // Minimised, the program lives in the tray only.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_->isVisible())
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
}

} // namespace kelcon
