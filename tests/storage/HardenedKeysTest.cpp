/*
 * Checks password-based key derivation, the hardened "v2:" text form, the hardened file form and
 * the session's choice between hardened and original keys. Known answers pin the derivation byte
 * for byte, since a vault written with one result could not be opened with another. The cipher
 * tests encrypt under fixed keys, then change the bytes, the field, the item or the key, and
 * expect a CipherError. The last test puts keys into the shared SessionState, which is cleared
 * after each test so that no account leaks into the next.
 */
#include "FieldCipher.h"
#include "HardenedKeys.h"
#include "SessionState.h"
#include "StorageError.h"

#include <QCoreApplication>
#include <QTest>

using sorvel::storage::CipherError;
using sorvel::storage::DerivedAccount;
using sorvel::storage::FieldCipher;
using sorvel::storage::HardenedKeys;
using sorvel::storage::KdfParams;
using sorvel::storage::ValueField;

namespace {

const QString kGuid = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const QString kOtherGuid = QStringLiteral("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

// Builds a key from the password plus a fixed 32-byte value key. That second argument is what
// makes the key hardened: originalKey derives from the same password without it, so tests can
// compare the two forms under one password.
std::shared_ptr<const FieldCipher::Key> hardenedKey(const QString& password = QStringLiteral("pw")) {
    const QByteArray valueKey(32, '\x42');
    return std::make_shared<const FieldCipher::Key>(FieldCipher::deriveKeyAndIv(password), &valueKey);
}

std::shared_ptr<const FieldCipher::Key> originalKey(const QString& password = QStringLiteral("pw")) {
    return std::make_shared<const FieldCipher::Key>(FieldCipher::deriveKeyAndIv(password));
}

} // namespace

class HardenedKeysTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Sorvel")); }
    // The session is a process-wide singleton, so the user set by
    // aHardenedSessionWritesTheNewFormOnly would otherwise still be signed in for later tests.
    void cleanup() { sorvel::app::SessionState::instance().currentUser.reset(); }

    // Known answers computed with an independent implementation (Python's argon2-cffi,
    // hash_secret_raw, Type.ID, version 19) and with HMAC-SHA-256 by hand for the HKDF steps.
    void derivationMatchesKnownAnswers() {
        // Memory is counted in bytes: 1024 * 1024 is 1 MiB, with three passes over a 16-byte salt.
        // The low cost checks the primitive apart from the default parameters used below.
        QCOMPARE(HardenedKeys::argon2id("password", "somesaltsomesalt", 3, 1024 * 1024).toHex(),
                 QByteArray("f663220e2d954b93588ebcbcdbe308ae6b2dbb62d317b6d6feff63535b6e3a6e"));
        KdfParams params;
        // The salt becomes the bytes 00 to 0f, which is the base64 text at the end of the expected
        // setting. Passes and memory keep their defaults, 3 and 268435456 bytes (256 MiB).
        for (char i = 0; i < 16; ++i)
            params.salt += i;
        // The tick lies outside ASCII, so the expected values also fix how the password is turned
        // into bytes. A different text encoding would give other keys.
        const DerivedAccount derived = HardenedKeys::derive(QStringLiteral("correct horse ✓"), params);
        QCOMPARE(derived.keys->valueKey.toHex(),
                 QByteArray("e638203b951df2cb4d7f2de110a3de60145ca3df807ea0eefc094c988de0adcf"));
        QCOMPARE(derived.auth, QStringLiteral("d2014d6462eb7dc0b9b3ab0b4481ebda69408672d8c3ac8cd1518e8097d45715"));
        QCOMPARE(HardenedKeys::checkSetting(*derived.keys),
                 QStringLiteral("v2:f5175d39c81de31688ab07340d8fa1d3e2be7e04b6cf8b9a4594d94c4f266148"));
        QCOMPARE(derived.keys->kdf, QStringLiteral("argon2id13:3:268435456:AAECAwQFBgcICQoLDA0ODw=="));
    }

