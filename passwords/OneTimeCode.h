#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <initializer_list>
#include <optional>

namespace sorvel::passwords {

// What a time-based one-time code is made from, as a key URI gives it
// (otpauth://totp/LABEL?secret=BASE32&algorithm=SHA1&digits=6&period=30).
struct TotpKey {
    enum class Algorithm { Sha1, Sha256, Sha512 };
    QByteArray secret;
    Algorithm algorithm = Algorithm::Sha1;
    int digits = 6;
    int period = 30;
    QString label;

    bool operator==(const TotpKey&) const = default;
};

// Time-based one-time codes of two-factor sign-in (HMAC-based, time steps of
// a period since the Unix epoch). Qt Core and OpenSSL only.
class OneTimeCode {
public:
    // Base32 of RFC 4648: upper or lower case, with or without "=" padding,
    // spaces ignored (key texts are often grouped in fours); none for any other
    // character, a misplaced pad or left-over bits that are not zero.
    static std::optional<QByteArray> decodeBase32(QStringView text);
    // A key URI of type totp; none when anything in it is malformed or out of
    // range (digits 6-8, period 1-3600 seconds, a secret of at least one byte).
    static std::optional<TotpKey> parseUri(QStringView uri);
    // The first key URI a note holds, up to the white space that ends it; none
    // when there is none or it is malformed.
    static std::optional<TotpKey> findInNote(QStringView note);
    // The first key any of the notes holds, in their order.
    static std::optional<TotpKey> findInNotes(std::initializer_list<QStringView> notes);
    // The code at a moment, with its leading zeros.
    static QString codeAt(const TotpKey& key, qint64 unixSeconds);
    // Seconds until the code of that moment gives way to the next (1..period).
    static int secondsLeft(const TotpKey& key, qint64 unixSeconds);
};

} // namespace sorvel::passwords
