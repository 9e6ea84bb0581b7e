/*
 * Plain holder for a row's values, where id, value and lastUpdate may be absent.
 */
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace sorvel::storage {

// A Setting row.
struct SettingRecord {
    std::optional<qint64> id;
    QString name;
    std::optional<QString> value;
    std::optional<QDateTime> lastUpdate;
};

} // namespace sorvel::storage
