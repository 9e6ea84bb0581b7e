/*
 * Asks the user before one folder is deleted. The constructor sets up the buttons and requests the
 * record, folderLoaded keeps it in folder_ and builds the prompt from it, and confirm deletes by
 * the id in that record.
 */
#include "DeleteFolderDialog.h"

#include "FolderStore.h"
#include "Translations.h"
#include "vault/DeletePrompt.h"
#include "vault/Detach.h"
#include "widgets/Avatars.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

DeleteFolderDialog::DeleteFolderDialog(qint64 folderId, QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent) {
    setObjectName(QStringLiteral("DeleteFolderDialog"));
    setTitle(app::tr("delete_folder"));
    addCloseButton();
    connect(addButton(QStringLiteral("confirm"), app::tr("confirm"), Symbol::Trash, true),
            &QPushButton::clicked, this, &DeleteFolderDialog::confirm);
    connect(addButton(QStringLiteral("cancel"), app::tr("cancel"), Symbol::Cancel), &QPushButton::clicked,
            this, &DeleteFolderDialog::cancel);

    readFor(this, storage::FolderStore::getFolder(folderId), &DeleteFolderDialog::folderLoaded, "the folder");
}

void DeleteFolderDialog::folderLoaded(std::optional<storage::FolderRecord> folder) {
    // With no record folder_ stays empty, so no prompt is added and confirm keeps returning early.
    if (!folder)
        return;
    // The parameter is moved from here, so the prompt must read folder_.
    folder_ = std::move(folder);
    addDeletePrompt(this, content(), app::tr("delete_folder_title"), 8,
                    new FolderAvatar(folder_->id, folder_->color, folder_->icon.value_or(QString()),
                                     AvatarSize::Small, this),
                    folder_->name);
    // The dialog grows to its content where it stands.
    placeAround(geometry().center());
}

void DeleteFolderDialog::confirm() {
    if (!folder_ || !folder_->id)
        return; // not read yet
    // No result is examined here: accepting means the deletion was requested, not that it
    // succeeded.
    detach(storage::FolderStore::deleteFolder(*folder_->id), "deleting a folder");
    acceptWithOk();
}

} // namespace sorvel::ui
