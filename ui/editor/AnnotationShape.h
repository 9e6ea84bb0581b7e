#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>

class QPainter;

namespace sorvel::ui {

enum class AnnotationTool { None, Line, Rectangle, Drawing, Circle, Arrow, DashLine, Text };

// One drawing operation, kept in the picture's own pixel coordinates so that
// it can be drawn again at any zoom and at full size on export.
//
// points: Line, Arrow, DashLine: start and end; Rectangle: two corners;
// Circle: centre and a point on the rim; Drawing: the path; Text: the top
// left corner of the text.
struct AnnotationShape {
    AnnotationTool tool = AnnotationTool::Line;
    QColor color;
    qreal width = 2;    // stroke width in picture pixels
    qreal textSize = 0; // Text: pixel size of the font in picture pixels
    QList<QPointF> points;
    QString text;
};

// Draws the shape with the painter's current transform mapping picture
// pixels to the device.
void paintAnnotation(QPainter& painter, const AnnotationShape& shape);

// The literal name of a tool as its menu shows it.
QString annotationToolName(AnnotationTool tool);

} // namespace sorvel::ui
