#pragma once

#include <QObject>
#include <QString>

#include <QByteArray>

#include <memory>
#include <optional>

namespace sorvel::app {

// What a hardened account's master password gives, derived once at sign-in
// (the derivation is slow on purpose) and kept for the session: the key of
// its values, the check kept in the vault, and the derivation's parameters as
// the vault keeps them. Wiped when the last holder lets go.
struct AccountKeys {
    QByteArray valueKey; // 32 bytes
    QByteArray check;    // 32 bytes
    QString kdf;         // the vault's "Kdf" setting
    AccountKeys() = default;
    AccountKeys(const AccountKeys&) = delete;
    AccountKeys& operator=(const AccountKeys&) = delete;
    ~AccountKeys();
};

// The signed-in user. The master password stays in memory for the session
// because every encrypted column and attachment is read and written with it.
// `hardened` is set for an account with hardened protection.
struct CurrentUser {
    QString email;
    QString masterPassword;
    QString passwordHint;
    std::shared_ptr<const AccountKeys> hardened = {};
};

// What the service said about the newest version of the program.
struct VersionInfo {
    std::optional<QString> version;
    std::optional<QString> upgradeUrl;
    std::optional<QString> helpUrl;
    std::optional<qint64> force;
};

// Who is signed in, for the whole life of the process.
class SessionState : public QObject {
    Q_OBJECT
public:
    static SessionState& instance();

    std::optional<CurrentUser> currentUser;
    std::optional<QString> sessionToken;
    // Unlocked without the service (offline unlock): until a pass reaches it, passes say so.
    bool unlockedOffline = false;
    std::optional<VersionInfo> updateInfo;
    bool imageChanged = false;
    bool audioChanged = false;

private:
    SessionState() = default;
};

} // namespace sorvel::app
