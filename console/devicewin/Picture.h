#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

class QSvgRenderer;

namespace kelcon {

// One picture of the plant by its resource name (NASOS1_OF2, KLAP_NO, ...), drawn from SVG at
// whatever size the widget has. Double-clicks are what the windows react to.
class Picture : public QWidget {
    Q_OBJECT
public:
    explicit Picture(QWidget* parent = nullptr);
    ~Picture() override;

    // Nothing happens when the name is the one shown already.
    void setPicture(const QString& name);
    const QString& picture() const { return name_; }

    // The picture's own size at the scale the windows use.
    QSize sizeHint() const override;

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    QString name_;
    QSvgRenderer* renderer_;
};

// A label that reports double-clicks (temperatures that open trends) and, optionally, single clicks.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString& text = {}, QWidget* parent = nullptr) : QLabel(text, parent) {}

signals:
    void doubleClicked();
    void clicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override { emit doubleClicked(); }
    void mouseReleaseEvent(QMouseEvent*) override { emit clicked(); }
};

// The large green temperature label of the panels and overview windows.
void styleTemperature(QLabel* label);

} // namespace kelcon
