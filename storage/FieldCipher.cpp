#include "FieldCipher.h"

#include "StorageError.h"

#include "SessionState.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace sorvel::storage {

namespace {

// Algorithm objects are fetched once; they hold no key material and OpenSSL
// allows sharing them between threads. Fetching per call would cost more than
// the cipher pass of a short field.
const EVP_MD* sha384() {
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

// Wipes derived key material when it goes out of scope.
struct ScopedKey {
    FieldCipher::KeyAndIv material;
    ~ScopedKey() {
        material.key.fill('\0');
        material.iv.fill('\0');
    }
};

QByteArray runCipher(const QByteArray& input, const QString& passphrase, bool encrypt) {
    const EVP_CIPHER* cipher = aes256cbc();
    if (!cipher)
        throw StorageError("AES-256-CBC is not available in this OpenSSL");
    if (!encrypt && (input.isEmpty() || input.size() % 16 != 0))
        throw CipherError("Cipher text length is not a positive multiple of 16 bytes");

    ScopedKey k{FieldCipher::deriveKeyAndIv(passphrase)};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw StorageError("Out of memory for a cipher context");
    const auto* key = reinterpret_cast<const unsigned char*>(k.material.key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(k.material.iv.constData());
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1)
        throw StorageError("Starting the cipher failed");

    QByteArray out(input.size() + 16, Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                         static_cast<int>(input.size())) != 1)
        throw CipherError(encrypt ? "Encryption failed" : "Decryption failed");
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), dst + written, &last) != 1) {
        out.fill('\0');
        // The padding check is what catches a wrong passphrase.
        throw CipherError(encrypt ? "Encryption failed"
                                  : "Decryption failed: wrong passphrase or damaged value");
    }
    out.truncate(written + last);
    return out;
}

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

FieldCipher::KeyAndIv FieldCipher::deriveKeyAndIv(const QString& passphrase) {
    QByteArray utf8 = passphrase.toUtf8();
    QByteArray d = digest(sha384(), utf8);
    utf8.fill('\0');
    KeyAndIv result{d.left(32), d.mid(32, 16)};
    d.fill('\0');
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

QString FieldCipher::decryptText(const QString& base64, const QString& passphrase) {
    const QByteArray text = base64.toLatin1();
    // toLatin1 maps anything outside Latin-1 to '?', which the check below rejects.
    if (!isStrictBase64(text))
        throw CipherError("Stored value is not valid base64 text");
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw CipherError("Stored value is not valid base64 text");
    QByteArray clear = decryptWith(*decoded, passphrase);
    QString result = QString::fromUtf8(clear);
    clear.fill('\0');
    return result;
}

QString FieldCipher::masterPassword() {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        throw StorageError("No user is signed in, so vault values cannot be encrypted or decrypted");
    return user->masterPassword;
}

QString FieldCipher::encryptField(const std::optional<QString>& clear) {
    if (!clear || clear->isEmpty())
        return QString(QLatin1String(""));
    return encryptText(*clear, masterPassword());
}

QString FieldCipher::decryptField(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty())
        return QString(QLatin1String(""));
    return decryptText(*stored, masterPassword());
}

QByteArray FieldCipher::encryptBytes(const QByteArray& clear) {
    return encryptWith(clear, masterPassword());
}

QByteArray FieldCipher::decryptBytes(const QByteArray& cipher) {
    return decryptWith(cipher, masterPassword());
}

QString FieldCipher::md5Hex(const QString& text) {
    return QString::fromLatin1(digest(md5(), text.toUtf8()).toHex());
}

QString FieldCipher::sha256Hex(const QString& text) {
    return QString::fromLatin1(digest(sha256(), text.toUtf8()).toHex());
}

} // namespace sorvel::storage
