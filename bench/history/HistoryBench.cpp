// What keeping the item history costs: item saves (updateItem, each one a
// changed password) and the first pass of an empty vault that downloads
// 10,000 items, each timed with the history and without it in the same run,
// alternately, the best of several runs kept.
//
// Runs in a throw-away home against a real sorvel-server on loopback; prints
// one final "RESULT" line with the two ratios (target: at most 1.3).

#include "SyncEngine.h"

#include "../support/BenchSupport.h"
#include "../support/SyncPass.h"

#include "../../tests/support/AwaitTask.h"
#include "../../tests/support/ServiceProcess.h"
#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "FieldCipher.h"
#include "ItemHistory.h"
#include "ItemStore.h"
#include "SessionPrefs.h"
#include "SqliteStatement.h"
#include "StorageConstants.h"
#include "TimeStamp.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel;
using sorvel::test::await;

namespace {

// Used both to fill the seed vault and to check that each first pass brought everything.
constexpr int ITEM_COUNT = 10000;
constexpr int SAVES = 1000;
// The shortest of these runs counts, so a single disturbed run does not spoil a figure.
constexpr int RUNS = 3;

// Moves the process to the vault below another data home, with the history on or off. The old
// vault is closed and its worker idle before the switch is changed, and XDG_DATA_HOME is set
// before openVault, so that the opening sees the new place. A home not used before starts with an
// empty vault.
void useComputer(const QString& home, bool history) {
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    storage::ItemHistory::setEnabled(history);
    QDir().mkpath(home);
    qputenv("XDG_DATA_HOME", home.toUtf8());
    await(storage::VaultDatabase::openVault());
}

// The vault's items written in one transaction: the filling is not measured.
void fillVault() {
    QList<QVariantList> items;
    const double now = storage::TimeStamp::now();
    for (int i = 0; i < ITEM_COUNT; ++i) {
        const auto enc = [](const QString& text) {
            return storage::FieldCipher::encryptField(text);
        };
        // Seven values per item, in the order of the placeholders below. The times rise by a
        // thousandth per item, so no two are equal: the last lies 9.999 after the first.
        items << QVariantList{enc(QStringLiteral("Service %1 account").arg(i)),
                              enc(QStringLiteral("person.%1@example.com").arg(i)),
                              enc(QStringLiteral("pw-%1-Zq8#rT5!kLm2").arg(i)),
                              enc(QStringLiteral("https://login.service-%1.example.com/signin").arg(i)),
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                              qint64(i + 1),
                              now + i * 1e-3};
    }
    auto db = await(storage::VaultDatabase::database());
    await(db->run([items](sqlite3* handle) {
        storage::runInTransaction(handle, [&] {
            // The seven plain question marks take parameters 1 to 7, and ?7 uses the last of them
            // again: the image, audio and photo columns get the same time as PassItemLastUpdate.
            // The folder id is the literal 0.
            storage::SqliteStatement statement(
                handle, QStringLiteral("insert into PassItem (PassItemClassID, PassItemName, PassItemLoginName, "
                                       "PassItemPassword, PassItemURL, PassItemGUID, PassItemOrder, "
                                       "PassItemLastUpdate, PassItemImage, PassItemAudio, PassItemPhoto) values "
                                       "(0, ?, ?, ?, ?, ?, ?, ?, ?7, ?7, ?7)"));
            for (const auto& values : items) {
                // Harmless on the fresh statement, and needed from the second item on, because a
                // stepped statement takes no new bindings until it is reset.
                statement.reset();
                statement.bindAll(values);
                statement.step();
            }
        });
    }));
}

// Seconds for SAVES saves of one item, each with a new password.
double timedSaves(const QString& home, bool history) {
    useComputer(home, history);
    storage::ItemRecord item;
    item.name = QStringLiteral("Bank");
    item.password = QStringLiteral("start");
    await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    auto db = await(storage::VaultDatabase::database());
    // The vault holds just the item created above, so the highest id is its id.
    const qint64 id = await(db->query(QStringLiteral("select max(PassItemID) from PassItem"))).rows[0][0].toLongLong();
    // Read back so that updateItem gets the record with its id and stored fields, not the bare one
    // built above. This happens before the timer starts.
    storage::ItemRecord stored = *await(storage::ItemStore::getItem(id));
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < SAVES; ++i) {
        // Differs from "start" and from every earlier round, so no save leaves the password as it
        // was.
        stored.password = QStringLiteral("password number %1").arg(i);
        // Awaited one by one: the figure is the sum of 1,000 complete saves, not of saves running
        // side by side.
        await(storage::ItemStore::updateItem(stored));
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir scratch;
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();
    // A folder already given in the environment wins over the one compiled in.
    if (qEnvironmentVariableIsEmpty("SORVEL_BINARY_DIR"))
        qputenv("SORVEL_BINARY_DIR", SORVEL_BUILD_DIR);
    if (!bench::initSqlite())
        return 1;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));

    test::ServiceProcess service;
    if (!service.start()) {
        std::fprintf(stderr, "sorvel-server did not start\n");
        return 1;
    }
    bench::useService(service.url(), test::ServiceProcess::kSecret);

    const QString email = QStringLiteral("history-bench@example.com");
    // The account is created and signed in below the seed home, to which useComputer returns later
    // for the upload.
    qputenv("XDG_DATA_HOME", (scratch.path() + "/seed").toUtf8());
    // Signing in is only tried once the account exists, as the first failure ends the condition.
    if (!await(service::AccountOps::createAccount(email, "bench password", "")) ||
        await(service::AccountOps::signIn(email, "bench password", false)) !=
            service::AccountOps::SignInOutcome::SignedIn) {
        std::fprintf(stderr, "could not create and sign in the bench account\n");
        return 1;
    }

    // Each run a fresh vault, with and without the history in turn.
    double saves[2] = {1e9, 1e9}; // without, with
    // The flag doubles as the index: false is 0, true is 1. Each of the six rounds has a folder of
    // its own, so no save meets history left by an earlier one. The start value of 1e9 seconds
    // gives way to the first real time.
    for (int run = 0; run < RUNS; ++run)
        for (const bool history : {false, true})
            saves[history] = std::min(saves[history],
                                      timedSaves(scratch.path() + QStringLiteral("/saves-%1-%2").arg(run).arg(history),
                                                 history));
    std::printf("%d saves: %.3f s without the history, %.3f s with it\n", SAVES, saves[0], saves[1]);

    useComputer(scratch.path() + "/seed", true);
    fillVault();
    // Puts the seed items on the service for the passes below to download. Its time is not kept; a
    // negative one means failure.
    if (bench::timedPass() < 0) {
        std::fprintf(stderr, "the upload of the seed vault failed\n");
        return 1;
    }
    double passes[2] = {1e9, 1e9};
    for (int run = 0; run < RUNS; ++run)
        for (const bool history : {false, true}) {
            // An unused folder per round makes this a first pass with everything still to
            // download. Opening the vault lies outside the timed part.
            useComputer(scratch.path() + QStringLiteral("/pass-%1-%2").arg(run).arg(history), history);
            const double seconds = bench::timedPass();
            auto db = await(storage::VaultDatabase::database());
            const qint64 items = await(db->query(QStringLiteral("select count(*) from PassItem"))).rows[0][0].toLongLong();
            // Without the count, a pass that stopped early would look fast and could become the
            // best time.
            if (seconds < 0 || items != ITEM_COUNT) {
                std::fprintf(stderr, "a first pass did not receive everything\n");
                return 1;
            }
            passes[history] = std::min(passes[history], seconds);
        }
    std::printf("first pass of %d items: %.3f s without the history, %.3f s with it\n", ITEM_COUNT, passes[0],
                passes[1]);
    std::printf("targets: each ratio at most 1.3\n");
    // The vault is closed and the worker idle before scratch goes out of scope and deletes the
    // folder.
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    // Time with the history over time without it: 0.60 s against 0.50 s would print 1.20, within
    // the target.
    std::printf("RESULT update_overhead=%.2f first_sync_overhead=%.2f\n", saves[1] / saves[0],
                passes[1] / passes[0]);
    return 0;
}
