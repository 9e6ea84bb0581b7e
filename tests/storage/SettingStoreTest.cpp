/*
 * Checks reading and writing of named settings in a vault's Setting table. Each test signs in to a
 * new vault, which already holds the default rows, and cleanup() signs out before it removes the
 * file. Values go through SettingStore, while rowsNamed() queries the table directly to see the
 * flag and the time stamp that getSetting() does not return.
 */
#include "SettingStore.h"
#include "TestSupport.h"
#include "VaultDatabase.h"

#include <QFile>

using namespace sorvel::storage;
using sorvel::storage::test::await;

class SettingStoreTest : public QObject {
    Q_OBJECT

    static QueryResult rowsNamed(const QString& name) {
        auto db = await(VaultDatabase::database());
        return await(db->query(
            QStringLiteral(
                "select SettingValue, SettingEncrypt, LastUpdate from Setting where SettingName = ?"),
            {name}));
    }

private slots:
    void initTestCase() { test::initStorageTests(); }
    void init() { test::signIn(QStringLiteral("settings@example.com"), QStringLiteral("pw")); }
    void cleanup() {
        test::signOut();
        QFile::remove(VaultDatabase::vaultFilePath(QStringLiteral("settings@example.com")));
    }

    void readsTheDefaults() {
        QCOMPARE(await(SettingStore::getSetting(QStringLiteral("DefaultColor"))), QStringLiteral("42A5F5"));
        QCOMPARE(await(SettingStore::getSetting(QStringLiteral("Version"))), QStringLiteral("1.0"));
        // A NULL value and a missing row both read as none; names are case-sensitive.
        QCOMPARE(await(SettingStore::getSetting(QStringLiteral("LastBackupTime"))), std::nullopt);
        QCOMPARE(await(SettingStore::getSetting(QStringLiteral("defaultcolor"))), std::nullopt);
    }

    void newNameIsAddedUnstampedThenUpdatedWithStamp() {
        const QString name = QStringLiteral("Theme");
        await(SettingStore::setSetting(name, QStringLiteral("dark")));
        // Read from the table, because the test is about columns as well as the value. A first
        // write leaves both SettingEncrypt and LastUpdate NULL.
        auto rows = rowsNamed(name);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.rows[0][0].toString(), QStringLiteral("dark"));
        QVERIFY(rows.rows[0][1].isNull());
        QVERIFY(rows.rows[0][2].isNull());

        await(SettingStore::setSetting(name, QStringLiteral("light")));
        rows = rowsNamed(name);
        // Still one row: the second write must find the name and update it, not add a duplicate.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.rows[0][0].toString(), QStringLiteral("light"));
        QVERIFY(rows.rows[0][1].isNull());
        // The stamp is in seconds with a fraction, hence the division by 1000; a minute of slack
        // covers a slow run.
        QVERIFY(qAbs(rows.rows[0][2].toDouble() - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);
        QCOMPARE(await(SettingStore::getSetting(name)), QStringLiteral("light"));
    }

    void existingDefaultIsUpdatedInPlace() {
        await(SettingStore::setSetting(QStringLiteral("DefaultColor"), QStringLiteral("FF0000")));
        QCOMPARE(await(SettingStore::getSetting(QStringLiteral("DefaultColor"))), QStringLiteral("FF0000"));
        auto db = await(VaultDatabase::database());
        // A new vault has 11 settings, so 12 here would mean that the write had added a row.
        QCOMPARE(await(db->query(QStringLiteral("select count(*) from Setting"))).rows[0][0].toInt(), 11);
        // DefaultColor is the eleventh default row. Keeping ID 11 shows that the row was updated
        // rather than deleted and inserted again, which would have given it a new ID.
        QCOMPARE(await(db->query(QStringLiteral(
                           "select SettingID from Setting where SettingName = 'DefaultColor'")))
                     .rows[0][0]
                     .toInt(),
                 11);
    }
};

QTEST_GUILESS_MAIN(SettingStoreTest)
#include "SettingStoreTest.moc"
