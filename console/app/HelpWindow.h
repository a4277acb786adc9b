#pragma once

#include <QTextBrowser>
#include <QWidget>

namespace kelcon {

// The operator's guide (resources/kelcon-help.html), opened at the section of a window.
class HelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);

    // False when the guide is not found beside the program nor in its data folder.
    bool showSection(const QString& section);
    QTextBrowser* browser() const { return browser_; }
    // The guide goes under `owner` (see MainWindow::showHelp) and hides when that window hides.
    void followOwner(QWidget* owner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QTextBrowser* browser_;
};

} // namespace kelcon
