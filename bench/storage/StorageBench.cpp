// Times the vault's read paths against their floors, on vaults of 1,000,
// 10,000 and 50,000 items (sizes may be given as arguments):
// - listItems of a 1,000-item folder;
// - a title search over the whole vault (what `sorvel-cli item list --search`
//   reads: every live and trashed row, titles compared);
// - opening the vault after a clean close, to its first query;
// - `sorvel-cli item list --search` as a whole process;
// and the rate of createItem without attachments on the smallest vault.
//
// A floor is measured in the same run: the same SELECT through the SQLite C
// API on a connection of its own, every column read, plus one decryption per
// text shown or compared, with one key derivation.
//
// Runs in a throw-away data folder; prints "RESULT" lines, the last one with
// every figure.

#include "../support/BenchSupport.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SettingStore.h"
#include "SqliteStatement.h"
#include "SyncHooks.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include "Preferences.h"
#include "SessionState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace sorvel::storage;
using sorvel::bench::median;
using sorvel::bench::run;

namespace {

constexpr int FOLDER_ITEMS = 1000;
constexpr int OTHER_FOLDERS = 49;
constexpr int RUNS = 7;
// Listing a folder takes milliseconds: more runs, so that the median is not
// one a busy machine chose.
constexpr int LIST_RUNS = 31;
constexpr int CREATE_COUNT = 2000;
const QString MASTER = QStringLiteral("a long enough master password");
const QString SEARCH = QStringLiteral("Service 4242");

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

// Rows as stored, written in one transaction: the fixture of the large vaults
// (createItem is timed on its own below).
void fillFolder(qint64 folderId, int count, int firstNumber, QRandomGenerator& random) {
    QList<QVariantList> rows;
    rows.reserve(count);
    const double now = TimeStamp::now();
    for (int i = 0; i < count; ++i) {
        const ItemRecord item = realisticItem(random, folderId, firstNumber + i);
        rows << QVariantList{FieldCipher::encryptField(item.name),
                             folderId,
                             FieldCipher::encryptField(item.loginName),
                             FieldCipher::encryptField(item.password),
                             FieldCipher::encryptField(item.url),
                             FieldCipher::encryptField(item.other1),
                             FieldCipher::encryptField(item.other2),
                             FieldCipher::encryptField(item.other3),
                             now,
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                             i + 1};
    }
    auto db = run(VaultDatabase::database());
    run(db->run([rows = std::move(rows)](sqlite3* handle) {
        runInTransaction(handle, [&] {
            SqliteStatement insert(handle, QStringLiteral(
                                               "insert into PassItem (PassItemName, PassItemClassID, "
                                               "PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, "
                                               "PassItemOther2, PassItemOther3, PassItemLastUpdate, PassItemGUID, "
                                               "PassItemOrder, PassItemImage, PassItemAudio, PassItemPhoto, "
                                               "Status) values (?, ?, ?, ?, ?, ?, ?, ?, ?9, ?, ?, ?9, ?9, ?9, 1)"));
            for (const QVariantList& row : rows) {
                insert.bindAll(row);
                while (insert.step()) {
                }
                insert.reset();
            }
        });
    }));
}

// The floor of a read: the statement on a connection of its own, and the
// given text columns decrypted with one key, each compared with `search` when
// one is given. Answers the rows read (matched, when searching).
struct Floor {
    sqlite3* db = nullptr;
    explicit Floor(const QString& path) {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        // Sorted in memory, as the vault's own connection sorts.
        sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    }
    ~Floor() { sqlite3_close(db); }

    int read(const char* sql, std::optional<qint64> folderId, std::initializer_list<int> texts,
             const QString& search = QString()) {
        const FieldCipher::SharedKey key = FieldCipher::keyFor(MASTER);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (folderId)
            sqlite3_bind_int64(st, 1, *folderId);
        int rows = 0;
        qsizetype touched = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // A listing reads every column selected, as any reader of its rows
            // must (the texts not shown as stored, not decrypted); a search
            // reads the title alone until it matches.
            for (int column = 0; search.isEmpty() && column < sqlite3_column_count(st); ++column)
                touched += sqlite3_column_bytes(st, column);
            touched += search.isEmpty() ? 0 : 1;
            bool matched = search.isEmpty();
            for (int column : texts) {
                const QByteArray stored(reinterpret_cast<const char*>(sqlite3_column_text(st, column)),
                                        sqlite3_column_bytes(st, column));
                const QString clear = FieldCipher::decryptStored(stored, *key);
                matched = matched || clear.contains(search, Qt::CaseSensitive);
            }
            rows += matched ? 1 : 0;
        }
        sqlite3_finalize(st);
        return touched > 0 ? rows : -1;
    }
};

