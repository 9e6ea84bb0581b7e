// A stored vault value as FieldCipher reads it back: strict base64, AES-256-CBC, padding, UTF-8;
// and a hardened account's text and file forms (AES-256-GCM bound to a place). Anything but a sound
// value must end in CipherError; what decrypts in the original form must encrypt back to the same
// bytes, and whatever is encrypted in either form must read back unchanged.
#include "FieldCipher.h"
#include "SessionState.h"
#include "StorageError.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using sorvel::storage::CipherError;
using sorvel::storage::FieldCipher;
using sorvel::storage::ValueField;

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

    // The hardened forms: as a stored text after its prefix, and as a file.
    static const QByteArray valueKey(32, '\x33');
    static const FieldCipher::Key hardened(FieldCipher::deriveKeyAndIv(passphrase), &valueKey);
    const QString guid = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    try {
        (void)FieldCipher::decryptStored(QByteArray("v2:") + raw, hardened, ValueField::Password, guid);
    } catch (const CipherError&) {
    }
    try {
        (void)FieldCipher::decryptFile(raw, hardened, QLatin1StringView("image"), guid);
    } catch (const CipherError&) {
    }
    if (FieldCipher::decryptFile(FieldCipher::encryptFile(raw, hardened, QLatin1StringView("audio"), guid), hardened,
                                 QLatin1StringView("audio"), guid) != raw)
        __builtin_trap();
    const QString sealed = FieldCipher::encryptStored(text, hardened, ValueField::Other2, guid);
    if (FieldCipher::decryptStored(sealed.toLatin1(), hardened, ValueField::Other2, guid) != text)
        __builtin_trap();
    return 0;
}
