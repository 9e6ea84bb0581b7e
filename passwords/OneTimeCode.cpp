/*
 * Turns a key URI into a TotpKey and a TotpKey plus a moment into a code. The note searches cut
 * out a candidate URI and hand it to parseUri, which has decodeBase32 unpack the secret and
 * refuses the whole URI if one field is bad. codeAt and secondsLeft both take their time step from
 * stepOf, so the countdown reaches its end exactly when the code changes. Nothing is kept between
 * calls, and the time always comes from the caller.
 */
#include "OneTimeCode.h"

#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace sorvel::passwords {

namespace {

constexpr int MAX_PERIOD = 3600;

// Letters give 0-25 and the digits 2-7 give 26-31. A "=" left in the middle of the text also gets
// -1, which is how decodeBase32 refuses misplaced padding.
int base32Value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'A' && u <= u'Z')
        return u - u'A';
    if (u >= u'a' && u <= u'z')
        return u - u'a';
    if (u >= u'2' && u <= u'7')
        return u - u'2' + 26;
    return -1;
}

const EVP_MD* digestOf(TotpKey::Algorithm algorithm) {
    switch (algorithm) {
    case TotpKey::Algorithm::Sha256:
        return EVP_sha256();
    case TotpKey::Algorithm::Sha512:
        return EVP_sha512();
    case TotpKey::Algorithm::Sha1:
        break;
    }
    return EVP_sha1();
}

// Floor division and its remainder, so that moments before 1970 step as the others do.
qint64 stepOf(qint64 seconds, int period) {
    // Division rounds toward zero, so with a period of 30 second -1 gives 0 with remainder -1 and
    // is moved to step -1, while -30 divides evenly and stays at -1.
    const qint64 step = seconds / period;
    return seconds % period < 0 ? step - 1 : step;
}

