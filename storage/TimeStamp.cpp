#include "TimeStamp.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace sorvel::storage {

double TimeStamp::now() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Dividing gives the double nearest to the decimal "seconds.micros", so the
    // shortest text of the stamp never has more than six fractional digits.
    return static_cast<double>(micros) / 1e6;
}

double TimeStamp::fromDateTime(const QDateTime& time) {
    return static_cast<double>(time.toMSecsSinceEpoch()) / 1e3;
}

QDateTime TimeStamp::toDateTime(double stored) {
    // The plain product: for every stamp written with at most six fractional
    // digits it lands on the right millisecond (x.123 is stored a hair below,
    // but the product rounds back onto the whole number), while anything
    // below the millisecond is dropped, never rounded up.
    const double ms = std::trunc(stored * 1000.0);
    // Kept in UTC: the same instant as a local date-time, but a local one
    // made Qt read the zone file again for every value (a listing read four
    // per row). Whatever shows a time converts it then.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
}

std::optional<QDateTime> TimeStamp::toDateTime(const QVariant& stored) {
    if (!stored.isValid() || stored.isNull())
        return std::nullopt;
    bool ok = false;
    const double value = stored.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return toDateTime(value);
}

QString TimeStamp::toText(double stamp) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, stamp, std::chars_format::fixed);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

} // namespace sorvel::storage
