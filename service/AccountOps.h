#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

namespace sorvel::service {

// Creating an account, signing in (on the service, then against the digest in
// the local vault), remembering the session and signing out. Operations of
// one program run one at a time: each closes, deletes or opens the vault file.
class AccountOps {
public:
    enum class SignInOutcome {
        Failed,           // transport failure or a local error; the user was told
        Refused,          // the service turned the sign-in down (wrong password, unknown account, throttled); the user was told
        NotAccepted,      // the service answered with a status other than 1
        LocalCheckFailed, // the vault holds another digest; the user was told
        Overtaken,        // a sign-out was asked for meanwhile; nothing of this sign-in is kept
        SignedIn,         // the vault is open and the vault screen may open
    };

    static QCoro::Task<SignInOutcome> signIn(QString email, QString password, bool rebuildLocal);
    static QCoro::Task<bool> createAccount(QString email, QString password, QString hint);
    // Takes effect at the call: a sign-in still under way ends as Overtaken.
    static QCoro::Task<void> signOut();

    // The steps of signIn, usable on their own.
    static QCoro::Task<void> storeSession(bool rebuildLocal);
    static QCoro::Task<bool> checkLocalPassword();
    static QCoro::Task<std::optional<QString>> readPasswordHint();

private:
    static QCoro::Task<void> eraseLocalSession();
    // The local password check alone, when the service cannot be reached.
    static QCoro::Task<SignInOutcome> unlockOffline(QString email, QString password, bool overtaken);
};

} // namespace sorvel::service
