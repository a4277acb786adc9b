/*
 * Shows the hovered row's column-0 text as a tooltip as soon as the mouse moves onto a new row,
 * with everything up to "->" cut off. Leaving the rows hides it.
 */
#include "overview/LineToolTip.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>

namespace kelcon {

LineToolTip::LineToolTip(QAbstractItemView* view) : QObject(view), view_(view) {
    view->setMouseTracking(true);
    view->viewport()->setMouseTracking(true);
    view->viewport()->installEventFilter(this);
}

QString LineToolTip::withoutTimeStamp(const QString& line) {
    const qsizetype arrow = line.indexOf(QStringLiteral("->"));
    // Example: "t -> msg" gives " msg", keeping the leading space; a line without "->" is returned
    // unchanged.
    return arrow < 0 ? line : line.mid(arrow + 2);
}

bool LineToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip)
        return true; // the text is set on moving, not on the toolkit's delayed request
    if (event->type() != QEvent::MouseMove)
        return QObject::eventFilter(watched, event);
    const auto* move = static_cast<QMouseEvent*>(event);
    const int row = view_->indexAt(move->position().toPoint()).row();
    // Moving within the same row leaves the tooltip as it is shown.
    if (row == lastRow_)
        return false;
    lastRow_ = row;
    if (row < 0) {
        QToolTip::hideText();
        return false;
    }
    lastText_ = withoutTimeStamp(view_->model()->index(row, 0).data().toString());
    QToolTip::showText(move->globalPosition().toPoint(), lastText_, view_->viewport());
    return false;
}

} // namespace kelcon