const char* const LIST_SQL =
    "select PassItemID, PassItemClassID, PassItemOrder, PassItemName, PassItemGUID, PassItemColor, PassItemIcon, "
    "PassItemLastUpdate, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, "
    "PassItemOther3, Status from PassItem where PassItemClassID = ? and Status = 1 order by PassItemOrder";
const char* const ALL_SQL =
    "select PassItemID, PassItemClassID, PassItemOrder, PassItemName, PassItemGUID, PassItemColor, PassItemIcon, "
    "PassItemLastUpdate, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, "
    "PassItemOther3, Status from PassItem where Status = 1 or Status = 2 order by PassItemOrder";

struct Figures {
    double listMs = 0, listFloorMs = 0, searchMs = 0, searchFloorMs = 0, openMs = 0, cliMs = -1, cliFolderMs = -1;
    // The fastest runs: on a shared machine their ratio shows the cost of the
    // code itself, where a median may show a neighbour's load.
    double listBestRatio = 0;
};

double elapsedMs(const QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

// One program run of the command line tool over the same data folder, in ms;
// -1 when it did not end well.
double cliRun(const QString& cli, const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SORVEL_MASTER_PASSWORD"), MASTER);
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(cli, args);
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "sorvel-cli: exit %d: %s\n", process.exitCode(),
                     process.readAllStandardError().constData());
        return -1;
    }
    return elapsedMs(timer);
}

