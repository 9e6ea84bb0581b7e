/*
 * Encrypts and decrypts vault values with AES-256-CBC and computes hex digests. A passphrase is
 * turned into a key and IV by one SHA-384 pass, and the last key derived stays in a mutex-guarded
 * slot so that later values skip that step. Text travels as UTF-8, then cipher bytes, then base64,
 * and back the same way; the byte methods leave out base64. The field and byte methods take the
 * passphrase from the session, so a user must be signed in before a value reaches the cipher.
 */
#include "FieldCipher.h"

#include "StorageError.h"

#include "SessionState.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QCoreApplication>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace sorvel::storage {

namespace {

// Algorithm objects are fetched once; they hold no key material and OpenSSL
// allows sharing them between threads. Fetching per call would cost more than
// the cipher pass of a short field.
const EVP_MD* sha384() {
    // A failed fetch is kept as null as well; digest() checks for it and throws.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    return md;
}
const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}
const EVP_MD* md5() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}
const EVP_CIPHER* aes256cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

QByteArray digest(const EVP_MD* md, const QByteArray& data) {
    if (!md)
        throw StorageError("The digest algorithm is not available in this OpenSSL");
    // Sized for the largest digest OpenSSL offers; only the first length bytes are returned, 48
    // for SHA-384.
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), out.data(), &length, md, nullptr) != 1)
        throw StorageError("Computing a digest failed");
    return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(length));
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The one kept key and the passphrase it belongs to (a shared copy of the
// session's text, not another copy of the secret).
struct KeptKey {
    std::mutex mutex;
    QString passphrase;
    FieldCipher::SharedKey key;
};

KeptKey& kept() {
    static KeptKey* k = [] {
        // Never deleted, so the mutex and slot still exist when the exit routine calls
        // forgetKeys(). The static initialiser runs once, which also registers that routine only
        // once.
        auto* made = new KeptKey;
        // Wiped at exit too, not only on lock and sign-out.
        qAddPostRoutine([] { FieldCipher::forgetKeys(); });
        return made;
    }();
    return *k;
}

// One context per thread, reset between values: making one per value cost a
// heap round trip for every field of a listing.
EVP_CIPHER_CTX* threadContext() {
    struct Holder {
        CipherCtx ctx{EVP_CIPHER_CTX_new()};
    };
    thread_local Holder holder;
    if (!holder.ctx)
        throw StorageError("Out of memory for a cipher context");
    return holder.ctx.get();
}

// Handles both directions for one whole value. Encrypting accepts any length, even zero, because
// padding fills the last block: 5 bytes give 16, and 16 bytes give 32.
QByteArray runCipher(const char* input, qsizetype size, const FieldCipher::Key& key, bool encrypt) {
    const EVP_CIPHER* cipher = aes256cbc();
    if (!cipher)
        throw StorageError("AES-256-CBC is not available in this OpenSSL");
    if (!encrypt && (size == 0 || size % 16 != 0))
        throw CipherError("Cipher text length is not a positive multiple of 16 bytes");

    EVP_CIPHER_CTX* ctx = threadContext();
    EVP_CIPHER_CTX_reset(ctx);
    if (EVP_CipherInit_ex2(ctx, cipher, key.key(), key.iv(), encrypt ? 1 : 0, nullptr) != 1)
        throw StorageError("Starting the cipher failed");

    // Padding adds at most one block, so 16 spare bytes are enough: 20 bytes in get a 36-byte
    // buffer, of which 32 are used and the rest is truncated below.
    QByteArray out(size + 16, Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (EVP_CipherUpdate(ctx, dst, &written, reinterpret_cast<const unsigned char*>(input),
                         static_cast<int>(size)) != 1)
        throw CipherError(encrypt ? "Encryption failed" : "Decryption failed");
    int last = 0;
    if (EVP_CipherFinal_ex(ctx, dst + written, &last) != 1) {
        // On a failed decryption the buffer may already hold clear text from the earlier blocks,
        // so it is overwritten before the throw.
        out.fill('\0');
        EVP_CIPHER_CTX_reset(ctx);
        // The padding check is what catches a wrong passphrase.
        throw CipherError(encrypt ? "Encryption failed"
                                  : "Decryption failed: wrong passphrase or damaged value");
    }
    // The context holds the expanded key until the next value: cleared now.
    EVP_CIPHER_CTX_reset(ctx);
    out.truncate(written + last);
    return out;
}

QByteArray runCipher(const QByteArray& input, const QString& passphrase, bool encrypt) {
    // The temporary shared pointer lives until the call returns, so the key stays valid even if
    // forgetKeys() runs on another thread meanwhile.
    return runCipher(input.constData(), input.size(), *FieldCipher::keyFor(passphrase), encrypt);
}

// Accepts only padded base64 of the standard alphabet, without line breaks or spaces. For "QUI="
// pad is 1 and the first three characters are checked; a '=' anywhere before the padding is
// rejected.
bool isStrictBase64(const QByteArray& text) {
    if (text.isEmpty() || text.size() % 4 != 0)
        return false;
    const qsizetype n = text.size();
    qsizetype pad = 0;
    if (text.at(n - 1) == '=')
        pad = text.at(n - 2) == '=' ? 2 : 1;
    for (qsizetype i = 0; i < n - pad; ++i) {
        const char c = text.at(i);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// The 48 digest bytes are split into 32 for the key and the next 16 for the IV. Both are copies,
// so wiping the digest afterwards leaves the result intact.
FieldCipher::KeyAndIv FieldCipher::deriveKeyAndIv(const QString& passphrase) {
    QByteArray utf8 = passphrase.toUtf8();
    QByteArray d = digest(sha384(), utf8);
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    KeyAndIv result{d.left(32), d.mid(32, 16)};
    OPENSSL_cleanse(d.data(), static_cast<size_t>(d.size()));
    return result;
}

QByteArray FieldCipher::encryptWith(const QByteArray& clear, const QString& passphrase) {
    return runCipher(clear, passphrase, true);
}

QByteArray FieldCipher::decryptWith(const QByteArray& cipher, const QString& passphrase) {
    return runCipher(cipher, passphrase, false);
}

QString FieldCipher::encryptText(const QString& clear, const QString& passphrase) {
    return QString::fromLatin1(encryptWith(clear.toUtf8(), passphrase).toBase64());
}

namespace {

QString decryptBase64(const QByteArray& text, const FieldCipher::Key& key) {
    if (!isStrictBase64(text))
        throw CipherError("Stored value is not valid base64 text");
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw CipherError("Stored value is not valid base64 text");
    QByteArray clear = runCipher((*decoded).constData(), (*decoded).size(), key, false);
    QString result = QString::fromUtf8(clear);
    // The QString has its own copy by now, so the decrypted bytes can be wiped.
    OPENSSL_cleanse(clear.data(), static_cast<size_t>(clear.size()));
    return result;
}

} // namespace

QString FieldCipher::decryptText(const QString& base64, const QString& passphrase) {
    // toLatin1 maps anything outside Latin-1 to '?', which the base64 check rejects.
    return decryptBase64(base64.toLatin1(), *keyFor(passphrase));
}

// Unlike decryptText(), which throws for an empty value, this lets one through without decrypting.
// Taking the key as a parameter lets a caller fetch it once for many values.
QString FieldCipher::decryptStored(const QByteArray& base64, const Key& key) {
    if (base64.isEmpty())
        return QString(QLatin1String(""));
    return decryptBase64(base64, key);
}

FieldCipher::Key::Key(const KeyAndIv& material) {
    // Checked before copying, since memcpy would read past the end of a shorter array.
    if (material.key.size() != sizeof key_ || material.iv.size() != sizeof iv_)
        throw StorageError("Derived key material has the wrong size");
    std::memcpy(key_, material.key.constData(), sizeof key_);
    std::memcpy(iv_, material.iv.constData(), sizeof iv_);
}

FieldCipher::Key::~Key() {
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(iv_, sizeof iv_);
}

// Returns the kept key if the passphrase matches, otherwise derives a new one and replaces it. The
// lock is held during derivation, so threads asking for the same new passphrase derive it once.
// Holders of the replaced key can go on using it.
FieldCipher::SharedKey FieldCipher::keyFor(const QString& passphrase) {
    KeptKey& k = kept();
    const std::lock_guard lock(k.mutex);
    if (k.key && k.passphrase == passphrase)
        return k.key;
    KeyAndIv material = deriveKeyAndIv(passphrase);
    auto key = std::make_shared<const Key>(material);
    OPENSSL_cleanse(material.key.data(), static_cast<size_t>(material.key.size()));
    OPENSSL_cleanse(material.iv.data(), static_cast<size_t>(material.iv.size()));
    k.passphrase = passphrase;
    k.key = key;
    return key;
}

// Reads the password on each call, so a change of user leads to a new key without a separate
// reset.
FieldCipher::SharedKey FieldCipher::sessionKey() {
    return keyFor(masterPassword());
}

void FieldCipher::forgetKeys() {
    KeptKey& k = kept();
    // Declared outside the locked block so that, if this was the last reference, the key is wiped
    // and freed after the mutex is released. A key still held elsewhere is wiped when its last
    // holder lets go.
    SharedKey dropped;
    {
        const std::lock_guard lock(k.mutex);
        dropped = std::move(k.key);
        k.key.reset();
        k.passphrase = QString();
    }
}

bool FieldCipher::holdsKeys() {
    // Reports on the kept slot only; a caller may still hold a key after it has been emptied.
    KeptKey& k = kept();
    const std::lock_guard lock(k.mutex);
    return k.key != nullptr;
}

QString FieldCipher::masterPassword() {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        throw StorageError("No user is signed in, so vault values cannot be encrypted or decrypted");
    return user->masterPassword;
}

// A missing or empty value returns before the session is read, so it works with nobody signed in;
// any other value throws then.
QString FieldCipher::encryptField(const std::optional<QString>& clear) {
    if (!clear || clear->isEmpty())
        return QString(QLatin1String(""));
    return encryptStored(*clear, *sessionKey());
}

QString FieldCipher::encryptStored(const QString& clear, const Key& key) {
    if (clear.isEmpty())
        return QString(QLatin1String(""));
    QByteArray utf8 = clear.toUtf8();
    // Five ASCII characters become one 16-byte block, stored as 24 base64 characters.
    QString cipher = QString::fromLatin1(runCipher(utf8.constData(), utf8.size(), key, true).toBase64());
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    return cipher;
}

QString FieldCipher::decryptField(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty())
        return QString(QLatin1String(""));
    return decryptBase64(stored->toLatin1(), *sessionKey());
}

// Empty input is not special here: it encrypts to one block of padding, while decryptBytes()
// throws for empty input.
QByteArray FieldCipher::encryptBytes(const QByteArray& clear) {
    return encryptWith(clear, masterPassword());
}

QByteArray FieldCipher::decryptBytes(const QByteArray& cipher) {
    return decryptWith(cipher, masterPassword());
}

// Gives 32 lower-case hex characters, computed over the UTF-8 form of the text; sha256Hex() gives
// 64.
QString FieldCipher::md5Hex(const QString& text) {
    return QString::fromLatin1(digest(md5(), text.toUtf8()).toHex());
}

QString FieldCipher::sha256Hex(const QString& text) {
    return QString::fromLatin1(digest(sha256(), text.toUtf8()).toHex());
}

} // namespace sorvel::storage
