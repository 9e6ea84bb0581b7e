/*
 * Turns the rows of a PassClass query into records: the columns are found by name once, then each
 * row is read by index. Just the name is encrypted, and it needs the row's GUID to open.
 */
#include "FolderRecord.h"

#include "FieldCipher.h"
#include "RowValues.h"
#include "StorageError.h"
#include "TimeStamp.h"

namespace sorvel::storage {

QList<FolderRecord> FolderRecord::fromResult(const QueryResult& result) {
    const int id = result.columnIndex(QStringLiteral("PassClassID"));
    const int order = result.columnIndex(QStringLiteral("PassClassOrder"));
    const int name = result.columnIndex(QStringLiteral("PassClassName"));
    const int guid = result.columnIndex(QStringLiteral("PassClassGUID"));
    const int color = result.columnIndex(QStringLiteral("PassClassColor"));
    const int icon = result.columnIndex(QStringLiteral("PassClassIcon"));
    const int lastUpdate = result.columnIndex(QStringLiteral("PassClassLastUpdate"));
    const int itemCount = result.columnIndex(QStringLiteral("itemCount"));

    QList<FolderRecord> records;
    records.reserve(result.rows.size());
    for (const QVariantList& row : result.rows) {
        FolderRecord r;
        r.id = RowValues::toInt(RowValues::at(row, id));
        r.order = RowValues::toInt(RowValues::at(row, order));
        // Read ahead of the name, because a hardened name opens only with the GUID it was written
        // under. A missing GUID counts as the empty text there.
        r.guid = RowValues::toText(RowValues::at(row, guid));
        try {
            r.name =
                FieldCipher::decryptField(RowValues::toText(RowValues::at(row, name)).value_or(QString()),
                                          ValueField::FolderName, r.guid.value_or(QString()));
        } catch (const CipherError&) {
            // One damaged row must not hide every other.
            r.unreadable = true;
        }
        r.color = RowValues::toText(RowValues::at(row, color));
        r.icon = RowValues::toText(RowValues::at(row, icon));
        r.lastUpdate = TimeStamp::toDateTime(RowValues::at(row, lastUpdate));
        // A query may leave this column out, as getFolder's does; the index is then negative,
        // row.at() must not be reached, and the count stays unset rather than 0.
        if (itemCount >= 0)
            r.itemCount = RowValues::toInt(row.at(itemCount)).value_or(0);
        records << std::move(r);
    }
    return records;
}

} // namespace sorvel::storage