Figures measure(int itemCount, const QString& cli) {
    const QString email = QStringLiteral("bench%1@example.com").arg(itemCount);
    sorvel::bench::openBenchVault(email);
    QRandomGenerator random(20261217 + itemCount);
    FolderRecord target;
    target.name = QStringLiteral("Target");
    run(FolderStore::createFolder(target));
    const qint64 targetId = *run(FolderStore::listFolders()).at(2).id;
    fillFolder(targetId, FOLDER_ITEMS, 0, random);
    const int others = itemCount - FOLDER_ITEMS;
    for (int f = 0; f < OTHER_FOLDERS && others > 0; ++f) {
        FolderRecord folder;
        folder.name = QStringLiteral("Folder %1").arg(f);
        run(FolderStore::createFolder(folder));
    }
    if (others > 0) {
        const auto folders = run(FolderStore::listFolders());
        for (int f = 0; f < OTHER_FOLDERS; ++f) {
            const int begin = FOLDER_ITEMS + others * f / OTHER_FOLDERS;
            const int end = FOLDER_ITEMS + others * (f + 1) / OTHER_FOLDERS;
            fillFolder(*folders.at(3 + f).id, end - begin, begin, random);
        }
    }
    const QString path = VaultDatabase::vaultFilePath(email);
    Figures out;
    // Unlock to first query, each after a clean close (the connection closes
    // on the worker). Measured first, so that the reads below find the vault
    // as an unlock leaves it, its write-ahead log folded in.
    QList<double> opens;
    for (int i = 0; i < RUNS; ++i) {
        VaultDatabase::closeVault();
        VaultDatabase::worker().waitForDone();
        QElapsedTimer timer;
        timer.start();
        run(VaultDatabase::openVault());
        if (!run(SettingStore::getSetting(QStringLiteral("Password"))))
            std::exit(4);
        opens << elapsedMs(timer);
    }
    out.openMs = median(opens);

    QList<double> list, listFloor, search, searchFloor;
    {
        Floor floor(path);
        for (int i = 0; i < LIST_RUNS; ++i) {
            QElapsedTimer timer;
            timer.start();
            const auto items = run(ItemStore::listItems(targetId));
            list << elapsedMs(timer);
            timer.restart();
            const int floorRows = floor.read(LIST_SQL, targetId, {3, 8});
            listFloor << elapsedMs(timer);
            if (items.size() != FOLDER_ITEMS || floorRows != FOLDER_ITEMS)
                std::exit(2);
        }
        for (int i = 0; i < RUNS; ++i) {
            QElapsedTimer timer;

            timer.start();
            const int matched = static_cast<int>(run(ItemStore::searchTitles(SEARCH)).size());
            search << elapsedMs(timer);
            timer.restart();
            const int floorMatched = floor.read(ALL_SQL, std::nullopt, {3}, SEARCH);
            searchFloor << elapsedMs(timer);
            if (matched != floorMatched || (itemCount > 4242 && matched == 0))
                std::exit(3);
        }
    }
    out.listMs = median(list);
    out.listBestRatio = *std::min_element(list.cbegin(), list.cend()) /
                        *std::min_element(listFloor.cbegin(), listFloor.cend());
    out.listFloorMs = median(listFloor);
    out.searchMs = median(search);
    out.searchFloorMs = median(searchFloor);

    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();

    if (!cli.isEmpty()) {
        QList<double> runs, folderRuns;
        const QStringList item{QStringLiteral("item"), QStringLiteral("list")};
        for (int i = 0; i < 3; ++i) {
            runs << cliRun(cli, item + QStringList{QStringLiteral("--search"), SEARCH});
            folderRuns << cliRun(cli, item + QStringList{QStringLiteral("--folder"), QString::number(targetId)});
        }
        out.cliMs = median(runs);
        out.cliFolderMs = median(folderRuns);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    sorvel::bench::onOneProcessor();
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Never the real home: data, preferences and scratch files go to the throw-away folder.
    sorvel::bench::keepOutOfHome(scratch);
    sorvel::bench::quietOffscreen();

    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QCoreApplication app(argc, argv);
    if (!sorvel::bench::initSqlite())
        return 1;
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QString::fromLocal8Bit(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {1000, 10000, 50000};
    const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/../../cli/sorvel-cli");
    const bool haveCli = QFile::exists(cli);

    // createItem one by one, the way the window adds items.
    sorvel::bench::openBenchVault(QStringLiteral("create@example.com"));
    QRandomGenerator random(20261216);
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < CREATE_COUNT; ++n)
        run(ItemStore::createItem(realisticItem(random, 0, n), std::nullopt, std::nullopt));
    const double createPerSecond = CREATE_COUNT / (timer.nsecsElapsed() / 1e9);
    std::printf("createItem: %.0f items/s\n", createPerSecond);
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();

    std::map<int, Figures> figures;
    for (int size : sizes) {
        const Figures f = measure(size, haveCli ? cli : QString());
        figures[size] = f;
        std::printf("%d items: listItems of %d %.2f ms (floor %.2f, x%.2f); title search %.1f ms (floor %.1f, "
                    "x%.2f); open %.2f ms; cli search %.0f ms; cli folder list %.0f ms\n",
                    size, FOLDER_ITEMS, f.listMs, f.listFloorMs, f.listMs / f.listFloorMs, f.searchMs,
                    f.searchFloorMs, f.searchMs / f.searchFloorMs, f.openMs, f.cliMs, f.cliFolderMs);
        std::printf("RESULT items=%d list_ms=%.2f list_floor_ms=%.2f list_ratio=%.2f list_best_ratio=%.2f "
                    "search_ms=%.1f search_floor_ms=%.1f search_ratio=%.2f open_ms=%.2f cli_search_ms=%.0f "
                    "cli_folder_ms=%.0f\n",
                    size, f.listMs, f.listFloorMs, f.listMs / f.listFloorMs, f.listBestRatio, f.searchMs,
                    f.searchFloorMs, f.searchMs / f.searchFloorMs, f.openMs, f.cliMs, f.cliFolderMs);
    }
    const int smallest = figures.begin()->first;
    const int largest = figures.rbegin()->first;
    const Figures& s = figures.begin()->second;
    const Figures& l = figures.rbegin()->second;
    // Targets: list x1.3 of its floor, and x1.5 of the same folder in the smallest vault; search x1.5; open 10 ms.
    std::printf("RESULT createItem_per_s=%.0f list_ms_%d=%.2f list_ratio=%.2f list_best_ratio=%.2f "
                "list_growth=%.2f search_ms_%d=%.1f search_ratio=%.2f open_ms_%d=%.2f cli_search_ms_%d=%.0f "
                "cli_folder_ms_%d=%.0f list_ms_%d=%.2f\n",
                createPerSecond, largest, l.listMs, l.listMs / l.listFloorMs, l.listBestRatio,
                l.listMs / s.listMs, largest, l.searchMs, l.searchMs / l.searchFloorMs, largest, l.openMs,
                largest, l.cliMs, largest, l.cliFolderMs, smallest, s.listMs);
    return 0;
}