    // RFC 5869, test cases 1 and 3.
    void hkdfMatchesTheRfcVectors() {
        // SHA-256 yields 32 bytes a round, so 42 bytes need a second expand round of which 10
        // bytes are used. That covers the chaining of rounds and the final cut.
        const QByteArray ikm(22, '\x0b');
        QCOMPARE(HardenedKeys::hkdfSha256(ikm, QByteArray::fromHex("000102030405060708090a0b0c"),
                                          QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9"), 42)
                     .toHex(),
                 QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
        QCOMPARE(HardenedKeys::hkdfSha256(ikm, {}, {}, 42).toHex(),
                 QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
    }

    // A service must not talk a computer into a cheap derivation, nor the vault's setting be
    // read loosely.
    void acceptsOnlyDerivationsWithinBounds_data() {
        QTest::addColumn<QString>("salt");
        QTest::addColumn<qint64>("ops");
        QTest::addColumn<qint64>("mem");
        QTest::addColumn<bool>("accepted");
        const QString salt = QStringLiteral("AAECAwQFBgcICQoLDA0ODw==");
        QTest::newRow("default") << salt << qint64(3) << qint64(268435456) << true;
        // 64 << 20 is 67108864 bytes, the smallest memory among these rows that is accepted, so
        // the lower bound includes it.
        QTest::newRow("the floor") << salt << qint64(3) << qint64(64 << 20) << true;
        QTest::newRow("one pass") << salt << qint64(1) << qint64(268435456) << false;
        QTest::newRow("8 MiB") << salt << qint64(3) << qint64(8 << 20) << false;
        // The LL suffix matters: 4 << 30 does not fit a 32-bit int, while 4LL << 30 is 4294967296.
        QTest::newRow("4 GiB") << salt << qint64(3) << qint64(4LL << 30) << false;
        QTest::newRow("100 passes") << salt << qint64(100) << qint64(268435456) << false;
        // One byte above the accepted floor and still refused, so being inside the range is not
        // enough for a memory size.
        QTest::newRow("odd bytes") << salt << qint64(3) << qint64((64 << 20) + 1) << false;
        // This decodes to 8 bytes, 00 to 07, against the 16 of the accepted salt.
        QTest::newRow("short salt") << QStringLiteral("AAECAwQFBgc=") << qint64(3) << qint64(268435456) << false;
        // Qt's default base64 decoding skips characters outside the alphabet, so the '?' is only
        // refused when the salt is decoded strictly.
        QTest::newRow("not base64") << QStringLiteral("AAECAwQFBgcICQoLDA0OD?==") << qint64(3) << qint64(268435456)
                                    << false;
        QTest::newRow("negative") << salt << qint64(-3) << qint64(268435456) << false;
    }
    void acceptsOnlyDerivationsWithinBounds() {
        QFETCH(QString, salt);
        QFETCH(qint64, ops);
        QFETCH(qint64, mem);
        QFETCH(bool, accepted);
        const auto params = KdfParams::fromWire(salt, ops, mem);
        QCOMPARE(params.has_value(), accepted);
        // Accepted parameters must survive being written as setting text and read back unchanged.
        if (params)
            QCOMPARE(KdfParams::fromSetting(params->settingText()), params);
        // The setting text is held to the same bounds as the wire values: one pass is refused here
        // too. The next check refuses a character after the salt's padding. Rows with a bad salt
        // would fail for that reason as well, so the rows with the good salt are the telling ones.
        QVERIFY(!KdfParams::fromSetting(QStringLiteral("argon2id13:1:268435456:") + salt));
        QVERIFY(!KdfParams::fromSetting(QStringLiteral("argon2id13:3:268435456:") + salt + QStringLiteral("x")));
    }

    void textsAreFreshAndBoundToTheirPlace() {
        const auto key = hardenedKey();
        const QString one = FieldCipher::encryptStored(QStringLiteral("s3cret ✓"), *key, ValueField::Password, kGuid);
        const QString two = FieldCipher::encryptStored(QStringLiteral("s3cret ✓"), *key, ValueField::Password, kGuid);
        QVERIFY(one.startsWith(QLatin1String("v2:")));
        QVERIFY(one != two); // a fresh nonce every time: equal passwords do not show
        QCOMPARE(FieldCipher::decryptStored(one.toLatin1(), *key, ValueField::Password, kGuid), QStringLiteral("s3cret ✓"));
        // A null text yields an empty text, not a "v2:" one, so an absent value stays recognisable
        // as absent.
        QCOMPARE(FieldCipher::encryptStored(QString(), *key, ValueField::Password, kGuid), QString());
        // The original form still opens under a hardened key, and the original key refuses the new form.
        const QString original = FieldCipher::encryptStored(QStringLiteral("old"), *originalKey());
        // The original form was written without a field or item, so it opens under whatever place
        // is named, here Name.
        QCOMPARE(FieldCipher::decryptStored(original.toLatin1(), *key, ValueField::Name, kGuid), QStringLiteral("old"));
        QVERIFY_THROWS_EXCEPTION(CipherError,
                                 FieldCipher::decryptStored(one.toLatin1(), *originalKey(), ValueField::Password, kGuid));
        // A hardened key needs to know the place it binds to. Encrypting without field and guid
        // throws instead of falling back to the original form.
        QVERIFY_THROWS_EXCEPTION(sorvel::storage::StorageError, FieldCipher::encryptStored(QStringLiteral("x"), *key));
    }

    // Whatever is done to a value, it never opens as something else.
    void refusesChangedTruncatedOrMovedValues_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("guid");
        QTest::addColumn<bool>("otherKey");
        const auto key = hardenedKey();
        const QByteArray good =
            FieldCipher::encryptStored(QStringLiteral("hunter2"), *key, ValueField::Password, kGuid).toLatin1();
        // Drops the three characters of "v2:" to reach the bytes, which begin with a 12-byte nonce
        // and end with the tag.
        const QByteArray raw = QByteArray::fromBase64(good.mid(3));
        const auto form = [](const QByteArray& bytes) { return QByteArray("v2:") + bytes.toBase64(); };
        QByteArray flipped = raw;
        // Index 14 lies past the nonce (0 to 11), so the change hits the cipher text. Writing to
        // the copy detaches it, and raw stays intact for the other rows.
        flipped[14] = char(flipped[14] ^ 1);
        QByteArray tag = raw;
        tag[tag.size() - 1] = char(tag[tag.size() - 1] ^ 0x80);
        const int password = int(ValueField::Password);
        QTest::newRow("a cipher bit") << form(flipped) << password << kGuid << false;
        QTest::newRow("the tag") << form(tag) << password << kGuid << false;
        QTest::newRow("cut short") << form(raw.left(raw.size() - 1)) << password << kGuid << false;
        QTest::newRow("nonce only") << form(raw.left(12)) << password << kGuid << false;
        QTest::newRow("not base64") << QByteArray("v2:????") << password << kGuid << false;
        // From here on the stored value is untouched. Only the place or the key named at opening
        // differs, so these rows show that field and guid are authenticated along with the text.
        QTest::newRow("another field") << good << int(ValueField::LoginName) << kGuid << false;
        QTest::newRow("another item") << good << password << kOtherGuid << false;
        QTest::newRow("a folder's name") << good << int(ValueField::FolderName) << kGuid << false;
        QTest::newRow("another key") << good << password << kGuid << true;
    }
    void refusesChangedTruncatedOrMovedValues() {
        QFETCH(QByteArray, stored);
        QFETCH(int, field);
        QFETCH(QString, guid);
        QFETCH(bool, otherKey);
        const QByteArray otherValueKey(32, '\x43');
        // The other key has the same password and differs only in its value key, 0x43 against 0x42
        // bytes. The refusal therefore comes from the value key, not from the password.
        const auto key = otherKey ? std::make_shared<const FieldCipher::Key>(
                                        FieldCipher::deriveKeyAndIv(QStringLiteral("pw")), &otherValueKey)
                                  : hardenedKey();
        QVERIFY_THROWS_EXCEPTION(CipherError,
                                 FieldCipher::decryptStored(stored, *key, static_cast<ValueField>(field), guid));
    }

    void filesNeverLookLikeTheOriginalForm() {
        const auto key = hardenedKey();
        // The sizes sit on both sides of the 16-byte block boundary, and include an empty file.
        // Clear texts of 0, 15, 16 and 17 bytes must all give a length that leaves remainder 1,
        // whereas an original file leaves 0.
        for (const int size : {0, 1, 15, 16, 17, 31, 32, 100, 4096}) {
            const QByteArray clear(size, 'p');
            const QByteArray file = FieldCipher::encryptFile(clear, *key, QLatin1StringView("image"), kGuid);
            QCOMPARE(file.size() % 16, 1); // an original file is whole blocks
            QVERIFY(FieldCipher::isHardenedFile(file));
            QCOMPARE(FieldCipher::decryptFile(file, *key, QLatin1StringView("image"), kGuid), clear);
            QVERIFY_THROWS_EXCEPTION(CipherError,
                                     FieldCipher::decryptFile(file, *key, QLatin1StringView("audio"), kGuid));
            QVERIFY_THROWS_EXCEPTION(CipherError,
                                     FieldCipher::decryptFile(file, *key, QLatin1StringView("image"), kOtherGuid));
            QByteArray changed = file;
            changed[20] = char(changed[20] ^ 1);
            QVERIFY_THROWS_EXCEPTION(CipherError,
                                     FieldCipher::decryptFile(changed, *key, QLatin1StringView("image"), kGuid));
        }
        // Written straight from the password in the original form. The hardened key opens it
        // because it carries the same password's derivation, and the kind and guid do not bind it.
        const QByteArray original = FieldCipher::encryptWith("picture", QStringLiteral("pw"));
        QVERIFY(!FieldCipher::isHardenedFile(original));
        QCOMPARE(FieldCipher::decryptFile(original, *key, QLatin1StringView("image"), kGuid), QByteArray("picture"));
    }

    // The session carries the account's keys: the vault's check and its values follow them.
    void aHardenedSessionWritesTheNewFormOnly() {
        auto keys = std::make_shared<sorvel::app::AccountKeys>();
        keys->valueKey = QByteArray(32, '\x42');
        keys->check = QByteArray(32, '\x07');
        auto& session = sorvel::app::SessionState::instance();
        session.currentUser = sorvel::app::CurrentUser{QStringLiteral("a@example.com"), QStringLiteral("pw"), {}, keys};
        QVERIFY(FieldCipher::sessionKey()->hardened());
        // The check is 32 bytes of 0x07, so its hex text begins 07070707. In a hardened session it
        // comes from the account's keys, not from a hash of the password.
        QVERIFY(FieldCipher::localCheck().startsWith(QLatin1String("v2:07070707")));
        const QString stored = FieldCipher::encryptField(QStringLiteral("x"), ValueField::Url, kGuid);
        QVERIFY(FieldCipher::isHardenedText(stored.toLatin1()));
        QVERIFY_THROWS_EXCEPTION(sorvel::storage::StorageError, FieldCipher::encryptField(QStringLiteral("x")));
        // Only the keys go; the user stays signed in. The next calls must follow at once, with an
        // unhardened key and the plain SHA-256 of the password as the check, so neither may be
        // remembered from before.
        session.currentUser->hardened.reset();
        QVERIFY(!FieldCipher::sessionKey()->hardened());
        QCOMPARE(FieldCipher::localCheck(), FieldCipher::sha256Hex(QStringLiteral("pw")));
    }
};

QTEST_GUILESS_MAIN(HardenedKeysTest)
#include "HardenedKeysTest.moc"
