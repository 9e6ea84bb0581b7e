/*
 * Encrypts and decrypts vault texts and files in two forms: AES-256-CBC with a key and IV taken
 * from the passphrase, and, for a hardened account, AES-256-GCM under a separate value key. Calls
 * that take a field or file kind and a GUID write the form their key calls for, and read the form
 * the stored bytes show. The session calls get their key from sessionKey(), the passphrase calls
 * from keyFor(); both share one store of kept keys under a mutex, which forgetKeys() empties.
 * Unreadable input raises CipherError; a missing user, algorithm or random source raises
 * StorageError.
 */
#include "FieldCipher.h"

#include "StorageError.h"

#include "SessionState.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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
    // Set once, under the language's own guard for threads. A failed fetch is remembered as null,
    // which digest() and the cipher functions test before use.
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
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// EVP_Digest reports the real length, so one buffer of the largest size serves all: 48 bytes come
// back for SHA-384, 32 for SHA-256 and 16 for MD5.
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

// The kept keys and the passphrases they belong to (shared copies of the
// session's texts, not other copies of the secret): the session's, which for
// a hardened account carries its value key, and one of another passphrase
// (the hint's), so that reading the hint does not drop the session's.
struct KeptKey {
    // Guards the members below: keyFor(), sessionKey(), forgetKeys() and holdsKeys() take it
    // before touching them.
    std::mutex mutex;
    QString passphrase;
    FieldCipher::SharedKey key;
    QString sessionPassphrase;
    // Compared by pointer, not by content. Holding the reference keeps the object alive, so a
    // later AccountKeys cannot turn up at the same address and pass for this one.
    std::shared_ptr<const app::AccountKeys> sessionHardened;
    FieldCipher::SharedKey sessionKey;
};

