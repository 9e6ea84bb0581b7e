/*
 * Turns one stored shape into painter calls. paintAnnotation takes the first and last point, which
 * are the same point when only one is held, and picks the drawing by tool; the stroked tools share
 * strokePen, and the arrow is handed on to paintArrow. Nothing is kept between calls, and the
 * painter gets its earlier pen, brush, font and hints back at the end.
 */
#include "AnnotationShape.h"

#include <QFont>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {

QPen strokePen(const AnnotationShape& shape) {
    QPen pen(shape.color, shape.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (shape.tool == AnnotationTool::DashLine) {
        // Dashes measured in stroke widths; flat caps keep the gaps open.
        pen.setCapStyle(Qt::FlatCap);
        // At a width of 2 this gives dashes of 8 and gaps of 5 picture pixels.
        pen.setDashPattern({4, 2.5});
    }
    return pen;
}

void paintArrow(QPainter& painter, const AnnotationShape& shape) {
    const QPointF tail = shape.points.front();
    const QPointF tip = shape.points.back();
    const QLineF shaft(tail, tip);
    // With width 2 and length 100 the head is min(max(10, 10), 50) = 10 long, and the shaft ends 2
    // past its base. With length 12 the head shrinks to 6. A length of 0 must return before the
    // division below.
    const qreal length = shaft.length();
    if (length <= 0)
        return;
    // The head grows with the stroke but never beyond half the arrow.
    const qreal headLength = std::min(std::max(shape.width * 5, 10.0), length / 2);
    const qreal headHalf = headLength * 0.5;
    const QPointF unit = (tip - tail) / length;
    const QPointF normal(-unit.y(), unit.x());
    const QPointF base = tip - unit * headLength;

    painter.setPen(strokePen(shape));
    // The shaft stops inside the head so its round cap cannot poke out of the tip.
    painter.drawLine(tail, base + unit * std::min(headLength * 0.5, shape.width));
    // The thin mitred outline keeps the corners sharp and adds no stroke width around the head.
    painter.setPen(QPen(shape.color, 1, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
    painter.setBrush(shape.color);
    painter.drawPolygon(QPolygonF{tip, base + normal * headHalf, base - normal * headHalf});
}

} // namespace

void paintAnnotation(QPainter& painter, const AnnotationShape& shape) {
    if (shape.points.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const QPointF first = shape.points.front();
    const QPointF last = shape.points.back();
    switch (shape.tool) {
    case AnnotationTool::None:
        break;
    case AnnotationTool::Line:
    case AnnotationTool::DashLine:
        painter.setPen(strokePen(shape));
        painter.drawLine(first, last);
        break;
    case AnnotationTool::Rectangle: {
        QPen pen = strokePen(shape);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        // A drag up or left gives negative sizes: (50,40) to (10,10) becomes a rectangle at
        // (10,10), 40 by 30.
        painter.drawRect(QRectF(first, last).normalized());
        break;
    }
    case AnnotationTool::Circle: {
        painter.setPen(strokePen(shape));
        const qreal radius = QLineF(first, last).length();
        painter.drawEllipse(first, radius, radius);
        break;
    }
    case AnnotationTool::Drawing: {
        painter.setPen(strokePen(shape));
        // A path with a start but no segment would draw nothing; the round cap turns the point
        // into a dot.
        if (shape.points.size() == 1) {
            painter.drawPoint(first);
            break;
        }
        QPainterPath path(first);
        for (qsizetype i = 1; i < shape.points.size(); ++i)
            path.lineTo(shape.points[i]);
        painter.drawPath(path);
        break;
    }
    case AnnotationTool::Arrow:
        paintArrow(painter, shape);
        break;
    case AnnotationTool::Text: {
        if (shape.text.isEmpty())
            break;
        QFont font = painter.font();
        // QFont takes only pixel sizes above 0, so the default textSize of 0 ends up as 1.
        font.setPixelSize(std::max(1, int(std::lround(shape.textSize))));
        painter.setFont(font);
        painter.setPen(shape.color);
        // drawText puts the baseline at the given y, hence the ascent added below.
        const QFontMetricsF metrics(font);
        // The point is the top left corner of the first line.
        qreal y = first.y() + metrics.ascent();
        for (const QString& line : shape.text.split(u'\n')) {
            painter.drawText(QPointF(first.x(), y), line);
            y += metrics.lineSpacing();
        }
        break;
    }
    }
    painter.restore();
}

QString annotationToolName(AnnotationTool tool) {
    switch (tool) {
    case AnnotationTool::None:
        return u"None / Zoom"_s;
    case AnnotationTool::Line:
        return u"Line"_s;
    case AnnotationTool::Rectangle:
        return u"Rectangle"_s;
    case AnnotationTool::Drawing:
        return u"Drawing"_s;
    case AnnotationTool::Circle:
        return u"Circle"_s;
    case AnnotationTool::Arrow:
        return u"Arrow"_s;
    case AnnotationTool::DashLine:
        return u"Dash line"_s;
    case AnnotationTool::Text:
        return u"Text"_s;
    }
    // Reached only by a value outside the enum.
    return {};
}

} // namespace sorvel::ui
