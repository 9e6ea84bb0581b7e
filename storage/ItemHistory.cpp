/*
 * Keeps earlier states of items, folders and replaced attachment files in a second SQLite
 * database, attached to the vault's connection as "history". The keep functions run on that
 * connection, inside the caller's transaction when there is one, and do nothing when no history is
 * attached. With the history in WAL mode a crash can commit one file and not the other, so settle
 * later drops versions whose change never reached the vault, then prunes by age, count and size.
 * Rows and files are stored as the vault holds them, still encrypted; versions, restoreVersion and
 * deletedElsewhere open them with the session's key.
 */
#include "ItemHistory.h"

#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "RowValues.h"
#include "SqliteStatement.h"
#include "StorageConstants.h"
#include "StorageError.h"
#include "StorageLog.h"
#include "SyncHooks.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include "AppEvents.h"
#include "PrivateFiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <sqlite3.h>

#include <atomic>
#include <tuple>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

// A function-local static is initialised at its first use, whichever code asks first, and the
// atomic lets setEnabled and attach run on different threads.
std::atomic<bool>& enabledFlag() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

constexpr int HISTORY_SCHEMA_VERSION = 1;
constexpr double DAY_SECS = 24.0 * 60 * 60;
// A file replaced by a download joins the version that the same pass kept of
// its row when that one is this recent.
constexpr double SAME_PASS_SECS = 10 * 60;

// The value columns bear the names listed by itemColumns and folderColumns, since the statements
// below join those lists into their SQL. The stamp columns have no declared type, so SQLite keeps
// a stamp in the form the vault had it. VersionID is the rowid itself, whereas FileVersion, with
// its two-column key, has a separate rowid that capFiles uses.
const char* const HISTORY_SCHEMA =
    "CREATE TABLE IF NOT EXISTS history.ItemVersion (VersionID integer PRIMARY KEY, "
    "Time real NOT NULL, Cause text NOT NULL, PassItemGUID text, PassItemClassID integer, PassItemName text, "
    "PassItemLoginName text, PassItemPassword text, PassItemURL text, PassItemOther1 text, PassItemOther2 "
    "text, PassItemOther3 text, PassItemColor text, PassItemIcon text, Status integer, PassItemIsImage "
    "integer, PassItemIsAudio integer, PassItemIsPhoto integer, PassItemImage, PassItemAudio, PassItemPhoto, "
    "PassItemLastUpdate);"
    "CREATE INDEX IF NOT EXISTS history.ItemVersionByItem ON ItemVersion (PassItemGUID, VersionID);"
    "CREATE TABLE IF NOT EXISTS history.FileVersion (VersionID integer NOT NULL, Kind integer NOT NULL, "
    "Size integer NOT NULL, Cipher blob NOT NULL, PRIMARY KEY (VersionID, Kind));"
    "CREATE TABLE IF NOT EXISTS history.FolderVersion (VersionID integer PRIMARY KEY, "
    "Time real NOT NULL, Cause text NOT NULL, PassClassGUID text, PassClassName text, PassClassColor text, "
    "PassClassIcon text, Status integer, PassClassLastUpdate);"
    "CREATE INDEX IF NOT EXISTS history.FolderVersionByFolder ON FolderVersion (PassClassGUID, VersionID);"
    // How far the check for versions whose change never committed has got.
    "CREATE TABLE IF NOT EXISTS history.Mark (Name text PRIMARY KEY, Value integer);";

// The message is copied and freed before the throw, so it does not leak. SQLite may leave it null,
// and then the text for the result code stands in.
void exec(sqlite3* handle, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DatabaseError("SQLite error: " + text, rc);
    }
}

// Outside a transaction a write commits when its statement has run to the end, so rows that nobody
// wants are stepped over too.
void stepAll(SqliteStatement& statement) {
    while (statement.step()) {
    }
}

// These numbers are stored in FileVersion.Kind. kindOf must stay the exact inverse, or kept files
// come back as the wrong kind.
int kindNumber(AttachmentKind kind) {
    return kind == AttachmentKind::Image ? 0 : kind == AttachmentKind::Audio ? 1 : 2;
}

AttachmentKind kindOf(qint64 number) {
    return number == 0 ? AttachmentKind::Image : number == 1 ? AttachmentKind::Audio : AttachmentKind::Photo;
}

// Follows the item's GUID in the attachment's file name, as in GUID_i.l for an image. It must
// match the names under which the attachments are stored, or keepFileBeforeReplace finds nothing
// to keep.
QString fileSuffix(AttachmentKind kind) {
    return kind == AttachmentKind::Image ? u"_i.l"_s : kind == AttachmentKind::Audio ? u"_a.l"_s : u"_p.l"_s;
}

// Runs work in a transaction of its own unless the caller's job is already in one.
void inOwnTransaction(sqlite3* handle, const std::function<void()>& work) {
    // Autocommit is off while a transaction is open, and SQLite refuses a second BEGIN. Joining
    // the caller's transaction also means that a rollback there takes the version away with the
    // change.
    if (!sqlite3_get_autocommit(handle)) {
        work();
        return;
    }
    runInTransaction(handle, work);
}

