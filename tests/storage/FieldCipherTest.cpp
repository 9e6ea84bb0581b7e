/*
 * Checks FieldCipher's AES-256-CBC encryption, its key handling and its digests against fixed
 * vectors and round trips. Qt Test calls the private slots in declaration order, and runs a test
 * once per row where a matching _data slot fills a table. Some calls take the passphrase as an
 * argument; encryptField, encryptBytes and their counterparts depend on the signed-in user in
 * SessionState, which a test must set first. That user and the key FieldCipher holds outlive a
 * single test, so cleanup() drops the user each time, while forgetKeys() is called only where the
 * key's lifetime is under test.
 */
#include "FieldCipher.h"
#include "SessionState.h"
#include "StorageError.h"

#include <QCoreApplication>

#include <QTest>

using namespace sorvel::storage;

// Expected cipher texts were computed once with the openssl command line,
// independently of this code:
//
//   d=$(printf '%s' "$PASSPHRASE" | openssl dgst -sha384 -binary | xxd -p -c 100)
//   key=${d:0:64}; iv=${d:64:32}
//   printf '%s' "$CLEAR" | openssl enc -aes-256-cbc -K $key -iv $iv -base64 -A
//
// (openssl enc pads with PKCS #7 by default; printf writes the UTF-8 bytes.)
// Digests: printf '%s' TEXT | md5sum / sha256sum.
class FieldCipherTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Sorvel")); }
    // Qt Test runs this after each test function, also after a failed one. Without it a user set
    // by one test would still be signed in when fieldsNeedASignedInUser() expects none.
    void cleanup() { sorvel::app::SessionState::instance().currentUser.reset(); }

    void derivesKeyAndIvFromSha384() {
        // The 48-byte digest is cut in two: bytes 0 to 31 are the key (64 hex digits) and bytes 32
        // to 47 the IV (32 hex digits). Moving the cut would make existing cipher texts
        // undecryptable.
        const auto k = FieldCipher::deriveKeyAndIv(QStringLiteral("correct horse"));
        QCOMPARE(k.key.toHex(),
                 QByteArray("02b20a6f2ebb1360a9a60f4cf90857363ed419c022b121567ce5f91c6e39664f"));
        QCOMPARE(k.iv.toHex(), QByteArray("b78fd60234c4a58b5bfc7145ae983292"));
    }

    void keyIsDerivedOnceAndWipedOnRequest() {
        // Earlier work in the process may have left a key behind, so the test starts from a known
        // empty state.
        FieldCipher::forgetKeys();
        QVERIFY(!FieldCipher::holdsKeys());
        sorvel::app::SessionState::instance().currentUser =
            sorvel::app::CurrentUser{QStringLiteral("a@example.com"), QStringLiteral("correct horse"), QString()};
        const QString cipher = FieldCipher::encryptField(QStringLiteral("hello"));
        QVERIFY(FieldCipher::holdsKeys());
        // Shared ownership: this handle keeps the key object alive after forgetKeys() below lets
        // go of it.
        const FieldCipher::SharedKey kept = FieldCipher::sessionKey();
        // Pointers are compared, not key bytes: a key derived afresh would have equal bytes but
        // another address.
        QCOMPARE(FieldCipher::sessionKey().get(), kept.get());
        QCOMPARE(FieldCipher::keyFor(QStringLiteral("correct horse")).get(), kept.get());
        // Another passphrase takes the place; the session's comes back the same.
        QCOMPARE(FieldCipher::decryptText(QStringLiteral("uTs+omcxCxfAy1m9jqhmCg=="), QStringLiteral("correct horsf")),
                 QStringLiteral("hello"));
        QCOMPARE(FieldCipher::decryptField(cipher), QStringLiteral("hello"));
        QCOMPARE(cipher, QStringLiteral("txVThDkepWNEFvpDc09uEg=="));

        FieldCipher::forgetKeys();
        QVERIFY(!FieldCipher::holdsKeys());
        // Work that took the key before the wipe finishes with it.
        QCOMPARE(FieldCipher::decryptStored("txVThDkepWNEFvpDc09uEg==", *kept), QStringLiteral("hello"));
        // Empty stored data means an empty field, so it yields an empty string and not an error.
        QCOMPARE(FieldCipher::decryptStored(QByteArray(), *kept), QStringLiteral(""));
        // This text was made with the other passphrase. CBC carries no integrity tag, so a wrong
        // key shows only through bad padding, which a different pair could by chance pass; check
        // any new sample before using it here.
        QVERIFY_THROWS_EXCEPTION(CipherError, FieldCipher::decryptStored("uTs+omcxCxfAy1m9jqhmCg==", *kept));
    }

    void matchesOpensslVectors_data() {
        QTest::addColumn<QString>("clear");
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QString>("cipher");
        QTest::newRow("short") << QStringLiteral("hello") << QStringLiteral("correct horse")
                               << QStringLiteral("txVThDkepWNEFvpDc09uEg==");
        // Exactly one block of clear text gains a whole block of padding: 32 bytes, 44 characters.
        QTest::newRow("16 bytes") << QStringLiteral("0123456789abcdef") << QStringLiteral("correct horse")
                                  << QStringLiteral("IEj8NGYmWwuG83p6EA6epz2QyHPQuM7L7nfRaG6PBsc=");
        // No clear bytes still give one block of padding: 16 bytes, 24 base64 characters.
        QTest::newRow("empty") << QString() << QStringLiteral("correct horse")
                               << QStringLiteral("ntZk2ojTPWDjIX9rgeK0KA==");
        // Both texts must be encoded as UTF-8. The clear text is 5*3 + 1 + 2*3 = 22 bytes, padded
        // to 32.
        QTest::newRow("japanese and chinese")
            << QStringLiteral("パスワード 密码") << QStringLiteral("pässwörd")
            << QStringLiteral("Dug/7NxS8pmK8sXxgWR6Z2nO2rBZKLenCv8ZIyAu74I=");
        // One character of the passphrase changes everything.
        QTest::newRow("other passphrase") << QStringLiteral("hello") << QStringLiteral("correct horsf")
                                          << QStringLiteral("uTs+omcxCxfAy1m9jqhmCg==");
    }
    void matchesOpensslVectors() {
        QFETCH(QString, clear);
        QFETCH(QString, passphrase);
        QFETCH(QString, cipher);
        QCOMPARE(FieldCipher::encryptText(clear, passphrase), cipher);
        // Deterministic: a second run gives the same text.
        QCOMPARE(FieldCipher::encryptText(clear, passphrase), cipher);
        // The cipher text cannot tell a null string from an empty one, so the null row is expected
        // back as empty.
        QCOMPARE(FieldCipher::decryptText(cipher, passphrase), clear.isNull() ? QStringLiteral("") : clear);
    }

    void cipherLengthIsWholeBlocksPlusPadding() {
        for (int n : {0, 1, 15, 16, 17, 31, 32, 1000}) {
            const QByteArray clear(n, 'x');
            // Integer division, then one more block: n = 15 gives 16, n = 16 gives 32, n = 1000
            // gives 16 * 63 = 1008.
            QCOMPARE(FieldCipher::encryptWith(clear, QStringLiteral("p")).size(), 16 * (n / 16 + 1));
            QCOMPARE(FieldCipher::decryptWith(FieldCipher::encryptWith(clear, QStringLiteral("p")),
                                              QStringLiteral("p")),
                     clear);
        }
    }

    void rejectsWhatItCannotDecrypt_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("passphrase");
        QTest::newRow("wrong passphrase")
            << QStringLiteral("txVThDkepWNEFvpDc09uEg==") << QStringLiteral("wrong");
        QTest::newRow("not base64") << QStringLiteral("not base64!") << QStringLiteral("correct horse");
        QTest::newRow("bad padding chars")
            << QStringLiteral("txVThDkepWNEFvpDc09uEg=A") << QStringLiteral("correct horse");
        // The known good text without its "==". Decoding has to be strict: a lenient decoder would
        // accept this and return "hello".
        QTest::newRow("missing padding")
            << QStringLiteral("txVThDkepWNEFvpDc09uEg") << QStringLiteral("correct horse");
        // A decoder that skips unknown characters would drop the line break and succeed; here it
        // has to be an error.
        QTest::newRow("line break") << QStringLiteral("txVThDkepWNE\nFvpDc09uEg==")
                                    << QStringLiteral("correct horse");
        QTest::newRow("non-ascii") << QStringLiteral("txVThDkepWNEFvpDc09uE\u00e9==")
                                   << QStringLiteral("correct horse");
        // Valid base64 of 15 bytes: not a whole block.
        QTest::newRow("short block") << QStringLiteral("AAAAAAAAAAAAAAAAAAAA")
                                     << QStringLiteral("correct horse");
    }
    void rejectsWhatItCannotDecrypt() {
        QFETCH(QString, stored);
        QFETCH(QString, passphrase);
        QVERIFY_THROWS_EXCEPTION(CipherError, FieldCipher::decryptText(stored, passphrase));
    }

    void malformedUtf8BecomesReplacementCharacter() {
        // encryptWith takes raw bytes, so it can store a lone 0xFF, which is never valid UTF-8.
        // The literal is split because "b" is a hex digit and would otherwise be read as part of
        // the \xff escape.
        const QByteArray cipher = FieldCipher::encryptWith(QByteArray("a\xff"
                                                                      "b"),
                                                           QStringLiteral("p"));
        QCOMPARE(FieldCipher::decryptText(QString::fromLatin1(cipher.toBase64()), QStringLiteral("p")),
                 QStringLiteral("a\uFFFDb"));
    }

    void fieldsUseTheMasterPasswordAndStoreEmptyAsEmpty() {
        sorvel::app::SessionState::instance().currentUser =
            sorvel::app::CurrentUser{QStringLiteral("a@b.c"), QStringLiteral("correct horse"), QString()};
        // Null and empty fields are stored as empty text with no cipher block, unlike encryptText,
        // which turns an empty string into a block of padding.
        QCOMPARE(FieldCipher::encryptField(std::nullopt), QStringLiteral(""));
        QCOMPARE(FieldCipher::encryptField(QStringLiteral("")), QStringLiteral(""));
        QCOMPARE(FieldCipher::decryptField(QStringLiteral("")), QStringLiteral(""));
        QCOMPARE(FieldCipher::decryptField(std::nullopt), QStringLiteral(""));
        QCOMPARE(FieldCipher::encryptField(QStringLiteral("hello")),
                 QStringLiteral("txVThDkepWNEFvpDc09uEg=="));
        QCOMPARE(FieldCipher::decryptField(QStringLiteral("txVThDkepWNEFvpDc09uEg==")),
                 QStringLiteral("hello"));
        // Bytes have no such exception for empty input: they become one full padding block, the
        // same as the "empty" vector above.
        QCOMPARE(FieldCipher::encryptBytes(QByteArray()).size(), 16);
        QCOMPARE(FieldCipher::encryptBytes(QByteArray()).toBase64(), QByteArray("ntZk2ojTPWDjIX9rgeK0KA=="));
        // The explicit length 3 is needed because the data starts with a NUL, where a plain C
        // string would end.
        QCOMPARE(FieldCipher::decryptBytes(FieldCipher::encryptBytes(QByteArray("\0\1\2", 3))),
                 QByteArray("\0\1\2", 3));
    }

    void fieldsNeedASignedInUser() {
        // The input is not empty, so the rule that empty stays empty cannot answer in place of the
        // check for a user.
        QVERIFY_THROWS_EXCEPTION(StorageError, FieldCipher::encryptField(QStringLiteral("x")));
        // Sixteen bytes make one whole block, so the length alone is no ground for refusal.
        QVERIFY_THROWS_EXCEPTION(StorageError, FieldCipher::decryptBytes(QByteArray(16, '\0')));
    }

    void digests() {
        // Digests are compared as lower-case hex text: 32 characters for MD5, 64 for SHA-256.
        QCOMPARE(FieldCipher::md5Hex(QStringLiteral("user@example.com")),
                 QStringLiteral("b58996c504c5638798eb6b511e6f49af"));
        QCOMPARE(FieldCipher::sha256Hex(QStringLiteral("correct horse")),
                 QStringLiteral("4104d36f8da2c254349f85836793ebe029e0c957063a34c91c2e9203187b5631"));
    }
};

// Supplies a main() with a QCoreApplication and no GUI. The .moc include after it is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(FieldCipherTest)
#include "FieldCipherTest.moc"
