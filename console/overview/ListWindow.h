#pragma once

#include "core/ConsoleState.h"
#include "devicewin/DeviceContext.h"
#include "nodelink/LocalLists.h"
#include "nodelink/RemoteRequests.h"
#include "overview/ChildWindows.h"

#include <QDialog>

#include <functional>
#include <memory>

namespace kelcon {

class AlarmPopup;
class OperatorPrompt;
class RequestSender;

// What a list window reaches of the running console. Filled in one place by the program.
struct ListContext {
    // Remote mode and its link as the windows read them; runListWindow marks a list open here.
    ConsoleState* state = nullptr;
    OperatorPrompt* prompt = nullptr;
    AlarmPopup* popup = nullptr;       // hidden while the inactive list is open
    RequestSender* requests = nullptr; // a double-click's request to a controller
    QString errorLog;                  // the file the alarm log's "Ошибки" page shows
    RemoteRequests* client = nullptr;  // remote mode: the lists' requests and the link's changes
    LocalLists* local = nullptr;       // the lists outside remote mode
    ChildWindows* children = nullptr;
    // The open device chain (wireOpenDevice feeds it): a device window's record is shown there
    // while the window is open. Unset: the windows get no frames.
    DeviceContext* devices = nullptr;
    // F1: the operator's guide at a window's section.
    std::function<void(const QString& section)> showHelp;
};

// A list opened from the main window (ActiveListWindow): modal, filled once from the local
// builders or from the remote node's reply, the parent of the device windows opened from it.
class ListWindow : public QDialog, public RemoteReplyConsumer {
    Q_OBJECT
public:
    ListWindow(ListContext& context, QWidget* parent);
    ~ListWindow() override;

    // Opens a list the way the main window does: the main window hides, the list is shown modally
    // as ActiveListWindow (remote replies go to it), then it is destroyed and the main window is
    // back. The console's "list window open" flag is set meanwhile.
    static void run(std::unique_ptr<ListWindow> window, QWidget* mainWindow, ListContext& context);

    // Asks for the data (or builds it). False: the window is not to be shown (no link, or it
    // already did all it had to).
    virtual bool start() = 0;

    // What arrives for an open child window goes on to it: the chain's redraw and the zone summary.
    void showChanges();
    void takeZoneSummary(const ZoneSummary& summary) override;

    ChildWindow* childWindow() const { return child_.get(); }
    // The window's section of the operator's guide.
    virtual QString helpSection() const = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    LinkStatus link() const { return LinkStatus(*context_.state); }
    bool remote() const;
    QString remoteName() const;
    void inform(const QString& text) const;
    // In remote mode without a link: the no-link box and true.
    bool remoteLinkDown() const;
    // Asks the remote node; false (the box shown) when it cannot be asked.
    bool sendRemote(const QByteArray& message);
    // Sends a request of a double-click; false after "Ошибка передачи запроса".
    bool sendDeviceRequest(UzelIdent node, std::uint32_t word);
    // Opens the controller's window on `device` modally with this list hidden meanwhile.
    void runDevice(std::unique_ptr<TUstr> device);
    // The group settings: created, asked for its zone summary, then shown modally.
    void runGroup(std::uint8_t nomZdan, const QString& nameZdan, std::uint8_t nomEtaz,
                  const QString& nameEtaz);
    void runChild(std::unique_ptr<ChildWindow> child);

    ListContext& context_;

private:
    // The chain's redraw reaches the open child window (the device windows put their own).
    struct ChildRedraw : RefreshTarget {
        ListWindow* list = nullptr;
        void Refresh() override { list->showChanges(); }
    };

    std::unique_ptr<ChildWindow> child_;
    ChildRedraw childRedraw_;
};

} // namespace kelcon
