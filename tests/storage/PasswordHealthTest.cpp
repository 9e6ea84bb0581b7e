/*
 * Checks the password report against a vault filled with known rows. item() writes encrypted rows
 * straight into the PassItem table, PasswordHealth::check() reads them back against a fixed clock,
 * and titles() reduces each list of findings to names that can be compared in order. Each test
 * starts from a freshly signed-in vault and its files are removed afterwards, so the expected
 * counts cover just the rows that the test itself adds.
 */
#include "PasswordHealth.h"
#include "FieldCipher.h"
#include "TestSupport.h"
#include "VaultDatabase.h"

using namespace sorvel::storage;
using sorvel::storage::test::await;

namespace {

const QString email = QStringLiteral("health@example.com");
// Passed to check() as the current time, so the ages do not depend on the day the test runs. Rows
// are stamped one day earlier unless told otherwise: 1800000000 - 86400 = 1799913600.
const QDateTime NOW = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// A row as stored, with a password and the time it was last changed.
qint64 item(const QString& title, const QString& password, int status = 1, qint64 folder = 0,
            double changed = NOW.toSecsSinceEpoch() - 86400.0) {
    // Needs a signed-in user, since database() throws without one; init() sees to that before each
    // test.
    auto db = await(VaultDatabase::database());
    return await(db->insert(
        QStringLiteral("insert into PassItem (PassItemName, PassItemLoginName, PassItemPassword, PassItemClassID, "
                       "Status, PassItemLastUpdate) values (?, ?, ?, ?, ?, ?)"),
        {FieldCipher::encryptField(title), FieldCipher::encryptField(title.toLower()),
         FieldCipher::encryptField(password), folder, status, changed}));
}

QStringList titles(const QList<HealthEntry>& entries) {
    QStringList out;
    for (const HealthEntry& e : entries)
        out << e.title;
    return out;
}

} // namespace

class PasswordHealthTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::initStorageTests(); }
    void init() { test::signIn(email, QStringLiteral("master")); }
    void cleanup() {
        test::signOut();
        test::removeVaultFiles(email);
    }

    void everyKindOfFindingOnce() {
        item(QStringLiteral("Empty"), QString());
        // Shares its password with "Bank" below, so both rows are expected under common and again
        // as a reused group, but not under weak.
        item(QStringLiteral("Common"), QStringLiteral("123456"));
        item(QStringLiteral("Weak"), QStringLiteral("zqxjvk"));
        item(QStringLiteral("Strong"), QStringLiteral("Zq7#j3V@x!Lm9$kP"));
        // Stamped 400 days back, 1800000000 - 34560000 = 1765440000, while the other readable live
        // rows are one day old.
        item(QStringLiteral("Old"), QStringLiteral("Rt5&hU2*wE8^nB4%"), 1, 0, NOW.toSecsSinceEpoch() - 400 * 86400.0);
        const qint64 shopId = item(QStringLiteral("Shop"), QStringLiteral("Same-Strong-Pass-42!"), 1, 3);
        item(QStringLiteral("Mail"), QStringLiteral("Same-Strong-Pass-42!"), 1, 4);
        item(QStringLiteral("Forum"), QStringLiteral("Same-Strong-Pass-42!"), 1, 4);
        item(QStringLiteral("Bank"), QStringLiteral("123456"));
        // Trashed and deleted items are left out, even when they share a password.
        item(QStringLiteral("Trashed"), QStringLiteral("Zq7#j3V@x!Lm9$kP"), 2);
        item(QStringLiteral("Deleted"), QString(), 3);
        // A row of another master password is counted, not judged.
        auto db = await(VaultDatabase::database());
        await(db->execute(QStringLiteral("insert into PassItem (PassItemName, PassItemPassword, Status) "
                                         "values (?, ?, 1)"),
                          {FieldCipher::encryptText(QStringLiteral("x"), QStringLiteral("other")),
                           FieldCipher::encryptText(QStringLiteral("y"), QStringLiteral("other"))}));
        // Taken after the last insert and before the check, so the comparison at the end shows
        // whether check() changed a row.
        const auto before = await(db->query(QStringLiteral("select * from PassItem order by PassItemID")));

        const HealthReport report = await(PasswordHealth::check(NOW));
        // The nine live rows from "Empty" to "Bank"; the row under the other password adds to
        // unreadable instead.
        QCOMPARE(report.checked, 9);
        QCOMPARE(report.unreadable, 1);
        QCOMPARE(titles(report.empty), QStringList{"Empty"});
        QCOMPARE(titles(report.common), (QStringList{"Common", "Bank"}));
        QCOMPARE(titles(report.weak), QStringList{"Weak"});
        QCOMPARE(titles(report.old), QStringList{"Old"});
        // The group of three comes before the group of two, although "Common" was inserted before
        // "Shop". Within a group the rows keep their insertion order.
        QCOMPARE(report.reused.size(), 2);
        QCOMPARE(titles(report.reused[0]), (QStringList{"Shop", "Mail", "Forum"}));
        QCOMPARE(titles(report.reused[1]), (QStringList{"Common", "Bank"}));
        QCOMPARE(report.reused[0][0].id, shopId);
        QCOMPARE(report.reused[0][0].folderId, 3);
        QCOMPARE(report.reused[0][0].loginName, QStringLiteral("shop"));
        QVERIFY(!report.allWell());
        // Nothing written.
        QCOMPARE(await(db->query(QStringLiteral("select * from PassItem order by PassItemID"))).rows, before.rows);
    }

    void aSoundVaultIsAllWell() {
        item(QStringLiteral("Strong"), QStringLiteral("Zq7#j3V@x!Lm9$kP"));
        const HealthReport report = await(PasswordHealth::check(NOW));
        QCOMPARE(report.checked, 1);
        QVERIFY(report.allWell());
    }
};

QTEST_GUILESS_MAIN(PasswordHealthTest)
#include "PasswordHealthTest.moc"
