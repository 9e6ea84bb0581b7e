#pragma once

#include "HardenedKeys.h"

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
    // With `hardened`, the account is made with hardened protection
    // (docs/hardened-accounts.md): a fresh salt, the default derivation.
    static QCoro::Task<bool> createAccount(QString email, QString password, QString hint,
                                           bool hardened = false);

    // What the service says of an address before a sign-in: its derivation for
    // a hardened account, none for the original protection (also from a service
    // that does not know the question). Failed when it could not be asked; the
    // user was told unless `quiet`.
    struct Protection {
        bool failed = false;
        int code = 0; // the transport's code when failed
        std::optional<storage::KdfParams> hardened;
    };
    static QCoro::Task<Protection> askProtection(QString email, bool quiet = false);
    // Whether this computer's vault of the address is marked by an upgrade whose
    // switch it has not seen (here or elsewhere): a session token kept from
    // before must not be used until a sign-in has asked the service.
    static QCoro::Task<bool> protectionInQuestion(QString email);
    // The keys of this computer's vault of the address when it is a hardened
    // account's (derived from the vault's own settings, no service needed);
    // none for the original protection or without a vault.
    static QCoro::Task<std::shared_ptr<const app::AccountKeys>> localKeys(QString email, QString password);
    // The slow derivation, away from the user-interface thread; none when it
    // could not run (printed to the debug console).
    static QCoro::Task<std::optional<storage::DerivedAccount>> derive(QString password,
                                                                      storage::KdfParams params);
    // Takes effect at the call: a sign-in still under way ends as Overtaken.
    static QCoro::Task<void> signOut();

    // The steps of signIn, usable on their own.
    static QCoro::Task<void> storeSession(bool rebuildLocal);
    static QCoro::Task<bool> checkLocalPassword();
    static QCoro::Task<std::optional<QString>> readPasswordHint();
    // Converts the open vault of a hardened session to its protection (marked
    // unfinished until every step is done, so that the next unlock finishes a
    // conversion cut off part way).
    static QCoro::Task<void> finishConversion();

private:
    static QCoro::Task<void> eraseLocalSession();
    // The local password check alone, when the service cannot be reached.
    static QCoro::Task<SignInOutcome> unlockOffline(QString email, QString password, bool overtaken,
                                                    std::shared_ptr<const app::AccountKeys> hardened);
};

} // namespace sorvel::service
