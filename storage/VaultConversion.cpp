/*
 * Rewrites a vault's encrypted texts, kept file versions and attachment files into the hardened
 * form, decrypting each value and encrypting it again with its field or kind and its GUID. The
 * full conversion is one database job: main tables and settings commit together, the history
 * follows in its own transaction, then the files on disk, and compaction comes last. Progress is
 * not recorded anywhere; a value's own form tells whether it is done, so a repeated run picks up
 * what is left. The upload helpers stand apart: they work on values in memory, accept either form
 * and let a failed decryption reach the caller.
 */
#include "VaultConversion.h"

#include "AttachmentFiles.h"
#include "ItemHistory.h"
#include "RowValues.h"
#include "SqliteStatement.h"
#include "StorageError.h"
#include "StorageLog.h"
#include "VaultDatabase.h"

#include <QFile>

#include <sqlite3.h>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

constexpr int BATCH = 1000;

// The hardened form of a stored text; already hardened, empty or unreadable ones stay as they are.
std::optional<QString> converted(const QByteArray& stored, const FieldCipher::Key& key, ValueField field,
                                 const QString& guid) {
    // An empty result tells convertTable to queue no update, so the row keeps its exact stored
    // bytes.
    if (stored.isEmpty() || FieldCipher::isHardenedText(stored))
        return std::nullopt;
    // Hardened texts have been turned away above, so decryption here needs no field or GUID; only
    // the new form is given them.
    try {
        return FieldCipher::encryptStored(FieldCipher::decryptStored(stored, key), key, field, guid);
    } catch (const CipherError&) {
        // Written under another password or damaged: it opens no better in either form.
        return std::nullopt;
    }
}

// Runs a statement to its end when its rows are of no interest. One bound but never stepped would
// change nothing.
void stepAll(SqliteStatement& statement) {
    while (statement.step()) {
    }
}

// Converts a table's texts in batches by key: each row is read, converted and written back.
// columns: the key, the GUID, then the texts with their fields.
void convertTable(sqlite3* handle, const FieldCipher::Key& key, const QString& table, const QString& idColumn,
                  const QString& guidColumn, const QList<std::pair<QString, ValueField>>& texts) {
    // Selected in the order of texts, so that text i is found in result column 2 + i, behind the
    // key and the GUID.
    QStringList names;
    for (const auto& text : texts)
        names << text.first;
    // Table and column names cannot be bound as SQL parameters, so they are joined into the text
    // and must come from constants in the code, as they do in the callers here. Paging goes by the
    // last key seen rather than by an offset, so each batch starts directly at its first row.
    SqliteStatement select(handle, u"select "_s + idColumn + u", "_s + guidColumn + u", "_s +
                                       names.join(u", ") + u" from "_s + table + u" where "_s + idColumn +
                                       u" > ? order by "_s + idColumn + u" limit "_s +
                                       QString::number(BATCH));
    // The comparison in the query is strict, so the start lies below zero and negative keys as
    // well.
    qint64 after = std::numeric_limits<qint64>::min();
    while (true) {
        struct Change {
            qint64 id;
            int column;
            QString value;
        };
        // Changes are gathered first and written once the select has run out of rows, so the table
        // is not updated under the cursor reading it. This also bounds memory to the texts of one
        // batch.
        QList<Change> changes;
        int seen = 0;
        select.reset();
        select.bindAll({after});
        while (select.step()) {
            // Counts rows read, not rows changed: a full batch of already hardened rows queues
            // nothing, yet more rows may follow it.
            ++seen;
            // Rows come in ascending key order, so after the loop this holds the highest key of
            // the batch, where the next one continues.
            after = select.columnInt64(0);
            const QString guid = QString::fromLatin1(select.columnView(1));
            for (int i = 0; i < texts.size(); ++i)
                if (auto value = converted(select.columnBytes(2 + i), key, texts.at(i).second, guid))
                    changes.append({after, i, std::move(*value)});
        }
        for (const Change& change : changes) {
            // Each change sets one column, so untouched texts of the same row are not rewritten.
            // An item with all seven texts in the old form takes seven updates.
            SqliteStatement update(handle,
                                   u"update "_s + table + u" set "_s + texts.at(change.column).first +
                                       u" = ? where "_s + idColumn + u" = ?"_s,
                                   SqliteStatement::Kept);
            update.bindAll({change.value, change.id});
            stepAll(update);
        }
        // A short batch is the last. With 2500 rows the batches are 1000, 1000 and 500; with
        // exactly 2000 a third, empty one ends the loop.
        if (seen < BATCH)
            break;
    }
}

