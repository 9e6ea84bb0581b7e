/*
 * Stores the shared vault values and announces changes to them. Each setter passes its field, the
 * new value and the matching signal to one helper, which compares, stores and then emits. The
 * selected folder is a copy held apart from the folder list, so a change to one does not reach the
 * other.
 */
#include "VaultViewState.h"

#include "FolderStore.h"
#include "StateContainer.h"
#include "StorageConstants.h"

namespace sorvel::ui {

VaultViewState::VaultViewState(QObject* parent)
    : QObject(parent) {}

VaultViewState& VaultViewState::instance() {
    return app::StateContainer::instance().value<VaultViewState>();
}

namespace {
// Stores before emitting, so a directly connected slot that calls the getter reads the new value.
// Setting id 5 twice in a row emits once.
template <typename T, typename Signal> void assign(VaultViewState* state, T& slot, T value, Signal changed) {
    if (slot == value)
        return;
    slot = std::move(value);
    emit(state->*changed)();
}
} // namespace

void VaultViewState::setFolders(QList<storage::FolderRecord> folders) {
    assign(this, folders_, std::move(folders), &VaultViewState::foldersChanged);
}

void VaultViewState::setSelectedFolder(std::optional<storage::FolderRecord> folder) {
    assign(this, selectedFolder_, std::move(folder), &VaultViewState::selectedFolderChanged);
}

void VaultViewState::setItems(QList<storage::ItemRecord> items) {
    assign(this, items_, std::move(items), &VaultViewState::itemsChanged);
}

void VaultViewState::setSelectedItemId(qint64 id) {
    assign(this, selectedItemId_, id, &VaultViewState::selectedItemIdChanged);
}

void VaultViewState::setEditedItem(std::optional<storage::ItemRecord> item) {
    assign(this, editedItem_, std::move(item), &VaultViewState::editedItemChanged);
}

void VaultViewState::setSearchText(const QString& text) {
    assign(this, searchText_, text, &VaultViewState::searchTextChanged);
}

// Only the name is taken from the store's record, so the folder's other fields stay as they were.
// Going through the setters keeps watchers quiet when no name differs.
void VaultViewState::renamePseudoFolders() {
    const auto renamed = [](storage::FolderRecord folder) {
        if (folder.id == storage::TRASH_FOLDER_ID)
            folder.name = storage::FolderStore::trashFolder(0).name;
        else if (folder.id == storage::NO_FOLDER_ID)
            folder.name = storage::FolderStore::noFolder(0).name;
        return folder;
    };
    QList<storage::FolderRecord> folders;
    folders.reserve(folders_.size());
    for (const storage::FolderRecord& folder : std::as_const(folders_))
        folders << renamed(folder);
    setFolders(std::move(folders));
    if (selectedFolder_)
        setSelectedFolder(renamed(*selectedFolder_));
}

} // namespace sorvel::ui
