/*
 * Reads and writes settings by name, with both methods starting from the same select on the exact
 * name. Writing uses that select to choose between an update and an insert.
 */
#include "SettingStore.h"

#include "RowValues.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {
const QString selectByName = u"select SettingName, SettingValue from Setting where SettingName = ?"_s;
}

QCoro::Task<std::optional<QString>> SettingStore::getSetting(QString name) {
    auto db = co_await VaultDatabase::database();
    const QueryResult result = co_await db->query(selectByName, sqlArgs(name));
    if (result.isEmpty())
        co_return std::nullopt;
    // Index 1 is SettingValue, so this depends on the column order in selectByName.
    co_return RowValues::toText(result.rows.first().at(1));
}

QCoro::Task<void> SettingStore::setSetting(QString name, QString value) {
    auto db = co_await VaultDatabase::database();
    const QueryResult existing = co_await db->query(selectByName, sqlArgs(name));
    // Only the row's existence counts here, so a row holding NULL is updated, not inserted again.
    if (!existing.isEmpty()) {
        co_await db->execute(u"update Setting set SettingValue = ?, LastUpdate = ? where SettingName = ?"_s,
                             sqlArgs(value, TimeStamp::now(), name));
    } else {
        co_await db->insert(u"insert or replace into Setting (SettingName, SettingValue) values (?, ?)"_s,
                            sqlArgs(name, value));
    }
}

} // namespace sorvel::storage
