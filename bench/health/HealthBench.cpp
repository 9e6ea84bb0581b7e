// Times the password health report over 10,000 items (a size may be given as
// the argument) against its floor: the same rows read through the SQLite C
// API and their title, login and password decrypted with one key.
//
// Runs in a throw-away data folder; prints one final "RESULT" line.

#include "../support/BenchSupport.h"
#include "FieldCipher.h"
#include "ItemStore.h"
#include "PasswordHealth.h"
#include "SqliteStatement.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel;
using namespace sorvel::storage;
using bench::median;
using bench::run;

namespace {

// Odd, so the median is one run's own time, and up to three slow runs cannot drag it upwards.
constexpr int RUNS = 7;

// The floor: every live row's title, login and password decrypted.
int rawDecrypt(const QString& path) {
    // Fetched once and used for every row, so the floor holds no cost for looking the key up
    // again.
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    sqlite3* db = nullptr;
    // Each call opens its own read-only connection beside the open vault, so opening and preparing
    // count towards the floor too.
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Keeps the sort for the "order by" in memory instead of a temporary file, so disk speed does
    // not blur the floor.
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "select PassItemID, PassItemClassID, PassItemName, PassItemLoginName, PassItemPassword, "
                       "PassItemLastUpdate from PassItem where Status = 1 order by PassItemClassID, PassItemOrder",
                       -1, &st, nullptr);
    int rows = 0;
    qsizetype checksum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Columns 2, 3 and 4 are the title, login and password; the ids and the time stamp are
        // selected but not read out here.
        for (int c : {2, 3, 4}) {
            const QByteArray stored(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                    sqlite3_column_bytes(st, c));
            checksum += FieldCipher::decryptStored(stored, *key).size();
        }
        ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Using the checksum keeps the decryption from being work without a result. If no text came
    // out at all, also for an empty table, the answer is -1 instead of a row count, which main
    // takes as a failure.
    return checksum > 0 ? rows : -1;
}

} // namespace

int main(int argc, char** argv) {
    sorvel::bench::onOneProcessor();
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QCoreApplication app(argc, argv);
    if (!bench::initSqlite())
        return 1;
    const int itemCount = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    bench::openBenchVault(QStringLiteral("health@example.com"));

    // One in twenty passwords common, one in ten reused, the rest generated.
    QRandomGenerator random(20261217);
    // A fixed seed gives the same generated passwords on every start. The test for 20 comes before
    // the one for 10: with 10,000 items, 500 get "123456", and 1,000 share five passwords, since n
    // % 50 can only be 1, 11, 21, 31 or 41 there. Items 11 and 61 both get "Shared-Pass-11!".
    QList<QVariantList> rows;
    const double now = TimeStamp::now();
    for (int n = 0; n < itemCount; ++n) {
        const QString password = n % 20 == 0   ? QStringLiteral("123456")
                                 : n % 10 == 1 ? QStringLiteral("Shared-Pass-%1!").arg(n % 50)
                                               : QString::number(random.generate64(), 36) + QStringLiteral("#A");
        // The order must match the column list of the insert below, as the values are bound by
        // position. Every seventh item is dated 400 days back (1,429 of 10,000), which gives the
        // report old passwords to find.
        rows << QVariantList{FieldCipher::encryptField(QStringLiteral("Service %1").arg(n)),
                             FieldCipher::encryptField(QStringLiteral("person.%1@example.com").arg(n)),
                             FieldCipher::encryptField(password), n % 50, n + 1,
                             n % 7 == 0 ? now - 400 * 86400.0 : now};
    }
    auto db = run(VaultDatabase::database());
    // The rows are moved into the task rather than copied, and a single transaction spares a
    // commit per row.
    run(db->run([rows = std::move(rows)](sqlite3* handle) {
        runInTransaction(handle, [&] {
            SqliteStatement insert(handle, QStringLiteral("insert into PassItem (PassItemName, PassItemLoginName, "
                                                          "PassItemPassword, PassItemClassID, PassItemOrder, "
                                                          "PassItemLastUpdate, Status) values (?, ?, ?, ?, ?, ?, 1)"));
            for (const QVariantList& row : rows) {
                insert.bindAll(row);
                while (insert.step()) {
                }
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so this must come before the next bindAll.
                insert.reset();
            }
        });
    }));
    // As an unlock finds the vault: closed and opened again.
    db.reset();
    VaultDatabase::closeVault();
    // Lets the worker's outstanding tasks finish before the vault is opened again.
    VaultDatabase::worker().waitForDone();
    run(VaultDatabase::openVault());

    const QString path = VaultDatabase::vaultFilePath(QStringLiteral("health@example.com"));
    QList<double> checks, floors;
    HealthReport report;
    // Report and floor take turns, so a change in the machine's load during the runs touches both
    // series.
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        report = run(PasswordHealth::check());
        checks << timer.nsecsElapsed() / 1e6;
        timer.restart();
        // The floor must have read exactly the rows that were inserted; with another count the two
        // times would not describe the same work, and the program ends with 2.
        if (rawDecrypt(path) != itemCount)
            return 2;
        floors << timer.nsecsElapsed() / 1e6;
    }
    const double healthMs = median(checks);
    const double floorMs = median(floors);
    std::printf("health of %d items: %d common, %d weak, %d old, %d reused groups; median %.1f ms over %d runs; "
                "floor (raw SELECT + three decryptions per row) %.1f ms; target ratio 2.0\n",
                itemCount, int(report.common.size()), int(report.weak.size()), int(report.old.size()),
                int(report.reused.size()), healthMs, RUNS, floorMs);
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    // The ratio is that of the two medians. It is only printed: a figure above the target does not
    // change the exit code.
    std::printf("RESULT health_ms=%.1f floor_ms=%.1f ratio=%.2f\n", healthMs, floorMs, healthMs / floorMs);
    return 0;
}
