// Times the search across every folder over 10,000 items in 50 folders (a
// size may be given as the argument): reading its index against the decrypt
// floor (the same rows read through the SQLite C API and their title, login
// and link decrypted with one key), and one keystroke, a search of the typed
// prefix with the popup's row limit.
//
// Runs in a throw-away data folder; prints one final "RESULT" line.

#include "../support/BenchSupport.h"
#include "FieldCipher.h"
#include "SearchIndex.h"
#include "SqliteStatement.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>

using namespace sorvel;
using namespace sorvel::storage;
using bench::median;
using bench::run;

namespace {

constexpr int RUNS = 7;
constexpr int ROW_LIMIT = 100; // as the popup asks

// Reads the rows over a connection of its own and returns their count, or -1 when nothing was
// decrypted, which includes an empty table. The caller compares the count with the number of items
// it inserted.
int rawDecrypt(const QString& path) {
    // The key is fetched once, before the loop, so the cost per row is the read and three
    // decryptions.
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "select PassItemID, PassItemClassID, PassItemName, PassItemLoginName, PassItemURL "
                       "from PassItem where Status = 1 order by PassItemClassID, PassItemOrder",
                       -1, &st, nullptr);
    int rows = 0;
    // Adding up the decrypted sizes makes use of each result and shows at the end that some text
    // came out.
    qsizetype checksum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Columns 2, 3 and 4 are the name, login and link; the two ids before them are selected
        // but not read.
        for (int c : {2, 3, 4}) {
            const QByteArray stored(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                    sqlite3_column_bytes(st, c));
            checksum += FieldCipher::decryptStored(stored, *key).size();
        }
        ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return checksum > 0 ? rows : -1;
}

} // namespace

int main(int argc, char** argv) {
    sorvel::bench::onOneProcessor();
    // Declared before the application and the database handle, so the folder is removed after both
    // are gone.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QCoreApplication app(argc, argv);
    if (!bench::initSqlite())
        return 1;
    // An argument that is not a number becomes 0, and the run then ends with code 2 at the first
    // row count check.
    const int itemCount = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const QString email = QStringLiteral("search@example.com");
    bench::openBenchVault(email);

    // Titles and logins as people keep them: some with accents, some not ASCII.
    const QStringList names{QStringLiteral("Café"),   QStringLiteral("Bank"),    QStringLiteral("Forum"),
                            QStringLiteral("Mail"),   QStringLiteral("Zoë's shop"), QStringLiteral("メール"),
                            QStringLiteral("Router"), QStringLiteral("Straße")};
    QList<QVariantList> rows;
    const double now = TimeStamp::now();
    for (int n = 0; n < itemCount; ++n) {
        const QString name = names.at(n % names.size());
        rows << QVariantList{FieldCipher::encryptField(QStringLiteral("%1 %2").arg(name).arg(n)),
                             FieldCipher::encryptField(QStringLiteral("person.%1@example.com").arg(n)),
                             FieldCipher::encryptField(QStringLiteral("https://site%1.example/login").arg(n % 700)),
                             n % 50 + 1, n + 1, now};
    }
    auto db = run(VaultDatabase::database());
    run(db->run([rows = std::move(rows)](sqlite3* handle) {
        // One transaction covers the whole insert; without it SQLite would commit each row on its
        // own, which is far slower.
        runInTransaction(handle, [&] {
            SqliteStatement insert(handle, QStringLiteral("insert into PassItem (PassItemName, PassItemLoginName, "
                                                          "PassItemURL, PassItemClassID, PassItemOrder, "
                                                          "PassItemLastUpdate, Status) values (?, ?, ?, ?, ?, ?, 1)"));
            for (const QVariantList& row : rows) {
                insert.bindAll(row);
                while (insert.step()) {
                }
                // The statement is prepared once, and the reset lets it take the next row's
                // values.
                insert.reset();
            }
        });
    }));
    // As an unlock finds the vault: closed and opened again.
    db.reset();
    VaultDatabase::closeVault();
    // Lets work still on the worker finish before the vault is opened again.
    VaultDatabase::worker().waitForDone();
    run(VaultDatabase::openVault());

    const QString path = VaultDatabase::vaultFilePath(email);
    QList<double> builds, floors;
    // Replaced by each run; the index of the last one serves the keystroke searches.
    SearchIndex index;
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        index = run(SearchIndex::build());
        builds << timer.nsecsElapsed() / 1e6;
        timer.restart();
        // The time covers opening and closing the raw connection too. The count check makes sure
        // that the floor was measured over the same number of rows.
        if (rawDecrypt(path) != itemCount)
            return 2;
        floors << timer.nsecsElapsed() / 1e6;
    }
    // An index that misses rows would make the build look faster than it is.
    if (index.size() != itemCount)
        return 3;

    // Typed letter by letter: common prefixes (many hits), a login, a link, accents.
    const QStringList typed{QStringLiteral("cafe 12"), QStringLiteral("person.4711@"), QStringLiteral("site69"),
                            QStringLiteral("ZOE"),     QStringLiteral("strasse"),      QStringLiteral("メール 9"),
                            QStringLiteral("e"),       QStringLiteral("nothing at all")};
    QList<double> keystrokes;
    qsizetype found = 0;
    for (int round = 0; round < 5; ++round) {
        for (const QString& text : typed) {
            // Searches each prefix as it would be typed: "cafe 12" gives seven searches, from "c"
            // to the whole text. The eight texts give 55 searches a round, 275 in the five rounds.
            for (qsizetype len = 1; len <= text.size(); ++len) {
                QElapsedTimer timer;
                timer.start();
                // The running total is printed later, so the results of the searches are used.
                found += index.find(text.left(len), ROW_LIMIT).size();
                keystrokes << timer.nsecsElapsed() / 1e6;
            }
        }
    }
    const double indexMs = median(builds);
    const double floorMs = median(floors);
    const double keyMs = median(keystrokes);
    const double keyP95 = bench::percentile(keystrokes, 0.95);
    std::printf("search index of %d items in 50 folders: median %.1f ms over %d runs; floor (raw SELECT + three "
                "decryptions per row) %.1f ms, ratio %.2f (target 1.5)\n",
                itemCount, indexMs, RUNS, floorMs, indexMs / floorMs);
    std::printf("keystroke (%d searches, %lld rows shown): median %.2f ms, p95 %.2f ms (targets 16 and 33)\n",
                int(keystrokes.size()), static_cast<long long>(found), keyMs, keyP95);
    // The vault is closed and the worker drained before the scratch folder is removed at the end
    // of main.
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    std::printf("RESULT index_ms=%.1f floor_ms=%.1f keystroke_ms=%.2f keystroke_p95_ms=%.2f\n", indexMs, floorMs,
                keyMs, keyP95);
    return 0;
}
