/*
 * Turns the rows of a PassItem statement into records, opening as many of the encrypted texts as
 * the caller asks for. readAll finds the columns by name once, then for each row reads the GUID
 * and title, applies the filter, and decrypts or packs the other texts; unseal later opens the
 * packed ones. Both number those texts 0 to 5, and the helpers, the column array and the bits of
 * Sealed::which must all keep that one order. A CipherError does not reach the caller: it leaves a
 * record marked unreadable with empty texts.
 */
#include "ItemRecord.h"

#include "RowValues.h"
#include "SqliteStatement.h"
#include "StorageError.h"
#include "TimeStamp.h"

#include <sqlite3.h>

#include <cmath>

namespace sorvel::storage {

namespace {

// The record's texts after the title, in the order of Sealed::texts.
QString* sealableText(ItemRecord& r, size_t index) {
    // The index is not checked and must be 0 to 5. The pointer leads into r itself, so it is good
    // only while r stays where it is.
    QString* const fields[] = {&r.loginName, &r.password, &r.url, &r.other1, &r.other2, &r.other3};
    return fields[index];
}

ValueField sealableField(size_t index) {
    // Counts on the enumerators from LoginName to Other3 being consecutive and in the order of
    // sealableText: index 1 has to give Password, the field insertItem encrypts that text with.
    return static_cast<ValueField>(static_cast<int>(ValueField::LoginName) + static_cast<int>(index));
}

void markUnreadable(ItemRecord& r) {
    // Texts that did decrypt are emptied too, so an unreadable record is never half filled.
    r.name = r.loginName = r.password = r.url = r.other1 = r.other2 = r.other3 = QString();
    r.unreadable = true;
    r.sealed.reset();
}

} // namespace

void ItemRecord::unseal() {
    if (!sealed)
        return;
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    const Sealed kept = std::move(*sealed);
    // Moving from the optional's value leaves the optional set, and updateStatement refuses a
    // record that still has one.
    sealed.reset();
    try {
        qsizetype from = 0;
        for (size_t i = 0; i < 6; ++i) {
            // A text without a bit has no entry in the buffer, so the position stays put. After a
            // listing that opened the login, which is 62 (bits 1 to 5) and the first entry is the
            // password.
            if (!(kept.which & (1u << i)))
                continue;
            const qsizetype end = kept.stored.indexOf('\n', from);
            if (end < 0)
                throw CipherError("A sealed text is missing");
            *sealableText(*this, i) = FieldCipher::decryptStored(kept.stored.mid(from, end - from), *key,
                                                                 sealableField(i), guid.value_or(QString()));
            from = end + 1;
        }
    } catch (const CipherError&) {
        markUnreadable(*this);
    }
}

QList<ItemRecord> ItemRecord::readAll(SqliteStatement& statement, const FieldCipher::Key& key, Texts texts,
                                      const std::function<bool(const QString&)>& keepTitle) {
    int id = -1, classId = -1, order = -1, status = -1, name = -1, guid = -1, color = -1, icon = -1,
        lastUpdate = -1, image = -1, audio = -1, photo = -1, isImage = -1, isAudio = -1, isPhoto = -1;
    // -1 means the statement did not select the column.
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
    // Numbers as the engine holds them, without a detour through QVariant
    // (which cost as much as a decryption per row); anything else as
    // RowValues and TimeStamp read it.
    auto integer = [&statement](int column) -> std::optional<qint64> {
        if (column < 0)
            return std::nullopt;
        if (statement.columnType(column) == SQLITE_INTEGER)
            return statement.columnInt64(column);
        return RowValues::toInt(statement.columnValue(column));
    };
    auto stamp = [&statement](int column) -> std::optional<QDateTime> {
        if (column < 0)
            return std::nullopt;
        const int type = statement.columnType(column);
        if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
            const double value = statement.columnDouble(column);
            if (std::isfinite(value))
                return TimeStamp::toDateTime(value);
        }
        return TimeStamp::toDateTime(statement.columnValue(column));
    };
    auto text = [&statement](int column) -> std::optional<QString> {
        // NULL gives no value, while an empty text gives an empty string.
        if (column < 0 || statement.isNull(column))
            return std::nullopt;
        return QString::fromUtf8(statement.columnView(column));
    };

    QList<ItemRecord> records;
    while (statement.step()) {
        ItemRecord r;
        // The GUID, which a hardened value is bound to; then the title: a search drops most rows
        // on it alone.
        r.guid = text(guid);
        const QString place = r.guid.value_or(QString());
        try {
            if (name >= 0)
                r.name =
                    FieldCipher::decryptStored(statement.columnBytes(name), key, ValueField::Name, place);
        } catch (const CipherError&) {
            // The name stays empty and the filter still sees it, so a search for a non-empty text
            // drops this row.
            r.unreadable = true;
        }
        if (keepTitle && !keepTitle(r.name))
            continue;
        r.id = integer(id);
        r.classId = integer(classId).value_or(0);
        r.order = integer(order);
        if (const auto s = integer(status))
            r.status = static_cast<int>(*s);
        r.color = text(color);
        r.icon = text(icon);
        r.lastUpdate = stamp(lastUpdate);
        r.imageTime = stamp(image);
        r.audioTime = stamp(audio);
        r.photoTime = stamp(photo);
        r.isImage = static_cast<int>(integer(isImage).value_or(0));
        r.isAudio = static_cast<int>(integer(isAudio).value_or(0));
        r.isPhoto = static_cast<int>(integer(isPhoto).value_or(0));
        // One damaged row must not hide every other: it is read as unreadable, all its texts empty.
        try {
            // Joins the path of a text that fails below. The id, order, status and times read
            // above survive, so the row can still be listed.
            if (r.unreadable)
                throw CipherError("The title does not decrypt");
            Sealed later;
            for (size_t i = 0; i < sealable.size(); ++i) {
                if (sealable[i] < 0)
                    continue;
                if (i < opened) {
                    *sealableText(r, i) = FieldCipher::decryptStored(statement.columnBytes(sealable[i]), key,
                                                                     sealableField(i), place);
                } else {
                    // True only before the first append, since even an empty text adds its line
                    // feed.
                    if (later.stored.isEmpty())
                        later.stored.reserve(512);
                    later.stored.append(statement.columnView(sealable[i]));
                    later.stored.append('\n');
                    later.which |= static_cast<quint8>(1u << i);
                }
            }
            // With Texts::All no bit is set and sealed stays empty, as saving requires.
            if (later.which)
                r.sealed = std::move(later);
        } catch (const CipherError&) {
            markUnreadable(r);
        }
        records << std::move(r);
    }
    return records;
}

} // namespace sorvel::storage
