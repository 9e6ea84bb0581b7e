// Hardened accounts: one key derivation with the default cost (target 0.3 to
// 1 s), and the listing of 10,000 items (a size may be given as the argument)
// of a hardened vault against the same listing of a vault of the original
// form in the same run (target at most 1.3 times it): the listing decrypts
// each row's title and login, by AES-256-GCM against AES-256-CBC.
//
// Runs in a throw-away data folder; prints one final "RESULT" line.

#include "../support/BenchSupport.h"
#include "FieldCipher.h"
#include "HardenedKeys.h"
#include "ItemStore.h"
#include "SessionState.h"
#include "StorageConstants.h"
#include "SqliteStatement.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

#include <cstdio>

using namespace sorvel;
using namespace sorvel::storage;
using bench::median;
using bench::run;

namespace {

constexpr int RUNS = 7;

// A vault of itemCount items under the signed-in user's key, closed and opened again as an unlock
// finds it.
void fill(int itemCount) {
    const FieldCipher::SharedKey key = FieldCipher::sessionKey();
    QList<QVariantList> rows;
    const double now = TimeStamp::now();
    for (int n = 0; n < itemCount; ++n) {
        const QString guid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        rows << QVariantList{
            FieldCipher::encryptStored(QStringLiteral("Service %1 account").arg(n), *key, ValueField::Name, guid),
            FieldCipher::encryptStored(QStringLiteral("person.%1@example.com").arg(n), *key, ValueField::LoginName,
                                       guid),
            FieldCipher::encryptStored(QStringLiteral("pw-%1-Zq8#rT5!kLm2").arg(n), *key, ValueField::Password, guid),
            guid, n + 1, now};
    }
    auto db = run(VaultDatabase::database());
    run(db->run([rows = std::move(rows)](sqlite3* handle) {
        runInTransaction(handle, [&] {
            SqliteStatement insert(handle, QStringLiteral("insert into PassItem (PassItemName, PassItemLoginName, "
                                                          "PassItemPassword, PassItemGUID, PassItemOrder, "
                                                          "PassItemLastUpdate, PassItemClassID, Status) values (?, "
                                                          "?, ?, ?, ?, ?, 0, 1)"));
            for (const QVariantList& row : rows) {
                insert.bindAll(row);
                while (insert.step()) {
                }
                insert.reset();
            }
        });
    }));
    db.reset();
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    run(VaultDatabase::openVault());
}

// The median time of listing every item, as the item list reads them.
double listing(int itemCount) {
    QList<double> times;
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QList<ItemRecord> items = run(ItemStore::listItems(NO_FOLDER_ID));
        times << timer.nsecsElapsed() / 1e6;
        if (items.size() != itemCount || items.first().unreadable)
            return -1;
    }
    return median(times);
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
    const QString password = QStringLiteral("bench master password");

    QList<double> derivations;
    DerivedAccount derived;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        derived = HardenedKeys::derive(password, KdfParams::fresh());
        derivations << timer.nsecsElapsed() / 1e9;
    }
    const double deriveS = median(derivations);
    std::printf("one derivation (Argon2id, t=%u, m=%llu MiB, then HKDF): median %.3f s of 5; target 0.3-1 s\n",
                KdfParams::DEFAULT_OPS, static_cast<unsigned long long>(KdfParams::DEFAULT_MEM >> 20), deriveS);

    auto& session = app::SessionState::instance();
    session.currentUser = app::CurrentUser{QStringLiteral("hardened@example.com"), password, {}, derived.keys};
    run(VaultDatabase::openVault());
    fill(itemCount);
    const double hardenedMs = listing(itemCount);
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();

    session.currentUser = app::CurrentUser{QStringLiteral("original@example.com"), password, {}};
    run(VaultDatabase::openVault());
    fill(itemCount);
    const double originalMs = listing(itemCount);
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    if (hardenedMs < 0 || originalMs < 0)
        return 2;
    std::printf("listing %d items: hardened %.1f ms, original form %.1f ms (median of %d); target ratio 1.3\n",
                itemCount, hardenedMs, originalMs, RUNS);
    std::printf("RESULT derive_s=%.3f list_hardened_ms=%.1f list_original_ms=%.1f ratio=%.2f\n", deriveS,
                hardenedMs, originalMs, hardenedMs / originalMs);
    return 0;
}
