#pragma once

#include "ItemRecord.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>

#include <optional>

namespace sorvel::storage {

// The screens' operations on PassItem rows. Keeps no state; each call reads the
// current vault afresh.
class ItemStore {
public:
    // Live items of a folder (0: no folder), or every trashed item for -1, by
    // order; renumbers 1..n where the stored orders differ. Title and login
    // are decrypted, the other texts sealed (ItemRecord::unseal).
    static QCoro::Task<QList<ItemRecord>> listItems(qint64 folderId);
    // Live and trashed items of every folder by order, with the texts asked
    // for decrypted; no renumbering.
    static QCoro::Task<QList<ItemRecord>> listAllItems(ItemRecord::Texts texts = ItemRecord::Texts::Listed);
    // Live and trashed items of every folder whose title holds text (case as
    // given), by order, with title and login decrypted; the other rows'
    // texts are never decrypted.
    static QCoro::Task<QList<ItemRecord>> searchTitles(QString text);
    // Any item by id, with its attachment columns and every text decrypted.
    static QCoro::Task<std::optional<ItemRecord>> getItem(qint64 id);
    // Stamps, names and files a new item; fires ItemAdded and requests a sync.
    static QCoro::Task<void> createItem(ItemRecord item, std::optional<QByteArray> image,
                                        std::optional<QByteArray> audio);
    static QCoro::Task<qint64> insertItem(ItemRecord item);
    static QCoro::Task<void> updateItem(ItemRecord item);
    // A change of one attachment: none leaves it as stored; a value replaces the
    // file with those bytes, or deletes it when the inner value is none.
    using AttachmentChange = std::optional<std::optional<QByteArray>>;
    // updateItem together with the changed attachments: the flag of a changed
    // kind follows its bytes, its stamp is the record's (now when the record
    // has none), and its file matches the row even when the process is killed
    // half-way (pending files, see AttachmentFiles).
    // The values it replaces go to the history first, with cause (by
    // default "edited here", or "moved" when only the folder changed).
    static QCoro::Task<void> updateItemWithAttachments(ItemRecord item, AttachmentChange image,
                                                       AttachmentChange audio, QString cause = {});
    static QCoro::Task<void> moveItemUp(ItemRecord item);
    static QCoro::Task<void> moveItemDown(ItemRecord item);
    // Writes the order and stamps the item, so the new place is synchronised.
    static QCoro::Task<void> setItemOrder(ItemRecord item);
    static QCoro::Task<void> trashItem(qint64 id);
    static QCoro::Task<void> restoreItem(qint64 id);
    // Keeps the row as a tombstone (status 3, no attachments) and deletes its files.
    static QCoro::Task<void> deleteItemCompletely(qint64 id, QString guid);
};

} // namespace sorvel::storage