KeptKey& kept() {
    // Made on first use and never deleted, so the routine that runs when the QCoreApplication goes
    // still finds a live mutex.
    static KeptKey* k = [] {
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
    // Shared by every cipher run of the thread: each run resets it before and after, so two runs
    // must not be interleaved on one thread.
    thread_local Holder holder;
    if (!holder.ctx)
        throw StorageError("Out of memory for a cipher context");
    return holder.ctx.get();
}

QByteArray runCipher(const char* input, qsizetype size, const FieldCipher::Key& key, bool encrypt) {
    const EVP_CIPHER* cipher = aes256cbc();
    if (!cipher)
        throw StorageError("AES-256-CBC is not available in this OpenSSL");
    // Padding alone fills one block, so CBC output is never empty and always whole blocks; other
    // lengths are refused before OpenSSL sees them.
    if (!encrypt && (size == 0 || size % 16 != 0))
        throw CipherError("Cipher text length is not a positive multiple of 16 bytes");

    EVP_CIPHER_CTX* ctx = threadContext();
    EVP_CIPHER_CTX_reset(ctx);
    if (EVP_CipherInit_ex2(ctx, cipher, key.key(), key.iv(), encrypt ? 1 : 0, nullptr) != 1)
        throw StorageError("Starting the cipher failed");

    // Encryption adds 1 to 16 bytes of padding: 5 clear bytes give 16, and 16 give 32. Decryption
    // gives fewer bytes than it reads, so this is room enough both ways.
    QByteArray out(size + 16, Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (EVP_CipherUpdate(ctx, dst, &written, reinterpret_cast<const unsigned char*>(input),
                         static_cast<int>(size)) != 1)
        throw CipherError(encrypt ? "Encryption failed" : "Decryption failed");
    int last = 0;
    if (EVP_CipherFinal_ex(ctx, dst + written, &last) != 1) {
        // When decryption fails at the last block, the earlier ones are already here in clear, so
        // the buffer is overwritten before the throw.
        out.fill('\0');
        EVP_CIPHER_CTX_reset(ctx);
        // The padding check is what catches a wrong passphrase.
        throw CipherError(encrypt ? "Encryption failed"
                                  : "Decryption failed: wrong passphrase or damaged value");
    }
    // The context holds the expanded key until the next value: cleared now.
    EVP_CIPHER_CTX_reset(ctx);
    // On decryption Update holds back the last block until Final has checked its padding, so the
    // real length is the sum of both counts; the buffer beyond it was never set.
    out.truncate(written + last);
    return out;
}

QByteArray runCipher(const QByteArray& input, const QString& passphrase, bool encrypt) {
    // The temporary SharedKey lives to the end of the whole expression, so the key outlasts the
    // cipher pass even if forgetKeys() runs meanwhile.
    return runCipher(input.constData(), input.size(), *FieldCipher::keyFor(passphrase), encrypt);
}

// GCM cipher text is as long as the clear bytes, so a sealed value is 28 bytes longer than its
// content: 5 bytes become 33.
constexpr qsizetype NONCE_BYTES = 12;
constexpr qsizetype TAG_BYTES = 16;
// The colon is outside the base64 alphabet, so a valid text of the original form can never start
// with this.
constexpr QLatin1StringView TEXT_PREFIX("v2:");
constexpr QByteArrayView FILE_MAGIC("SVH2");
constexpr qsizetype FILE_HEADER = 5; // the magic and the count of closing zero bytes

// AES-256-GCM under the account's value key with a fresh random nonce: nonce,
// cipher text, tag.
QByteArray seal(const FieldCipher::Key& key, QByteArrayView clear, QByteArrayView aad) {
    const EVP_CIPHER* cipher = aes256gcm();
    if (!cipher)
        throw StorageError("AES-256-GCM is not available in this OpenSSL");
    QByteArray out(NONCE_BYTES + clear.size() + TAG_BYTES, Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // GCM depends on a nonce never repeating under one key, so a value is not written at all when
    // no random bytes can be had.
    if (RAND_bytes(nonce, int(NONCE_BYTES)) != 1)
        throw StorageError("The system's random source failed");
    EVP_CIPHER_CTX* ctx = threadContext();
    EVP_CIPHER_CTX_reset(ctx);
    int written = 0;
    int last = 0;
    // The update with no output buffer feeds in the bound text: it enters the tag but is not
    // stored. It must come before the clear bytes, and the tag can be read only after Final.
    const bool ok =
        EVP_EncryptInit_ex2(ctx, cipher, key.valueKey(), nonce, nullptr) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, nonce + NONCE_BYTES, &written,
                          reinterpret_cast<const unsigned char*>(clear.data()), int(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, nonce + NONCE_BYTES + written, &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(TAG_BYTES), nonce + NONCE_BYTES + clear.size()) ==
            1;
    // Done before ok is tested, so the expanded key leaves the context on failure too.
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok)
        throw StorageError("Encryption failed");
    return out;
}

// The clear bytes of what seal() made, or CipherError: a tampered, truncated or
// moved value never opens.
QByteArray open(const FieldCipher::Key& key, QByteArrayView sealed, QByteArrayView aad) {
    if (!key.hardened())
        throw CipherError("The value is in the hardened form; this key cannot open it");
    const EVP_CIPHER* cipher = aes256gcm();
    if (!cipher)
        throw StorageError("AES-256-GCM is not available in this OpenSSL");
    // Exactly 28 bytes is allowed: that is an empty clear text, and size below is then 0, never
    // negative.
    if (sealed.size() < NONCE_BYTES + TAG_BYTES)
        throw CipherError("The value is too short");
    const qsizetype size = sealed.size() - NONCE_BYTES - TAG_BYTES;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    QByteArray clear(size, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = threadContext();
    EVP_CIPHER_CTX_reset(ctx);
    int written = 0;
    int last = 0;
    unsigned char tag[TAG_BYTES];
    // Copied out because the ctrl call takes a non-const pointer and the input is read-only.
    std::memcpy(tag, nonce + NONCE_BYTES + size, TAG_BYTES);
    // Final succeeds only when the tag fits the key, nonce, bound text and cipher text. The clear
    // bytes are written before that check, which is why a failure wipes them below.
    const bool ok =
        EVP_DecryptInit_ex2(ctx, cipher, key.valueKey(), nonce, nullptr) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(clear.data()), &written, nonce + NONCE_BYTES,
                          int(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(TAG_BYTES), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(clear.data()) + written, &last) == 1;
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok) {
        OPENSSL_cleanse(clear.data(), static_cast<size_t>(clear.size()));
        throw CipherError("Decryption failed: wrong key, or the value was changed or moved");
    }
    return clear;
}

// What a text is bound to: the table, the row's GUID and the field; built on the stack, since a
// listing opens thousands of values.
class StackPlace {
public:
    // For an item's password this builds sorvel v2|item|, the GUID, a bar and the word password.
    // Stored values were sealed over these exact bytes, so changing the wording, or the spelling
    // or case of the GUID, makes them fail to open.
    StackPlace(ValueField field, QStringView guid) {
        // Indexed by the number of the ValueField, so the order must follow that enum, and a new
        // field needs its own entry here.
        static const char* const names[] = {"name",   "name",   "loginName", "password",
                                            "url",    "other1", "other2",    "other3"};
        add(field == ValueField::FolderName ? "sorvel v2|folder|" : "sorvel v2|item|");
        for (const QChar c : guid)
            add(c.unicode() > 0xff ? '?' : char(c.unicode())); // as toLatin1 writes it
        add('|');
        add(names[static_cast<int>(field)]);
    }
    // Points into this object and must not outlive it. A temporary passed straight to seal() or
    // open() lasts until the call has returned.
    QByteArrayView view() const {
        return size_ <= qsizetype(sizeof bytes_) ? QByteArrayView(bytes_, size_) : QByteArrayView(heap_);
    }

private:
    void add(char c) {
        // The first 96 bytes stay on the stack. The 97th copies them to the heap and is appended
        // there, and later ones go to the heap only, so view() can choose by size_ alone.
        if (size_ < qsizetype(sizeof bytes_))
            bytes_[size_] = c;
        else if (size_ == qsizetype(sizeof bytes_))
            heap_ = QByteArray(bytes_, size_) + c;
        else
            heap_ += c;
        ++size_;
    }
    void add(const char* text) {
        for (; *text; ++text)
            add(*text);
    }
    char bytes_[96];
    qsizetype size_ = 0;
    QByteArray heap_;
};

// The pad count is bound too, so altering it in the file's header fails the tag; a pad of 6 ends
// this text with |6.
QByteArray filePlace(QLatin1StringView kind, QStringView guid, int pad) {
    QByteArray aad = QByteArrayLiteral("sorvel v2|file|");
    aad += guid.toLatin1();
    aad += '|';
    aad += QByteArrayView(kind.data(), kind.size());
    aad += '|';
    aad += QByteArray::number(pad);
    return aad;
}

// Takes whole groups of four with at most two closing equals signs. QQ== has pad 2, so only its
// two letters are checked; in Q=Q= pad is 1 and the inner sign is refused.
bool isStrictBase64(QByteArrayView text) {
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

// SHA-384 gives 48 bytes: the first 32 are the AES key, the next 16 the IV. Nothing but the
// passphrase goes in, so equal texts under one passphrase give equal cipher text in this form,
// which sameText() relies on.
FieldCipher::KeyAndIv FieldCipher::deriveKeyAndIv(const QString& passphrase) {
    QByteArray utf8 = passphrase.toUtf8();
    QByteArray d = digest(sha384(), utf8);
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    // left() and mid() copy their parts, so wiping d afterwards leaves the result whole.
    KeyAndIv result{d.left(32), d.mid(32, 16)};
    OPENSSL_cleanse(d.data(), static_cast<size_t>(d.size()));
    return result;
}

// The passphrase calls write and read the CBC form only; no value key is involved, even for a
// hardened account.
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
    // Empty text is refused here as well, so decryptText() throws on it, while the calls for
    // stored values return before they get this far.
    if (!isStrictBase64(text))
        throw CipherError("Stored value is not valid base64 text");
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw CipherError("Stored value is not valid base64 text");
    QByteArray clear = runCipher((*decoded).constData(), (*decoded).size(), key, false);
    QString result = QString::fromUtf8(clear);
    OPENSSL_cleanse(clear.data(), static_cast<size_t>(clear.size()));
    return result;
}

} // namespace

QString FieldCipher::decryptText(const QString& base64, const QString& passphrase) {
    // toLatin1 maps anything outside Latin-1 to '?', which the base64 check rejects.
    return decryptBase64(base64.toLatin1(), *keyFor(passphrase));
}

QString FieldCipher::decryptStored(const QByteArray& base64, const Key& key) {
    if (base64.isEmpty())
        return QString(QLatin1String(""));
    return decryptBase64(base64, key);
}

bool FieldCipher::isHardenedText(QByteArrayView stored) {
    return stored.startsWith(QByteArrayView(TEXT_PREFIX.data(), TEXT_PREFIX.size()));
}

// The original form is whole cipher blocks, with remainder 0, so its length alone rules it out
// here. A file that fails either test is read as the original form.
bool FieldCipher::isHardenedFile(QByteArrayView cipher) {
    return cipher.size() % 16 == 1 && cipher.startsWith(FILE_MAGIC);
}

// Equal texts of the original form have equal bytes, so two unequal ones count as different
// without decrypting. Hardened values get a new nonce on each write, so the same text looks
// different each time and both sides must be opened.
bool FieldCipher::sameText(QByteArrayView one, QByteArrayView two, const Key& key, ValueField field,
                           QStringView guid) {
    if (one == two)
        return true;
    if (!isHardenedText(one) && !isHardenedText(two))
        return false;
    try {
        return decryptStored(one.toByteArray(), key, field, guid) ==
               decryptStored(two.toByteArray(), key, field, guid);
    } catch (const CipherError&) {
        // A value that cannot be opened counts as different from the other one.
        return false;
    }
}

QString FieldCipher::encryptStored(const QString& clear, const Key& key, ValueField field, QStringView guid) {
    // The key chooses the form on writing; the original form does not bind the field or the GUID.
    if (!key.hardened())
        return encryptStored(clear, key);
    if (clear.isEmpty())
        return QString(QLatin1String(""));
    QByteArray utf8 = clear.toUtf8();
    const QByteArray sealed = seal(key, utf8, StackPlace(field, guid).view());
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    // A 5-byte text makes 33 sealed bytes, 44 base64 characters, and 47 characters with the
    // prefix.
    return TEXT_PREFIX + QString::fromLatin1(sealed.toBase64());
}

QString FieldCipher::decryptStored(const QByteArray& stored, const Key& key, ValueField field,
                                   QStringView guid) {
    // On reading, the prefix chooses and not the key: a hardened key also carries the passphrase's
    // key and IV, so it still opens values of the original form.
    if (!isHardenedText(stored))
        return decryptStored(stored, key);
    // Whole groups of four; a character out of place fails the decoding, and any other change the
    // tag, so the strict check of the original form is not needed again.
    const QByteArrayView body = QByteArrayView(stored).sliced(TEXT_PREFIX.size());
    if (body.isEmpty() || body.size() % 4 != 0)
        throw CipherError("Stored value is not valid base64 text");
    // Decoded and opened in buffers of the stack for the short texts a vault holds.
    constexpr qsizetype SHORT = 512;
    unsigned char decoded[SHORT];
    QByteArray longer;
    // The most the body can decode to: 680 characters give 510 bytes and fit the stack buffer, 684
    // give 513 and go to the heap.
    const qsizetype room = body.size() / 4 * 3;
    unsigned char* out = decoded;
    if (room > SHORT) {
        longer.resize(room);
        out = reinterpret_cast<unsigned char*>(longer.data());
    }
    const int written =
        EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()));
    // EVP_DecodeBlock counts the closing signs as zero bytes. 32 sealed bytes make 44 characters
    // with one sign, so written is 33 and size 32; without the subtraction the tag would be taken
    // one byte too late.
    const qsizetype size = written - (body.endsWith("==") ? 2 : body.endsWith('=') ? 1 : 0);
    if (written < 0 || size < NONCE_BYTES + TAG_BYTES)
        throw CipherError("The value is too short");
    QByteArray clear = open(key, QByteArrayView(out, size), StackPlace(field, guid).view());
    QString result = QString::fromUtf8(clear);
    OPENSSL_cleanse(clear.data(), static_cast<size_t>(clear.size()));
    return result;
}

