#pragma once

#include "FolderRecord.h"
#include "vault/PaneActions.h"

class QMenu;

namespace sorvel::ui {

// The menus of a real folder's tile and the actions behind their codes:
// "1" edit, "2" delete, "3" up, "4" down.
class FolderMenu {
public:
    // Shows the menu at pos; none for the pseudo-folders. The menu deletes
    // itself when it closes.
    static QMenu* open(const storage::FolderRecord& folder, MenuKind kind, const QPoint& globalPos,
                       QWidget* parent);
    static void run(const storage::FolderRecord& folder, const QString& code, QWidget* parent);
};

} // namespace sorvel::ui
