#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace sorvel::storage {

// Conversions between column values and record fields.
class RowValues {
public:
    static std::optional<qint64> toInt(const QVariant& value);
    static std::optional<QString> toText(const QVariant& value);
    // Absent and NULL read as 0.
    static int toFlag(const QVariant& value);
    static QVariant fromText(const std::optional<QString>& text);
    static QVariant fromInt(const std::optional<qint64>& value);
    static QVariant fromTime(const std::optional<QDateTime>& time);
    // The icon text of a new folder or item: its name's first character,
    // upper-cased; none for an empty name. A character outside the BMP is kept
    // whole: half of a surrogate pair cannot be stored as UTF-8.
    static std::optional<QString> iconFor(const QString& name);
    // The value of column index in row, or a null value when index is -1.
    static QVariant at(const QVariantList& row, int index) { return index < 0 ? QVariant() : row.at(index); }
};

} // namespace sorvel::storage

namespace sorvel::storage {

// The bound values of one statement. (A braced list inside a co_await
// expression trips GCC 12, so the stores build their lists through this.)
template <typename... Values> QVariantList sqlArgs(const Values&... values) {
    return QVariantList{QVariant(values)...};
}

} // namespace sorvel::storage