std::optional<int> boundedNumber(const QString& text, int low, int high) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // toInt accepts "+6", so the sign has to be refused separately.
    if (!ok || value < low || value > high || text.startsWith(u'+'))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<QByteArray> OneTimeCode::decodeBase32(QStringView text) {
    QString symbols;
    symbols.reserve(text.size());
    for (const QChar c : text)
        if (c != u' ')
            symbols += c;
    // Padding fills the last group of eight; only 1, 3, 4 or 6 pads can end one.
    qsizetype pads = 0;
    while (pads < symbols.size() && symbols.at(symbols.size() - 1 - pads) == u'=')
        ++pads;
    if (pads > 0 && (symbols.size() % 8 != 0 || (pads != 1 && pads != 3 && pads != 4 && pads != 6)))
        return std::nullopt;
    symbols.chop(pads);
    // Lengths that no whole number of bytes gives.
    const qsizetype tail = symbols.size() % 8;
    // One, three or six symbols carry 5, 15 or 30 bits, leaving 5, 7 or 6 beyond the last whole
    // byte: at least one symbol too many.
    if (tail == 1 || tail == 3 || tail == 6)
        return std::nullopt;

    QByteArray bytes;
    bytes.reserve(symbols.size() * 5 / 8);
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : symbols) {
        const int value = base32Value(c);
        if (value < 0)
            return std::nullopt;
        // Only the low bits counted by "bits" (at most 12) are still needed; older ones may fall
        // off the top. "MY" is 12 and 24, giving 408: the byte is 408 >> 2 = 102 ("f") and the two
        // bits left are zero. "MZ" gives 409, whose last bit is set, so it is refused.
        buffer = (buffer << 5) | static_cast<quint32>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.append(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // What is left over pads the last byte and must be zero.
    if ((buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return bytes;
}

std::optional<TotpKey> OneTimeCode::parseUri(QStringView uri) {
    const QUrl url(uri.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("otpauth") ||
        url.host().compare(QLatin1String("totp"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QUrlQuery query(url);
    TotpKey key;
    // The path begins with a slash, which is not part of the label.
    key.label = url.path(QUrl::FullyDecoded).mid(1);
    const QString secretText = query.queryItemValue(QStringLiteral("secret"), QUrl::FullyDecoded);
    const std::optional<QByteArray> secret = decodeBase32(secretText);
    // A missing secret reads as empty text, which decodes to zero bytes rather than to none, hence
    // the second test.
    if (!secret || secret->isEmpty())
        return std::nullopt;
    key.secret = *secret;
    // An absent parameter keeps the default of TotpKey; one that is present but empty or unknown
    // refuses the URI.
    if (query.hasQueryItem(QStringLiteral("algorithm"))) {
        const QString name = query.queryItemValue(QStringLiteral("algorithm")).toUpper();
        if (name == QLatin1String("SHA1"))
            key.algorithm = TotpKey::Algorithm::Sha1;
        else if (name == QLatin1String("SHA256"))
            key.algorithm = TotpKey::Algorithm::Sha256;
        else if (name == QLatin1String("SHA512"))
            key.algorithm = TotpKey::Algorithm::Sha512;
        else
            return std::nullopt;
    }
    if (query.hasQueryItem(QStringLiteral("digits"))) {
        const auto digits = boundedNumber(query.queryItemValue(QStringLiteral("digits")), 6, 8);
        if (!digits)
            return std::nullopt;
        key.digits = *digits;
    }
    if (query.hasQueryItem(QStringLiteral("period"))) {
        const auto period = boundedNumber(query.queryItemValue(QStringLiteral("period")), 1, MAX_PERIOD);
        if (!period)
            return std::nullopt;
        key.period = *period;
    }
    return key;
}

std::optional<TotpKey> OneTimeCode::findInNote(QStringView note) {
    // Only the first match is tried: if it is malformed, a good URI later in the same note is not
    // found.
    const qsizetype start = note.indexOf(QLatin1String("otpauth://totp/"), 0, Qt::CaseInsensitive);
    if (start < 0)
        return std::nullopt;
    qsizetype end = start;
    while (end < note.size() && !note.at(end).isSpace())
        ++end;
    return parseUri(note.mid(start, end - start));
}

std::optional<TotpKey> OneTimeCode::findInNotes(std::initializer_list<QStringView> notes) {
    // A note with a malformed URI counts as having none, so the search goes on to the next.
    for (const QStringView note : notes)
        if (auto key = findInNote(note))
            return key;
    return std::nullopt;
}

QString OneTimeCode::codeAt(const TotpKey& key, qint64 unixSeconds) {
    // The period must not be zero, which parseUri ensures for the keys it returns. A negative step
    // wraps to its 64-bit two's complement form.
    const quint64 counter = static_cast<quint64>(stepOf(unixSeconds, key.period));
    // The counter goes in with its highest byte first: step 1 becomes seven zero bytes and then a
    // 1.
    std::array<unsigned char, 8> message{};
    for (int i = 7; i >= 0; --i)
        message[static_cast<size_t>(i)] = static_cast<unsigned char>((counter >> (8 * (7 - i))) & 0xFF);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    // The offset taken below is at most 15 and three more bytes follow it, so index 18 must exist.
    // A failed HMAC gives an empty text, not a code.
    if (!HMAC(digestOf(key.algorithm), key.secret.constData(), static_cast<int>(key.secret.size()),
              message.data(), message.size(), mac.data(), &length) ||
        length < 20)
        return QString();
    // Dynamic truncation: four bytes from the offset the last nibble names.
    const unsigned offset = mac[length - 1] & 0x0F;
    // Masking the top bit leaves a 31-bit number, so signedness cannot affect the remainder.
    const quint32 binary = (static_cast<quint32>(mac[offset] & 0x7F) << 24) |
                           (static_cast<quint32>(mac[offset + 1]) << 16) |
                           (static_cast<quint32>(mac[offset + 2]) << 8) | static_cast<quint32>(mac[offset + 3]);
    // For six digits, 1234005678 leaves 5678, shown as "005678". Ten digits would overflow the
    // 32-bit modulus.
    quint32 modulus = 1;
    for (int i = 0; i < key.digits; ++i)
        modulus *= 10;
    return QStringLiteral("%1").arg(binary % modulus, key.digits, 10, QLatin1Char('0'));
}

int OneTimeCode::secondsLeft(const TotpKey& key, qint64 unixSeconds) {
    // With a period of 30, second 59 is 29 into its step and has 1 left; second 60 starts a new
    // step with 30 left, so the result is never 0.
    const qint64 into = unixSeconds - stepOf(unixSeconds, key.period) * key.period;
    return key.period - static_cast<int>(into);
}

} // namespace sorvel::passwords
