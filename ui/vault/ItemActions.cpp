#include "ItemActions.h"

namespace sorvel::ui {

void requestItemDeletion(qint64 itemId, QWidget* parent) {
    // The delete dialog plugs in here.
    Q_UNUSED(itemId);
    Q_UNUSED(parent);
}

} // namespace sorvel::ui
