#pragma once

#include "app/EventList.h"
#include "app/HelpWindow.h"
#include "core/Views.h"
#include "overview/ChildWindows.h"
#include "overview/ListWindow.h"

#include <QComboBox>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace kelcon {

class AlarmPopupWindow;

class KelconSystem;

// The main window (TMainForm): the event and alarm lines of this run, the remote-node choice, the
// list buttons, the menu, the status line and the tray icon.
class MainWindow : public QMainWindow, public MainView, public OperatorPrompt {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Every place where the window reaches the running console is wired here, once it exists.
    void attach(KelconSystem* system, AlarmPopupWindow* popup);
    // CmBoxRemote from the console's address list; the first entry selected. Saved settings
    // refill it when the list changed.
    void fillRemoteNodes();

    // MainView
    void appendEventLine(const QString& line) override;
    void setStatusText(const QString& text) override;
    void setTrayHint(const QString& text) override;
    void setTitle(const QString& title) override;
    void restoreFromTray() override;

    // OperatorPrompt: boxes captioned with the application title.
    void information(const QString& text) override;
    bool question(const QString& text) override;
    bool ask(const QString& caption, const QString& text) override;
    void error(const QString& text) override;

    // UpdateTitle: the node title (or "Диспетчеризация KEL") and the suffix, trimmed.
    QString UpdateTitle(const QString& suffix) const;
    // The update client's download.
    void showUpdateProgress(int percent, bool visible);

    // Menu and buttons.
    void clearLists();
    void openPointList();
    void openZoneList();
    void openInactiveList();
    void openAlarmLog();
    void openSettings();
    void showHelp(const QString& section = QString());
    void showAbout();
    std::unique_ptr<QDialog> createAboutBox();

    EventListView* eventList() const { return list_; }
    QPushButton* connectButton() const { return connect_; }
    QComboBox* remoteNodes() const { return remote_; }
    QProgressBar* progressBar() const { return progress_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    HelpWindow* helpWindow() const { return help_; }
    ListContext& listContext() { return lists_; }
    // The child windows of the lists and the open device chain they show their record in; the
    // device windows take the place of the placeholders. nullptr: the placeholders again.
    void setChildWindows(ChildWindows* children, DeviceContext* chain) {
        lists_.children = children ? children : &placeholders_;
        lists_.devices = chain;
    }

    // Kept for callers of the former list widget.
    static bool isAlarmLine(const QString& line) { return EventListModel::isAlarmLine(line); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void exitCommand();
    void toggleRemote();
    void updateConnectButton();
    void runList(std::unique_ptr<ListWindow> window);
    QString caption() const;

    KelconSystem* system_ = nullptr;
    AlarmPopupWindow* popup_ = nullptr;
    PlaceholderWindows placeholders_;
    ListContext lists_;
    EventListView* list_;
    QComboBox* remote_;
    QPushButton* connect_;
    QPushButton* points_;
    QPushButton* zones_;
    QPushButton* alarms_;
    QProgressBar* progress_;
    QSystemTrayIcon* tray_;
    QPointer<HelpWindow> help_;
    bool closing_ = false;
    bool listOpen_ = false;
};

} // namespace kelcon
