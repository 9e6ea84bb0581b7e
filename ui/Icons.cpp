#include "Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace sorvel::ui {

namespace {
// Draws on a 24 x 24 grid; the painter is scaled to the pixmap.
void draw(QPainter& p, Symbol symbol, const QColor& color) {
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::Settings: {
        QPainterPath gear;
        const QPointF c(12, 12);
        const int teeth = 8;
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
        gear.closeSubpath();
        p.drawPath(gear);
        p.drawEllipse(c, 3, 3);
        break;
    }
    case Symbol::Sync: {
        const QRectF r(4, 4, 16, 16);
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
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 17.3), 1.3, 1.3);
        break;
    }
    case Symbol::Account:
        p.drawEllipse(QPointF(12, 8.5), 4, 4);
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
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 11));
        p.drawLine(QPointF(16, 10), QPointF(16, 11));
        break;
    case Symbol::Close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    }
}
} // namespace

QIcon symbolIcon(Symbol symbol, const QColor& color, int logicalSize) {
    QIcon icon;
    for (int ratio : {1, 2, 3}) {
        const int px = logicalSize * ratio;
        QPixmap pixmap(px, px);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(px / 24.0, px / 24.0);
        draw(p, symbol, color);
        p.end();
        pixmap.setDevicePixelRatio(ratio);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace sorvel::ui
