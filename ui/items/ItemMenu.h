#pragma once

#include "ItemRecord.h"
#include "vault/PaneActions.h"

class QMenu;

namespace sorvel::ui {

// The menus of an item's tile and the actions behind their codes: "1" edit,
// "2" delete, "3" up, "4" down, "5" restore. Three variants: an item in the
// trash, an item without a folder, and the others.
class ItemMenu {
public:
    enum class Variant { Trash, NoFolder, Normal };
    static Variant variantOf(const storage::ItemRecord& item);

    // Shows the menu at pos; it deletes itself when it closes.
    static QMenu* open(const storage::ItemRecord& item, MenuKind kind, const QPoint& globalPos,
                       QWidget* parent);
    static void run(const storage::ItemRecord& item, const QString& code, QWidget* parent);
};

} // namespace sorvel::ui
