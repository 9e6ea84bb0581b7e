/*
 * Works out how much of the screen a window may use and fits rectangles into it; SorvelApp takes
 * its minimum size and its corrections from here.
 */
#include "ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace sorvel::app {

QRect availableArea(const QWidget* widget) {
    const QScreen* screen = widget ? widget->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QSize roomForContent(const QWidget* window) {
    const QRect area = availableArea(window);
    if (!window)
        return area.size();
    const QSize frame = window->frameGeometry().size() - window->geometry().size();
    // Held at zero, because without a screen the area is empty and taking off the frame would make
    // it negative.
    return (area.size() - frame).expandedTo(QSize(0, 0));
}

// In a room of 1366 x 728 at (0, 0), a wanted 1200 x 800 at (200, 100) becomes 1200 x 728 at (166,
// 0). The size is cut first, which keeps each clamp's upper bound from falling below its lower
// one.
QRect fitInto(const QRect& wanted, const QRect& room) {
    if (room.isEmpty())
        return wanted;
    const QSize size = wanted.size().boundedTo(room.size());
    const int x = std::clamp(wanted.x(), room.left(), room.left() + room.width() - size.width());
    const int y = std::clamp(wanted.y(), room.top(), room.top() + room.height() - size.height());
    return QRect(QPoint(x, y), size);
}

} // namespace sorvel::app
