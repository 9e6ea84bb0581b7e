#pragma once

#include <QList>
#include <QStringList>
#include <QVariant>

namespace sorvel::storage {

// The rows of one query as the engine returned them. NULL is a null QVariant,
// integers are qint64, reals double, texts QString and blobs QByteArray.
struct QueryResult {
    QStringList columns;
    QList<QVariantList> rows;

    // Index of a result column by its name (exact), or -1 when the query did not select it.
    int columnIndex(const QString& name) const { return static_cast<int>(columns.indexOf(name)); }
    bool isEmpty() const { return rows.isEmpty(); }
    qsizetype size() const { return rows.size(); }
};

} // namespace sorvel::storage
