/*
 * Collects the changes to one item and turns them into store calls. The static checks and folder
 * lookups work on plain values, so a front end can run them before it fills a draft. The setters
 * then alter the held row and attachments, and storeNew or storeEdit writes them. An edit goes
 * through stamped first, which works on a copy and leaves the draft's own row as it was.
 */
#include "ItemDraft.h"

#include "AppEvents.h"
#include "StorageConstants.h"
#include "TimeStamp.h"
#include "Translations.h"

namespace sorvel::storage {

const char* ItemDraft::checkKey(Check check) {
    switch (check) {
    case Check::Ok:
        return nullptr;
    case Check::FolderNameEmpty:
        return app::trKey("folder_name_null");
    case Check::FolderNotFound:
        return app::trKey("folder_not_found");
    case Check::TitleEmpty:
        return app::trKey("title_null");
    }
    return nullptr;
}

// The order decides which message appears: an empty folder text also resolves to no id, but is
// reported as FolderNameEmpty.
ItemDraft::Check ItemDraft::check(const QString& folderText, std::optional<qint64> folderId,
                                  const QString& title) {
    if (folderText.isEmpty())
        return Check::FolderNameEmpty;
    if (!folderId)
        return Check::FolderNotFound;
    if (title.isEmpty())
        return Check::TitleEmpty;
    return Check::Ok;
}

std::optional<qint64> ItemDraft::folderNamed(const QList<Folder>& folders, const QString& text) {
    std::optional<qint64> match;
    for (const Folder& folder : folders) {
        if (folder.label != text)
            continue;
        // A second match ends the search, since picking either folder would be a guess.
        if (match)
            return std::nullopt;
        match = folder.id;
    }
    return match;
}

std::optional<qint64> ItemDraft::resolveFolder(const QList<Folder>& folders, std::optional<qint64> chosen,
                                               const QString& text) {
    // With folders 3 and 7 both labelled "Work", a chosen 7 stays 7, where the name alone would
    // give none. A chosen id missing from the list falls back to the name.
    if (chosen) {
        for (const Folder& folder : folders)
            if (folder.id == *chosen)
                return folder.label == text ? chosen : folderNamed(folders, text);
    }
    return folderNamed(folders, text);
}

ItemDraft::ItemDraft(ItemRecord stored)
    : record_(std::move(stored))
    , editing_(true) {}

void ItemDraft::setFolder(qint64 folderId) {
    // Setting the folder the item is already in must not cost it its place.
    if (editing_ && record_.classId != folderId) {
        record_.order = NEW_ORDER;
        record_.orderChanged = true;
    }
    record_.classId = folderId;
}

void ItemDraft::setText(Text field, const QString& value) {
    switch (field) {
    case Text::Title:
        record_.name = value;
        break;
    case Text::LoginName:
        record_.loginName = value;
        break;
    case Text::Password:
        record_.password = value;
        break;
    case Text::Url:
        record_.url = value;
        break;
    case Text::Other1:
        record_.other1 = value;
        break;
    case Text::Other2:
        record_.other2 = value;
        break;
    case Text::Other3:
        record_.other3 = value;
        break;
    case Text::Color:
        record_.color = value;
        break;
    case Text::Icon:
        record_.icon = value;
        break;
    }
}

ItemRecord ItemDraft::stamped(const QDateTime& now) const {
    ItemRecord item = record_;
    // A new stamp is what tells the other computers to fetch the file again,
    // so any saved bytes that differ from those read get one, however they
    // came (drawn, recorded, a new canvas left as it was).
    const struct {
        const Attachment& attachment;
        std::optional<QDateTime>& time;
        int& flag;
    } kinds[] = {{image_, item.imageTime, item.isImage}, {audio_, item.audioTime, item.isAudio}};
    for (const auto& k : kinds) {
        if (k.attachment.keepStored)
            continue;
        // Bytes with nothing stored count as changed, because a filled optional never equals an
        // empty one. Equal bytes keep the old time, yet the flag is still set to 1.
        const bool changed =
            k.attachment.bytes ? k.attachment.bytes != k.attachment.stored : k.attachment.stampRemoval;
        if (changed)
            k.time = now;
        k.flag = k.attachment.bytes ? 1 : 0;
    }
    return item;
}

ItemStore::AttachmentChange ItemDraft::change(const Attachment& attachment) {
    if (attachment.keepStored)
        return std::nullopt;
    // A change without bytes is still a change and removes the file; only nullopt leaves it alone.
    return ItemStore::AttachmentChange(attachment.bytes);
}

QCoro::Task<void> ItemDraft::storeNew() const {
    co_await ItemStore::createItem(record_, image_.bytes, audio_.bytes);
}

// The coroutine reads the draft through this, so the draft must outlive the task. Later work
// should use the returned row, as record() keeps the earlier stamps and flags.
QCoro::Task<ItemRecord> ItemDraft::storeEdit() const {
    ItemRecord item = stamped(TimeStamp::toDateTime(TimeStamp::now()));
    co_await ItemStore::updateItemWithAttachments(item, imageChange(), audioChange());
    app::AppEvents::instance().fireItemUpdated();
    co_return item;
}

} // namespace sorvel::storage