// Creates the history file private before SQLite makes it (SQLite would use
// the umask) and attaches it; throws when it cannot be read as a history. An
// opening that finds the history in order writes nothing.
void attachFile(sqlite3* handle, const QString& path) {
    // An empty file is a valid new SQLite database with user_version 0, so the schema step below
    // fills it.
    if (!QFileInfo::exists(path)) {
        QFile fresh(path);
        // NewOnly makes the open fail, instead of emptying the file, when another process has
        // created it since the check above.
        if (!fresh.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
            throw DatabaseError("the history file could not be created");
    }
    // The write-ahead log holds row data as well, so it needs the same protection as the main
    // file.
    for (const char* suffix : {"", "-wal", "-shm"})
        app::PrivateFiles::makeFile(path + QLatin1String(suffix));
    {
        SqliteStatement attach(handle, u"ATTACH DATABASE ? AS history"_s);
        attach.bindAll({path});
        stepAll(attach);
    }
    // From here on a failure must detach again: isAttached goes by the attached name alone, and
    // the keep functions would otherwise write to a history that was never made ready.
    try {
        qint64 stored = 0;
        {
            // Finished in a block of its own, because an open read could get in the way of the
            // change of journal mode.
            SqliteStatement version(handle, u"PRAGMA history.user_version"_s);
            stored = version.step() ? version.columnInt64(0) : 0;
        }
        if (stored > HISTORY_SCHEMA_VERSION)
            throw DatabaseError("the history was written by a newer program");
        exec(handle, "PRAGMA history.journal_mode=WAL");
        exec(handle, "PRAGMA history.synchronous=NORMAL");
        // The tables and the version number commit together, so a stored 1 means that the tables
        // exist. IMMEDIATE takes the write lock at once; if two openings both saw 0, the second
        // finds the tables made and IF NOT EXISTS passes over them. BEGIN fails inside an open
        // transaction, so attach must be called outside one.
        if (stored < HISTORY_SCHEMA_VERSION) {
            exec(handle, "BEGIN IMMEDIATE");
            try {
                exec(handle, HISTORY_SCHEMA);
                exec(handle, "PRAGMA history.user_version = 1");
                exec(handle, "COMMIT");
            } catch (...) {
                // Called directly rather than through exec, whose own throw would hide the error
                // that led here.
                sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    } catch (...) {
        sqlite3_exec(handle, "DETACH DATABASE history", nullptr, nullptr, nullptr);
        throw;
    }
}

// Whether a failure says the file itself is no usable history (rather than
// busy, locked or out of space, which the next opening may not meet).
bool isDamage(const std::exception& e) {
    const auto* db = dynamic_cast<const DatabaseError*>(&e);
    if (!db)
        return false;
    // Extended codes carry the primary code in their low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
    // 11, SQLITE_CORRUPT.
    const int primary = db->sqliteCode() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Gives "?, ?, ?" for 3.
QString placeholders(qsizetype n) {
    QStringList marks;
    marks.fill(u"?"_s, n);
    return marks.join(u", ");
}

// Reads the first row only; none means that no row matched. The values come in the order of the
// select list, which must have at least width columns, so that the column constants can index the
// result.
std::optional<ItemHistory::Row> readRow(sqlite3* handle, const QString& sql, const QVariantList& params,
                                        qsizetype width) {
    SqliteStatement select(handle, sql);
    select.bindAll(params);
    if (!select.step())
        return std::nullopt;
    ItemHistory::Row row;
    row.reserve(width);
    for (int i = 0; i < width; ++i)
        row << select.columnValue(i);
    return row;
}

// Should several rows share the GUID, the lowest id is taken, so that the choice is the same each
// time.
std::optional<ItemHistory::Row> readItemRowByGuid(sqlite3* handle, const QString& guid) {
    return readRow(handle,
                   u"select "_s + ItemHistory::itemColumns().join(u", ") +
                       u" from main.PassItem where PassItemGUID = ? order by PassItemID limit 1"_s,
                   {guid}, ItemHistory::itemColumns().size());
}

// A mark not yet written reads as 0, which lies below the ids SQLite hands out, so the first
// settle looks at all versions.
qint64 markValue(sqlite3* handle, const QString& name) {
    SqliteStatement select(handle, u"select Value from history.Mark where Name = ?"_s);
    select.bindAll({name});
    return select.step() ? select.columnInt64(0) : 0;
}

void setMark(sqlite3* handle, const QString& name, qint64 value) {
    SqliteStatement write(handle, u"insert or replace into history.Mark (Name, Value) values (?, ?)"_s);
    write.bindAll({name, value});
    stepAll(write);
}

// The newest versions written since the last settle whose row still holds
// every value they kept: their change never committed.
QList<qint64> uncommittedVersions(sqlite3* handle, const QString& table, const QString& guidColumn,
                                  const QStringList& columns, qint64 after) {
    // Keyed by GUID, which must therefore be the first of the columns. With versions 7 and 9 of
    // one item and a mark of 6, only 9 is taken: an older version has a successor and says nothing
    // about the last change. A null GUID equals nothing in SQL, so such versions are not picked.
    QHash<QString, std::pair<qint64, ItemHistory::Row>> newest;
    {
        SqliteStatement select(handle, u"select VersionID, "_s + columns.join(u", ") + u" from history."_s +
                                           table + u" v where VersionID > ? and VersionID = (select "
                                                   "max(VersionID) from history."_s +
                                           table + u" w where w."_s + guidColumn + u" = v."_s + guidColumn +
                                           u")"_s);
        select.bindAll({after});
        while (select.step()) {
            ItemHistory::Row row;
            for (int i = 0; i < columns.size(); ++i)
                row << select.columnValue(i + 1);
            newest.insert(row.at(0).toString(), {select.columnInt64(0), row});
        }
    }
    QList<qint64> found;
    if (newest.isEmpty())
        return found;
    const QString mainTable = table == "ItemVersion"_L1 ? u"PassItem"_s : u"PassClass"_s;
    // One pass over the vault's table serves all candidates, and it is skipped when no version is
    // newer than the mark. An item that is gone from the vault meets no row here, so its version
    // stays.
    SqliteStatement rows(handle, u"select "_s + columns.join(u", ") + u" from main."_s + mainTable);
    while (rows.step()) {
        const auto it = newest.constFind(rows.columnValue(0).toString());
        if (it == newest.cend())
            continue;
        bool same = true;
        // Column 0 is the GUID already matched. The rest includes the stamps, so a change that
        // moved nothing but a stamp still counts as committed.
        for (int i = 1; i < columns.size() && same; ++i)
            same = ItemHistory::sameValue(rows.columnValue(i), it->second.at(i));
        if (same)
            found << it->first;
    }
    return found;
}

// A table name cannot be bound, so it is spliced in and must be one of the fixed names used in
// this file. The dropped versions' files stay behind until settle sweeps them.
void deleteVersions(sqlite3* handle, const QString& table, const QList<qint64>& ids) {
    SqliteStatement drop(handle, u"delete from history."_s + table + u" where VersionID = ?"_s);
    for (const qint64 id : ids) {
        drop.reset();
        drop.bindAll({id});
        stepAll(drop);
    }
}

// The cap covers the whole vault, not each item. Were it 100, with sizes 60, 30 and 20 from the
// newest on, the running sums 60, 90 and 110 would cost the third copy; a sum equal to the cap
// stays. Only the files go, while their version rows remain.
void capFiles(sqlite3* handle) {
    // Newest first: the copies beyond the cap, counted from the newest, go.
    SqliteStatement drop(handle, u"delete from history.FileVersion where rowid in (select id from (select "
                                  "rowid as id, sum(Size) over (order by VersionID desc, Kind desc rows "
                                  "unbounded preceding) as running from history.FileVersion) where running > ?)"_s);
    drop.bindAll({ItemHistory::FILE_CAP_BYTES});
    stepAll(drop);
}

// The row is bound by position, so a list of another length would put values in the wrong columns;
// hence the check.
std::optional<qint64> insertVersion(sqlite3* handle, const ItemHistory::Row& row, const QString& cause,
                                    double now) {
    const QStringList& columns = ItemHistory::itemColumns();
    if (row.size() != columns.size())
        throw StorageError("An item version has the wrong number of values");
    SqliteStatement insert(handle, u"insert into history.ItemVersion (Time, Cause, "_s + columns.join(u", ") +
                                       u") values ("_s + placeholders(columns.size() + 2) + u")"_s);
    QVariantList params{now, cause};
    params += row;
    insert.bindAll(params);
    stepAll(insert);
    // Read at once, because the next insert on this connection, such as insertFile's, changes it.
    return sqlite3_last_insert_rowid(handle);
}

// A version holds at most one file of each kind; a second one replaces the first. Size is stored
// beside the bytes so that capFiles can add up sizes without reading the blobs.
void insertFile(sqlite3* handle, qint64 versionId, const ItemHistory::KeptFile& file) {
    SqliteStatement insert(handle, u"insert or replace into history.FileVersion (VersionID, Kind, Size, "
                                    "Cipher) values (?, ?, ?, ?)"_s);
    insert.bindAll({versionId, kindNumber(file.kind), qint64(file.cipher.size()), file.cipher});
    stepAll(insert);
}

} // namespace

// "a/vault.db" gives "a/vault_history.db". The ending is matched by case, so "a/vault.DB" gives
// "a/vault.DB_history.db".
QString ItemHistory::historyPath(const QString& vaultPath) {
    if (vaultPath.endsWith(".db"_L1))
        return vaultPath.chopped(3) + u"_history.db"_s;
    return vaultPath + u"_history.db"_s;
}

// Read by attach alone: turning it off does not stop a connection that already has its history
// attached.
void ItemHistory::setEnabled(bool enabled) {
    enabledFlag() = enabled;
}

// The order is a contract. The column constants index rows by it, keepItemIfChanged derives its
// parameter numbers from it, and folder to status must stay one unbroken run for valuesDiffer. New
// columns need the constants and the schema changed along with this list.
const QStringList& ItemHistory::itemColumns() {
    static const QStringList columns{
        u"PassItemGUID"_s,      u"PassItemClassID"_s, u"PassItemName"_s,       u"PassItemLoginName"_s,
        u"PassItemPassword"_s,  u"PassItemURL"_s,     u"PassItemOther1"_s,     u"PassItemOther2"_s,
        u"PassItemOther3"_s,    u"PassItemColor"_s,   u"PassItemIcon"_s,       u"Status"_s,
        u"PassItemIsImage"_s,   u"PassItemIsAudio"_s, u"PassItemIsPhoto"_s,    u"PassItemImage"_s,
        u"PassItemAudio"_s,     u"PassItemPhoto"_s,   u"PassItemLastUpdate"_s};
    return columns;
}

// The GUID comes first, as uncommittedVersions expects. A folder's position is not among the
// values, so a mere reordering does not count as a difference there.
const QStringList& ItemHistory::folderColumns() {
    static const QStringList columns{u"PassClassGUID"_s,  u"PassClassName"_s, u"PassClassColor"_s,
                                     u"PassClassIcon"_s, u"Status"_s,        u"PassClassLastUpdate"_s};
    return columns;
}

// Failures to open the history end in a warning and not in an exception, so the vault itself still
// opens. Only a damaged file is replaced; a busy or locked one is left for the next opening, since
// moving it would split a good history in two.
void ItemHistory::attach(sqlite3* handle, const QString& vaultPath) {
    if (!enabledFlag())
        return;
    const QString path = historyPath(vaultPath);
    try {
        attachFile(handle, path);
        return;
    } catch (const std::exception& e) {
        qCWarning(lcStorage) << "The item history could not be opened:" << e.what();
        if (!isDamage(e)) {
            qCWarning(lcStorage) << "This opening of the vault keeps no history";
            return;
        }
    }
    // Kept, not deleted: it may still be read by hand.
    const QString aside = path + u".unreadable-"_s + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!QFile::rename(path, aside)) {
        qCWarning(lcStorage) << "The unreadable item history could not be set aside; this vault keeps no history";
        return;
    }
    // The log belongs to the file set aside: it may hold its latest changes, and it must not lie
    // beside the new database under the same name. Either file may be absent, so a failed rename
    // is ignored.
    for (const char* suffix : {"-wal", "-shm"})
        QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
    qCWarning(lcStorage) << "The unreadable item history was set aside; a new one begins";
    try {
        attachFile(handle, path);
    } catch (const std::exception& e) {
        qCWarning(lcStorage) << "A new item history could not be made; this vault keeps no history:" << e.what();
    }
}

// SQLite returns null for a name that is not attached. Asking the connection itself means there is
// no separate flag to keep in step with attach.
bool ItemHistory::isAttached(sqlite3* handle) {
    return sqlite3_db_filename(handle, "history") != nullptr;
}

// A null equals only another null, not an empty text. The same value may come as an integer from
// SQLite and as a bool, a double or a text from elsewhere, so when either side is a number both
// are compared as numbers if they convert: 1 equals true and "1". Two texts are compared as texts,
// so "1" and "1.0" differ.
bool ItemHistory::sameValue(const QVariant& a, const QVariant& b) {
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    const auto isNumber = [](const QVariant& v) {
        const int type = v.typeId();
        return type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Double ||
               type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::Bool;
    };
    if (isNumber(a) || isNumber(b)) {
        bool okA = false, okB = false;
        const double x = a.toDouble(&okA), y = b.toDouble(&okB);
        if (okA && okB)
            return x == y;
    }
    return a.toString() == b.toString();
}

// Covers the folder, the texts, the colour, the icon and the status, but not the attachment flags
// and stamps. Beyond the end of a short row value() gives an invalid variant, which counts as
// null.
bool ItemHistory::valuesDiffer(const Row& stored, const Row& next) {
    for (int i = FolderColumn; i <= StatusColumn; ++i)
        if (!sameValue(stored.value(i), next.value(i)))
            return true;
    return false;
}

// Looks up by the vault's row id, while the history goes by GUID, so callers take the GUID from
// the row returned.
std::optional<ItemHistory::Row> ItemHistory::readItemRow(sqlite3* handle, qint64 id) {
    return readRow(handle, u"select "_s + itemColumns().join(u", ") + u" from main.PassItem where PassItemID = ?"_s,
                   {id}, itemColumns().size());
}

std::optional<ItemHistory::Row> ItemHistory::readFolderRow(sqlite3* handle, qint64 id) {
    return readRow(handle,
                   u"select "_s + folderColumns().join(u", ") + u" from main.PassClass where PassClassID = ?"_s,
                   {id}, folderColumns().size());
}

// The rows are stored as handed in, so the caller must have read them before changing the vault.
// All versions of one call share a time and commit together.
void ItemHistory::keepItems(sqlite3* handle, const QList<Keep>& versions, double now) {
    if (versions.isEmpty() || !isAttached(handle))
        return;
    inOwnTransaction(handle, [&] {
        bool files = false;
        for (const Keep& keep : versions) {
            const auto id = insertVersion(handle, keep.row, keep.cause, now);
            for (const KeptFile& file : keep.files) {
                insertFile(handle, *id, file);
                files = true;
            }
        }
        // The cap is worked out over all kept files, so it runs once at the end, and only when a
        // file was added.
        if (files)
            capFiles(handle);
    });
}

void ItemHistory::keepItem(sqlite3* handle, const Row& row, const QString& cause, double now,
                           const QList<KeptFile>& files) {
    keepItems(handle, {Keep{row, cause, files}}, now);
}

// Copies inside SQLite without reading the rows into memory. It takes the rows as they stand, so
// it must run before the change. The condition is spliced into the SQL, so it must be fixed text
// with its values in params, written as plain question marks, which follow those of the time and
// the cause.
void ItemHistory::keepItemsWhere(sqlite3* handle, const QString& where, const QVariantList& params,
                                 const QString& cause, double now) {
    if (!isAttached(handle))
        return;
    inOwnTransaction(handle, [&] {
        SqliteStatement insert(handle, u"insert into history.ItemVersion (Time, Cause, "_s +
                                           itemColumns().join(u", ") + u") select ?, ?, "_s +
                                           itemColumns().join(u", ") + u" from main.PassItem where "_s + where);
        QVariantList all{now, cause};
        all += params;
        insert.bindAll(all);
        stepAll(insert);
    });
}

// Compares and copies in one statement, which SQLite carries out whole or not at all, so it needs
// no transaction of its own. It must run before the update, because it reads the old values from
// the vault. Nothing is inserted when the folder and the compared columns are all equal to next.
// SQL's "is" treats two nulls as equal, where "=" would give null and spoil the test.
void ItemHistory::keepItemIfChanged(sqlite3* handle, qint64 id, const Row& next, bool compareStatus,
                                    const QString& cause, double now) {
    if (!isAttached(handle))
        return;
    // ?1 time, ?2 cause, ?3 id, ?4 folder, ?5.. the values after it, the status last.
    static const auto text = [](bool withStatus) {
        QStringList others;
        // Column i is bound as parameter i + 3: the folder, column 1, is ?4, the title ?5, the
        // icon ?13 and the status ?14.
        for (int i = TitleColumn; i <= IconColumn; ++i)
            others << itemColumns().at(i) + u" is ?"_s + QString::number(i + 3);
        if (withStatus)
            others << u"Status is ?"_s + QString::number(StatusColumn + 3);
        const QString same = others.join(u" and "_s);
        // Without a given cause the change is named here: if only the folder differs, the item was
        // moved; if a compared text, the colour, the icon or a compared status differs too, it was
        // edited. The cause names stand between quotes in the SQL, so they must not contain one.
        return u"insert into history.ItemVersion (Time, Cause, "_s + itemColumns().join(u", ") +
               u") select ?1, coalesce(?2, case when "_s + same + u" then '"_s + HistoryCause::Moved +
               u"' else '"_s + HistoryCause::EditedHere + u"' end), "_s + itemColumns().join(u", ") +
               u" from main.PassItem where PassItemID = ?3 and not (PassItemClassID is ?4 and "_s + same + u")"_s;
    };
    static const QString withStatus = text(true);
    static const QString withoutStatus = text(false);
    // An empty cause is bound as null, so that coalesce falls through to the case expression.
    QVariantList params{now, cause.isEmpty() ? QVariant() : QVariant(cause), id};
    // Adds the values in the order of the numbers above. Without the status the list ends at ?13,
    // as that text has no ?14.
    for (int i = FolderColumn; i <= (compareStatus ? StatusColumn : IconColumn); ++i)
        params << next.at(i);
    SqliteStatement insert(handle, compareStatus ? withStatus : withoutStatus, SqliteStatement::Kept);
    insert.bindAll(params);
    stepAll(insert);
}

// The row must be in the order of folderColumns and be read before the folder changes. A folder
// has no files, so the cap need not run.
void ItemHistory::keepFolder(sqlite3* handle, const Row& row, const QString& cause, double now) {
    if (!isAttached(handle))
        return;
    inOwnTransaction(handle, [&] {
        SqliteStatement insert(handle, u"insert into history.FolderVersion (Time, Cause, "_s +
                                           folderColumns().join(u", ") + u") values ("_s +
                                           placeholders(folderColumns().size() + 2) + u")"_s);
        QVariantList params{now, cause};
        params += row;
        insert.bindAll(params);
        stepAll(insert);
    });
}

// An absent file gives none and an empty one an empty array. A file that exists but cannot be read
// throws, so the caller learns that no copy was kept before the file is overwritten.
std::optional<QByteArray> ItemHistory::readFile(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw FileError("An attachment file could not be read for the history");
    return file.readAll();
}

// Must finish before the new file is written, as it reads the old one from disk. The GUID becomes
// part of a path, so anything not well formed is turned away first. The file is read before the
// transaction begins, which keeps the write lock short.
void ItemHistory::keepFileBeforeReplace(sqlite3* handle, const QString& folder, const QString& guid,
                                        AttachmentKind kind, double now) {
    if (!isAttached(handle) || !AttachmentFiles::isWellFormedGuid(guid))
        return;
    const auto cipher = readFile(folder + u'/' + guid + fileSuffix(kind));
    if (!cipher)
        return;
    inOwnTransaction(handle, [&] {
        SqliteStatement newest(handle, u"select v.VersionID, v.Time, v.Cause, (select count(*) from "
                                        "history.FileVersion f where f.VersionID = v.VersionID and f.Kind = "
                                        "?) from history.ItemVersion v where v.PassItemGUID = ? order by "
                                        "v.VersionID desc limit 1"_s);
        // The kind's question mark stands in the select list, before the GUID's, so it is bound
        // first.
        newest.bindAll({kindNumber(kind), guid});
        // Example: a sync kept the row at second 1000. A picture replaced at 1300 joins that
        // version, and so does a voice file at 1400, whose kind is not there yet. A second picture
        // at 1500 begins a new version, as does any file from 1600 on, where 600 seconds have
        // passed.
        if (newest.step() && newest.columnText(2) == HistoryCause::ChangedBySync &&
            now - newest.columnDouble(1) < SAME_PASS_SECS && newest.columnInt64(3) == 0) {
            // Taken before the loop runs the statement to its end, after which its columns can no
            // longer be read. Finishing it closes the read before the insert.
            const qint64 versionId = newest.columnInt64(0);
            while (newest.step()) {
            }
            insertFile(handle, versionId, {kind, *cipher});
        } else {
            // No version could be joined, so the row as it now stands goes in with the file. When
            // the vault has no row with this GUID, there is nothing to tie the file to and it is
            // not kept.
            const auto row = readItemRowByGuid(handle, guid);
            if (!row)
                return;
            const auto id = insertVersion(handle, *row, HistoryCause::ChangedBySync, now);
            insertFile(handle, *id, {kind, *cipher});
        }
        capFiles(handle);
    });
}

// The files go first: they are found through the version rows, which alone know the GUID.
void ItemHistory::forgetItem(sqlite3* handle, const QString& guid) {
    if (!isAttached(handle))
        return;
    inOwnTransaction(handle, [&] {
        SqliteStatement files(handle, u"delete from history.FileVersion where VersionID in (select VersionID "
                                       "from history.ItemVersion where PassItemGUID = ?)"_s);
        files.bindAll({guid});
        stepAll(files);
        SqliteStatement versions(handle, u"delete from history.ItemVersion where PassItemGUID = ?"_s);
        versions.bindAll({guid});
        stepAll(versions);
    });
}

// The order of the steps matters. Versions that never committed go first, so that they do not
// count among the newest when old ones are thinned out; orphaned files go after all the version
// deletes; the marks come last, when the remaining ids are final. It begins its own transaction,
// so the caller must not be in one.
void ItemHistory::settle(sqlite3* handle, double now) {
    if (!isAttached(handle))
        return;
    // Rolled back when it changed nothing, so that an opening that only reads
    // (a command with a wrong password, a dry run) leaves the file as it was.
    exec(handle, "BEGIN IMMEDIATE");
    try {
        // Counts the rows inserted, updated and deleted on this connection; if the number is the
        // same at the end, no step above changed anything.
        const qint64 before = sqlite3_total_changes64(handle);
        const qint64 itemsAfter = markValue(handle, u"SettledItems"_s);
        const qint64 foldersAfter = markValue(handle, u"SettledFolders"_s);
        const QList<qint64> items =
            uncommittedVersions(handle, u"ItemVersion"_s, u"PassItemGUID"_s, itemColumns(), itemsAfter);
        const QList<qint64> folders = uncommittedVersions(handle, u"FolderVersion"_s, u"PassClassGUID"_s,
                                                          folderColumns(), foldersAfter);
        if (!items.isEmpty() || !folders.isEmpty())
            qCInfo(lcStorage) << "history: dropped" << items.size() + folders.size()
                              << "versions of changes that never committed";
        deleteVersions(handle, u"ItemVersion"_s, items);
        deleteVersions(handle, u"FolderVersion"_s, folders);

        // Time stamps are in seconds, so the days are converted before they are taken off.
        const double cutoff = now - KEEP_DAYS * DAY_SECS;
        for (const auto& [table, guid] : {std::pair{u"ItemVersion"_s, u"PassItemGUID"_s},
                                          std::pair{u"FolderVersion"_s, u"PassClassGUID"_s}}) {
            SqliteStatement old(handle, u"delete from history."_s + table + u" where Time < ? and (select "
                                                                            "count(*) from history."_s +
                                            table + u" w where w."_s + guid + u" = "_s + table + u"."_s + guid +
                                            u" and w.VersionID > "_s + table + u".VersionID) >= ?"_s);
            // A version goes only when it is older than the cutoff and has at least KEEP_COUNT
            // newer ones of the same item or folder. Were the count 3, then of five old versions
            // the newest three, with 0, 1 and 2 successors, would stay and the other two would go.
            old.bindAll({cutoff, KEEP_COUNT});
            stepAll(old);
        }
        // Deleted elsewhere (or gone from the vault): the whole history goes
        // once its last version is old.
        SqliteStatement gone(handle, u"delete from history.ItemVersion where PassItemGUID in (select "
                                      "PassItemGUID from history.ItemVersion group by PassItemGUID having "
                                      "max(Time) < ?) and PassItemGUID not in (select PassItemGUID from "
                                      "main.PassItem where Status <> 3 and PassItemGUID is not null)"_s);
        // Rows with status 3 do not count as present. The inner select leaves out null GUIDs
        // because "not in" is never true for a list that contains a null, and one such row would
        // stop the deletion altogether.
        gone.bindAll({cutoff});
        stepAll(gone);
        // The tables have no foreign key, so files do not go with their versions. Left here, they
        // would turn up under a later version that is given the same id.
        exec(handle, "delete from history.FileVersion where VersionID not in (select VersionID from "
                     "history.ItemVersion)");
        capFiles(handle);

        for (const auto& [table, mark, after] :
             {std::tuple{u"ItemVersion"_s, u"SettledItems"_s, itemsAfter},
              std::tuple{u"FolderVersion"_s, u"SettledFolders"_s, foldersAfter}}) {
            // An empty table has no largest id; coalesce makes it 0, the same as a mark never
            // written.
            SqliteStatement last(handle, u"select coalesce(max(VersionID), 0) from history."_s + table);
            last.step();
            // The newest id now, not the larger of the two: ids are not
            // autoincremented (that cost a page per save), so a dropped newest
            // version's id comes again and must be looked at.
            const qint64 upTo = last.columnInt64(0);
            // If the mark was 9 and version 9 has gone, it falls back to 8, so the next version,
            // again numbered 9, is examined. An unchanged mark is not written, because the write
            // would count as a change and turn the rollback into a commit.
            if (upTo != after)
                setMark(handle, mark, upTo);
        }
        exec(handle, sqlite3_total_changes64(handle) == before ? "ROLLBACK" : "COMMIT");
    } catch (...) {
        // Called directly, so that a failing rollback does not replace the error being passed on.
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// --- The screens' and the CLI's ------------------------------------------------------

namespace {

// The values are as stored, still encrypted, so the database job that fills this needs no key.
struct StoredVersion {
    qint64 versionId = 0;
    double time = 0;
    QString cause;
    ItemHistory::Row row;
    QList<ItemHistory::KeptFile> files; // cipher bytes only when asked for
};

// Both parts are read in the same job, so the comparison in versions sets the history against the
// row it was read with.
struct VersionsRead {
    std::optional<ItemHistory::Row> current;
    QList<StoredVersion> versions;
};

// Newest first. The GUID condition stays even when one version is asked for, so the id of another
// item's version finds nothing. Without an attached history the list is empty, which is no error.
QList<StoredVersion> readVersions(sqlite3* handle, const QString& guid, std::optional<qint64> only,
                                  bool withBytes) {
    QList<StoredVersion> out;
    if (!ItemHistory::isAttached(handle))
        return out;
    SqliteStatement select(handle, u"select VersionID, Time, Cause, "_s + ItemHistory::itemColumns().join(u", ") +
                                       u" from history.ItemVersion where PassItemGUID = ?"_s +
                                       (only ? u" and VersionID = ?"_s : QString()) +
                                       u" order by VersionID desc"_s);
    QVariantList params{guid};
    if (only)
        params << *only;
    select.bindAll(params);
    while (select.step()) {
        StoredVersion version;
        version.versionId = select.columnInt64(0);
        version.time = select.columnDouble(1);
        version.cause = select.columnText(2);
        // The first three result columns are the id, the time and the cause.
        for (int i = 0; i < ItemHistory::itemColumns().size(); ++i)
            version.row << select.columnValue(i + 3);
        out << version;
    }
    // A list of versions needs only the kinds, so the file contents, which may be large, are left
    // out unless asked for.
    SqliteStatement files(handle, withBytes ? u"select Kind, Cipher from history.FileVersion where VersionID = ?"_s
                                            : u"select Kind from history.FileVersion where VersionID = ?"_s);
    for (StoredVersion& version : out) {
        files.reset();
        files.bindAll({version.versionId});
        while (files.step())
            version.files.append({kindOf(files.columnInt64(0)),
                                  withBytes ? files.columnValue(1).toByteArray() : QByteArray()});
    }
    return out;
}

// A field that cannot be opened becomes empty and sets the flag, so that the other fields can
// still be shown. The flag is never cleared here, so one variable can gather the result of many
// calls.
QString decrypted(const QVariant& stored, const FieldCipher::Key& key, ValueField field, const QString& guid,
                  bool& unreadable) {
    try {
        return FieldCipher::decryptStored(stored.toString().toUtf8(), key, field, guid);
    } catch (const std::exception&) {
        unreadable = true;
        return {};
    }
}

// The record's own row id is not filled in, as the history does not hold it. A null folder becomes
// 0, no folder, and a null status becomes 1.
ItemRecord recordOf(const ItemHistory::Row& row, const FieldCipher::Key& key) {
    using H = ItemHistory;
    ItemRecord item;
    item.guid = RowValues::toText(row.at(H::GuidColumn));
    item.classId = RowValues::toInt(row.at(H::FolderColumn)).value_or(0);
    const QString guid = item.guid.value_or(QString());
    item.name = decrypted(row.at(H::TitleColumn), key, ValueField::Name, guid, item.unreadable);
    item.loginName = decrypted(row.at(H::LoginColumn), key, ValueField::LoginName, guid, item.unreadable);
    item.password = decrypted(row.at(H::PasswordColumn), key, ValueField::Password, guid, item.unreadable);
    item.url = decrypted(row.at(H::LinkColumn), key, ValueField::Url, guid, item.unreadable);
    item.other1 = decrypted(row.at(H::Other1Column), key, ValueField::Other1, guid, item.unreadable);
    item.other2 = decrypted(row.at(H::Other2Column), key, ValueField::Other2, guid, item.unreadable);
    item.other3 = decrypted(row.at(H::Other3Column), key, ValueField::Other3, guid, item.unreadable);
    item.color = RowValues::toText(row.at(H::ColourColumn));
    item.icon = RowValues::toText(row.at(H::IconColumn));
    item.status = int(RowValues::toInt(row.at(H::StatusColumn)).value_or(1));
    item.isImage = RowValues::toFlag(row.at(H::IsImageColumn));
    item.isAudio = RowValues::toFlag(row.at(H::IsAudioColumn));
    item.isPhoto = RowValues::toFlag(row.at(H::IsPhotoColumn));
    item.imageTime = TimeStamp::toDateTime(row.at(H::ImageStampColumn));
    item.audioTime = TimeStamp::toDateTime(row.at(H::AudioStampColumn));
    item.photoTime = TimeStamp::toDateTime(row.at(H::PhotoStampColumn));
    item.lastUpdate = TimeStamp::toDateTime(row.at(H::LastUpdateColumn));
    return item;
}

// Compares a version with the row the vault holds now, not with the version that followed it.
// Without a current row each name is listed, even where the version's value is null and would
// match the empty variant.
QStringList differences(const ItemHistory::Row& version, const std::optional<ItemHistory::Row>& current,
                        const QList<ItemHistory::KeptFile>& files, const FieldCipher::Key& key) {
    using H = ItemHistory;
    static const std::pair<int, const char*> named[] = {
        {H::TitleColumn, "title"},   {H::LoginColumn, "login"},   {H::PasswordColumn, "password"},
        {H::LinkColumn, "link"},     {H::Other1Column, "other1"}, {H::Other2Column, "other2"},
        {H::Other3Column, "other3"}, {H::FolderColumn, "folder"}, {H::ColourColumn, "colour"},
        {H::StatusColumn, "status"}};
    QStringList out;
    const QString guid = version.at(H::GuidColumn).toString();
    for (const auto& [column, name] : named) {
        const bool text = column >= H::TitleColumn && column <= H::Other3Column;
        // Relies on the ValueField entries from Name to Other3 running in the order of the
        // columns: the title gives Name + 0 and the password Name + 2. For the folder, colour and
        // status the result means nothing and is not used, as text is false.
        const auto field = static_cast<ValueField>(int(ValueField::Name) + column - H::TitleColumn);
        // Hardened texts differ in cipher text at every save (a fresh nonce): compared opened.
        const bool same =
            H::sameValue(version.at(column), current ? current->at(column) : QVariant()) ||
            (text && current &&
             FieldCipher::sameText(version.at(column).toString().toLatin1(),
                                   current->at(column).toString().toLatin1(), key, field, guid));
        if (!current || !same)
            out << QLatin1String(name);
    }
    // A kept file means that this attachment was replaced later, so it differs even when both rows
    // have the flag set.
    const auto hasFile = [&files](AttachmentKind kind) {
        return std::any_of(files.cbegin(), files.cend(), [kind](const auto& f) { return f.kind == kind; });
    };
    const auto flagDiffers = [&](int column) {
        return !current || RowValues::toFlag(version.at(column)) != RowValues::toFlag(current->at(column));
    };
    if (hasFile(AttachmentKind::Image) || flagDiffers(H::IsImageColumn))
        out << u"picture"_s;
    if (hasFile(AttachmentKind::Audio) || flagDiffers(H::IsAudioColumn))
        out << u"voice"_s;
    return out;
}

// The job may run after this function has returned, so its arguments are captured by value. The
// history is searched by the GUID of the current row, which is why an item missing from the vault
// is an error here.
QCoro::Task<VersionsRead> readItemVersions(const std::shared_ptr<VaultDatabase>& db, qint64 itemId,
                                           std::optional<qint64> only, bool withBytes) {
    return db->run([itemId, only, withBytes](sqlite3* handle) {
        VersionsRead read;
        read.current = ItemHistory::readItemRow(handle, itemId);
        if (!read.current)
            throw StorageError("The item is not in the vault");
        read.versions = readVersions(handle, read.current->at(ItemHistory::GuidColumn).toString(), only, withBytes);
        return read;
    });
}

} // namespace

// The key is fetched once, before the first wait, and held to the end, so all versions are opened
// with the same one. The result keeps the order of readVersions, newest first.
QCoro::Task<QList<ItemVersion>> ItemHistory::versions(qint64 itemId) {
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    auto db = co_await VaultDatabase::database();
    const VersionsRead read = co_await readItemVersions(db, itemId, std::nullopt, false);
    QList<ItemVersion> out;
    out.reserve(read.versions.size());
    for (const StoredVersion& stored : read.versions) {
        ItemVersion version;
        version.versionId = stored.versionId;
        version.time = TimeStamp::toDateTime(stored.time);
        version.cause = stored.cause;
        version.values = recordOf(stored.row, *key);
        for (const KeptFile& file : stored.files)
            version.keptFiles << file.kind;
        version.differs = differences(stored.row, read.current, stored.files, *key);
        out << std::move(version);
    }
    co_return out;
}

// Puts the old values on top of the item as it is now and saves that as an ordinary update, so
// what the history does not hold stays current. Nothing is written until the version is known to
// exist and to be readable.
QCoro::Task<void> ItemHistory::restoreVersion(qint64 itemId, qint64 versionId) {
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    auto db = co_await VaultDatabase::database();
    const VersionsRead read = co_await readItemVersions(db, itemId, versionId, true);
    if (read.versions.isEmpty())
        throw StorageError("This item has no such version");
    const StoredVersion& stored = read.versions.first();
    const ItemRecord old = recordOf(stored.row, *key);
    // An unreadable field comes back empty, and saving it would overwrite a good value with
    // nothing.
    if (old.unreadable)
        throw StorageError("This version cannot be decrypted with this master password");
    // Looked up again because the item may have gone from the vault during the waits since the
    // first read.
    std::optional<ItemRecord> current = co_await ItemStore::getItem(itemId);
    if (!current)
        throw StorageError("The item is not in the vault");
    ItemRecord item = std::move(*current);
    item.name = old.name;
    item.loginName = old.loginName;
    item.password = old.password;
    item.url = old.url;
    item.other1 = old.other1;
    item.other2 = old.other2;
    item.other3 = old.other3;
    item.color = old.color;
    item.icon = old.icon;
    item.classId = old.classId;
    // The folder may have been deleted since the version was kept; the item then goes to no
    // folder, where it can still be found.
    if (item.classId != 0) {
        const bool live = co_await FolderStore::isLiveFolder(item.classId);
        if (!live)
            item.classId = 0;
    }
    // Noted before the status is overwritten, since the event after the save depends on it.
    const bool revived = item.status == STATUS_DELETED;
    if (revived) {
        item.status = STATUS_LIVE;
        item.statusChanged = true;
    }
    // A kept file comes back; a version without the attachment takes it away.
    // Either way with a new stamp, so that every computer fetches the change.
    const QDateTime now = TimeStamp::toDateTime(TimeStamp::now());
    // Each entry has three states: unset leaves the attachment alone, set without bytes removes
    // it, and set with bytes writes them.
    ItemStore::AttachmentChange changes[2];
    const std::pair<AttachmentKind, int> kinds[] = {{AttachmentKind::Image, old.isImage},
                                                    {AttachmentKind::Audio, old.isAudio}};
    for (int k = 0; k < 2; ++k) {
        const AttachmentKind kind = kinds[k].first;
        const int hadIt = kinds[k].second;
        const auto kept = std::find_if(stored.files.cbegin(), stored.files.cend(),
                                       [kind](const KeptFile& f) { return f.kind == kind; });
        const int currentFlag = kind == AttachmentKind::Image ? item.isImage : item.isAudio;
        // If the version had the attachment but holds no copy, because it was not replaced at that
        // point or the cap took the copy, the present file stays. It is removed only when the
        // version had none and the item has one now.
        if (kept != stored.files.cend())
            changes[k] = std::optional<QByteArray>(
                FieldCipher::decryptFile(kept->cipher, *key, kindName(kind), old.guid.value_or(QString())));
        else if (!hadIt && currentFlag)
            changes[k] = std::optional<QByteArray>();
        // A stamp left unset stays as stored: read back it would have lost its microseconds.
        (kind == AttachmentKind::Image ? item.imageTime : item.audioTime) =
            changes[k] ? std::optional<QDateTime>(now) : std::nullopt;
    }
    // The photo is not restored, so its stamp is left unset for the same reason.
    item.photoTime.reset();
    co_await ItemStore::updateItemWithAttachments(std::move(item), std::move(changes[0]), std::move(changes[1]),
                                                  HistoryCause::Restored);
    // The events and the sync come after the save, so that listeners and the upload see the
    // restored row, and a failed save announces nothing.
    if (revived)
        app::AppEvents::instance().fireItemStatusChanged(itemId);
    app::AppEvents::instance().fireItemUpdated();
    SyncHooks::requestSync();
}

namespace {

// Finds items with status 3 through their newest version of this one cause, so later versions with
// other causes do not hide them. An item deleted without such a version is not listed. The title
// is returned encrypted, to be opened outside the job.
QCoro::Task<QList<std::pair<DeletedItem, QVariant>>> readDeleted(const std::shared_ptr<VaultDatabase>& db) {
    return db->run([](sqlite3* handle) {
        QList<std::pair<DeletedItem, QVariant>> out;
        if (!ItemHistory::isAttached(handle))
            return out;
        SqliteStatement select(handle, u"select p.PassItemID, p.PassItemGUID, v.PassItemName, v.Time from "
                                        "main.PassItem p join history.ItemVersion v on v.PassItemGUID = "
                                        "p.PassItemGUID where p.Status = 3 and v.VersionID = (select "
                                        "max(VersionID) from history.ItemVersion w where w.PassItemGUID = "
                                        "p.PassItemGUID and w.Cause = ?) order by v.Time desc"_s);
        select.bindAll({HistoryCause::DeletedElsewhere});
        while (select.step()) {
            DeletedItem item;
            item.itemId = select.columnInt64(0);
            item.guid = select.columnText(1);
            item.deletedAt = TimeStamp::toDateTime(select.columnDouble(3));
            out.append({item, select.columnValue(2)});
        }
        return out;
    });
}

QCoro::Task<void> keepFileJob(const std::shared_ptr<VaultDatabase>& db, QString folder, QString guid,
                              AttachmentKind kind) {
    // Taken when the job is asked for and not when it runs, so a wait in the queue does not count
    // towards the 10-minute limit for joining a version.
    const double now = TimeStamp::now();
    return db->run([folder = std::move(folder), guid = std::move(guid), kind, now](sqlite3* handle) {
        ItemHistory::keepFileBeforeReplace(handle, folder, guid, kind, now);
    });
}

} // namespace

// The list is ordered by deletion, latest first. A title that cannot be opened is shown empty
// rather than ending the whole list, so the flag is not passed on.
QCoro::Task<QList<DeletedItem>> ItemHistory::deletedElsewhere() {
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    auto db = co_await VaultDatabase::database();
    const auto rows = co_await readDeleted(db);
    QList<DeletedItem> out;
    out.reserve(rows.size());
    for (const auto& [item, title] : rows) {
        DeletedItem shown = item;
        bool unreadable = false;
        shown.title = decrypted(title, *key, ValueField::Name, item.guid, unreadable);
        out << shown;
    }
    co_return out;
}

// The download must wait for this to finish, or the old file may be gone before it is read. The
// folder is determined before the first wait, so it is the one that was current at the call.
QCoro::Task<void> ItemHistory::keepFileBeforeDownload(QString guid, AttachmentKind kind) {
    const QString folder = AttachmentFiles::userFolder();
    auto db = co_await VaultDatabase::database();
    co_await keepFileJob(db, folder, std::move(guid), kind);
}

} // namespace sorvel::storage
