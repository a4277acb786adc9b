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

private:
    QTextBrowser* browser_;
};

} // namespace kelcon
