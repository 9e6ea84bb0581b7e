/*
 * Passes menu requests on unchanged to FolderMenu and ItemMenu and makes a new dialog for each
 * new-folder request, so callers compile without the headers of those classes.
 */
#include "PaneActions.h"

#include "folders/FolderMenu.h"
#include "folders/NewFolderDialog.h"
#include "items/ItemMenu.h"

namespace sorvel::ui {

void openFolderMenu(const storage::FolderRecord& folder, MenuKind kind, const QPoint& globalPos,
                    QWidget* parent) {
    FolderMenu::open(folder, kind, globalPos, parent);
}

void openItemMenu(const storage::ItemRecord& item, MenuKind kind, const QPoint& globalPos, QWidget* parent) {
    ItemMenu::open(item, kind, globalPos, parent);
}

void openNewFolderDialog(QWidget* parent) {
    (new NewFolderDialog(parent))->present();
}

} // namespace sorvel::ui
