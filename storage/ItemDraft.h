#pragma once

#include "ItemRecord.h"
#include "ItemStore.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace sorvel::storage {

// An item as the editor's form or the command line gathers it, and the steps
// that store it: the checks before a save, the attachment stamps and the store
// calls. No widgets, so that both front ends share one set of rules.
class ItemDraft {
public:
    // The first check a save fails; Ok when it may go ahead.
    enum class Check { Ok, FolderNameEmpty, FolderNotFound, TitleEmpty };
    // The text key shown for a failed check (null for Ok).
    static const char* checkKey(Check check);
    // folderText is what names the folder; folderId what it resolved to.
    static Check check(const QString& folderText, std::optional<qint64> folderId, const QString& title);

    struct Folder {
        qint64 id;
        QString label;
    };
    // The one folder with exactly this name; none when no folder or several
    // have it (only a list can tell those apart).
    static std::optional<qint64> folderNamed(const QList<Folder>& folders, const QString& text);
    // A chosen folder whose name is still the text wins; otherwise the text
    // must be exactly one folder's name.
    static std::optional<qint64> resolveFolder(const QList<Folder>& folders, std::optional<qint64> chosen,
                                               const QString& text);

    // What a save does with one attachment.
    struct Attachment {
        // What the item is to hold; none removes it.
        std::optional<QByteArray> bytes;
        // What the stored file held when read; none when unread or absent.
        std::optional<QByteArray> stored;
        // Leave the stored file and its flag as they are: not read yet, not
        // readable, or not mentioned.
        bool keepStored = true;
        // A removal takes a new stamp too, as the command line has always done;
        // the window lets the row's flag carry it.
        bool stampRemoval = false;
    };

    enum class Text { Title, LoginName, Password, Url, Other1, Other2, Other3, Color, Icon };

    // A new item.
    ItemDraft() = default;
    // Changes to a stored item, starting from its row.
    explicit ItemDraft(ItemRecord stored);

    bool isNew() const { return !editing_; }
    const ItemRecord& record() const { return record_; }

    // An edited item that moves to another folder goes last there until the
    // list renumbers it.
    void setFolder(qint64 folderId);
    void setText(Text field, const QString& value);
    void setImage(Attachment image) { image_ = std::move(image); }
    void setAudio(Attachment audio) { audio_ = std::move(audio); }

    // The row an edit stores: a fresh stamp for each attachment whose saved
    // bytes differ from those read, and the flags of the attachments written.
    ItemRecord stamped(const QDateTime& now) const;
    // What updateItemWithAttachments is to write for each kind.
    ItemStore::AttachmentChange imageChange() const { return change(image_); }
    ItemStore::AttachmentChange audioChange() const { return change(audio_); }

    // Stores a new item with its attachments; ItemAdded names its row.
    QCoro::Task<void> storeNew() const;
    // Stores an edit with its files and announces it; returns the row as
    // stored. Asking for a sync is the caller's: the window asks at once,
    // the command line leaves it to its sync command.
    QCoro::Task<ItemRecord> storeEdit() const;

private:
    static ItemStore::AttachmentChange change(const Attachment& attachment);

    ItemRecord record_;
    bool editing_ = false;
    Attachment image_;
    Attachment audio_;
};

} // namespace sorvel::storage
