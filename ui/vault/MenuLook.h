#pragma once

#include "Icons.h"
#include "PaneActions.h"

#include <QString>

#include <functional>

class QMenu;
class QWidget;

namespace sorvel::ui {

// The two looks of a tile's menu: the short context box (120 wide, entries
// 40 high, English words) and the pop-up under the three-dot button (entries
// 48 high with a blue symbol and a translated label).
class MenuLook {
public:
    static QMenu* create(MenuKind kind, QWidget* parent);
    static void addEntry(QMenu* menu, const QString& label, const QString& code, std::optional<Symbol> symbol,
                         std::function<void()> action);
    // Fixes the context box's size once its entries are in, then shows it.
    static void show(QMenu* menu, MenuKind kind, const QPoint& globalPos);

    static constexpr int kContextWidth = 120;
    static constexpr int kContextEntry = 40;
    static constexpr int kContextPadding = 7;
    static constexpr int kPopupEntry = 48;
};

} // namespace sorvel::ui
