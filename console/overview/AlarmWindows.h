#pragma once

#include "core/Views.h"
#include "overview/ListWindow.h"

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include <functional>
#include <memory>

class QSoundEffect;

namespace kelcon {

class LineToolTip;

// A round lamp of the alarm signal.
class AlarmLamp : public QWidget {
    Q_OBJECT
public:
    explicit AlarmLamp(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {28, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// "Список аварий" (TFormSpisAvar): the alarms of this run, on top of every window while the
// operator has not acknowledged them; the left lamp blinks and the sound plays meanwhile.
class AlarmPopupWindow : public QWidget, public AlarmPopup {
    Q_OBJECT
public:
    // `soundFile`: the alarm sound ("alert.wav" of the working folder); empty: only the beep.
    explicit AlarmPopupWindow(QString soundFile, QWidget* parent = nullptr);
    ~AlarmPopupWindow() override;

    void addAlarmLine(const QString& line) override;
    bool isShown() const override { return isVisible(); }
    void hide() override { QWidget::hide(); }
    bool shapesVisible() const override { return blinking_->isVisible(); }
    void setShapesVisible(bool visible) override;
    void playAlert() override;

    // "Очистить списки".
    void clearLines();

    QListWidget* lines() const { return list_; }
    LineToolTip* toolTip() const { return tip_; }
    QPushButton* closeButton() const { return close_; }
    int soundsPlayed() const { return played_; }
    int beeps() const { return beeps_; }

    std::function<void()> onClose; // the operator saw the alarms

private:
    QListWidget* list_;
    AlarmLamp* blinking_;
    QPushButton* close_;
    LineToolTip* tip_;
    QString soundFile_;
    QSoundEffect* sound_ = nullptr;
    int played_ = 0;
    int beeps_ = 0;
};

// Puts our alarm sound into the working folder when none is there; returns the file to play
// (empty when there is none and none could be copied).
QString provideAlarmSound(const QString& folder);

// A file shipped with the program: beside it in a build, under its data folder when installed.
QString findResource(const QString& name);

// "Полный список аварий" (TFormViewAvar): the error log of this node or of the remote one.
class AlarmLogWindow : public ListWindow {
    Q_OBJECT
public:
    AlarmLogWindow(ListContext& context, QWidget* parent = nullptr);

    bool start() override;
    QString helpSection() const override { return QStringLiteral("alarmlog"); }
    void takeReply(Code code, QByteArrayView message) override;
    void showStatus(const QString& text) override;
    void showProgress(int percent) override;
    void hideProgress() override;

    QPlainTextEdit* memo() const { return memo_; }
    QStatusBar* statusBar() const { return status_; }
    QProgressBar* progressBar() const { return progress_; }

private:
    QPlainTextEdit* memo_;
    QStatusBar* status_;
    QProgressBar* progress_;
};

} // namespace kelcon
