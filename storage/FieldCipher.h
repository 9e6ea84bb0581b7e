#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace sorvel::storage {

// The vault's value cipher. Key and iv come from the passphrase alone (no salt),
// so every computer of an account turns the same clear value into the same
// cipher text and can read what another one wrote.
//
// Decryption failures throw CipherError; encryption never fails. Nothing is
// cached between calls.
class FieldCipher {
public:
    struct KeyAndIv {
        QByteArray key; // 32 bytes
        QByteArray iv;  // 16 bytes
    };

    // SHA-384 of the UTF-8 passphrase: bytes 0..31 are the AES-256 key, 32..47 the iv.
    static KeyAndIv deriveKeyAndIv(const QString& passphrase);

    // AES-256-CBC with PKCS #7 padding over raw bytes.
    static QByteArray encryptWith(const QByteArray& clear, const QString& passphrase);
    static QByteArray decryptWith(const QByteArray& cipher, const QString& passphrase);

    // UTF-8, encrypt, base64 (standard alphabet, padded, one line).
    static QString encryptText(const QString& clear, const QString& passphrase);
    // Strict base64, decrypt, check padding, UTF-8 with U+FFFD for malformed sequences.
    static QString decryptText(const QString& base64, const QString& passphrase);

    // The stored form of a vault text under the signed-in user's master password;
    // an empty or missing value is stored as the empty text.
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

    // The signed-in user's master password, the passphrase of every vault
    // value; throws StorageError when nobody is signed in. Read on the UI
    // thread, which owns the session, and handed to work done elsewhere.
    static QString masterPassword();
};

} // namespace sorvel::storage
