/*
 * Measures and paints through one routine, layoutHeight(), so the height promised for a width
 * comes from the same line breaks that are drawn. Without a painter it only adds up line heights,
 * for heightForWidth() and through it sizeHint(); paintEvent() passes one to draw as well.
 */
#include "WrapAnywhereLabel.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include <QtMath>

namespace sorvel::ui {

WrapAnywhereLabel::WrapAnywhereLabel(const QString& text, QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag in the policy, a parent layout would not ask heightForWidth() for the
    // height that the wrapped text takes.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrapAnywhereLabel::layoutHeight(int width, QPainter* painter) const {
    const QFontMetricsF metrics(font());
    const int lineHeight = qCeil(metrics.height());
    if (text().isEmpty())
        return lineHeight;
    qreal y = 0;
    // Hard line breaks of the notes are kept; each paragraph wraps on its own.
    const QStringList paragraphs = text().split(u'\n');
    for (const QString& paragraph : paragraphs) {
        QTextLayout layout(paragraph, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width must be set before the height is read, since setting it is what fills the
            // line with text. It is at least 1, even for a zero or negative width.
            line.setLineWidth(qMax(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        if (paragraph.isEmpty())
            y += metrics.height();
        // Drawn at the origin because the line positions already carry y, which runs on across
        // paragraphs.
        if (painter)
            layout.draw(painter, QPointF(0, 0));
    }
    return qMax(lineHeight, qCeil(y));
}

QSize WrapAnywhereLabel::sizeHint() const {
    // As wide as the longest line would like, never more than a pane has.
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& paragraph : text().split(u'\n'))
        widest = qMax(widest, metrics.horizontalAdvance(paragraph));
    // A widest paragraph of 150 asks for 151, one of 650 for 400 and the height it wraps to there.
    const int width = qMin(widest + 1, 400);
    return {width, heightForWidth(width)};
}

QSize WrapAnywhereLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() * 4, metrics.height()};
}

int WrapAnywhereLabel::heightForWidth(int width) const {
    return layoutHeight(width);
}

void WrapAnywhereLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    layoutHeight(contentsRect().width(), &painter);
}

void WrapAnywhereLabel::changeEvent(QEvent* event) {
    // Another font changes the wrapping and the height, so the parent layout has to ask for the
    // hints again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QLabel::changeEvent(event);
}

} // namespace sorvel::ui
