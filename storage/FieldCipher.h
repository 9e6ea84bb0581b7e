#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace sorvel::storage {

// Where a vault text is kept: a hardened value is bound to its field and row,
// so that it cannot be moved to another unnoticed.
enum class ValueField : quint8 { FolderName, Name, LoginName, Password, Url, Other1, Other2, Other3 };

// The vault's value cipher. Key and iv come from the passphrase alone (no salt),
// so every computer of an account turns the same clear value into the same
// cipher text and can read what another one wrote.
//
// Decryption failures throw CipherError; encryption never fails. The key and
// iv of the last passphrase used are kept (see forgetKeys), since every value
// of a vault is read with the same ones and deriving them per value cost more
// than the cipher pass of a short text.
//
// A hardened account (docs/hardened-accounts.md) writes AES-256-GCM values
// under a key derived with Argon2id: texts as "v2:" and base64, files with a
// header of their own, each bound to its place. Readers take both forms, so a
// vault part way through its conversion stays readable.
class FieldCipher {
public:
    struct KeyAndIv {
        QByteArray key; // 32 bytes
        QByteArray iv;  // 16 bytes
    };
    // Derived key material that wipes itself when the last holder lets go.
    class Key;
    using SharedKey = std::shared_ptr<const Key>;

    // SHA-384 of the UTF-8 passphrase: bytes 0..31 are the AES-256 key, 32..47 the iv.
    static KeyAndIv deriveKeyAndIv(const QString& passphrase);

    // AES-256-CBC with PKCS #7 padding over raw bytes.
    static QByteArray encryptWith(const QByteArray& clear, const QString& passphrase);
    static QByteArray decryptWith(const QByteArray& cipher, const QString& passphrase);

    // UTF-8, encrypt, base64 (standard alphabet, padded, one line).
    static QString encryptText(const QString& clear, const QString& passphrase);

    // The stored form of a vault text in its place, under a key taken earlier:
    // the hardened form when the key is a hardened account's. The empty text
    // stays empty.
    static QString encryptStored(const QString& clear, const Key& key, ValueField field, QStringView guid);
    // Either form; a hardened value needs a hardened key and its own place
    // (throws CipherError otherwise, as for a damaged value).
    static QString decryptStored(const QByteArray& stored, const Key& key, ValueField field,
                                 QStringView guid);
    // The same with the session's key.
    static QString encryptField(const QString& clear, ValueField field, QStringView guid);
    static QString decryptField(const QString& stored, ValueField field, QStringView guid);
    // An attachment file's contents (kind "image", "audio" or "photo").
    static QByteArray encryptFile(const QByteArray& clear, const Key& key, QLatin1StringView kind,
                                  QStringView guid);
    static QByteArray decryptFile(const QByteArray& cipher, const Key& key, QLatin1StringView kind,
                                  QStringView guid);
    // Whether two stored forms of a text say the same: equal bytes, or hardened
    // values that open to the same text (each save gives a fresh nonce, so an
    // unchanged hardened value differs in its cipher text). False when one does
    // not open.
    static bool sameText(QByteArrayView one, QByteArrayView two, const Key& key, ValueField field,
                         QStringView guid);
    // Whether a stored text or file is in the hardened form.
    static bool isHardenedText(QByteArrayView stored);
    static bool isHardenedFile(QByteArrayView cipher);
    // What the vault's "Password" setting holds for the signed-in user: the
    // SHA-256 digest of the master password, or a hardened account's check.
    static QString localCheck();
    // Strict base64, decrypt, check padding, UTF-8 with U+FFFD for malformed sequences.
    static QString decryptText(const QString& base64, const QString& passphrase);

    // The stored form of a vault text under the signed-in user's master password;
    // an empty or missing value is stored as the empty text. The original form
    // only: a hardened session throws StorageError, since its values need a place.
    static QString encryptField(const std::optional<QString>& clear);
    static QString encryptField(const QString& clear) { return encryptField(std::optional<QString>(clear)); }
    static QString decryptField(const std::optional<QString>& stored);
    static QString decryptField(const QString& stored) {
        return decryptField(std::optional<QString>(stored));
    }

    // Attachment contents under the master password, raw cipher bytes.
    static QByteArray encryptBytes(const QByteArray& clear);
    static QByteArray decryptBytes(const QByteArray& cipher);

    // Lower-case hexadecimal digests of the UTF-8 bytes of a text.
    static QString md5Hex(const QString& text);
    static QString sha256Hex(const QString& text);

    // The key of the signed-in user's master password, derived once and kept
    // until forgetKeys(); read on the UI thread and handed to work elsewhere.
    // For a hardened account it carries the account's value key too.
    static SharedKey sessionKey();
    // The key of a passphrase: the kept one when it is that passphrase's, else
    // derived now and kept in its place.
    static SharedKey keyFor(const QString& passphrase);
    // Wipes the kept key (lock, sign-out, quit); work under way keeps its own
    // reference until it ends, and the material is wiped then.
    static void forgetKeys();
    // Whether a key is kept, for the tests of the wipe.
    static bool holdsKeys();

    // The original form of a text under a key taken earlier (the empty text
    // stays empty); a hardened key throws StorageError.
    static QString encryptStored(const QString& clear, const Key& key);
    // A stored text in the original form: the empty text stays empty, anything
    // else is strict base64 of the cipher text (throws CipherError).
    static QString decryptStored(const QByteArray& base64, const Key& key);

    // The signed-in user's master password, the passphrase of every vault
    // value; throws StorageError when nobody is signed in. Read on the UI
    // thread, which owns the session, and handed to work done elsewhere.
    static QString masterPassword();
};

class FieldCipher::Key {
public:
    // With valueKey (32 bytes), a hardened account's: it reads both forms and
    // writes the hardened one.
    explicit Key(const KeyAndIv& material, const QByteArray* valueKey = nullptr);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    const unsigned char* key() const { return key_; }
    const unsigned char* iv() const { return iv_; }
    bool hardened() const { return hardened_; }
    const unsigned char* valueKey() const { return valueKey_; }

private:
    unsigned char key_[32];
    unsigned char iv_[16];
    unsigned char valueKey_[32] = {};
    bool hardened_ = false;
};

} // namespace sorvel::storage
