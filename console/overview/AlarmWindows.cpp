/*
 * Builds the alarm widgets: a painted lamp, lookup of shipped files, the alarm popup and the full
 * alarm log window. The popup collects alarm lines, pops up on top of other windows and plays the
 * alarm sound, falling back to the system beep. It tells its owner through onClose when the
 * operator closes it. The log window shows either the local error log, read at start, or the text
 * of a remote "QSA" reply, asked for with "GSA". Status and progress of that reply go to its
 * status bar.
 */
#include "overview/AlarmWindows.h"

#include "core/Cp1251.h"
#include "core/EventLog.h"
#include "core/PeerText.h"
#include "nodelink/Parse.h"
#include "overview/LineToolTip.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QSoundEffect>
#include <QUrl>
#include <QVBoxLayout>

namespace kelcon {

namespace {
// Shown when the local log yields no lines object and when a "QSA" reply has no payload.
const QString kNoAlarms = QStringLiteral("Не было аварий");
// Item width in pixels; wider than the list, so the always-on horizontal bar scrolls across long
// lines.
constexpr int kScrollWidth = 2000;
} // namespace

AlarmLamp::AlarmLamp(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("сигнал аварии"));
}

void AlarmLamp::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Centre shifted up and left of the middle with a 0.6-width radius, giving the light spot
    // off-centre.
    QRadialGradient g(QPointF(width() * 0.38, height() * 0.35), width() * 0.6);
    g.setColorAt(0, QColor(255, 170, 170));
    g.setColorAt(1, QColor(200, 0, 0));
    p.setBrush(g);
    p.setPen(QPen(QColor(110, 0, 0), 1.5));
    // Inset by the 1.5 pen width so the outline stays inside the widget: on 28x28 the ellipse
    // spans 1.5 to 26.5.
    p.drawEllipse(QRectF(1.5, 1.5, width() - 3, height() - 3));
}

QString findResource(const QString& name) {
    const QString dir = QCoreApplication::applicationDirPath();
    // The build folder beside the executable is tried before ../share/kelcon; the first existing
    // file wins, as an absolute path.
    for (const QString& candidate : {dir + u'/' + name, dir + QStringLiteral("/../share/kelcon/") + name}) {
        if (QFileInfo::exists(candidate))
            return QFileInfo(candidate).absoluteFilePath();
    }
    return {};
}

QString provideAlarmSound(const QString& folder) {
    const QString target = QDir(folder).filePath(QStringLiteral("alert.wav"));
    // An existing file is returned untouched, so a sound already in the folder is never
    // overwritten.
    if (QFileInfo::exists(target))
        return target;
    const QString shipped = findResource(QStringLiteral("alert.wav"));
    if (!shipped.isEmpty() && QFile::copy(shipped, target))
        return target;
    // Shipped file missing or copy failed: empty, and the popup falls back to the beep.
    return {};
}

AlarmPopupWindow::AlarmPopupWindow(QString soundFile, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), soundFile_(std::move(soundFile)) {
    setWindowTitle(QStringLiteral("Список аварий"));
    auto* layout = new QVBoxLayout(this);
    auto* lamps = new QHBoxLayout;
    // Only this lamp is toggled by setShapesVisible; the two lamps added below stay shown.
    blinking_ = new AlarmLamp(this);
    blinking_->setVisible(false);
    lamps->addWidget(blinking_);
    lamps->addStretch(1);
    lamps->addWidget(new AlarmLamp(this));
    lamps->addStretch(1);
    lamps->addWidget(new AlarmLamp(this));
    layout->addLayout(lamps);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("AvarListBox"));
    list_->setAccessibleName(QStringLiteral("Список аварий"));
    list_->setMinimumSize(760, 220);
    list_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(list_);
    tip_ = new LineToolTip(list_);
    close_ = new QPushButton(QStringLiteral("Закрыть"), this);
    connect(close_, &QPushButton::clicked, this, [this] {
        // Explicitly the widget's hide, then onClose, so the owner learns that the operator saw
        // the alarms.
        QWidget::hide();
        if (onClose)
            onClose();
    });
    layout->addWidget(close_, 0, Qt::AlignHCenter);
}

