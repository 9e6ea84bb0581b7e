#pragma once

#include <QStringList>

#include <functional>

namespace sorvel::storage {

// The two entries of the synchronisation that the stores start without waiting.
// Storage sits below the sync engine, so the engine registers them at start-up;
// until then a call is only noted on the debug console.
class SyncHooks {
public:
    using RequestSync = std::function<void()>;
    using UploadFolders = std::function<void(const QStringList& folderGuids)>;

    static void install(RequestSync requestSync, UploadFolders uploadFolder);
    static void clear();

    // Starts a full pass unless one is running; returns at once.
    static void requestSync();
    // Starts the upload of these folders; returns at once.
    static void uploadFolder(const QStringList& folderGuids);
};

} // namespace sorvel::storage
