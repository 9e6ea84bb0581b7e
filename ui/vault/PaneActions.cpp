#include "PaneActions.h"

namespace sorvel::ui {

// The folder and item menus and the folder dialogs are wired in here as they
// are built; until then the panes' buttons for them do nothing.
void openFolderMenu(const storage::FolderRecord&, MenuKind, const QPoint&, QWidget*) {}

void openItemMenu(const storage::ItemRecord&, MenuKind, const QPoint&, QWidget*) {}

void openNewFolderDialog(QWidget*) {}

} // namespace sorvel::ui