AlarmPopupWindow::~AlarmPopupWindow() = default;

void AlarmPopupWindow::addAlarmLine(const QString& line) {
    auto* item = new QListWidgetItem(line, list_);
    item->setForeground(QColor(170, 0, 0));
    // Long lines scroll sideways across a fixed width instead of being cut.
    item->setSizeHint(QSize(kScrollWidth, list_->fontMetrics().height() + 4));
    const int first = std::max(0, list_->count() - 5);
    list_->scrollToItem(list_->item(first), QAbstractItemView::PositionAtTop);
    list_->scrollToBottom();
    // Centred on the primary screen only when it was hidden, so a popup the operator moved stays
    // put while more lines arrive.
    if (!isVisible()) {
        adjustSize();
        if (QScreen* screen = QApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    // Shown and raised on every line, so a closed popup comes back with each new alarm.
    show();
    raise();
}

void AlarmPopupWindow::clearLines() {
    list_->clear();
    // The line tooltip is reset together with the list it belongs to.
    tip_->reset();
}

void AlarmPopupWindow::setShapesVisible(bool visible) {
    blinking_->setVisible(visible);
}

void AlarmPopupWindow::playAlert() {
    // The sound effect is made on the first play and reused; a missing file or an Error status
    // ends in the beep instead. played_ and beeps_ count which of the two ran.
    if (!soundFile_.isEmpty() && QFileInfo::exists(soundFile_)) {
        if (!sound_) {
            sound_ = new QSoundEffect(this);
            sound_->setSource(QUrl::fromLocalFile(soundFile_));
        }
        // A source still loading is not Error, so play is asked for anyway.
        if (sound_->status() != QSoundEffect::Error) {
            sound_->play();
            ++played_;
            return;
        }
    }
    ++beeps_;
    QApplication::beep();
}

AlarmLogWindow::AlarmLogWindow(ListContext& context, QWidget* parent) : ListWindow(context, parent) {
    // In remote mode the title names the remote node.
    setWindowTitle(QStringLiteral("Полный список аварий") +
                   (remote() ? QStringLiteral(" - ") + remoteName() : QString()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    memo_ = new QPlainTextEdit(this);
    memo_->setReadOnly(true);
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setAccessibleName(QStringLiteral("Полный список аварий"));
    layout->addWidget(memo_);
    status_ = new QStatusBar(this);
    status_->setSizeGripEnabled(false);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setMaximumWidth(200);
    progress_->hide();
    status_->addPermanentWidget(progress_);
    layout->addWidget(status_);
    resize(760, 480);
}

bool AlarmLogWindow::start() {
    if (remote())
        return sendRemote(buildListRequest(Code::GSA));
    // Line by line: a log written by an older version holds Windows-1251 lines.
    const auto lines = EventLog::readLines(context_.errorLog);
    // Lines are joined with plain newlines for the editor.
    memo_->setPlainText(lines ? lines->join(u'\n') : kNoAlarms);
    return true;
}

void AlarmLogWindow::takeReply(Code code, QByteArrayView message) {
    // Any other reply code is not for this window and is ignored.
    if (code != Code::QSA)
        return;
    const auto payload = replyPayload(message);
    if (!payload) {
        memo_->setPlainText(kNoAlarms);
    } else {
        QByteArray text = payload->toByteArray();
        // "Не было аварий" comes as a C string; its terminating 0 is no character to show.
        while (text.endsWith('\0'))
            text.chop(1);
        // Line breaks are the log's own; anything else of control is shown, not obeyed.
        QStringList lines = fromCp1251(text).split(QStringLiteral("\r\n"));
        for (QString& line : lines)
            line = visibleText(line);
        memo_->setPlainText(lines.join(u'\n'));
    }
    // In both cases the cursor goes to the end, so the latest entries are in view.
    memo_->moveCursor(QTextCursor::End);
}

void AlarmLogWindow::showStatus(const QString& text) {
    status_->showMessage(text);
}

void AlarmLogWindow::showProgress(int percent) {
    // The bar appears with the first value and stays until hideProgress.
    progress_->setValue(percent);
    progress_->show();
}

void AlarmLogWindow::hideProgress() {
    progress_->hide();
}

} // namespace kelcon
