#pragma once

#include <QByteArray>

namespace sorvel::ui {

// The white picture a new image starts from: a PNG 1080 wide and 1920 high.
QByteArray blankCanvas();

} // namespace sorvel::ui
