/*
 * Checks time-based one-time codes from key text to finished digits: base32 decoding, parsing of
 * otpauth links, finding such a link within a note, and the code and remaining seconds for a given
 * time. Qt Test runs each private slot; where a slot has a partner ending in _data, that one fills
 * a table first and the slot then runs once per row, reading its columns with QFETCH. Times are
 * passed in as fixed seconds, so no result depends on the clock. The slots share no state, and
 * each builds its own key.
 */
#include "OneTimeCode.h"

#include <QTest>

using sorvel::passwords::OneTimeCode;
using sorvel::passwords::TotpKey;

// QTest::addColumn and QFETCH carry the enum through Qt's meta-type system. The macro has to stand
// at global scope, ahead of the first such use.
Q_DECLARE_METATYPE(TotpKey::Algorithm)

namespace {

// The secrets of the published test vectors, written out as base32 key URIs.
QString uriFor(TotpKey::Algorithm algorithm) {
    // Secret lengths differ by algorithm: 32 base32 characters give 160 bits, or 20 bytes, for
    // SHA1; 52 give 32 bytes for SHA256; 103 give 64 bytes for SHA512. The vectors match only with
    // these lengths.
    switch (algorithm) {
    case TotpKey::Algorithm::Sha256:
        return QStringLiteral("otpauth://totp/Vectors?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA"
                              "&algorithm=SHA256&digits=8");
    case TotpKey::Algorithm::Sha512:
        return QStringLiteral("otpauth://totp/Vectors?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV"
                              "GY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA&algorithm=sha512&digits=8");
    // Leaves the switch for the link below, which names no algorithm, so the SHA1 rows also check
    // that parseUri falls back to SHA1. The sha512 link, in lower case, checks that case is
    // ignored.
    case TotpKey::Algorithm::Sha1:
        break;
    }
    return QStringLiteral("otpauth://totp/Vectors?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8");
}

} // namespace

class OneTimeCodeTest : public QObject {
    Q_OBJECT

private slots:
    // The published test vectors of time-based one-time codes (RFC 6238, appendix B).
    void publishedVectors_data() {
        QTest::addColumn<TotpKey::Algorithm>("algorithm");
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("code");
        // Codes are kept as text because a number would lose the leading zero of 07081804. The
        // last time, 20000000000, does not fit in 32 bits, hence qint64.
        const struct {
            qint64 time;
            const char* sha1;
            const char* sha256;
            const char* sha512;
        } rows[] = {{59, "94287082", "46119246", "90693936"},
                    {1111111109, "07081804", "68084774", "25091201"},
                    {1111111111, "14050471", "67062674", "99943326"},
                    {1234567890, "89005924", "91819424", "93441116"},
                    {2000000000, "69279037", "90698825", "38618901"},
                    {20000000000, "65353130", "77737706", "47863826"}};
        // Six times with three algorithms give 18 rows, each tagged by algorithm and time, such as
        // "SHA256 59", so that a failure names its vector.
        for (const auto& r : rows) {
            QTest::addRow("SHA1 %lld", r.time) << TotpKey::Algorithm::Sha1 << r.time << QString::fromLatin1(r.sha1);
            QTest::addRow("SHA256 %lld", r.time)
                << TotpKey::Algorithm::Sha256 << r.time << QString::fromLatin1(r.sha256);
            QTest::addRow("SHA512 %lld", r.time)
                << TotpKey::Algorithm::Sha512 << r.time << QString::fromLatin1(r.sha512);
        }
    }
    void publishedVectors() {
        QFETCH(TotpKey::Algorithm, algorithm);
        QFETCH(qint64, time);
        QFETCH(QString, code);
        const auto key = OneTimeCode::parseUri(uriFor(algorithm));
        // QVERIFY returns from the slot on failure, so the key is not dereferenced below when
        // parsing gave nothing.
        QVERIFY(key);
        QCOMPARE(key->algorithm, algorithm);
        QCOMPARE(OneTimeCode::codeAt(*key, time), code);
    }

