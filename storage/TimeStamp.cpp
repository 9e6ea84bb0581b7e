#include "TimeStamp.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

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
    // A written stamp is the double nearest to a decimal with at most six
    // fractional digits, so it may sit a hair below a millisecond boundary
    // (x.123 is stored as x.12299990...). Allowing one unit in the last place
    // keeps such values on their millisecond while still dropping, not
    // rounding, every digit below the millisecond.
    const double magnitude = std::fabs(stored);
    const long double ulpMs =
        static_cast<long double>(std::nextafter(magnitude, std::numeric_limits<double>::infinity()) -
                                 magnitude) *
        1000.0L;
    const long double ms = std::floor(static_cast<long double>(magnitude) * 1000.0L + ulpMs);
    const auto whole = static_cast<qint64>(ms);
    return QDateTime::fromMSecsSinceEpoch(stored < 0 ? -whole : whole);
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
