/*
 * Presents a DeleteItemDialog, which asks and carries out the deletion itself.
 */
#include "ItemActions.h"

#include "DeleteItemDialog.h"

namespace sorvel::ui {

void requestItemDeletion(qint64 itemId, QWidget* parent) {
    (new DeleteItemDialog(itemId, parent))->present();
}

} // namespace sorvel::ui