    void sixDigitsKeepLeadingZerosAndStepWithThePeriod() {
        auto key = OneTimeCode::parseUri(uriFor(TotpKey::Algorithm::Sha1));
        QVERIFY(key);
        key->digits = 6;
        // The last six digits of the eight-digit vector, its leading zero kept.
        QCOMPARE(OneTimeCode::codeAt(*key, 1111111109), QStringLiteral("081804"));
        // With the 30-second period, 1111111109 % 30 is 29, the last second of its step, so one
        // second is left. The next second opens a new step and has the full 30; the result runs
        // from 30 down to 1 and does not reach 0.
        QCOMPARE(OneTimeCode::secondsLeft(*key, 1111111109), 1);
        QCOMPARE(OneTimeCode::secondsLeft(*key, 1111111110), 30);
        QVERIFY(OneTimeCode::codeAt(*key, 1111111110) != OneTimeCode::codeAt(*key, 1111111109));
        // 1111111110 and 1111111139 are the first and last second of the same step, so they must
        // share one code.
        QCOMPARE(OneTimeCode::codeAt(*key, 1111111110), OneTimeCode::codeAt(*key, 1111111139));
        key->period = 60;
        QCOMPARE(OneTimeCode::secondsLeft(*key, 120), 60);
        // Time before the epoch needs a remainder that rounds down: -1 lies at second 59 of its
        // step, leaving 1. The plain C++ remainder is -1 and would give 61.
        QCOMPARE(OneTimeCode::secondsLeft(*key, -1), 1);
    }

