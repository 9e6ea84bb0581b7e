#pragma once

#include "QueryResult.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace sorvel::storage {

// A PassClass row with its name decrypted. The trash and no-folder pseudo-folders
// are records too (ids -1 and 0) but never rows.
struct FolderRecord {
    std::optional<qint64> id;
    std::optional<qint64> order;
    QString name;
    std::optional<QString> guid;
    std::optional<QString> color;
    std::optional<QString> icon;
    std::optional<QDateTime> lastUpdate;
    // Only when the query supplied a column "itemCount".
    std::optional<qint64> itemCount;
    // The name did not decrypt with this master password; it is left empty.
    bool unreadable = false;

    // Reads every row of a PassClass query; names go through decryptField.
    static QList<FolderRecord> fromResult(const QueryResult& result);

    bool operator==(const FolderRecord&) const = default;
};

} // namespace sorvel::storage
