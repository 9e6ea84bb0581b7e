/*
 * Turns a master password into the keys of a hardened account. KdfParams holds the salt and cost,
 * either made by fresh or parsed by fromSetting, which hands its numbers to fromWire, where the
 * bounds are checked. derive checks them again, runs the slow Argon2id once and splits its result
 * by HKDF into the value key, the local check and the service auth. Passwords and raw secrets that
 * need not outlive a step are wiped right after it.
 */
#include "HardenedKeys.h"

#include "StorageError.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <QRegularExpression>

namespace sorvel::storage {

namespace {

constexpr int SALT_BYTES = 16;
// Each text keeps its output apart from the others. Changing one changes the key derived under it,
// so existing accounts would no longer match.
const char* const VALUE_KEY_INFO = "sorvel v2 value key";
const char* const AUTH_INFO = "sorvel v2 service auth";
const char* const CHECK_INFO = "sorvel v2 local check";

// A plain memset on bytes about to be freed may be optimised away; OPENSSL_cleanse is not. data()
// detaches a shared array, so the caller's bytes are cleared only while no other copy shares them.
void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
}

} // namespace

KdfParams KdfParams::fresh() {
    KdfParams params;
    params.salt.resize(SALT_BYTES);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(params.salt.data()), SALT_BYTES) != 1)
        throw StorageError("The system's random source failed");
    return params;
}

// Argon2 counts memory in KiB, hence the test for whole multiples of 1024.
bool KdfParams::acceptable() const {
    return salt.size() == SALT_BYTES && ops >= MIN_OPS && ops <= MAX_OPS && mem >= MIN_MEM &&
           mem <= MAX_MEM && mem % 1024 == 0;
}

QString KdfParams::settingText() const {
    return QStringLiteral("argon2id13:%1:%2:%3").arg(ops).arg(mem).arg(saltBase64());
}

std::optional<KdfParams> KdfParams::fromSetting(const QString& text) {
    // The digit limits keep both numbers well within 64 bits, and 24 base64 characters are the
    // length of a 16-byte salt.
    static const QRegularExpression form(
        QStringLiteral("^argon2id13:([0-9]{1,2}):([0-9]{1,10}):([A-Za-z0-9+/=]{24})$"));
    const auto match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return fromWire(match.captured(3), match.captured(1).toLongLong(), match.captured(2).toLongLong());
}

std::optional<KdfParams> KdfParams::fromWire(const QString& salt, qint64 ops, qint64 mem) {
    const auto decoded =
        QByteArray::fromBase64Encoding(salt.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || ops < 0 || mem < 0)
        return std::nullopt;
    KdfParams params;
    params.salt = *decoded;
    // Capped before narrowing: 4294967299 would otherwise wrap to 3 and pass, whereas 1000 exceeds
    // MAX_OPS and is refused.
    params.ops = static_cast<quint32>(std::min<qint64>(ops, 1000));
    params.mem = static_cast<quint64>(mem);
    // Several base64 spellings can decode to the same 16 bytes; encoding again admits just the
    // standard one, so settingText gives back the same salt text.
    if (!params.acceptable() || params.saltBase64() != salt)
        return std::nullopt;
    return params;
}

QByteArray HardenedKeys::argon2id(const QByteArray& password, const QByteArray& salt, quint32 ops,
                                  quint64 mem) {
    // A repeated call returns 1, which is no failure.
    if (sodium_init() < 0)
        throw StorageError("The key derivation library could not start");
    // crypto_pwhash takes no salt length and reads 16 bytes, so a shorter salt would be read past
    // its end.
    if (salt.size() != crypto_pwhash_SALTBYTES)
        throw StorageError("The derivation's salt must be 16 bytes");
    QByteArray out(32, Qt::Uninitialized);
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()),
                      static_cast<unsigned long long>(out.size()), password.constData(),
                      static_cast<unsigned long long>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.constData()), ops, static_cast<size_t>(mem),
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw StorageError("The key derivation ran out of memory");
    return out;
}

QByteArray HardenedKeys::hkdfSha256(const QByteArray& key, const QByteArray& salt, const QByteArray& info,
                                    int length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, and freeing null does nothing.
    EVP_KDF_free(kdf);
    if (!ctx)
        throw StorageError("HKDF is not available in this OpenSSL");
    char digest[] = "SHA256";
    // Room for four parameters and the end marker; without a salt the marker moves up one place.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.constData()),
                                                    static_cast<size_t>(key.size()));
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()),
                                                    static_cast<size_t>(info.size()));
    if (!salt.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()), static_cast<size_t>(salt.size()));
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()),
                                  static_cast<size_t>(length), params);
    // Freed before the result is looked at, so that the throw leaks nothing.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1)
        throw StorageError("HKDF failed");
    return out;
}

DerivedAccount HardenedKeys::derive(const QString& masterPassword, const KdfParams& params) {
    if (!params.acceptable())
        throw StorageError("The account's key derivation parameters are outside the accepted bounds");
    QByteArray password = masterPassword.toUtf8();
    QByteArray master = argon2id(password, params.salt, params.ops, params.mem);
    wipe(password);
    auto keys = std::make_shared<app::AccountKeys>();
    // The salt already went into Argon2id, so HKDF gets none. Separate info texts mean that auth,
    // which leaves the computer, does not reveal the value key.
    keys->valueKey = hkdfSha256(master, {}, VALUE_KEY_INFO, 32);
    keys->check = hkdfSha256(master, {}, CHECK_INFO, 32);
    keys->kdf = params.settingText();
    QByteArray auth = hkdfSha256(master, {}, AUTH_INFO, 32);
    wipe(master);
    DerivedAccount derived{std::move(keys), QString::fromLatin1(auth.toHex())};
    wipe(auth);
    return derived;
}

// Gives "v2:" and 64 hexadecimal digits, 67 characters in all; isCheckSetting goes by that prefix.
QString HardenedKeys::checkSetting(const app::AccountKeys& keys) {
    return QStringLiteral("v2:") + QString::fromLatin1(keys.check.toHex());
}

} // namespace sorvel::storage
