#include "ItemRecord.h"

#include "FieldCipher.h"
#include "RowValues.h"
#include "StorageError.h"
#include "TimeStamp.h"

namespace sorvel::storage {

QList<ItemRecord> ItemRecord::fromResult(const QueryResult& result) {
    auto col = [&result](const char* name) {
        return result.columnIndex(QLatin1String(name));
    };
    const int id = col("PassItemID"), classId = col("PassItemClassID"), order = col("PassItemOrder");
    const int status = col("Status"), name = col("PassItemName"), guid = col("PassItemGUID");
    const int color = col("PassItemColor"), icon = col("PassItemIcon"),
              lastUpdate = col("PassItemLastUpdate");
    const int loginName = col("PassItemLoginName"), password = col("PassItemPassword"),
              url = col("PassItemURL");
    const int other1 = col("PassItemOther1"), other2 = col("PassItemOther2"), other3 = col("PassItemOther3");
    const int image = col("PassItemImage"), audio = col("PassItemAudio"), photo = col("PassItemPhoto");
    const int isImage = col("PassItemIsImage"), isAudio = col("PassItemIsAudio"),
              isPhoto = col("PassItemIsPhoto");

    // One damaged row must not hide every other: it is read as unreadable, all its texts empty.
    bool unreadable = false;
    auto text = [&unreadable](const QVariantList& row, int index) {
        if (unreadable)
            return QString();
        try {
            return FieldCipher::decryptField(RowValues::toText(RowValues::at(row, index)));
        } catch (const CipherError&) {
            unreadable = true;
            return QString();
        }
    };

    QList<ItemRecord> records;
    records.reserve(result.rows.size());
    for (const QVariantList& row : result.rows) {
        ItemRecord r;
        unreadable = false;
        r.id = RowValues::toInt(RowValues::at(row, id));
        r.classId = RowValues::toInt(RowValues::at(row, classId)).value_or(0);
        r.order = RowValues::toInt(RowValues::at(row, order));
        if (const auto s = RowValues::toInt(RowValues::at(row, status)))
            r.status = static_cast<int>(*s);
        r.name = text(row, name);
        r.guid = RowValues::toText(RowValues::at(row, guid));
        r.color = RowValues::toText(RowValues::at(row, color));
        r.icon = RowValues::toText(RowValues::at(row, icon));
        r.lastUpdate = TimeStamp::toDateTime(RowValues::at(row, lastUpdate));
        r.loginName = text(row, loginName);
        r.password = text(row, password);
        r.url = text(row, url);
        r.other1 = text(row, other1);
        r.other2 = text(row, other2);
        r.other3 = text(row, other3);
        r.imageTime = TimeStamp::toDateTime(RowValues::at(row, image));
        r.audioTime = TimeStamp::toDateTime(RowValues::at(row, audio));
        r.photoTime = TimeStamp::toDateTime(RowValues::at(row, photo));
        r.isImage = RowValues::toFlag(RowValues::at(row, isImage));
        r.isAudio = RowValues::toFlag(RowValues::at(row, isAudio));
        r.isPhoto = RowValues::toFlag(RowValues::at(row, isPhoto));
        if (unreadable) {
            r.name = r.loginName = r.password = r.url = r.other1 = r.other2 = r.other3 = QString();
            r.unreadable = true;
        }
        records << std::move(r);
    }
    return records;
}

} // namespace sorvel::storage
