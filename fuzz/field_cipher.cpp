// A stored vault value as FieldCipher reads it back: strict base64, AES-256-CBC, padding, UTF-8.
// Anything but a sound value must end in CipherError; what decrypts must encrypt back to the same
// bytes.
#include "FieldCipher.h"
#include "SessionState.h"
#include "StorageError.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using sorvel::storage::CipherError;
using sorvel::storage::FieldCipher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool signedIn = [] {
        sorvel::app::SessionState::instance().currentUser =
            sorvel::app::CurrentUser{QStringLiteral("fuzz@example.org"), QStringLiteral("fuzz master"), {}};
        return true;
    }();
    (void)signedIn;
    const QByteArray raw(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size));
    const QString passphrase = QStringLiteral("fuzz master");

    // As text read from the database (Latin-1 and UTF-8 readings of the same bytes).
    for (const QString& stored : {QString::fromLatin1(raw), QString::fromUtf8(raw)}) {
        try {
            (void)FieldCipher::decryptField(stored);
        } catch (const CipherError&) {
        }
    }
    // As attachment bytes. The cipher is deterministic: bytes that decrypt encrypt back to themselves.
    try {
        const QByteArray clear = FieldCipher::decryptWith(raw, passphrase);
        if (FieldCipher::encryptWith(clear, passphrase) != raw)
            __builtin_trap();
    } catch (const CipherError&) {
    }
    // Anything encrypted reads back unchanged, as bytes and as text.
    if (FieldCipher::decryptWith(FieldCipher::encryptWith(raw, passphrase), passphrase) != raw)
        __builtin_trap();
    const QString text = QString::fromUtf8(raw);
    if (FieldCipher::decryptText(FieldCipher::encryptText(text, passphrase), passphrase) != text)
        __builtin_trap();
    return 0;
}