QString FieldCipher::encryptField(const QString& clear, ValueField field, QStringView guid) {
    // Returns before sessionKey() is asked, so an empty text needs no signed-in user.
    if (clear.isEmpty())
        return QString(QLatin1String(""));
    return encryptStored(clear, *sessionKey(), field, guid);
}

QString FieldCipher::decryptField(const QString& stored, ValueField field, QStringView guid) {
    if (stored.isEmpty())
        return QString(QLatin1String(""));
    return decryptStored(stored.toLatin1(), *sessionKey(), field, guid);
}

QByteArray FieldCipher::encryptFile(const QByteArray& clear, const Key& key, QLatin1StringView kind,
                                    QStringView guid) {
    if (!key.hardened())
        return runCipher(clear.constData(), clear.size(), key, true);
    // Closing zero bytes make the length 1 modulo 16, which a file of the original form (whole
    // cipher blocks) never has.
    const qsizetype bare = FILE_HEADER + NONCE_BYTES + clear.size() + TAG_BYTES;
    // A C++ remainder keeps the sign, hence the added 16. For 10 clear bytes bare is 43, -42 % 16
    // is -10 and pad is 6, making 49, or 3 * 16 + 1. For none, bare is 33 and pad 0.
    const int pad = int(((1 - bare) % 16 + 16) % 16);
    QByteArray out;
    out.reserve(bare + pad);
    out += FILE_MAGIC;
    out += char(pad);
    out += seal(key, clear, filePlace(kind, guid, pad));
    out += QByteArray(pad, '\0');
    return out;
}

