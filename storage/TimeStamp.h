#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>

namespace sorvel::storage {

// The encoding of every date column: seconds since the Unix epoch as a real
// number whose fraction holds the microseconds; read back truncated to whole
// milliseconds, as a UTC date-time (to be shown in local time).
class TimeStamp {
public:
    // The current time as a stored number.
    static double now();
    // The number for a date-time (millisecond precision).
    static double fromDateTime(const QDateTime& time);
    // A stored column value: NULL (or anything not a number) reads as none.
    static std::optional<QDateTime> toDateTime(const QVariant& stored);
    static QDateTime toDateTime(double stored);
    // The shortest decimal text that reads back as the same number.
    static QString toText(double stamp);
};

} // namespace sorvel::storage
