// Drives the real vault screen offscreen over a vault with one folder of
// 10,000 items and 50 other folders: a keystroke in the search field until the
// list is repainted, opening the large folder against the bare listItems of it,
// the first listing that renumbers every item, and the memory with the folder
// shown.
//
// Runs in a throw-away data folder; prints one final "RESULT" line.

#include "../support/BenchSupport.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SessionState.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel;
using namespace sorvel::storage;
using sorvel::bench::percentile;
using sorvel::bench::residentMb;
using sorvel::bench::run;

namespace {

constexpr int ITEM_COUNT = 10000;
constexpr int OTHER_FOLDERS = 50;

QString randomText(QRandomGenerator& random, int length) {
    static const QString alphabet =
        QStringLiteral("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&*");
    QString text;
    for (int i = 0; i < length; ++i)
        text += alphabet.at(random.bounded(static_cast<int>(alphabet.size())));
    return text;
}

const QStringList kServices = {"Mail",  "Bank",   "Shop",   "Forum", "Cloud", "Music", "Video",
                               "Games", "Travel", "Energy", "Phone", "Work",  "School"};

// Lengths as a person's vault has them: a short title, a login, a generated
// password, a sign-in link, a note now and then.
ItemRecord realisticItem(QRandomGenerator& random, qint64 folderId, int n) {
    ItemRecord item;
    item.classId = folderId;
    item.name = QStringLiteral("%1 %2").arg(kServices.at(n % kServices.size())).arg(n);
    item.loginName = QStringLiteral("person.%1@example.com").arg(n);
    item.password = randomText(random, 16 + random.bounded(8));
    item.url = QStringLiteral("https://login.service-%1.example.com/signin").arg(n);
    item.other1 = QStringLiteral("Security questions: first pet %1").arg(randomText(random, 8));
    item.other2 = n % 2 ? QStringLiteral("PIN %1").arg(random.bounded(10000)) : QString();
    return item;
}

// Lets every queued step run and paints the window, as a frame on screen would.
void settle(QWidget* window) {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    window->repaint();
}

bool clickFolder(ui::TileListView* list, qint64 id) {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QModelIndex index = list->model()->index(r, 0);
        if (index.data(ui::tiles::IdRole).toLongLong() != id)
            continue;
        list->scrollTo(index);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();

    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QApplication app(argc, argv);
    if (!bench::initSqlite())
        return 1;
    app::Translations::instance().loadTranslations({"en", {}, "US"});

    const QString email = QStringLiteral("bench@example.com");
    bench::openBenchVault(email);

    FolderRecord big;
    big.name = QStringLiteral("Everything");
    run(FolderStore::createFolder(big));
    for (int i = 0; i < OTHER_FOLDERS; ++i) {
        FolderRecord folder;
        folder.name = QStringLiteral("Folder %1").arg(i);
        run(FolderStore::createFolder(folder));
    }
    const auto folders = run(FolderStore::listFolders());
    const qint64 bigId = *folders.at(2).id;
    const qint64 smallId = *folders.at(3).id;

    QRandomGenerator random(20261216);
    for (int n = 0; n < ITEM_COUNT; ++n)
        run(ItemStore::createItem(realisticItem(random, bigId, n), std::nullopt, std::nullopt));
    for (int n = 0; n < 5; ++n)
        run(ItemStore::createItem(realisticItem(random, smallId, n), std::nullopt, std::nullopt));

    // Every new item carries the "new" order, so the first listing renumbers all of them.
    QElapsedTimer timer;
    timer.start();
    const auto first = run(ItemStore::listItems(bigId));
    const double firstListingMs = timer.nsecsElapsed() / 1e6;
    std::printf("first listing, %lld items renumbered: %.1f ms (target 500)\n",
                static_cast<long long>(first.size()), firstListingMs);

    QList<double> bare;
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        run(ItemStore::listItems(bigId));
        bare << timer.nsecsElapsed() / 1e6;
    }
    const double listItemsMs = percentile(bare, 0.5);

    ui::VaultScreen screen;
    screen.resize(1280, 800);
    screen.show();
    QCoreApplication::processEvents();
    ui::TileListView* folderList = screen.folderPane()->list();
    ui::TileListView* itemList = screen.itemListPane()->list();
    while (folderList->model()->rowCount() < OTHER_FOLDERS + 3)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    // Opening the large folder from a small one: the click until the list is painted.
    QList<double> opens;
    for (int i = 0; i < 5; ++i) {
        clickFolder(folderList, smallId);
        while (itemList->model()->rowCount() != 5)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        settle(&screen);
        timer.restart();
        clickFolder(folderList, bigId);
        while (itemList->model()->rowCount() != ITEM_COUNT)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        settle(&screen);
        opens << timer.nsecsElapsed() / 1e6;
    }
    const double folderOpenMs = percentile(opens, 0.5);

    // Keystrokes: words typed and erased, so hit counts range from all to none.
    auto* search = screen.findChild<QLineEdit*>(QStringLiteral("search"));
    QList<double> keys;
    QList<int> hits;
    const QStringList words = {"Mail 1", "Bank 42", "Travel 9", "School", "Shop 123", "zzz", "Phone 77"};
    for (const QString& word : words) {
        for (const QChar ch : word) {
            timer.restart();
            QTest::keyClick(search, ch.toLatin1());
            settle(&screen);
            keys << timer.nsecsElapsed() / 1e6;
            hits << itemList->model()->rowCount();
        }
        for (qsizetype i = 0; i < word.size(); ++i) {
            timer.restart();
            QTest::keyClick(search, Qt::Key_Backspace);
            settle(&screen);
            keys << timer.nsecsElapsed() / 1e6;
            hits << itemList->model()->rowCount();
        }
    }
    const double keyMedian = percentile(keys, 0.5);
    const double keyP95 = percentile(keys, 0.95);
    std::printf("keystrokes: %lld, hits from %d to %d; median %.2f ms, p95 %.2f ms (targets 16 / 33)\n",
                static_cast<long long>(keys.size()), *std::min_element(hits.begin(), hits.end()),
                *std::max_element(hits.begin(), hits.end()), keyMedian, keyP95);
    std::printf("open the %d-item folder: median %.1f ms; bare listItems %.1f ms; ratio %.2f (target 1.5)\n",
                ITEM_COUNT, folderOpenMs, listItemsMs, folderOpenMs / listItemsMs);
    const double rss = residentMb();
    std::printf("resident memory with the folder shown: %.0f MB\n", rss);

    screen.hide();
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    std::printf("RESULT keystroke_ms=%.2f keystroke_p95_ms=%.2f folder_open_ms=%.1f listItems_ms=%.1f "
                "first_listing_ms=%.1f rss_mb=%.0f\n",
                keyMedian, keyP95, folderOpenMs, listItemsMs, firstListingMs, rss);
    return 0;
}
