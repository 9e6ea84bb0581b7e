#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace sorvel::app {

// Short diagnostic lines about failures the user met, one plain-text file per
// local day under the data folder. Never holds a secret.
class AppLog {
public:
    // The log folder, ending with "/"; created (with parents) on every call.
    static QString logFolder();

    // Appends "<local date-time> - [tag] message\n" to today's file. A line
    // that cannot be written is dropped with a warning on the debug console;
    // logging must never take the program down. Returns whether it was written.
    static bool writeLog(const QString& tag, const std::optional<QString>& message);

    // Deletes files dated eight or more days before now. Stops at the first
    // name whose date parts are not whole numbers and keeps what is left.
    static void purgeOldLogs(const QDateTime& now = QDateTime::currentDateTime());

    // "2023-12-14 09:05:07.123456": milliseconds always, microseconds unless
    // the sub-millisecond part is zero.
    static QString formatTimestamp(const QDateTime& local, int microsWithinMilli);
    static QString fileNameFor(const QDate& day);
};

} // namespace sorvel::app