// Shared by PassItem and history.ItemVersion, which must therefore both have these column names.
// The field beside each name goes into the encryption, so a wrong pairing would bind a text to the
// wrong place.
const QList<std::pair<QString, ValueField>>& itemTexts() {
    static const QList<std::pair<QString, ValueField>> texts{
        {u"PassItemName"_s, ValueField::Name},         {u"PassItemLoginName"_s, ValueField::LoginName},
        {u"PassItemPassword"_s, ValueField::Password}, {u"PassItemURL"_s, ValueField::Url},
        {u"PassItemOther1"_s, ValueField::Other1},     {u"PassItemOther2"_s, ValueField::Other2},
        {u"PassItemOther3"_s, ValueField::Other3}};
    return texts;
}

// Deletes every row of that name before inserting, so duplicates collapse into one and a missing
// row needs no special case. Without a value the setting is simply removed. The two statements
// belong inside the caller's transaction, or a failure between them would lose the setting.
void setSetting(sqlite3* handle, const char* name, const std::optional<QString>& value) {
    SqliteStatement remove(handle, u"delete from Setting where SettingName = ?"_s);
    remove.bindAll({QString::fromLatin1(name)});
    stepAll(remove);
    if (!value)
        return;
    // The row gets a new SettingID; settings are found by name here. The time is in whole seconds
    // since the epoch, the unit of TimeStamp without a fraction.
    SqliteStatement insert(handle,
                           u"insert into Setting (SettingName, SettingValue, SettingEncrypt, LastUpdate) "
                           "values (?, ?, 0, strftime('%s', 'now'))"_s);
    insert.bindAll({QString::fromLatin1(name), *value});
    stepAll(insert);
}

void exec(sqlite3* handle, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied before the message is freed. SQLite may give no message, and then the text for
        // the result code serves.
        const std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DatabaseError("SQLite error: " + text, rc);
    }
}

// Goes by the item rows, not by the folder's contents: files of items without a flag set are not
// touched. A failure other than a CipherError ends the run, and the files replaced so far are
// recognised by their form the next time.
void convertFiles(sqlite3* handle, const FieldCipher::Key& key, const QString& folder) {
    SqliteStatement select(
        handle, u"select PassItemGUID, PassItemIsImage, PassItemIsAudio, PassItemIsPhoto from "
                "PassItem where PassItemIsImage = 1 or PassItemIsAudio = 1 or PassItemIsPhoto = 1"_s);
    int converted = 0;
    while (select.step()) {
        const QString guid = select.columnText(0);
        // The GUID becomes part of a file path below, so only a well-formed one may pass.
        if (!AttachmentFiles::isWellFormedGuid(guid))
            continue;
        const std::pair<AttachmentKind, const char*> kinds[] = {{AttachmentKind::Image, "_i.l"},
                                                                {AttachmentKind::Audio, "_a.l"},
                                                                {AttachmentKind::Photo, "_p.l"}};
        // The order of kinds matches the three flag columns, which begin at column 1: k = 2 reads
        // PassItemIsPhoto and opens the file ending in _p.l.
        for (int k = 0; k < 3; ++k) {
            if (select.columnInt64(1 + k) != 1)
                continue;
            const QString path = folder + u'/' + guid + QLatin1String(kinds[k].second);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue; // not here yet: it arrives from the service in the new form
            const QByteArray cipher = file.readAll();
            file.close();
            if (FieldCipher::isHardenedFile(cipher))
                continue;
            try {
                // The whole file is decrypted before anything is written, so one that does not
                // open keeps its old contents.
                const QByteArray clear =
                    FieldCipher::decryptFile(cipher, key, kindName(kinds[k].first), guid);
                AttachmentFiles::writeFileAtomically(
                    path, FieldCipher::encryptFile(clear, key, kindName(kinds[k].first), guid));
                ++converted;
            } catch (const CipherError&) {
                qCWarning(lcStorage) << "an attachment file that does not decrypt was left as it is";
            }
        }
    }
    qCInfo(lcStorage) << "converted" << converted << "attachment files";
}

