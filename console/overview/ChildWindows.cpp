/*
 * Gives the lists plain child windows for a device or a group of settings. Each is a modal dialog
 * with a description line and a list to which the change notices and zone summaries handed to it
 * are appended, each under the current time. All other replies are dropped. deviceTitle builds the
 * caption shared by both.
 */
#include "overview/ChildWindows.h"

#include "can/DeviceRecord.h"

#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelcon {

QString deviceTitle(const TUstr& device) {
    // Type and number are zero-padded: type 8, number 5 gives "KEL-08 адрес № 0005".
    return QStringLiteral("KEL-%1 адрес № %2")
        .arg(device.TypeUstr, 2, 10, QLatin1Char('0'))
        .arg(deviceNumber(device.KeyUstr), 4, 10, QLatin1Char('0'));
}

namespace {

class PlaceholderWindow : public QDialog, public ChildWindow {
public:
    PlaceholderWindow(const QString& title, const QString& text, QWidget* parent) : QDialog(parent) {
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        label_ = new QLabel(text, this);
        label_->setWordWrap(true);
        layout->addWidget(label_);
        lines_ = new QListWidget(this);
        lines_->setAccessibleName(QStringLiteral("принятые данные"));
        lines_->setMinimumSize(460, 240);
        layout->addWidget(lines_);
        auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        layout->addWidget(close, 0, Qt::AlignRight);
    }

    int exec() override { return QDialog::exec(); }
    // Replies are accepted and dropped; only changes and zone summaries are listed.
    void takeReply(Code, QByteArrayView) override {}
    void showChanges() override { add(QStringLiteral("данные обновлены")); }
    void takeZoneSummary(const ZoneSummary& s) override {
        add(QStringLiteral("температура зон: мин. %1, средн. %2, макс. %3")
                .arg(s.minTemp)
                .arg(s.avgTemp)
                .arg(s.maxTemp));
    }

private:
    void add(const QString& text) {
        // Each entry starts with the time it arrived, and the list scrolls so the newest shows.
        lines_->addItem(QTime::currentTime().toString(QStringLiteral("hh:mm:ss ")) + text);
        lines_->scrollToBottom();
    }

    QLabel* label_;
    QListWidget* lines_;
};

} // namespace

std::unique_ptr<ChildWindow> PlaceholderWindows::deviceWindow(TUstr& device, QWidget* parent) {
    QString text = deviceTitle(device);
    // The node is mentioned only when it is not 0.
    if (device.Uzel != 0)
        text += QStringLiteral(", узел %1").arg(device.Uzel);
    text += QStringLiteral(", здание %1").arg(device.NomZdan);
    if (device.TypeUstr == 6)
        text += QStringLiteral(", контур %1").arg(device.CurKontur + 1);
    // The caption is the bare device title; the details go into the text.
    return std::make_unique<PlaceholderWindow>(deviceTitle(device), text, parent);
}

std::unique_ptr<ChildWindow> PlaceholderWindows::groupWindow(TUstrKel06& group, QWidget* parent) {
    QString text;
    // Building 0 means all buildings, floor 0 a whole building; otherwise building and floor
    // names, trimmed of padding.
    if (group.NomZdan == 0)
        text = QStringLiteral("Все здания");
    else if (group.NomEtaz == 0)
        text = QStringLiteral("Здание: ") + group.Name.text().trimmed();
    else
        text = QStringLiteral("Здание: ") + group.Name.text().trimmed() + QStringLiteral(", этаж: ") +
               group.NameEtaz.text().trimmed();
    return std::make_unique<PlaceholderWindow>(QStringLiteral("Групповые настройки"), text, parent);
}

} // namespace kelcon
