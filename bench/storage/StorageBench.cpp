// Times the item list of a folder of 10,000 items against its floor (the same
// SELECT through the SQLite C API plus the same decryptions in a plain loop),
// and the rate of createItem without attachments.
//
// Runs in a throw-away data folder; prints one final "RESULT" line.

#include "../support/BenchSupport.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SyncHooks.h"
#include "VaultDatabase.h"

#include "Preferences.h"
#include "SessionState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel::storage;
using sorvel::bench::median;
using sorvel::bench::run;

namespace {

constexpr int ITEM_COUNT = 10000;
constexpr int RUNS = 5;

QString randomText(QRandomGenerator& random, int length) {
    static const QString alphabet =
        QStringLiteral("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&*");
    QString text;
    for (int i = 0; i < length; ++i)
        text += alphabet.at(random.bounded(static_cast<int>(alphabet.size())));
    return text;
}

// Lengths as a person's vault has them: short titles and logins, a generated
// password, a sign-in link, a note now and then.
ItemRecord realisticItem(QRandomGenerator& random, qint64 folderId, int n) {
    ItemRecord item;
    item.classId = folderId;
    item.name = QStringLiteral("Service %1 account").arg(n);
    item.loginName = QStringLiteral("person.%1@example.com").arg(n);
    item.password = randomText(random, 16 + random.bounded(8));
    item.url = QStringLiteral("https://login.service-%1.example.com/signin").arg(n);
    item.other1 = QStringLiteral("Security questions: first pet %1, city %2")
                      .arg(randomText(random, 8), randomText(random, 10));
    item.other2 = n % 2 ? QStringLiteral("PIN %1").arg(random.bounded(10000)) : QString();
    item.other3 =
        n % 3 ? QString() : QStringLiteral("Recovery codes kept in the safe; renewed %1").arg(n % 28 + 1);
    return item;
}

// The floor: what listItems cannot avoid doing.
int rawListing(const QString& path, qint64 folderId) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "select PassItemID, PassItemClassID, PassItemOrder, PassItemName, PassItemGUID, "
        "PassItemColor, PassItemIcon, PassItemLastUpdate, PassItemLoginName, PassItemPassword, "
        "PassItemURL, PassItemOther1, PassItemOther2, PassItemOther3, Status from PassItem where "
        "PassItemClassID = ? and Status = 1 order by PassItemOrder",
        -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, folderId);
    int rows = 0;
    qsizetype checksum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int column : {3, 8, 9, 10, 11, 12, 13}) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
            checksum +=
                FieldCipher::decryptField(QString::fromUtf8(text, sqlite3_column_bytes(st, column))).size();
        }
        ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return checksum > 0 ? rows : -1;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Never the real home: data, preferences and scratch files go to the throw-away folder.
    sorvel::bench::keepOutOfHome(scratch);

    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QCoreApplication app(argc, argv);
    if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK)
        return 1;

    const QString email = QStringLiteral("bench@example.com");
    sorvel::app::SessionState::instance().currentUser =
        sorvel::app::CurrentUser{email, QStringLiteral("a long enough master password"), QString()};
    sorvel::app::preferences().setValue(QStringLiteral("username"), email);
    run(VaultDatabase::openVault());
    // No synchronisation in this run; the hooks only swallow the calls.
    SyncHooks::install([] {}, [](const QStringList&) {});

    FolderRecord folder;
    folder.name = QStringLiteral("Everything");
    run(FolderStore::createFolder(folder));
    const qint64 folderId = *run(FolderStore::listFolders()).at(2).id;

    QRandomGenerator random(20261216);
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < ITEM_COUNT; ++n)
        run(ItemStore::createItem(realisticItem(random, folderId, n), std::nullopt, std::nullopt));
    const double createSeconds = timer.nsecsElapsed() / 1e9;
    const double createPerSecond = ITEM_COUNT / createSeconds;
    std::printf("createItem: %d items in %.2f s, %.0f items/s\n", ITEM_COUNT, createSeconds, createPerSecond);

    // The first listing numbers the new items; the timed ones find the orders stable.
    timer.restart();
    const auto first = run(ItemStore::listItems(folderId));
    std::printf("first listItems (renumbers %lld items): %.1f ms\n", static_cast<long long>(first.size()),
                timer.nsecsElapsed() / 1e6);

    QList<double> listTimes;
    QList<double> floorTimes;
    const QString path = VaultDatabase::vaultFilePath(email);
    for (int i = 0; i < RUNS; ++i) {
        timer.restart();
        const auto items = run(ItemStore::listItems(folderId));
        listTimes << timer.nsecsElapsed() / 1e6;
        if (items.size() != ITEM_COUNT)
            return 2;

        timer.restart();
        const int rows = rawListing(path, folderId);
        floorTimes << timer.nsecsElapsed() / 1e6;
        if (rows != ITEM_COUNT)
            return 3;
    }
    const double listMs = median(listTimes);
    const double floorMs = median(floorTimes);
    std::printf("listItems of %d items: median %.1f ms over %d runs\n", ITEM_COUNT, listMs, RUNS);
    std::printf("floor (raw SELECT + %d decryptField calls): median %.1f ms\n", ITEM_COUNT * 7, floorMs);

    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    std::printf("RESULT listItems_ms=%.1f floor_ms=%.1f ratio=%.2f createItem_per_s=%.0f\n", listMs, floorMs,
                listMs / floorMs, createPerSecond);
    return 0;
}
