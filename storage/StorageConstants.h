#pragma once

#include <QtGlobal>

namespace sorvel::storage {

// The two pseudo-folders that head every folder list; they are never rows.
inline constexpr qint64 TRASH_FOLDER_ID = -1;
inline constexpr qint64 NO_FOLDER_ID = 0;

// Order given to new folders and items so that they sort last until the next
// listing renumbers them.
inline constexpr qint64 NEW_ORDER = 10000;

// Row status shared by folders and items.
inline constexpr int STATUS_LIVE = 1;
inline constexpr int STATUS_TRASHED = 2;
inline constexpr int STATUS_DELETED = 3;

} // namespace sorvel::storage
