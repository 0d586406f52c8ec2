#include "Orvane/Symbols.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ov {

namespace {

constexpr qreal canvas = 32; // every symbol is drawn on a 32 x 32 grid

void draw(QPainter& painter, Symbol symbol, const QColor& colour) {
    painter.setPen(QPen(colour, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::copy:
        painter.drawRoundedRect(QRectF(10, 4, 17, 20), 3, 3);
        painter.drawRoundedRect(QRectF(5, 9, 17, 20), 3, 3);
        break;
    case Symbol::qr:
        for (const QPointF corner : {QPointF(4, 4), QPointF(19, 4), QPointF(4, 19)}) {
            painter.drawRect(QRectF(corner, QSizeF(9, 9)));
            painter.fillRect(QRectF(corner + QPointF(3, 3), QSizeF(3, 3)), colour);
        }
        painter.fillRect(QRectF(19, 19, 4, 4), colour);
        painter.fillRect(QRectF(24, 24, 4, 4), colour);
        painter.fillRect(QRectF(19, 25, 3, 3), colour);
        painter.fillRect(QRectF(25, 18, 3, 3), colour);
        break;
    case Symbol::refresh:
        painter.drawArc(QRectF(6, 6, 20, 20), 60 * 16, 290 * 16);
        painter.setBrush(colour);
        painter.drawPolygon(QPolygonF({QPointF(17, 2), QPointF(24, 7), QPointF(17, 11)}));
        break;
    case Symbol::desktop:
        painter.drawRoundedRect(QRectF(3, 5, 26, 17), 2, 2);
        painter.drawLine(QPointF(16, 22), QPointF(16, 27));
        painter.drawLine(QPointF(10, 27), QPointF(22, 27));
        break;
    case Symbol::remote: {
        QPainterPath box;
        box.moveTo(14, 6);
        box.lineTo(6, 6);
        box.lineTo(6, 26);
        box.lineTo(26, 26);
        box.lineTo(26, 18);
        painter.drawPath(box);
        painter.drawLine(QPointF(14, 18), QPointF(26, 6));
        painter.drawLine(QPointF(18, 6), QPointF(26, 6));
        painter.drawLine(QPointF(26, 6), QPointF(26, 14));
        break;
    }
    case Symbol::power:
        painter.drawArc(QRectF(6, 7, 20, 20), 120 * 16, 300 * 16);
        painter.drawLine(QPointF(16, 4), QPointF(16, 15));
        break;
    }
}

} // namespace

QIcon symbolIcon(Symbol symbol, const QColor& colour, int side) {
    QPixmap pixmap(2 * side, 2 * side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(2 * side / canvas, 2 * side / canvas);
    draw(painter, symbol, colour);
    painter.end();
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

} // namespace ov
