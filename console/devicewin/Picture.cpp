/*
 * Shows one SVG picture from the built-in "pictures" resource, drawn at its own default size times
 * kScale, and turns a double-click into the doubledClicked signal. Until an SVG loads, it reports
 * a 40×40 size and draws nothing. styleTemperature is a separate helper for the large temperature
 * labels.
 */
#include "devicewin/Picture.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

static void initPictures() {
    Q_INIT_RESOURCE(pictures);
}

namespace kelcon {

namespace {
constexpr double kScale = 1.0;
}

Picture::Picture(QWidget* parent) : QWidget(parent), renderer_(new QSvgRenderer(this)) {
    // The function-local static runs initPictures once, on the first Picture constructed, before
    // any setPicture can load from ":/pictures/"; later constructions skip it.
    static const bool loaded = (initPictures(), true);
    Q_UNUSED(loaded);
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

Picture::~Picture() = default;

void Picture::setPicture(const QString& name) {
    // Asking for the name already shown does not reload the file or resize the widget.
    if (name == name_)
        return;
    name_ = name;
    // "KLAP_NO" loads ":/pictures/KLAP_NO.svg". If the load fails, isValid is false, so sizeHint
    // falls back to 40×40 and paintEvent draws nothing.
    renderer_->load(QStringLiteral(":/pictures/") + name + QStringLiteral(".svg"));
    setAccessibleName(name);
    // Resizing here gives the widget the picture's size even where no layout places it.
    // updateGeometry tells any layout that the hint changed.
    resize(sizeHint());
    updateGeometry();
    update();
}

QSize Picture::sizeHint() const {
    if (!renderer_->isValid())
        return {40, 40};
    const QSize s = renderer_->defaultSize();
    return QSize(int(s.width() * kScale), int(s.height() * kScale));
}

void Picture::paintEvent(QPaintEvent*) {
    if (!renderer_->isValid())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The picture fills a rectangle of sizeHint at the origin, not the widget's rect. A 24×16
    // default size draws at 24×16 whatever the widget size.
    renderer_->render(&p, QRectF(QPointF(0, 0), QSizeF(sizeHint())));
}

void Picture::mouseDoubleClickEvent(QMouseEvent*) {
    emit doubleClicked();
}

void styleTemperature(QLabel* label) {
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont f = label->font();
    // A 10 pt font becomes 13.5 pt.
    f.setPointSizeF(f.pointSizeF() * 1.35);
    f.setBold(true);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: #0a7a0a;"));
}

} // namespace kelcon
