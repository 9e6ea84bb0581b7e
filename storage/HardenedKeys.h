#pragma once

#include "SessionState.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace sorvel::storage {

// The derivation of a hardened account: Argon2id from the master password and
// the account's salt, then HKDF-SHA-256 for each use (see
// docs/hardened-accounts.md).
struct KdfParams {
    // 3 passes over 256 MiB: 0.45 s on a 2-core development machine, where the
    // 64 MiB often named took 0.1 s.
    static constexpr quint32 DEFAULT_OPS = 3;
    static constexpr quint64 DEFAULT_MEM = 256ULL << 20;
    // What a computer accepts from a service: a service must not talk it down
    // to a cheap derivation, nor up to one that exhausts the machine.
    static constexpr quint32 MIN_OPS = 3;
    static constexpr quint32 MAX_OPS = 10;
    static constexpr quint64 MIN_MEM = 64ULL << 20;
    static constexpr quint64 MAX_MEM = 1ULL << 30;

    QByteArray salt; // 16 bytes
    quint32 ops = DEFAULT_OPS;
    quint64 mem = DEFAULT_MEM;

    // A new account's: a random salt and the default cost.
    static KdfParams fresh();
    // Within the bounds above, with a 16-byte salt.
    bool acceptable() const;
    // "argon2id13:OPS:MEM:SALT-BASE64", as the vault's "Kdf" setting holds it.
    QString settingText() const;
    static std::optional<KdfParams> fromSetting(const QString& text);
    QString saltBase64() const { return QString::fromLatin1(salt.toBase64()); }
    // From the wire: the salt as standard base64, the counts as decimal numbers.
    static std::optional<KdfParams> fromWire(const QString& salt, qint64 ops, qint64 mem);
    bool operator==(const KdfParams&) const = default;
};

// What the master password gives under params, derived in one go (slow: call
// it away from the user-interface thread). `auth` is what the service is sent
// in place of the password digest, as 64 lower-case hexadecimal digits.
struct DerivedAccount {
    std::shared_ptr<const app::AccountKeys> keys;
    QString auth;
};

class HardenedKeys {
public:
    // Throws StorageError when the derivation cannot run (out of memory) or the
    // parameters are outside the accepted bounds.
    static DerivedAccount derive(const QString& masterPassword, const KdfParams& params);
    // The vault's "Password" setting of a hardened account: "v2:" and the check in hex.
    static QString checkSetting(const app::AccountKeys& keys);
    static bool isCheckSetting(const QString& stored) { return stored.startsWith(QLatin1String("v2:")); }

    // The building blocks, for tests against published vectors.
    static QByteArray argon2id(const QByteArray& password, const QByteArray& salt, quint32 ops, quint64 mem);
    static QByteArray hkdfSha256(const QByteArray& key, const QByteArray& salt, const QByteArray& info,
                                 int length);
};

} // namespace sorvel::storage