QByteArray FieldCipher::decryptFile(const QByteArray& cipher, const Key& key, QLatin1StringView kind,
                                    QStringView guid) {
    if (!isHardenedFile(cipher))
        return runCipher(cipher.constData(), cipher.size(), key, false);
    // Read as unsigned, so a byte above 127 cannot become a negative count and slip past the range
    // check.
    const int pad = static_cast<unsigned char>(cipher.at(4));
    if (pad > 15 || cipher.size() < FILE_HEADER + NONCE_BYTES + TAG_BYTES + pad)
        throw CipherError("The file's header is damaged");
    // The closing zeros lie outside the sealed part and the tag does not cover them, so a change
    // there would go unnoticed without this loop.
    for (qsizetype i = cipher.size() - pad; i < cipher.size(); ++i)
        if (cipher.at(i) != '\0')
            throw CipherError("The file's end is damaged");
    // Of a 49-byte file with pad 6, 38 bytes are left: nonce 12, cipher text 10, tag 16.
    return open(key, QByteArrayView(cipher).sliced(FILE_HEADER, cipher.size() - FILE_HEADER - pad),
                filePlace(kind, guid, pad));
}

QString FieldCipher::localCheck() {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        throw StorageError("No user is signed in");
    // The two results can never be equal: this one starts with v2:, the other is 64 hex digits.
    if (user->hardened)
        return QStringLiteral("v2:") + QString::fromLatin1(user->hardened->check.toHex());
    return sha256Hex(user->masterPassword);
}

