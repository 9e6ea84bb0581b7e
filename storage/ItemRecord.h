#pragma once

#include "QueryResult.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace sorvel::storage {

// A PassItem row with its seven texts decrypted.
struct ItemRecord {
    std::optional<qint64> id;
    qint64 classId = 0;
    std::optional<qint64> order;
    // Set by a caller that changed order and wants updateItem to write it.
    bool orderChanged = false;
    std::optional<int> status;
    QString name;
    std::optional<QString> guid;
    std::optional<QString> color;
    std::optional<QString> icon;
    std::optional<QDateTime> lastUpdate;
    QString loginName;
    QString password;
    QString url;
    QString other1;
    QString other2;
    QString other3;
    std::optional<QDateTime> imageTime;
    std::optional<QDateTime> audioTime;
    std::optional<QDateTime> photoTime;
    int isImage = 0;
    int isAudio = 0;
    int isPhoto = 0;
    // A text did not decrypt with this master password (written by another, or damaged): the texts
    // are left empty, and the row must not be saved over from this record.
    bool unreadable = false;

    // Reads every row of a PassItem query. Columns the query did not select keep
    // their defaults (attachment flags 0, times none).
    static QList<ItemRecord> fromResult(const QueryResult& result);

    bool operator==(const ItemRecord&) const = default;
};

} // namespace sorvel::storage
