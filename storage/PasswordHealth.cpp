#include "PasswordHealth.h"

#include "FieldCipher.h"
#include "SqliteStatement.h"
#include "StorageError.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include "CommonPasswords.h"
#include "PasswordStrength.h"

#include <QHash>
#include <QMap>

#include <sqlite3.h>

#include <algorithm>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

HealthReport judge(sqlite3* handle, const FieldCipher::Key& key, double yearAgo) {
    qsizetype live = 0;
    {
        SqliteStatement count(handle, u"select count(*) from PassItem where Status = 1"_s);
        if (count.step())
            live = count.columnInt64(0);
    }
    SqliteStatement rows(handle,
                         u"select PassItemID, PassItemClassID, PassItemName, PassItemLoginName, "
                         "PassItemPassword, PassItemLastUpdate, PassItemGUID from PassItem where Status = 1 "
                         "order by PassItemClassID, PassItemOrder"_s);
    HealthReport report;
    // Each password to the first item seen with it; a group is made only when
    // a second one shares it. The clear texts stay in this job.
    QHash<QString, qsizetype> seen;
    seen.reserve(live);
    QList<HealthEntry> firstWith;
    firstWith.reserve(live);
    QMap<qsizetype, QList<HealthEntry>> groups; // by when the password was first seen
    const auto& common = passwords::CommonPasswords::instance();
    while (rows.step()) {
        HealthEntry entry;
        entry.id = rows.columnInt64(0);
        entry.folderId = rows.columnInt64(1);
        QString password;
        try {
            const QString guid = QString::fromLatin1(rows.columnView(6));
            entry.title = FieldCipher::decryptStored(rows.columnBytes(2), key, ValueField::Name, guid);
            entry.loginName =
                FieldCipher::decryptStored(rows.columnBytes(3), key, ValueField::LoginName, guid);
            password = FieldCipher::decryptStored(rows.columnBytes(4), key, ValueField::Password, guid);
        } catch (const CipherError&) {
            ++report.unreadable;
            continue;
        }
        ++report.checked;
        if (password.isEmpty())
            report.empty << entry;
        else if (common.contains(password))
            report.common << entry;
        else if (passwords::PasswordStrength::display(passwords::PasswordStrength::estimate(password)).argb ==
                 passwords::PasswordStrength::RED)
            report.weak << entry;
        // A row never stamped counts as old: nothing says when it was last changed.
        const bool stamped = rows.columnType(5) == SQLITE_FLOAT || rows.columnType(5) == SQLITE_INTEGER;
        if (!stamped || rows.columnDouble(5) < yearAgo)
            report.old << entry;
        if (password.isEmpty())
            continue;
        const auto first = seen.constFind(password);
        if (first == seen.constEnd()) {
            seen.insert(password, firstWith.size());
            firstWith << std::move(entry);
            continue;
        }
        QList<HealthEntry>& group = groups[*first];
        if (group.isEmpty())
            group << firstWith.at(*first);
        group << std::move(entry);
    }
    for (auto& group : groups)
        report.reused << std::move(group);
    std::stable_sort(report.reused.begin(), report.reused.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return report;
}

// A plain function handing back run()'s task: inside a coroutine, GCC 12
// destroys a lambda's captures in a co_await expression twice (here the key).
QCoro::Task<HealthReport> judgeOnWorker(const std::shared_ptr<VaultDatabase>& db, double yearAgo) {
    return db->run([key = FieldCipher::sessionKey(), yearAgo](sqlite3* handle) {
        return judge(handle, *key, yearAgo);
    });
}

} // namespace

QCoro::Task<HealthReport> PasswordHealth::check(QDateTime now) {
    auto db = co_await VaultDatabase::database();
    const double yearAgo = TimeStamp::fromDateTime(now.addYears(-1));
    co_return co_await judgeOnWorker(db, yearAgo);
}

} // namespace sorvel::storage