// The sizes must match first, since the copies below take their length from the arrays. A value
// key marks the key as hardened, and encryptStored(), encryptFile() and open() go by that mark.
FieldCipher::Key::Key(const KeyAndIv& material, const QByteArray* valueKey) {
    if (material.key.size() != sizeof key_ || material.iv.size() != sizeof iv_ ||
        (valueKey && valueKey->size() != sizeof valueKey_))
        throw StorageError("Derived key material has the wrong size");
    std::memcpy(key_, material.key.constData(), sizeof key_);
    std::memcpy(iv_, material.iv.constData(), sizeof iv_);
    if (valueKey) {
        std::memcpy(valueKey_, valueKey->constData(), sizeof valueKey_);
        hardened_ = true;
    }
}

// Runs when the last SharedKey is released, which can be after forgetKeys() if a caller is still
// working with the key.
FieldCipher::Key::~Key() {
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(iv_, sizeof iv_);
    OPENSSL_cleanse(valueKey_, sizeof valueKey_);
}

// Keeps one passphrase at a time: another one replaces it, though callers holding the old key can
// go on using it. A hardened session key is passed over, so the key returned carries no value key.
FieldCipher::SharedKey FieldCipher::keyFor(const QString& passphrase) {
    KeptKey& k = kept();
    const std::lock_guard lock(k.mutex);
    if (k.key && k.passphrase == passphrase)
        return k.key;
    // The session's key in the original form is this passphrase's key too.
    if (k.sessionKey && !k.sessionKey->hardened() && k.sessionPassphrase == passphrase)
        return k.sessionKey;
    KeyAndIv material = deriveKeyAndIv(passphrase);
    auto key = std::make_shared<const Key>(material);
    OPENSSL_cleanse(material.key.data(), static_cast<size_t>(material.key.size()));
    OPENSSL_cleanse(material.iv.data(), static_cast<size_t>(material.iv.size()));
    k.passphrase = passphrase;
    k.key = key;
    return key;
}

