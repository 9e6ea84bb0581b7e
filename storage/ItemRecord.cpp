#include "ItemRecord.h"

#include "RowValues.h"
#include "SqliteStatement.h"
#include "StorageError.h"
#include "TimeStamp.h"

namespace sorvel::storage {

namespace {

// The record's texts after the title, in the order of Sealed::texts.
QString* sealableText(ItemRecord& r, size_t index) {
    QString* const fields[] = {&r.loginName, &r.password, &r.url, &r.other1, &r.other2, &r.other3};
    return fields[index];
}

void markUnreadable(ItemRecord& r) {
    r.name = r.loginName = r.password = r.url = r.other1 = r.other2 = r.other3 = QString();
    r.unreadable = true;
    r.sealed.reset();
}

} // namespace

void ItemRecord::unseal() {
    if (!sealed)
        return;
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    const Sealed stored = std::move(*sealed);
    sealed.reset();
    try {
        for (size_t i = 0; i < stored.texts.size(); ++i)
            if (stored.texts[i])
                *sealableText(*this, i) = FieldCipher::decryptStored(*stored.texts[i], *key);
    } catch (const CipherError&) {
        markUnreadable(*this);
    }
}

QList<ItemRecord> ItemRecord::readAll(SqliteStatement& statement, const FieldCipher::Key& key, Texts texts) {
    int id = -1, classId = -1, order = -1, status = -1, name = -1, guid = -1, color = -1, icon = -1,
        lastUpdate = -1, image = -1, audio = -1, photo = -1, isImage = -1, isAudio = -1, isPhoto = -1;
    std::array<int, 6> sealable{-1, -1, -1, -1, -1, -1};
    const std::pair<const char*, int*> names[] = {
        {"PassItemID", &id},           {"PassItemClassID", &classId},     {"PassItemOrder", &order},
        {"Status", &status},           {"PassItemName", &name},           {"PassItemGUID", &guid},
        {"PassItemColor", &color},     {"PassItemIcon", &icon},           {"PassItemLastUpdate", &lastUpdate},
        {"PassItemLoginName", &sealable[0]}, {"PassItemPassword", &sealable[1]}, {"PassItemURL", &sealable[2]},
        {"PassItemOther1", &sealable[3]},    {"PassItemOther2", &sealable[4]},   {"PassItemOther3", &sealable[5]},
        {"PassItemImage", &image},     {"PassItemAudio", &audio},         {"PassItemPhoto", &photo},
        {"PassItemIsImage", &isImage}, {"PassItemIsAudio", &isAudio},     {"PassItemIsPhoto", &isPhoto}};
    for (int c = 0; c < statement.columnCount(); ++c) {
        const QString column = statement.columnName(c);
        for (const auto& [n, index] : names)
            if (column == QLatin1String(n))
                *index = c;
    }
    // How many of the sealable texts are decrypted now: none, the login, or all.
    const size_t opened = texts == Texts::Title ? 0 : texts == Texts::Listed ? 1 : sealable.size();
    auto value = [&statement](int column) {
        return column < 0 ? QVariant() : statement.columnValue(column);
    };

    QList<ItemRecord> records;
    while (statement.step()) {
        ItemRecord r;
        r.id = RowValues::toInt(value(id));
        r.classId = RowValues::toInt(value(classId)).value_or(0);
        r.order = RowValues::toInt(value(order));
        if (const auto s = RowValues::toInt(value(status)))
            r.status = static_cast<int>(*s);
        r.guid = RowValues::toText(value(guid));
        r.color = RowValues::toText(value(color));
        r.icon = RowValues::toText(value(icon));
        r.lastUpdate = TimeStamp::toDateTime(value(lastUpdate));
        r.imageTime = TimeStamp::toDateTime(value(image));
        r.audioTime = TimeStamp::toDateTime(value(audio));
        r.photoTime = TimeStamp::toDateTime(value(photo));
        r.isImage = RowValues::toFlag(value(isImage));
        r.isAudio = RowValues::toFlag(value(isAudio));
        r.isPhoto = RowValues::toFlag(value(isPhoto));
        // One damaged row must not hide every other: it is read as unreadable, all its texts empty.
        try {
            if (name >= 0)
                r.name = FieldCipher::decryptStored(statement.columnBytes(name), key);
            Sealed later;
            bool anySealed = false;
            for (size_t i = 0; i < sealable.size(); ++i) {
                if (sealable[i] < 0)
                    continue;
                if (i < opened) {
                    *sealableText(r, i) = FieldCipher::decryptStored(statement.columnBytes(sealable[i]), key);
                } else {
                    later.texts[i] = statement.columnBytes(sealable[i]);
                    anySealed = true;
                }
            }
            if (anySealed)
                r.sealed = std::move(later);
        } catch (const CipherError&) {
            markUnreadable(r);
        }
        records << std::move(r);
    }
    return records;
}

} // namespace sorvel::storage
