#include "SettingStore.h"

#include "RowValues.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

namespace sorvel::storage {

namespace {
const QString selectByName =
    QString::fromUtf8("select SettingName, SettingValue from Setting where SettingName = ?");
}

QCoro::Task<std::optional<QString>> SettingStore::getSetting(QString name) {
    auto db = co_await VaultDatabase::database();
    const QueryResult result = co_await db->query(selectByName, sqlArgs(name));
    if (result.isEmpty())
        co_return std::nullopt;
    co_return RowValues::toText(result.rows.first().at(1));
}

QCoro::Task<void> SettingStore::setSetting(QString name, QString value) {
    auto db = co_await VaultDatabase::database();
    const QueryResult existing = co_await db->query(selectByName, sqlArgs(name));
    if (!existing.isEmpty()) {
        co_await db->execute(
            QString::fromUtf8("update Setting set SettingValue = ?, LastUpdate = ? where SettingName = ?"),
            sqlArgs(value, TimeStamp::now(), name));
    } else {
        co_await db->insert(
            QString::fromUtf8("insert or replace into Setting (SettingName, SettingValue) values (?, ?)"),
            sqlArgs(name, value));
    }
}

} // namespace sorvel::storage
