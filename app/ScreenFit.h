#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace sorvel::app {

// The part of the screen that windows may use (without panels and docks) on
// the screen the widget shows on, or would show on; empty without a screen.
QRect availableArea(const QWidget* widget);

// The room a window has for its content on that screen: the available area
// less the frame the window system draws around it (known once it is shown).
QSize roomForContent(const QWidget* window);

// Where a window of the wanted place and size goes so that it lies wholly in
// room: no larger than room, moved in where it sticks out.
QRect fitInto(const QRect& wanted, const QRect& room);

} // namespace sorvel::app
