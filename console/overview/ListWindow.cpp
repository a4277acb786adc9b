/*
 * Runs the modal lists opened from the main window and the windows opened over them. run makes a
 * list the remote client's active list and raises the console's list-open flag around start and
 * exec. A list opens device and group windows through runDevice and runGroup, which both end in
 * runChild. runChild holds the child in child_ while it runs, so redraws and zone summaries that
 * reach the list are passed on to it. Requests go out through the context's remote client or
 * request sender, and failures are reported through the operator prompt.
 */
#include "overview/ListWindow.h"

#include "can/DeviceRecord.h"
#include "can/RequestSender.h"
#include "can/Requests.h"
#include "core/Cp1251.h"
#include "core/Views.h"
#include "nodelink/Messages.h"
#include "nodelink/Parse.h"
#include "nodelink/RemoteQueries.h"
#include "storage/Db.h"

#include <QKeyEvent>

#include <optional>

namespace kelcon {

namespace {
// Trims, converts to CP1251 and keeps at most the first 10 bytes: a 14-byte name loses its last 4,
// and a shorter one fills only the start of name.c.
Name10 toName10(const QString& text) {
    Name10 name;
    const QByteArray bytes = toCp1251(text.trimmed()).left(10);
    std::copy(bytes.begin(), bytes.end(), name.c.begin());
    return name;
}
} // namespace

ListWindow::ListWindow(ListContext& context, QWidget* parent) : QDialog(parent), context_(context) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The redraw target points back at this list, so the chain's Refresh lands in showChanges,
    // which passes it on to whatever child is open.
    childRedraw_.list = this;
}

ListWindow::~ListWindow() = default;

void ListWindow::keyPressEvent(QKeyEvent* event) {
    // F1 opens the guide only when a help handler is set; otherwise the key takes the dialog's
    // usual path.
    if (event->key() == Qt::Key_F1 && context_.showHelp) {
        context_.showHelp(helpSection());
        return;
    }
    QDialog::keyPressEvent(event);
}

bool ListWindow::remote() const {
    return link().remote();
}

QString ListWindow::remoteName() const {
    return context_.state->remoteNodeName();
}

void ListWindow::inform(const QString& text) const {
    if (context_.prompt)
        context_.prompt->information(text);
}

bool ListWindow::remoteLinkDown() const {
    const LinkStatus status = link();
    if (!status.isDown())
        return false;
    // The box says why, and callers just return on true, so the operator sees one message per
    // attempt.
    inform(status.noLinkText());
    return true;
}

bool ListWindow::sendRemote(const QByteArray& message) {
    // Stops before sending when the link is down, after the box has been shown, or when there is
    // no remote client; in the second case it returns false without a message.
    if (remoteLinkDown() || !context_.client)
        return false;
    return context_.client->sendRequest(message);
}

bool ListWindow::sendDeviceRequest(UzelIdent node, std::uint32_t word) {
    // The sender reports success as 0; any other result, or having no sender at all, shows the
    // transmission-error box.
    if (context_.requests && context_.requests->sendRequest(node, word) == 0)
        return true;
    inform(QStringLiteral("Ошибка передачи запроса"));
    return false;
}

void ListWindow::showChanges() {
    if (child_)
        child_->showChanges();
}

void ListWindow::takeZoneSummary(const ZoneSummary& summary) {
    if (child_)
        child_->takeZoneSummary(summary);
}

void ListWindow::runChild(std::unique_ptr<ChildWindow> child) {
    // Stored before exec so that showChanges and takeZoneSummary reach the child while it runs; it
    // is reset afterwards, so anything that arrives later for it is dropped.
    child_ = std::move(child);
    // Hidden as a plain widget: hiding the dialog itself would end its exec(), and the list
    // would close as soon as the child window did.
    const bool wasVisible = isVisible();
    QWidget::setVisible(false);
    child_->exec();
    child_.reset();
    // Only a list that was showing comes back. A list whose start opened a device straight away
    // was never shown, so it stays hidden.
    if (wasVisible)
        QWidget::setVisible(true);
}

void ListWindow::runDevice(std::unique_ptr<TUstr> device) {
    if (!context_.children)
        return;
    // The child refers to *device, which lives until this function returns; by then runChild has
    // already destroyed the child.
    std::unique_ptr<ChildWindow> child = context_.children->deviceWindow(*device, parentWidget());
    // The chain shows the list's record while the window is open.
    std::optional<ChainScope> scope;
    if (context_.devices)
        scope.emplace(*context_.devices, device.get(), &childRedraw_);
    runChild(std::move(child));
}

void ListWindow::runGroup(std::uint8_t nomZdan, const QString& nameZdan, std::uint8_t nomEtaz,
                          const QString& nameEtaz) {
    if (!context_.children)
        return;
    auto group = std::make_unique<TUstrKel06>();
    group->TypeUstr = 6;
    group->KeyUstr = 0x80060;
    group->NomZdan = nomZdan;
    group->NomEtaz = nomEtaz;
    group->Name = toName10(nameZdan);
    group->NameEtaz = toName10(nameEtaz);
    std::unique_ptr<ChildWindow> child = context_.children->groupWindow(*group, parentWidget());
    // Remotely, the summary comes back through the client as a reply and is handled while the
    // child is open. Locally, it is read now and handed over before the window is shown.
    if (remote()) {
        // Without a link the window still opens, only without its summary.
        if (!context_.state->remoteLinkUp())
            inform(QStringLiteral("Нет связи с удаленным узлом"));
        else if (context_.client)
            context_.client->sendRequest(buildGtt(nomZdan, nomEtaz, 0));
    } else {
        try {
            // An empty or unparsable answer gives no summary, and the window opens without one.
            if (auto summary = parseQtt(context_.local->zoneSummary(nomZdan, nomEtaz)))
                child->takeZoneSummary(*summary);
        } catch (const DbError& e) {
            // The window opens without its summary; the operator is told why.
            if (context_.prompt)
                context_.prompt->error(e.text());
        }
    }
    runChild(std::move(child));
}

void ListWindow::run(std::unique_ptr<ListWindow> window, QWidget* mainWindow, ListContext& context) {
    ConsoleState& state = *context.state;
    if (context.client)
        context.client->setActiveList(window.get());
    state.setListWindowOpen({}, true);
    const bool mainVisible = mainWindow && mainWindow->isVisible();
    if (mainVisible)
        mainWindow->hide();
    // A false start skips exec: the list is never shown, but the cleanup below still runs.
    if (window->start())
        window->exec();
    // Cleared before the window is destroyed, so replies that arrive afterwards do not reach a
    // deleted list.
    if (context.client)
        context.client->setActiveList(nullptr);
    state.setListWindowOpen({}, false);
    // Destroyed before the main window is shown again, so the list is gone by the time the
    // operator is back in the main window.
    window.reset();
    if (mainVisible)
        mainWindow->show();
}

} // namespace kelcon
