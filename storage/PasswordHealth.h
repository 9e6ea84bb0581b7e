#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

namespace sorvel::storage {

// One live item as the health report names it.
struct HealthEntry {
    qint64 id = 0;
    qint64 folderId = 0;
    QString title;
    QString loginName;

    bool operator==(const HealthEntry&) const = default;
};

// What a look over every live item's password found. An item is in at most
// one of empty, common and weak (in that order), and may also be reused and
// old. Trashed and deleted items are left out.
struct HealthReport {
    QList<HealthEntry> common; // in the common-password list
    QList<HealthEntry> weak;   // a strength below the yellow bar
    QList<HealthEntry> empty;
    QList<HealthEntry> old; // not changed for more than a year
    // Groups of two or more live items with the same password, largest first.
    QList<QList<HealthEntry>> reused;
    int checked = 0;
    // Rows that do not decrypt with this master password: not judged.
    int unreadable = 0;

    bool allWell() const {
        return common.isEmpty() && weak.isEmpty() && empty.isEmpty() && old.isEmpty() && reused.isEmpty();
    }
};

class PasswordHealth {
public:
    // Decrypts every live item's password once, on the database worker, and
    // judges them in memory; writes nothing. "More than a year" counts from now.
    static QCoro::Task<HealthReport> check(QDateTime now = QDateTime::currentDateTimeUtc());
};

} // namespace sorvel::storage
