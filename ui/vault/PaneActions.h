#pragma once

#include "FolderRecord.h"
#include "ItemRecord.h"

#include <QPoint>

class QWidget;

namespace sorvel::ui {

// How a tile's menu was asked for: a right click (the short context menu at
// the pointer) or the tile's three-dot button (the pop-up menu under it).
enum class MenuKind { Context, Popup };

// The menus and dialogs the panes open. The panes call only these, so the
// menus and dialogs are built and changed without touching the panes.
void openFolderMenu(const storage::FolderRecord& folder, MenuKind kind, const QPoint& globalPos,
                    QWidget* parent);
void openItemMenu(const storage::ItemRecord& item, MenuKind kind, const QPoint& globalPos, QWidget* parent);
void openNewFolderDialog(QWidget* parent);

} // namespace sorvel::ui
