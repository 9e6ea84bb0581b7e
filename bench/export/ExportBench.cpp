// Times the CSV export of 10,000 and 50,000 items in 50 folders (sizes may be
// given as arguments) against its floor: the same rows read through the
// SQLite C API and their texts decrypted in a plain loop with one key (what
// any export must do).
//
// Runs in a throw-away data folder; prints a "RESULT" line per size and a
// last one with every figure.

#include "../support/BenchSupport.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SessionState.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "CsvExport.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel;
using namespace sorvel::storage;
using sorvel::bench::median;
using sorvel::bench::run;

namespace {

constexpr int FOLDERS = 50;
constexpr int RUNS = 7;

// Swallows the request to show the export folder.
class NoBrowser : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void open(const QUrl&) {}
};

// The floor: every folder name and the seven texts of every item decrypted,
// from the same columns the export selects.
qsizetype rawDecrypt(const QString& path) {
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Sorted in memory, as the vault's own connection sorts.
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    qsizetype checksum = 0;
    for (const char* sql :
         {"select PassClassName from PassClass where Status = 1",
          "select PassItemName, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, "
          "PassItemOther2, PassItemOther3, PassItemID, PassItemClassID, PassItemOrder, PassItemGUID, "
          "PassItemColor, PassItemIcon, PassItemLastUpdate, Status from PassItem where Status = 1 or Status = 2 "
          "order by PassItemOrder"}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The columns the export reads: the texts decrypted, the rest read as stored.
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (c >= 7) {
                    checksum += sqlite3_column_bytes(st, c) > 0 ? 0 : 1;
                    continue;
                }
                const QByteArray stored(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                        sqlite3_column_bytes(st, c));
                checksum += FieldCipher::decryptStored(stored, *key).size();
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return checksum;
}

struct Figures {
    // Medians, and the ratio of the fastest runs (on a shared machine, the
    // cost of the code itself rather than a neighbour's load).
    double exportMs = 0, floorMs = 0, bestRatio = 0;
    qsizetype bytes = 0;
};

Figures measure(int itemCount) {
    const QString email = QStringLiteral("bench%1@example.com").arg(itemCount);
    bench::openBenchVault(email);
    for (int i = 0; i < FOLDERS; ++i) {
        FolderRecord folder;
        folder.name = QStringLiteral("Folder %1").arg(i);
        run(FolderStore::createFolder(folder));
    }
    const auto folders = run(FolderStore::listFolders());
    QRandomGenerator random(20261216);
    for (int n = 0; n < itemCount; ++n) {
        ItemRecord item;
        item.classId = *folders.at(2 + n % FOLDERS).id;
        item.name = QStringLiteral("Service %1, \"main\" account").arg(n);
        item.loginName = QStringLiteral("person.%1@example.com").arg(n);
        item.password = QString::number(random.generate64(), 36) + QStringLiteral(",!");
        item.url = QStringLiteral("https://login.service-%1.example.com/signin").arg(n);
        item.other1 = n % 3 ? QString() : QStringLiteral("Recovery codes\nkept in the safe");
        run(ItemStore::createItem(item, std::nullopt, std::nullopt));
    }

    // Closed and opened again, as an unlock finds the vault: its write-ahead
    // log folded in.
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    run(VaultDatabase::openVault());
    const QString path = VaultDatabase::vaultFilePath(email);
    QList<double> exports, floors;
    Figures out;
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString file = run(sorvel::storage::CsvExport::exportAllItems());
        exports << timer.nsecsElapsed() / 1e6;
        out.bytes = QFileInfo(file).size();
        QFile::remove(file);
        QCoreApplication::processEvents();

        timer.restart();
        if (rawDecrypt(path) <= 0)
            std::exit(2);
        floors << timer.nsecsElapsed() / 1e6;
    }
    out.exportMs = median(exports);
    out.bestRatio = *std::min_element(exports.cbegin(), exports.cend()) /
                    *std::min_element(floors.cbegin(), floors.cend());
    out.floorMs = median(floors);
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    return out;
}

} // namespace

int main(int argc, char** argv) {
    sorvel::bench::onOneProcessor();
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();
    QApplication::setApplicationName(QStringLiteral("Sorvel"));
    QApplication app(argc, argv);
    if (!bench::initSqlite())
        return 1;
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    NoBrowser noBrowser;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &noBrowser, "open");

    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QString::fromLocal8Bit(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {10000, 50000};
    QString all;
    for (int size : sizes) {
        const Figures f = measure(size);
        std::printf("export of %d items in %d folders (%lld bytes): median %.1f ms over %d runs; floor (raw "
                    "SELECT + one decryption per text, one key) %.1f ms; ratio %.2f (target 1.5)\n",
                    size, FOLDERS, static_cast<long long>(f.bytes), f.exportMs, RUNS, f.floorMs,
                    f.exportMs / f.floorMs);
        std::printf("RESULT items=%d export_ms=%.1f floor_ms=%.1f ratio=%.2f best_ratio=%.2f\n", size, f.exportMs,
                    f.floorMs, f.exportMs / f.floorMs, f.bestRatio);
        all += QStringLiteral(" export_ms_%1=%2 floor_ms_%1=%3 ratio_%1=%4 best_ratio_%1=%5")
                   .arg(size)
                   .arg(f.exportMs, 0, 'f', 1)
                   .arg(f.floorMs, 0, 'f', 1)
                   .arg(f.exportMs / f.floorMs, 0, 'f', 2)
                   .arg(f.bestRatio, 0, 'f', 2);
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    std::printf("RESULT%s\n", qPrintable(all));
    return 0;
}

#include "ExportBench.moc"
