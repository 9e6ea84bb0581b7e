#pragma once

#include <QColor>
#include <QIcon>

namespace sorvel::ui {

// The program's own line symbols, drawn at any size so they stay crisp on
// high-density screens and take any colour.
enum class Symbol { Settings, Sync, Help, Account, SignOut, Add, Search, Back, Lock, Close };

QIcon symbolIcon(Symbol symbol, const QColor& color, int logicalSize = 20);

} // namespace sorvel::ui
