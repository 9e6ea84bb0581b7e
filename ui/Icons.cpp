/*
 * Draws the program's symbols as strokes and filled shapes, so that one description of each serves
 * every size and colour. The switch in draw() holds the shapes, while the two public functions
 * only prepare a painter, scale it so that 24 units span the target, and call draw().
 * paintSymbol() works on the caller's painter and puts its state back; symbolIcon() paints onto
 * pixmaps of its own and collects them in a QIcon. draw() does not undo its changes to the
 * painter, so a new caller has to save the painter first or throw it away afterwards.
 */
#include "Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace sorvel::ui {

namespace {
// Draws on a 24 x 24 grid; the painter is scaled to the pixmap.
void draw(QPainter& p, Symbol symbol, const QColor& color) {
    // The width is in grid units and scales with the painter: on a 20 pixel icon the stroke is 2 *
    // 20 / 24, about 1.7 pixels wide.
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::Settings: {
        QPainterPath gear;
        const QPointF c(12, 12);
        const int teeth = 8;
        // Walks the circle in 16 steps of 22.5 degrees, even ones at radius 9.5 and odd ones at
        // 7.5. Both ends of a step share a radius, so each step is one edge, and the next
        // lineTo(p0) adds the flank between the radii. Step 0 runs from (21.5, 12) to about (20.8,
        // 15.6); step 1 then drops to radius 7.5 at that same angle.
        for (int i = 0; i < teeth * 2; ++i) {
            const double a0 = (i * M_PI) / teeth;
            const double a1 = ((i + 1) * M_PI) / teeth;
            const double r = (i % 2 == 0) ? 9.5 : 7.5;
            const QPointF p0 = c + QPointF(r * qCos(a0), r * qSin(a0));
            const QPointF p1 = c + QPointF(r * qCos(a1), r * qSin(a1));
            if (i == 0)
                gear.moveTo(p0);
            else
                gear.lineTo(p0);
            gear.lineTo(p1);
        }
        // Adds the one flank the loop leaves out, from the end of step 15 at radius 7.5 back to
        // the start at radius 9.5.
        gear.closeSubpath();
        p.drawPath(gear);
        p.drawEllipse(c, 3, 3);
        break;
    }
    case Symbol::Sync: {
        const QRectF r(4, 4, 16, 16);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // The arcs cover 30 to 180 and 210 to 360 degrees, and the arrow heads sit at the 30 and
        // 210 degree ends, beside the gaps.
        p.drawArc(r, 30 * 16, 150 * 16);
        p.drawArc(r, 210 * 16, 150 * 16);
        p.drawPolyline(QPolygonF({QPointF(15.5, 3.5), QPointF(19.2, 7.5), QPointF(14.5, 9)}));
        p.drawPolyline(QPolygonF({QPointF(8.5, 20.5), QPointF(4.8, 16.5), QPointF(9.5, 15)}));
        break;
    }
    case Symbol::Help: {
        p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
        QPainterPath q;
        q.moveTo(9.2, 9.5);
        q.cubicTo(9.2, 6.2, 14.8, 6.2, 14.8, 9.5);
        q.cubicTo(14.8, 11.6, 12, 11.8, 12, 14);
        p.drawPath(q);
        // The dot is filled and has no outline, because the pen would add 1 unit to its radius of
        // 1.3.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 17.3), 1.3, 1.3);
        break;
    }
    case Symbol::Account:
        p.drawEllipse(QPointF(12, 8.5), 4, 4);
        // Only the upper half of the ellipse is drawn, from (19.5, 21) over (12, 14) to (4.5, 21).
        // The lower half would leave the grid, down to y = 28.
        p.drawArc(QRectF(4.5, 14, 15, 14), 0, 180 * 16);
        break;
    case Symbol::SignOut:
        p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(5, 4), QPointF(5, 20), QPointF(10, 20)}));
        p.drawLine(QPointF(10, 12), QPointF(20, 12));
        p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
        break;
    case Symbol::Add:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case Symbol::Search:
        p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
        p.drawLine(QPointF(15, 15), QPointF(20, 20));
        break;
    case Symbol::Back:
        p.drawPolyline(QPolygonF({QPointF(15, 5), QPointF(8, 12), QPointF(15, 19)}));
        break;
    case Symbol::Lock:
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // The half ellipse ends at y = 10, the middle of its rectangle; the two short lines carry
        // it down to the body at y = 11.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 11));
        p.drawLine(QPointF(16, 10), QPointF(16, 11));
        break;
    case Symbol::Close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case Symbol::Trash:
        p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
        p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
        p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
        p.drawLine(QPointF(10, 10), QPointF(10, 17));
        p.drawLine(QPointF(14, 10), QPointF(14, 17));
        break;
    case Symbol::NoFolder:
        p.drawPolyline(QPolygonF({QPointF(3, 18.5), QPointF(3, 5.5), QPointF(9, 5.5), QPointF(11, 8),
                                  QPointF(21, 8), QPointF(21, 18.5), QPointF(3, 18.5)}));
        p.drawLine(QPointF(2.5, 3), QPointF(21.5, 21));
        break;
    case Symbol::More:
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        for (double y : {5.5, 12.0, 18.5})
            p.drawEllipse(QPointF(12, y), 1.8, 1.8);
        break;
    case Symbol::Menu:
        for (double y : {6.5, 12.0, 17.5})
            p.drawLine(QPointF(4, y), QPointF(20, y));
        break;
    case Symbol::List:
        for (double y : {6.5, 12.0, 17.5}) {
            p.drawLine(QPointF(9, y), QPointF(20, y));
            // The round cap turns a single point into a dot as wide as the pen.
            p.drawPoint(QPointF(4.5, y));
        }
        break;
    case Symbol::Copy:
        p.drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 1.5, 1.5);
        // The rear sheet stops short of the front one. With no brush set, nothing would hide lines
        // that ran on beneath it.
        p.drawPolyline(QPolygonF(
            {QPointF(15.5, 5.5), QPointF(15.5, 3.5), QPointF(4.5, 3.5), QPointF(4.5, 16), QPointF(6, 16)}));
        break;
    case Symbol::Eye:
    case Symbol::EyeOff: {
        QPainterPath eye;
        eye.moveTo(2.5, 12);
        // The control points at y = 2 and y = 22 lie far outside the eye. Halfway along, a
        // quadratic curve reaches (12 + 2 * 2 + 12) / 4 = 7, so the lids peak at y = 7 and y = 17.
        eye.quadTo(12, 2, 21.5, 12);
        eye.quadTo(12, 22, 2.5, 12);
        p.drawPath(eye);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        if (symbol == Symbol::EyeOff)
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    }
    case Symbol::OpenLink:
        p.drawPolyline(
            QPolygonF({QPointF(11, 5), QPointF(5, 5), QPointF(5, 19), QPointF(19, 19), QPointF(19, 13)}));
        p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(20, 4), QPointF(20, 10)}));
        p.drawLine(QPointF(20, 4), QPointF(11, 13));
        break;
    case Symbol::Link:
        p.drawRoundedRect(QRectF(2.5, 8.5, 10, 7), 3.5, 3.5);
        p.drawRoundedRect(QRectF(11.5, 8.5, 10, 7), 3.5, 3.5);
        break;
    case Symbol::Play:
        // The pen stays on, so its round joins soften the corners of the filled triangle.
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(7, 4.5), QPointF(19, 12), QPointF(7, 19.5)}));
        break;
    case Symbol::Stop:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(6, 6, 12, 12), 1.5, 1.5);
        break;
    case Symbol::Restore:
        // Runs 300 degrees from 120 to 420, which is 60 again, and so leaves a gap of 60 degrees
        // at the top.
        p.drawArc(QRectF(4, 4, 16, 16), 120 * 16, 300 * 16);
        p.drawPolyline(QPolygonF({QPointF(3.5, 4.5), QPointF(7.2, 6.3), QPointF(6.8, 10.5)}));
        p.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(12, 12), QPointF(15, 14)}));
        break;
    case Symbol::Edit:
        p.drawPolygon(QPolygonF(
            {QPointF(4, 20), QPointF(5, 15.5), QPointF(15.5, 5), QPointF(19, 8.5), QPointF(8.5, 19)}));
        p.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
        break;
    case Symbol::Title:
        p.drawLine(QPointF(5, 5), QPointF(19, 5));
        p.drawLine(QPointF(12, 5), QPointF(12, 20));
        p.drawLine(QPointF(9, 20), QPointF(15, 20));
        break;
    case Symbol::Key:
        p.drawEllipse(QPointF(7.5, 12), 4, 4);
        p.drawLine(QPointF(11.5, 12), QPointF(21, 12));
        p.drawLine(QPointF(18, 12), QPointF(18, 16));
        p.drawLine(QPointF(21, 12), QPointF(21, 15));
        break;
    case Symbol::Note:
        p.drawPolyline(QPolygonF({QPointF(14, 3.5), QPointF(5, 3.5), QPointF(5, 20.5), QPointF(19, 20.5),
                                  QPointF(19, 8.5), QPointF(14, 3.5), QPointF(14, 8.5), QPointF(19, 8.5)}));
        p.drawLine(QPointF(8.5, 13), QPointF(15.5, 13));
        p.drawLine(QPointF(8.5, 16.5), QPointF(15.5, 16.5));
        break;
    case Symbol::Mic:
        p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        // The lower half of the ellipse, ending at y = 11 on both sides; its lowest point (12, 17)
        // is where the stem begins.
        p.drawArc(QRectF(5.5, 5, 13, 12), 180 * 16, 180 * 16);
        p.drawLine(QPointF(12, 17), QPointF(12, 21));
        p.drawLine(QPointF(9, 21), QPointF(15, 21));
        break;
    case Symbol::Image:
        p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
        p.drawEllipse(QPointF(9, 9.5), 1.7, 1.7);
        p.drawPolyline(QPolygonF(
            {QPointF(4, 17.5), QPointF(9.5, 12.5), QPointF(13, 15.5), QPointF(16, 13), QPointF(20, 16.5)}));
        break;
    case Symbol::Save:
        p.drawPolyline(QPolygonF({QPointF(4, 4), QPointF(16.5, 4), QPointF(20, 7.5), QPointF(20, 20),
                                  QPointF(4, 20), QPointF(4, 4)}));
        p.drawPolyline(QPolygonF({QPointF(8, 4), QPointF(8, 9), QPointF(15, 9), QPointF(15, 4)}));
        p.drawRect(QRectF(7.5, 13.5, 9, 6.5));
        break;
    case Symbol::Cancel:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
        p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
        break;
    case Symbol::Folder:
        p.drawPolyline(QPolygonF({QPointF(3, 19), QPointF(3, 5.5), QPointF(9, 5.5), QPointF(11, 8),
                                  QPointF(21, 8), QPointF(21, 19), QPointF(3, 19)}));
        break;
    case Symbol::ArrowUp:
    case Symbol::ArrowDown:
        // The down arrow is the up arrow mirrored: the two calls together map y to 24 - y, so the
        // tip at 4.5 lands at 19.5. The painter is still flipped on return.
        if (symbol == Symbol::ArrowDown) {
            p.translate(0, 24);
            p.scale(1, -1);
        }
        p.drawLine(QPointF(12, 20), QPointF(12, 4.5));
        p.drawPolyline(QPolygonF({QPointF(5.5, 11), QPointF(12, 4.5), QPointF(18.5, 11)}));
        break;
    }
}
} // namespace

void paintSymbol(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The translation has to come before the scaling, or the box's offset would be multiplied by
    // the scale as well.
    painter.translate(box.topLeft());
    // Width and height are scaled separately, so a box that is not square stretches the symbol.
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    draw(painter, symbol, color);
    painter.restore();
}

QIcon symbolIcon(Symbol symbol, const QColor& color, int logicalSize) {
    QIcon icon;
    // The symbol is drawn anew for each pixel ratio instead of being enlarged. The default size of
    // 20 gives pixmaps of 20, 40 and 60 pixels.
    for (int ratio : {1, 2, 3}) {
        const int px = logicalSize * ratio;
        QPixmap pixmap(px, px);
        // A new pixmap holds undefined pixels until it is filled.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(px / 24.0, px / 24.0);
        draw(p, symbol, color);
        p.end();
        // Set only after painting. A painter opened on a pixmap with ratio 2 would double its
        // coordinates on top of px / 24, which already includes the ratio, and draw past the edge.
        pixmap.setDevicePixelRatio(ratio);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace sorvel::ui