    void base32_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        // The published base32 examples (RFC 4648).
        QTest::newRow("f") << "MY======" << QByteArray("f") << true;
        QTest::newRow("fo") << "MZXQ====" << QByteArray("fo") << true;
        QTest::newRow("foo") << "MZXW6===" << QByteArray("foo") << true;
        QTest::newRow("foob") << "MZXW6YQ=" << QByteArray("foob") << true;
        QTest::newRow("fooba") << "MZXW6YTB" << QByteArray("fooba") << true;
        QTest::newRow("foobar") << "MZXW6YTBOI======" << QByteArray("foobar") << true;
        QTest::newRow("no padding") << "MZXW6YTBOI" << QByteArray("foobar") << true;
        QTest::newRow("lower case") << "mzxw6ytboi" << QByteArray("foobar") << true;
        QTest::newRow("grouped by spaces") << "MZXW 6YTB OI" << QByteArray("foobar") << true;
        // Empty text is a success that holds no bytes, distinct from the missing result of the
        // rejected rows below.
        QTest::newRow("empty") << "" << QByteArray() << true;
        QTest::newRow("letter outside the alphabet") << "MZXW1YTB" << QByteArray() << false;
        QTest::newRow("eight is no digit of it") << "MZXW8YTB" << QByteArray() << false;
        QTest::newRow("pad in the middle") << "MZ=W6YTB" << QByteArray() << false;
        QTest::newRow("wrong number of pads") << "MZXW6YT=" << QByteArray() << false;
        // Two characters and five pads make seven, while padded text has to fill groups of eight.
        QTest::newRow("padding short of a group") << "MY=====" << QByteArray() << false;
        // Three characters carry 15 bits: one byte uses two characters and two bytes use four, so
        // no input encodes to three.
        QTest::newRow("length no bytes give") << "MZX" << QByteArray() << false;
        // MZ holds 10 bits, 01100110 01: the byte for "f" and two spare bits that are not zero.
        // MY, with spare bits 00, is the accepted spelling.
        QTest::newRow("left-over bits set") << "MZ" << QByteArray() << false;
    }
    void base32() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        const auto decoded = OneTimeCode::decodeBase32(text);
        // Compared first, since a mismatch ends the slot: the dereference below is reached only
        // when a value is present. In rejected rows the bytes column is not looked at.
        QCOMPARE(decoded.has_value(), valid);
        if (valid)
            QCOMPARE(*decoded, bytes);
    }

    void uris_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("valid");
        QTest::newRow("defaults") << "otpauth://totp/Shop:ann@example.com?secret=MZXW6YTBOI&issuer=Shop" << true;
        QTest::newRow("every parameter") << "otpauth://totp/x?secret=mzxw6ytboi&algorithm=SHA256&digits=7&period=60"
                                         << true;
        QTest::newRow("scheme in capitals") << "OTPAUTH://TOTP/x?secret=MZXW6YTBOI" << true;
        QTest::newRow("counter-based") << "otpauth://hotp/x?secret=MZXW6YTBOI&counter=1" << false;
        QTest::newRow("no secret") << "otpauth://totp/x?issuer=Shop" << false;
        // decodeBase32 accepts empty text, so parseUri has to refuse an empty secret itself.
        QTest::newRow("empty secret") << "otpauth://totp/x?secret=" << false;
        QTest::newRow("secret not base32") << "otpauth://totp/x?secret=MZXW1YTB" << false;
        QTest::newRow("unknown algorithm") << "otpauth://totp/x?secret=MZXW6YTBOI&algorithm=MD5" << false;
        QTest::newRow("five digits") << "otpauth://totp/x?secret=MZXW6YTBOI&digits=5" << false;
        QTest::newRow("nine digits") << "otpauth://totp/x?secret=MZXW6YTBOI&digits=9" << false;
        QTest::newRow("digits not a number") << "otpauth://totp/x?secret=MZXW6YTBOI&digits=six" << false;
        QTest::newRow("zero period") << "otpauth://totp/x?secret=MZXW6YTBOI&period=0" << false;
        QTest::newRow("negative period") << "otpauth://totp/x?secret=MZXW6YTBOI&period=-30" << false;
        // One second past 3600, so just over the limit.
        QTest::newRow("period over an hour") << "otpauth://totp/x?secret=MZXW6YTBOI&period=3601" << false;
        QTest::newRow("another scheme") << "https://totp/x?secret=MZXW6YTBOI" << false;
        QTest::newRow("not a link") << "otpauth totp secret" << false;
    }
    void uris() {
        QFETCH(QString, uri);
        QFETCH(bool, valid);
        const auto key = OneTimeCode::parseUri(uri);
        QCOMPARE(key.has_value(), valid);
        // Accepted links are checked by code length against the key's own digit count, 7 for the
        // row with every parameter. The time is arbitrary, as the length does not depend on it.
        if (valid)
            QCOMPARE(OneTimeCode::codeAt(*key, 1700000000).size(), key->digits);
    }

    // The link sits between other lines, indented, with its last parameter right before a line
    // break. A period of 60 shows that the match stops there and that the value is read, as the
    // default is 30. The label comes back percent-decoded, with %20 as a space.
    void keyIsFoundInsideANote() {
        const auto key = OneTimeCode::findInNote(
            QStringLiteral("Two-factor for the shop:\n  otpauth://totp/Shop%20Ltd:ann?secret=MZXW6YTBOI&period=60\n"
                           "Backup codes in the safe."));
        QVERIFY(key);
        QCOMPARE(key->label, QStringLiteral("Shop Ltd:ann"));
        QCOMPARE(key->secret, QByteArray("foobar"));
        QCOMPARE(key->period, 60);
        QVERIFY(!OneTimeCode::findInNote(QStringLiteral("no key here")));
        // A link whose secret is not base32 counts as no key, just like a note without a link.
        QVERIFY(!OneTimeCode::findInNote(QStringLiteral("otpauth://totp/x?secret=!!")));
    }
};

// Generates a main that runs the slots without creating an application object. The moc file is
// included after the class because Q_OBJECT is used in a .cpp file, and its generated code needs
// the full class definition.
QTEST_APPLESS_MAIN(OneTimeCodeTest)
#include "OneTimeCodeTest.moc"
