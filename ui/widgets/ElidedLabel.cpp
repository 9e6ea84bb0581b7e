/*
 * Replaces QLabel's painting with its own, eliding the text against contentsRect() on each paint;
 * the tooltip is decided against the same width after a resize.
 */
#include "ElidedLabel.h"

#include <QPainter>

namespace sorvel::ui {

using namespace Qt::StringLiterals;

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    // If "M…" is 20 wide, the floor is 40: a text of 300 may shrink to 40, while one of 25 keeps
    // its 25.
    return {qMin(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(u"M…"_s) * 2),
            metrics.height()};
}

bool ElidedLabel::isElided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect room = contentsRect();
    painter.drawText(room, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateTip();
}

void ElidedLabel::updateTip() {
    setToolTip(isElided() ? text() : QString());
}

} // namespace sorvel::ui
