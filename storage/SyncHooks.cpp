#include "SyncHooks.h"

#include "StorageLog.h"

namespace sorvel::storage {

namespace {
struct Hooks {
    SyncHooks::RequestSync requestSync;
    SyncHooks::UploadFolders uploadFolder;
};
Hooks& hooks() {
    static Hooks h;
    return h;
}
} // namespace

void SyncHooks::install(RequestSync requestSync, UploadFolders uploadFolder) {
    hooks() = Hooks{std::move(requestSync), std::move(uploadFolder)};
}

void SyncHooks::clear() {
    hooks() = Hooks{};
}

void SyncHooks::requestSync() {
    // A copy, so a hook that reinstalls the hooks cannot pull the callable from under itself.
    const auto hook = hooks().requestSync;
    if (!hook) {
        qCDebug(lcStorage) << "requestSync: no synchronisation registered";
        return;
    }
    hook();
}

void SyncHooks::uploadFolder(const QStringList& folderGuids) {
    const auto hook = hooks().uploadFolder;
    if (!hook) {
        qCDebug(lcStorage) << "uploadFolder: no synchronisation registered";
        return;
    }
    hook(folderGuids);
}

} // namespace sorvel::storage
