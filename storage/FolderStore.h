#pragma once

#include "FolderRecord.h"

#include <QCoroTask>
#include <QList>

#include <optional>

namespace sorvel::storage {

// The folder pane's operations on PassClass rows. Keeps no state; each call
// reads the current vault afresh.
class FolderStore {
public:
    // Trash and no-folder first, then the live folders by order; renumbers the
    // orders that differ from the list positions (1-based, pseudo-folders included).
    static QCoro::Task<QList<FolderRecord>> listFolders();
    // -1 and 0 give the pseudo-folders; other ids any row, deleted ones included.
    static QCoro::Task<std::optional<FolderRecord>> getFolder(qint64 id);
    // Whether id names a live folder row: one lookup by key, where listFolders
    // would count the items of every folder.
    static QCoro::Task<bool> isLiveFolder(qint64 id);
    // Fires FolderAdded with the new id and starts the folder's upload.
    static QCoro::Task<void> createFolder(FolderRecord folder);
    // Writes colour, name and icon; fires FoldersChanged and starts the upload.
    static QCoro::Task<void> updateFolder(FolderRecord folder);
    static QCoro::Task<void> moveFolderUp(FolderRecord folder);
    static QCoro::Task<void> moveFolderDown(FolderRecord folder);
    // Marks the folder deleted and moves all its items to no folder.
    static QCoro::Task<void> deleteFolder(qint64 id);
    // Writes only the order (no time stamp, so it is not synchronised).
    static QCoro::Task<void> setFolderOrder(FolderRecord folder);
    static QCoro::Task<qint64> countNoFolderItems();
    static QCoro::Task<qint64> countTrashItems();

    static FolderRecord trashFolder(qint64 itemCount);
    static FolderRecord noFolder(qint64 itemCount);
};

} // namespace sorvel::storage
