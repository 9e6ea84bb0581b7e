#pragma once

#include "AttachmentFiles.h"
#include "ItemRecord.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

struct sqlite3;

namespace sorvel::storage {

// Why a version was kept: stored as these texts, shown translated.
namespace HistoryCause {
inline const QString EditedHere = QStringLiteral("edited here");
inline const QString ChangedBySync = QStringLiteral("changed by sync");
inline const QString Trashed = QStringLiteral("trashed");
inline const QString Restored = QStringLiteral("restored");
inline const QString Moved = QStringLiteral("moved");
inline const QString DeletedElsewhere = QStringLiteral("deleted elsewhere");
// A folder deleted on this computer (its row stays as a tombstone).
inline const QString DeletedHere = QStringLiteral("deleted here");
} // namespace HistoryCause

// One kept version of an item, as the screens and the CLI show it.
struct ItemVersion {
    qint64 versionId = 0;
    QDateTime time; // when these values were replaced
    QString cause;
    // Texts decrypted (unreadable when they do not decrypt), folder, colour,
    // icon, status, flags and stamps as they were.
    ItemRecord values;
    // The attachments whose files were kept with this version.
    QList<AttachmentKind> keptFiles;
    // Which values differ from the item's current ones: "title", "login",
    // "password", "link", "other1", "other2", "other3", "folder", "colour",
    // "status", "picture", "voice".
    QStringList differs;
};

// An item that another computer deleted, with its last version here.
struct DeletedItem {
    qint64 itemId = 0;
    QString guid;
    QString title;
    QDateTime deletedAt;
};

// The local history of overwritten item and folder values: a second SQLite
// file beside the vault, attached to the vault's connection as "history",
// never synchronised. The values are kept as the vault stores them (cipher
// text under the same field cipher), with the time and the cause.
//
// A version is committed in its own transaction on the history file before
// the change it records is written: SQLite does not commit two WAL files
// atomically together, and this order means a kill can never leave a change
// without its version. A kill between the two leaves a newest version equal
// to the row in every column; the next opening drops it (settle).
class ItemHistory {
public:
    // The vault path with "_history" before ".db".
    static QString historyPath(const QString& vaultPath);
    // Whether new connections attach a history; the benchmark's run without
    // history turns it off. On by default.
    static void setEnabled(bool enabled);

    // Per item the last KEEP_COUNT versions and every version younger than
    // KEEP_DAYS, whichever keeps more; an item deleted elsewhere keeps its
    // history KEEP_DAYS from its last version.
    static constexpr int KEEP_COUNT = 50;
    static constexpr int KEEP_DAYS = 90;
    // Kept attachment copies of one vault, oldest out first.
    static constexpr qint64 FILE_CAP_BYTES = 200LL * 1024 * 1024;

    // --- On the database worker, inside the stores' jobs ------------------------

    // Attaches (creating, mode 0600) the history of the vault at vaultPath.
    // A history that cannot be read is set aside under another name and a
    // new one begun; one that cannot be made at all leaves the vault without
    // history (warned), never unopened.
    static void attach(sqlite3* handle, const QString& vaultPath);
    static bool isAttached(sqlite3* handle);
    // Drops versions whose change never committed, then applies the
    // retention and the attachment cap.
    static void settle(sqlite3* handle, double now);

    // The values an item version keeps, in the order of ITEM_COLUMNS.
    using Row = QVariantList;
    static const QStringList& itemColumns();
    static const QStringList& folderColumns();
    // Indexes into an item Row.
    enum ItemColumn {
        GuidColumn,
        FolderColumn,
        TitleColumn,
        LoginColumn,
        PasswordColumn,
        LinkColumn,
        Other1Column,
        Other2Column,
        Other3Column,
        ColourColumn,
        IconColumn,
        StatusColumn,
        IsImageColumn,
        IsAudioColumn,
        IsPhotoColumn,
        ImageStampColumn,
        AudioStampColumn,
        PhotoStampColumn,
        LastUpdateColumn,
    };
    static std::optional<Row> readItemRow(sqlite3* handle, qint64 id);
    static std::optional<Row> readFolderRow(sqlite3* handle, qint64 id);
    // Whether two stored values are the same (numbers by value, so that a
    // number sent as text or real compares equal).
    static bool sameValue(const QVariant& a, const QVariant& b);
    // Whether the values a user sees (folder to status) differ.
    static bool valuesDiffer(const Row& stored, const Row& next);

    // An attachment file as it was before a change, cipher bytes as stored.
    struct KeptFile {
        AttachmentKind kind;
        QByteArray cipher;
    };
    // A version to keep: a row and the files replaced with it.
    struct Keep {
        Row row;
        QString cause;
        QList<KeptFile> files;
    };
    // Commits the versions in one transaction on the history file; nothing
    // when no history is attached.
    static void keepItems(sqlite3* handle, const QList<Keep>& versions, double now);
    static void keepItem(sqlite3* handle, const Row& row, const QString& cause, double now,
                         const QList<KeptFile>& files = {});
    // Every row that where selects (bound params) as a version with cause.
    static void keepItemsWhere(sqlite3* handle, const QString& where, const QVariantList& params,
                               const QString& cause, double now);
    // The item's row as a version when its values differ from next's (folder
    // to icon, and the status when compareStatus): one statement on the
    // history file, the common case of a save. An empty cause is "moved" when
    // only the folder differs, else "edited here".
    static void keepItemIfChanged(sqlite3* handle, qint64 id, const Row& next, bool compareStatus,
                                  const QString& cause, double now);
    static void keepFolder(sqlite3* handle, const Row& row, const QString& cause, double now);
    // The file of guid and kind in folder, read before it is replaced by a
    // download: added to the item's newest version when that is this pass's
    // sync version without it, else kept with a new version of the row.
    static void keepFileBeforeReplace(sqlite3* handle, const QString& folder, const QString& guid,
                                      AttachmentKind kind, double now);
    // An item deleted completely here takes its history with it.
    static void forgetItem(sqlite3* handle, const QString& guid);
    // The cipher bytes of an attachment file, none when it does not exist.
    static std::optional<QByteArray> readFile(const QString& path);

    // --- The screens' and the CLI's ------------------------------------------------

    // The item's versions, newest first, decrypted with the session's key.
    static QCoro::Task<QList<ItemVersion>> versions(qint64 itemId);
    // Writes a version's values (and kept files) as a new change, stamped now
    // so that it reaches every computer; the values it replaces become a
    // version in turn. An item deleted elsewhere comes back live; a folder
    // that is gone gives way to no folder.
    static QCoro::Task<void> restoreVersion(qint64 itemId, qint64 versionId);
    // Items deleted on another computer whose history is still here, newest first.
    static QCoro::Task<QList<DeletedItem>> deletedElsewhere();
    // The sync's: keeps the file a download is about to replace.
    static QCoro::Task<void> keepFileBeforeDownload(QString guid, AttachmentKind kind);
};

} // namespace sorvel::storage
