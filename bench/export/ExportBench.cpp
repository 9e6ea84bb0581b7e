// Times the CSV export of 10,000 items in 50 folders against its floor: the
// same rows read through the SQLite C API and their texts decrypted in a
// plain loop (what any export must do).
//
// Runs in a throw-away data folder; prints one final "RESULT" line.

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

constexpr int ITEM_COUNT = 10000;
constexpr int FOLDERS = 50;
constexpr int RUNS = 5;

// Swallows the request to show the export folder.
class NoBrowser : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void open(const QUrl&) {}
};

// The floor: every folder name and the seven texts of every item decrypted.
qsizetype rawDecrypt(const QString& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    qsizetype checksum = 0;
    for (const char* sql :
         {"select PassClassName from PassClass where Status = 1",
          "select PassItemName, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, "
          "PassItemOther2, "
          "PassItemOther3 from PassItem where Status = 1 or Status = 2 order by PassItemOrder"}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                checksum +=
                    FieldCipher::decryptField(QString::fromUtf8(text, sqlite3_column_bytes(st, c))).size();
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return checksum;
}

} // namespace

int main(int argc, char** argv) {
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

    const QString email = QStringLiteral("bench@example.com");
    bench::openBenchVault(email);

    for (int i = 0; i < FOLDERS; ++i) {
        FolderRecord folder;
        folder.name = QStringLiteral("Folder %1").arg(i);
        run(FolderStore::createFolder(folder));
    }
    const auto folders = run(FolderStore::listFolders());
    QRandomGenerator random(20261216);
    for (int n = 0; n < ITEM_COUNT; ++n) {
        ItemRecord item;
        item.classId = *folders.at(2 + n % FOLDERS).id;
        item.name = QStringLiteral("Service %1, \"main\" account").arg(n);
        item.loginName = QStringLiteral("person.%1@example.com").arg(n);
        item.password = QString::number(random.generate64(), 36) + QStringLiteral(",!");
        item.url = QStringLiteral("https://login.service-%1.example.com/signin").arg(n);
        item.other1 = n % 3 ? QString() : QStringLiteral("Recovery codes\nkept in the safe");
        run(ItemStore::createItem(item, std::nullopt, std::nullopt));
    }

    const QString path = VaultDatabase::vaultFilePath(email);
    QList<double> exports, floors;
    qsizetype bytes = 0;
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString file = run(sorvel::storage::CsvExport::exportAllItems());
        exports << timer.nsecsElapsed() / 1e6;
        bytes = QFileInfo(file).size();
        QCoreApplication::processEvents();

        timer.restart();
        if (rawDecrypt(path) <= 0)
            return 2;
        floors << timer.nsecsElapsed() / 1e6;
    }
    const double exportMs = median(exports);
    const double floorMs = median(floors);
    std::printf("export of %d items in %d folders (%lld bytes): median %.1f ms over %d runs\n", ITEM_COUNT,
                FOLDERS, static_cast<long long>(bytes), exportMs, RUNS);
    std::printf("floor (raw SELECT + decryptField of the same texts): median %.1f ms; target ratio 2.0\n",
                floorMs);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    std::printf("RESULT export_ms=%.1f floor_ms=%.1f ratio=%.2f\n", exportMs, floorMs, exportMs / floorMs);
    return 0;
}

#include "ExportBench.moc"
