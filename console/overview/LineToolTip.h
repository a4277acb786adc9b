#pragma once

#include <QAbstractItemView>
#include <QObject>

namespace kelcon {

// The line under the pointer, without its time stamp, as a tool-tip shown at once; moving within
// the same line leaves it as it is.
class LineToolTip : public QObject {
    Q_OBJECT
public:
    explicit LineToolTip(QAbstractItemView* view);

    // "09.03.2021 14:05:30 ->Авария ..." without everything up to and including the first "->".
    static QString withoutTimeStamp(const QString& line);
    int lastRow() const { return lastRow_; }
    // The text shown for the line last reached (what a test reads without a real tool-tip).
    const QString& lastText() const { return lastText_; }
    void reset() { lastRow_ = -1; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractItemView* view_;
    int lastRow_ = -1;
    QString lastText_;
};

} // namespace kelcon