void convertHistory(sqlite3* handle, const FieldCipher::Key& key) {
    if (!ItemHistory::isAttached(handle))
        return;
    // Separate from the main tables' transaction, which has committed by now: a failure here
    // undoes none of that work.
    runInTransaction(handle, [&] {
        convertTable(handle, key, u"history.ItemVersion"_s, u"VersionID"_s, u"PassItemGUID"_s, itemTexts());
        convertTable(handle, key, u"history.FolderVersion"_s, u"VersionID"_s, u"PassClassGUID"_s,
                     {{u"PassClassName"_s, ValueField::FolderName}});
        // Kept files, bound to their item as the files are.
        SqliteStatement select(
            handle, u"select f.VersionID, f.Kind, f.Cipher, v.PassItemGUID from history.FileVersion "
                    "f join history.ItemVersion v on v.VersionID = f.VersionID"_s);
        struct Change {
            qint64 version;
            qint64 kind;
            QByteArray cipher;
        };
        QList<Change> changes;
        // Kept files are large: written back in small groups.
        const auto writeBack = [&] {
            // Size is set along with Cipher, since the new form need not have the old one's
            // length. The raw kind number is part of the row's key here, which is why Change
            // carries it.
            for (const Change& c : changes) {
                SqliteStatement update(handle,
                                       u"update history.FileVersion set Cipher = ?, Size = ? where "
                                       "VersionID = ? and Kind = ?"_s,
                                       SqliteStatement::Kept);
                update.bindAll({c.cipher, qint64(c.cipher.size()), c.version, c.kind});
                stepAll(update);
            }
            changes.clear();
        };
        while (select.step()) {
            const QByteArray cipher = select.columnBytes(2);
            // The select is still open while groups are written back, so a row updated meanwhile
            // could turn up again; this check then passes over it.
            if (FieldCipher::isHardenedFile(cipher))
                continue;
            const qint64 kind = select.columnInt64(1);
            // Kind 1 is audio, 2 is a photo and any other number is taken as an image. The name
            // goes into both decryption and encryption.
            const AttachmentKind attachment = kind == 1   ? AttachmentKind::Audio
                                              : kind == 2 ? AttachmentKind::Photo
                                                          : AttachmentKind::Image;
            try {
                const QString guid = select.columnText(3);
                const QByteArray clear = FieldCipher::decryptFile(cipher, key, kindName(attachment), guid);
                changes.append({select.columnInt64(0), kind,
                                FieldCipher::encryptFile(clear, key, kindName(attachment), guid)});
            } catch (const CipherError&) {
            }
            // At most 16 rewritten files wait in memory. With 35 to convert, groups go out after
            // 16 and 32, and the call behind the loop writes the last 3.
            if (changes.size() >= 16)
                writeBack();
        }
        writeBack();
    });
}

} // namespace

