/*
 * Checks how the search index matches text, ranks its hits and loads its entries. The folding and
 * ranking tests build an index from entries held in memory and need no vault. The last test signs
 * in, writes encrypted rows and lets SearchIndex::build() read them, then signs out and removes
 * the files itself, because this class has no per-test cleanup.
 */
#include "SearchIndex.h"
#include "FieldCipher.h"
#include "TestSupport.h"
#include "VaultDatabase.h"

#include <QTest>

using namespace sorvel::storage;
using sorvel::storage::test::await;

namespace {

const QString email = QStringLiteral("search@example.com");

QStringList titles(const QList<SearchHit>& hits) {
    QStringList out;
    for (const SearchHit& h : hits)
        out << h.entry.title;
    return out;
}

// Login and link default to null strings, so a test can limit a match to the title.
SearchEntry entry(qint64 id, const QString& title, const QString& login = {}, const QString& url = {}) {
    return SearchEntry{id, 0, title, login, url};
}

} // namespace

class SearchIndexTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::initStorageTests(); }

    void folding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("found");
        QTest::newRow("case") << "GitHub" << "github" << true;
        QTest::newRow("accent in the title") << "Café Noir" << "cafe" << true;
        QTest::newRow("accent in the search") << "Cafe Noir" << "CAFÉ" << true;
        // Full-width letters are separate code points from ASCII, so changing case alone would not
        // make them equal to "abc".
        QTest::newRow("full-width letters") << "ＡＢＣ Bank" << "abc" << true;
        QTest::newRow("ligature") << "ﬁnance" << "fin" << true;
        // One letter has to become two: "Straße" and "STRASSE" meet as "strasse", which a
        // letter-by-letter change of case cannot give.
        QTest::newRow("sharp s as two letters") << "Straße" << "STRASSE" << true;
        // Lowercasing that looks at word ends would turn the last capital into ς, while the needle
        // ends in σ. Both forms must fold to the same letter.
        QTest::newRow("Greek final sigma folds") << "ΟΔΟΣ" << "οδοσ" << true;
        QTest::newRow("Japanese kana as written") << "メール" << "メール" << true;
        QTest::newRow("half-width kana") << "ﾒｰﾙ" << "メール" << true;
        // A needle of spaces must give no hits, rather than match every entry as an empty needle
        // would in a plain substring test.
        QTest::newRow("blank finds nothing") << "Anything" << "   " << false;
    }
    void folding() {
        QFETCH(QString, text);
        QFETCH(QString, needle);
        QFETCH(bool, found);
        // Each data row gets an index with one entry, so the number of hits is 1 or 0.
        const SearchIndex index({entry(1, text)});
        QCOMPARE(index.find(needle).size(), found ? 1 : 0);
    }

    void bestMatchesFirst() {
        // Entry 1 has the needle inside its title, 2 in the login name, 3 at the start of the
        // title, 4 in the link, 5 inside the title, and 6 nowhere. The ids deliberately do not
        // follow the expected order.
        const SearchIndex index({entry(1, QStringLiteral("Work mail"), QStringLiteral("me"), QStringLiteral("x.org")),
                                 entry(2, QStringLiteral("Shop"), QStringLiteral("mail@me.org")),
                                 entry(3, QStringLiteral("Mailbox")),
                                 entry(4, QStringLiteral("Bank"), QStringLiteral("me"),
                                       QStringLiteral("https://mail.example")),
                                 entry(5, QStringLiteral("Email")), entry(6, QStringLiteral("News"))});
        const QList<SearchHit> hits = index.find(QStringLiteral("MAIL"));
        // Title start ranks first, then title, login name and link. "Email" (id 5) comes before
        // "Work mail" (id 1) though both are title matches, so ties are not settled by id. "News"
        // is absent.
        QCOMPARE(titles(hits), (QStringList{"Mailbox", "Email", "Work mail", "Shop", "Bank"}));
        QCOMPARE(hits[0].match, SearchMatch::TitleStart);
        QCOMPARE(hits[2].match, SearchMatch::Title);
        QCOMPARE(hits[3].match, SearchMatch::LoginName);
        QCOMPARE(hits[4].match, SearchMatch::Link);
        // The limit applies after ranking: the two hits kept have ids 3 and 5, not the first two
        // matching entries.
        QCOMPARE(titles(index.find(QStringLiteral("mail"), 2)), (QStringList{"Mailbox", "Email"}));
    }

    // Every live item of every folder, and nothing of the trash, the deleted
    // rows or another master password.
    void builtFromTheLiveItemsOfTheVault() {
        test::signIn(email, QStringLiteral("master"));
        auto db = await(VaultDatabase::database());
        const auto add = [&](const QString& title, const QString& login, const QString& url, qint64 folder,
                             int status) {
            await(db->execute(QStringLiteral("insert into PassItem (PassItemName, PassItemLoginName, PassItemURL, "
                                             "PassItemClassID, Status) values (?, ?, ?, ?, ?)"),
                              {FieldCipher::encryptField(title), FieldCipher::encryptField(login),
                               FieldCipher::encryptField(url), folder, status}));
        };
        // Status 1 marks a live row. The rows with 2 and 3 below carry the same login name, so
        // they would show up in the search for "ANNA" if build() took them in.
        add(QStringLiteral("Bank"), QStringLiteral("anna@example.com"), QStringLiteral("bank.example"), 0, 1);
        add(QStringLiteral("Forum"), QStringLiteral("anna"), QStringLiteral("https://forum.example"), 7, 1);
        add(QStringLiteral("Old forum"), QStringLiteral("anna"), QString(), 7, 2);
        add(QStringLiteral("Gone"), QStringLiteral("anna"), QString(), 7, 3);
        await(db->execute(QStringLiteral("insert into PassItem (PassItemName, Status) values (?, 1)"),
                          {FieldCipher::encryptText(QStringLiteral("Other"), QStringLiteral("other"))}));

        const SearchIndex index = await(SearchIndex::build());
        QCOMPARE(index.size(), 2);
        // The row under the other password is live but cannot be read, so it is counted here and
        // not in size().
        QCOMPARE(index.unreadable(), 1);
        const QList<SearchHit> hits = index.find(QStringLiteral("ANNA"));
        QCOMPARE(titles(hits), (QStringList{"Bank", "Forum"}));
        QCOMPARE(hits[1].entry.folderId, 7);
        QCOMPARE(hits[1].entry.url, QStringLiteral("https://forum.example"));
        QCOMPARE(titles(index.find(QStringLiteral("forum"))), QStringList{"Forum"});
        test::signOut();
        test::removeVaultFiles(email);
    }
};

QTEST_GUILESS_MAIN(SearchIndexTest)
#include "SearchIndexTest.moc"
