#include "app/HelpWindow.h"

#include "overview/AlarmWindows.h"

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

} // namespace kelcon
