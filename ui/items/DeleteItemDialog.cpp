#include "DeleteItemDialog.h"

#include "ItemStore.h"
#include "StorageConstants.h"
#include "Translations.h"
#include "vault/DeletePrompt.h"
#include "vault/Detach.h"
#include "widgets/Avatars.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

DeleteItemDialog::DeleteItemDialog(qint64 itemId, QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent) {
    setObjectName(QStringLiteral("DeleteItemDialog"));
    setTitle(app::tr("delete_item"));
    addCloseButton();
    confirm_ = addButton(QStringLiteral("confirm"), app::tr("confirm"), Symbol::Trash, true);
    // Ready once the prompt says what is confirmed: an Enter pressed before
    // then must not look taken and do nothing.
    confirm_->setEnabled(false);
    connect(confirm_, &QPushButton::clicked, this, &DeleteItemDialog::confirm);
    cancel_ = addButton(QStringLiteral("cancel"), app::tr("cancel"), Symbol::Cancel);
    connect(cancel_, &QPushButton::clicked, this, &DeleteItemDialog::cancel);

    readFor(this, storage::ItemStore::getItem(itemId), &DeleteItemDialog::itemLoaded, "the item");
}

void DeleteItemDialog::itemLoaded(std::optional<storage::ItemRecord> item) {
    if (!item)
        return;
    item_ = std::move(item);
    confirm_->setEnabled(true);
    const bool trashed = item_->status == storage::STATUS_TRASHED;
    // Nothing brings the item back after this one: Enter must not be the way to it.
    if (trashed)
        setDefaultButton(cancel_);
    addDeletePrompt(
        this, content(), trashed ? app::tr("completely_delete_title") : app::tr("delete_title"), 20,
        new ItemAvatar(item_->color, item_->icon.value_or(QString()), AvatarSize::Small, this), item_->name);
    placeAround(geometry().center());
}

void DeleteItemDialog::confirm() {
    if (!item_ || !item_->id)
        return; // not read yet
    if (item_->status == storage::STATUS_DELETED) {
        // Deleted meanwhile (on another computer): trashing it would bring it back.
        acceptWithOk();
        return;
    }
    if (item_->status == storage::STATUS_TRASHED)
        detach(storage::ItemStore::deleteItemCompletely(*item_->id, item_->guid.value_or(QString())),
               "deleting an item");
    else
        detach(storage::ItemStore::trashItem(*item_->id), "moving an item to the trash");
    acceptWithOk();
}

} // namespace sorvel::ui