namespace {

// A plain function handing back run()'s task: GCC 12 destroys the captures of a lambda in a
// co_await expression twice.
QCoro::Task<void> convertJob(const std::shared_ptr<VaultDatabase>& db, FieldCipher::SharedKey key,
                             QString check, QString kdf, QString folder) {
    // Everything is captured by value because the job runs on the worker, possibly after this
    // function has returned.
    return db->run([key, check, kdf, folder](sqlite3* handle) {
        // The check and the derivation must commit with the texts: a vault holding one without the
        // other would have a check that does not fit its contents.
        runInTransaction(handle, [&] {
            convertTable(handle, *key, u"PassClass"_s, u"PassClassID"_s, u"PassClassGUID"_s,
                         {{u"PassClassName"_s, ValueField::FolderName}});
            convertTable(handle, *key, u"PassItem"_s, u"PassItemID"_s, u"PassItemGUID"_s, itemTexts());
            setSetting(handle, "Password", check);
            setSetting(handle, "Kdf", kdf);
            setSetting(handle, VaultConversion::PENDING_SETTING, std::nullopt);
            setSetting(handle, VaultConversion::CHANGED_SETTING, std::nullopt);
        });
        convertHistory(handle, *key);
        convertFiles(handle, *key, folder);
        // The old cipher texts leave the free pages and the write-ahead logs.
        exec(handle, "PRAGMA main.wal_checkpoint(TRUNCATE)");
        // SQLite refuses VACUUM inside a transaction, so the compaction has to stay behind both
        // committed ones.
        exec(handle, "VACUUM main");
        if (ItemHistory::isAttached(handle)) {
            exec(handle, "PRAGMA history.wal_checkpoint(TRUNCATE)");
            exec(handle, "VACUUM history");
        }
        // In write-ahead mode VACUUM itself writes the rebuilt pages through the log, so main's
        // log is emptied a second time.
        exec(handle, "PRAGMA main.wal_checkpoint(TRUNCATE)");
    });
}

} // namespace

// Opens the signed-in user's vault if none is open yet, and fails with a DatabaseError when nobody
// is signed in. The key is checked before that, so a wrong call changes nothing.
QCoro::Task<void> VaultConversion::convertVault(FieldCipher::SharedKey key, QString check, QString kdf) {
    if (!key || !key->hardened())
        throw StorageError("A vault is converted under a hardened account's key");
    const QString folder = AttachmentFiles::userFolder();
    auto db = co_await VaultDatabase::database();
    co_await convertJob(db, std::move(key), std::move(check), std::move(kdf), folder);
}

// Changes the rows in place and writes nothing to the database. Unlike the full conversion it does
// not skip a text that fails to decrypt: the CipherError leaves the method, with earlier rows
// already rewritten, so the result must not be used then.
void VaultConversion::hardenRows(QueryResult& rows, const FieldCipher::Key& key, bool items) {
    // Named as the wire objects' keys, as SyncStore reads them for an upload.
    const int guidColumn = rows.columnIndex(u"GUID"_s);
    QList<std::pair<int, ValueField>> texts;
    if (items) {
        const std::pair<const char*, ValueField> names[] = {
            {"name", ValueField::Name},         {"loginName", ValueField::LoginName},
            {"password", ValueField::Password}, {"url", ValueField::Url},
            {"other1", ValueField::Other1},     {"other2", ValueField::Other2},
            {"other3", ValueField::Other3}};
        for (const auto& [name, field] : names)
            texts.append({rows.columnIndex(QString::fromLatin1(name)), field});
    } else {
        texts.append({rows.columnIndex(u"name"_s), ValueField::FolderName});
    }
    for (QVariantList& row : rows.rows) {
        const QString guid = guidColumn >= 0 ? row.at(guidColumn).toString() : QString();
        for (const auto& [column, field] : texts) {
            // A column missing from the result has a negative index. NULL stays NULL instead of
            // becoming an encrypted empty text.
            if (column < 0 || row.at(column).isNull())
                continue;
            const QByteArray stored = row.at(column).toString().toLatin1();
            if (stored.isEmpty())
                continue;
            // The field and GUID are passed to decryption too, as the text may already be in the
            // hardened form, which is bound to them.
            row[column] = FieldCipher::encryptStored(FieldCipher::decryptStored(stored, key, field, guid),
                                                     key, field, guid);
        }
    }
}

// Works on bytes alone and leaves the file on disk as it was. The same kind and GUID serve both
// directions, and a CipherError goes to the caller.
QByteArray VaultConversion::hardenFile(const QByteArray& cipher, const FieldCipher::Key& key,
                                       QLatin1StringView kind, const QString& guid) {
    return FieldCipher::encryptFile(FieldCipher::decryptFile(cipher, key, kind, guid), key, kind, guid);
}

} // namespace sorvel::storage