FieldCipher::SharedKey FieldCipher::sessionKey() {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        throw StorageError("No user is signed in, so vault values cannot be encrypted or decrypted");
    KeptKey& k = kept();
    const std::lock_guard lock(k.mutex);
    // A new master password or another set of hardened keys makes the kept key stale, and a fresh
    // one replaces it below.
    if (k.sessionKey && k.sessionPassphrase == user->masterPassword && k.sessionHardened == user->hardened)
        return k.sessionKey;
    KeyAndIv material = deriveKeyAndIv(user->masterPassword);
    auto key = std::make_shared<const Key>(material, user->hardened ? &user->hardened->valueKey : nullptr);
    OPENSSL_cleanse(material.key.data(), static_cast<size_t>(material.key.size()));
    OPENSSL_cleanse(material.iv.data(), static_cast<size_t>(material.iv.size()));
    k.sessionPassphrase = user->masterPassword;
    k.sessionHardened = user->hardened;
    k.sessionKey = key;
    return key;
}

void FieldCipher::forgetKeys() {
    KeptKey& k = kept();
    // Declared outside the block so that these references, and the wiping their release may start,
    // go only after the mutex is free.
    SharedKey dropped;
    SharedKey droppedSession;
    std::shared_ptr<const app::AccountKeys> droppedHardened;
    {
        const std::lock_guard lock(k.mutex);
        dropped = std::move(k.key);
        k.key.reset();
        k.passphrase = QString();
        droppedSession = std::move(k.sessionKey);
        k.sessionKey.reset();
        k.sessionPassphrase = QString();
        droppedHardened = std::move(k.sessionHardened);
        k.sessionHardened.reset();
    }
}

bool FieldCipher::holdsKeys() {
    KeptKey& k = kept();
    const std::lock_guard lock(k.mutex);
    // Speaks for the store only: a key handed out earlier may still be in use when this is false.
    return k.key != nullptr || k.sessionKey != nullptr;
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
    return encryptStored(*clear, *sessionKey());
}

QString FieldCipher::encryptStored(const QString& clear, const Key& key) {
    // Without a field and GUID there is no place to bind the value to, so the call is refused
    // instead of writing the original form.
    if (key.hardened())
        throw StorageError("A hardened account's value is written with its place");
    if (clear.isEmpty())
        return QString(QLatin1String(""));
    QByteArray utf8 = clear.toUtf8();
    QString cipher = QString::fromLatin1(runCipher(utf8.constData(), utf8.size(), key, true).toBase64());
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    return cipher;
}

QString FieldCipher::decryptField(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty())
        return QString(QLatin1String(""));
    // Reads the original form only: a text starting with v2: fails the base64 check on its colon.
    return decryptBase64(stored->toLatin1(), *sessionKey());
}

QByteArray FieldCipher::encryptBytes(const QByteArray& clear) {
    const SharedKey key = sessionKey();
    if (key->hardened())
        throw StorageError("A hardened account's file is written with its place");
    return runCipher(clear.constData(), clear.size(), *key, true);
}

QByteArray FieldCipher::decryptBytes(const QByteArray& cipher) {
    // A hardened file is refused by runCipher(), as its length is 1 modulo 16 and not whole
    // blocks.
    return runCipher(cipher.constData(), cipher.size(), *sessionKey(), false);
}

QString FieldCipher::md5Hex(const QString& text) {
    // Gives 32 lower-case hex digits for the text's UTF-8 bytes; sha256Hex() gives 64 the same
    // way.
    return QString::fromLatin1(digest(md5(), text.toUtf8()).toHex());
}

QString FieldCipher::sha256Hex(const QString& text) {
    return QString::fromLatin1(digest(sha256(), text.toUtf8()).toHex());
}

} // namespace sorvel::storage
