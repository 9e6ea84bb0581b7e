/*
 * Converts between loosely typed column values and optional record fields, with an empty optional
 * and SQL NULL standing for each other both ways. Reading goes through toInt() and toText(), and
 * toFlag() builds on toInt(). The writing functions return a null QVariant when there is nothing
 * to store.
 */
#include "RowValues.h"

#include "TimeStamp.h"

namespace sorvel::storage {

std::optional<qint64> RowValues::toInt(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (ok)
        return number;
    // A real in an integer column (SQLite has no strict types).
    const double real = value.toDouble(&ok);
    // Text such as "3.7" fails the integer parse but reads as a double, and the cast drops the
    // fraction, giving 3. Text that is no number gives none.
    return ok ? std::optional<qint64>(static_cast<qint64>(real)) : std::nullopt;
}

std::optional<QString> RowValues::toText(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

int RowValues::toFlag(const QVariant& value) {
    return static_cast<int>(toInt(value).value_or(0));
}

QVariant RowValues::fromText(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant();
}

QVariant RowValues::fromInt(const std::optional<qint64>& value) {
    return value ? QVariant(*value) : QVariant();
}

QVariant RowValues::fromTime(const std::optional<QDateTime>& time) {
    // An invalid time is stored as NULL too, so it never reaches TimeStamp.
    return time && time->isValid() ? QVariant(TimeStamp::fromDateTime(*time)) : QVariant();
}

std::optional<QString> RowValues::iconFor(const QString& name) {
    if (name.isEmpty())
        return std::nullopt;
    // The size test comes first so that at(1) stays in range for a one-unit name.
    if (name.size() >= 2 && name.at(0).isHighSurrogate() && name.at(1).isLowSurrogate()) {
        const char32_t upper = QChar::toUpper(QChar::surrogateToUcs4(name.at(0), name.at(1)));
        return QString::fromUcs4(&upper, 1);
    }
    return QString(name.at(0).toUpper());
}

} // namespace sorvel::storage
