#include "app/HelpWindow.h"

#include "overview/AlarmWindows.h"

#include <QEvent>
#include <QKeyEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace kelcon {

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Справка"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    browser_ = new QTextBrowser(this);
    browser_->setOpenExternalLinks(true);
    layout->addWidget(browser_);
    resize(760, 600);
}

bool HelpWindow::showSection(const QString& section) {
    const QString file = findResource(QStringLiteral("kelcon-help.html"));
    if (file.isEmpty())
        return false;
    QUrl url = QUrl::fromLocalFile(file);
    if (!section.isEmpty())
        url.setFragment(section);
    browser_->setSource(url);
    if (!section.isEmpty())
        browser_->scrollToAnchor(section);
    show();
    raise();
    activateWindow();
    return true;
}

void HelpWindow::followOwner(QWidget* owner) {
    if (parentWidget() != owner) {
        if (parentWidget())
            parentWidget()->removeEventFilter(this);
        const QRect place = geometry();
        setParent(owner, Qt::Window);
        setGeometry(place);
    }
    owner->installEventFilter(this);
}

bool HelpWindow::eventFilter(QObject* watched, QEvent* event) {
    // A list hides while a device window runs over it, and a window hides when its exec()
    // ends: the guide under it would be left blocked by whatever modal window is above.
    if (watched == parentWidget() && event->type() == QEvent::Hide)
        hide();
    return QWidget::eventFilter(watched, event);
}

void HelpWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace kelcon
