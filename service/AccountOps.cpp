#include "AccountOps.h"

#include "ApiClient.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "DeviceIdentity.h"
#include "NoticeRelay.h"
#include "OperationQueue.h"
#include "ReplyFields.h"
#include "SecurityPrefs.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "Translations.h"

#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "SettingStore.h"
#include "VaultConversion.h"
#include "VaultDatabase.h"

#include "protocol/Envelope.h"
#include "protocol/Signing.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace sorvel::service {

namespace {
Q_LOGGING_CATEGORY(lcAccount, "sorvel.service")

using storage::AttachmentFiles;
using storage::FieldCipher;
using storage::HardenedKeys;
using storage::KdfParams;
using storage::SettingStore;
using storage::VaultConversion;
using storage::VaultDatabase;

// Settings of this computer's vault that tell a sign-in which form to use before it has a key.
const QStringList kLocalProtection{QStringLiteral("Password"), QStringLiteral("Kdf"),
                                   QString::fromLatin1(VaultConversion::PENDING_SETTING),
                                   QString::fromLatin1(VaultConversion::CHANGED_SETTING)};

// Marks a conversion whose first step committed and whose history, files or compaction may not have.
const char* const kUnfinishedConversion = "HardenUnfinished";

// Whether the vault's settings carry the mark of an upgrade whose switch it has not seen.
bool markedForAnUpgrade(const QHash<QString, QString>& local) {
    return !local.value(QString::fromLatin1(VaultConversion::PENDING_SETTING)).isEmpty() ||
           !local.value(QString::fromLatin1(VaultConversion::CHANGED_SETTING)).isEmpty();
}

OperationQueue& accountQueue() {
    static auto* queue = new OperationQueue;
    return *queue;
}

std::string text(const QString& s) {
    return s.toStdString();
}

// Sign-outs asked for so far. A sign-in that sees the count change was
// overtaken: the user left while the service was still answering.
quint64 g_signOutsRequested = 0;

// What a sign-in overwrites before its local steps, put back when one of them
// fails so that no half-stored session is left behind.
struct SessionBefore {
    std::optional<QString> sessionToken;
    std::optional<QString> username;
    std::optional<QString> token;
};

// Ends the session on the service as well, so that a copy of the token stops
// working. The local sign-out is complete before this runs: a service that does
// not know the request (an older one), refuses it or cannot be reached changes
// nothing, and the user is not told.
QCoro::Task<void> endServiceSession(QString email, QString token) {
    Fields fields{{"email", text(email)}, {"token", text(token)}};
    const ApiResult result = co_await ApiClient::instance().sendRequest(
        QStringLiteral("v2/api/apps/signOut"), std::move(fields), true, ApiClient::Failures::Quiet);
    if (!result.ok)
        qCDebug(lcAccount) << "the service was not told of the sign-out:" << result.code;
}

QCoro::Task<void> restoreSession(SessionBefore before) {
    auto& session = app::SessionState::instance();
    session.currentUser.reset();
    session.unlockedOffline = false;
    session.sessionToken = before.sessionToken;
    try {
        VaultDatabase::closeVault();
        if (before.username)
            SessionPrefs::setUsername(*before.username);
        else
            SessionPrefs::removeUsername();
        if (before.token)
            co_await SessionPrefs::setToken(*before.token);
        else
            co_await SessionPrefs::removeToken();
    } catch (const std::exception& e) {
        qCWarning(lcAccount) << "could not put the session back after a failed sign-in:" << e.what();
    }
}
} // namespace

QCoro::Task<AccountOps::SignInOutcome> AccountOps::signIn(QString email, QString password,
                                                          bool rebuildLocal) {
    // Counted before waiting: a sign-out that is already queued runs first and
    // does not stop this sign-in.
    const quint64 signOutsAtStart = g_signOutsRequested;
    auto overtaken = [signOutsAtStart] {
        return g_signOutsRequested != signOutsAtStart;
    };
    auto turn = co_await accountQueue().waitTurn();

    // Which form the sign-in takes: this computer's vault knows a hardened account's derivation; a
    // fresh sign-in, or a vault marked by an upgrade, asks the service.
    // (Not one conditional expression: GCC 12 mishandles a co_await inside one.)
    QHash<QString, QString> local;
    if (!rebuildLocal)
        local = co_await VaultDatabase::peekSettings(email, kLocalProtection);
    std::optional<KdfParams> hardened;
    bool asked = false;
    if (HardenedKeys::isCheckSetting(local.value(QStringLiteral("Password")))) {
        hardened = KdfParams::fromSetting(local.value(QStringLiteral("Kdf")));
        if (!hardened) {
            qCWarning(lcAccount) << "the vault's derivation setting is damaged";
            app::showFailureNotice(app::tr("local_vault_error"));
            co_return SignInOutcome::Failed;
        }
    }

    // The token this computer holds for the account shows the service that the owner is back:
    // failures others caused from elsewhere then do not hold the sign-in back.
    const std::optional<QString> heldFor = SessionPrefs::username();
    // Offline unlock is this computer's choice, for the remembered user whose vault is here; only a
    // service that cannot be reached lets it in, never one that refused.
    const bool mayUnlockOffline = !rebuildLocal && app::SecurityPrefs::offlineUnlock() && heldFor &&
                                  heldFor->compare(email, Qt::CaseInsensitive) == 0 &&
                                  co_await VaultDatabase::vaultExists(email);

    bool needAsk = !hardened && (rebuildLocal || local.isEmpty() || markedForAnUpgrade(local));
    std::optional<storage::DerivedAccount> derived;
    ApiResult result;
    ApiResponse envelope;
    while (true) {
        if (needAsk) {
            needAsk = false;
            asked = true;
            const Protection protection = co_await askProtection(email, mayUnlockOffline);
            if (protection.failed) {
                if (mayUnlockOffline && ApiClient::isUnreachable(protection.code))
                    co_return co_await unlockOffline(email, password, overtaken(), nullptr);
                co_return SignInOutcome::Failed;
            }
            hardened = protection.hardened;
        }
        derived.reset();
        if (hardened) {
            derived = co_await derive(password, *hardened);
            if (!derived) {
                app::showFailureNotice(app::tr("local_vault_error"));
                co_return SignInOutcome::Failed;
            }
        }
        const DeviceIdentity& device = DeviceIdentity::current();
        Fields fields{{"email", text(email)},
                      {"password", text(derived ? derived->auth : FieldCipher::sha256Hex(password))},
                      {"device_id", text(device.systemGuid)},
                      {"name", "sorvel_mac"}};
        if (heldFor && heldFor->compare(email, Qt::CaseInsensitive) == 0) {
            const std::optional<QString>& held = app::SessionState::instance().sessionToken;
            if (held && !held->isEmpty())
                fields.push_back({"token", text(*held)});
        }
        if (derived)
            fields.push_back({"protection", "2"});
        result = co_await ApiClient::instance().sendRequest(
            QStringLiteral("v2/api/apps/userLogin"), fields, false,
            mayUnlockOffline ? ApiClient::Failures::Quiet : ApiClient::Failures::Report);
        if (!result.ok) {
            qCDebug(lcAccount) << "sign-in failed with code" << result.code;
            if (mayUnlockOffline && ApiClient::isUnreachable(result.code)) {
                // (Taken out of the co_await: GCC 12 mishandles a conditional inside one.)
                std::shared_ptr<const app::AccountKeys> keys;
                if (derived)
                    keys = derived->keys;
                co_return co_await unlockOffline(email, password, overtaken(), keys);
            }
            if (mayUnlockOffline)
                app::AppEvents::instance().fireServiceError(result.code, result.text);
            co_return SignInOutcome::Failed;
        }
        envelope = readEnvelope(result.body);
        // The account was hardened since this computer last signed in (its session had expired):
        // the service refused the original form; it is asked for the derivation once.
        if (!derived && !asked && envelope.isServiceError() &&
            envelope.errorCode == protocol::UPDATE_REQUIRED_CODE) {
            needAsk = true;
            continue;
        }
        break;
    }
    if (envelope.isServiceError()) {
        const QString message = QString::fromStdString(*envelope.errorMessage);
        app::AppLog::writeLog(QStringLiteral("Login"), message);
        app::showFailureNotice(message);
        co_return SignInOutcome::Refused;
    }
    const Json data = envelope.data.value_or(Json::object());
    const std::optional<qint64> status = optionalInt(data, "status");
    const std::optional<QString> hint = optionalText(data, "hit");
    const std::optional<QString> token = optionalText(data, "token");
    qCDebug(lcAccount) << "sign-in status" << (status ? *status : -1);
    if (status != 1 || !token)
        co_return SignInOutcome::NotAccepted;
    if (overtaken())
        co_return SignInOutcome::Overtaken;

    auto& session = app::SessionState::instance();
    SessionBefore before{session.sessionToken, SessionPrefs::username(), std::nullopt};
    std::optional<SignInOutcome> outcome;
    QString localError;
    try {
        before.token = co_await SessionPrefs::token();
        co_await SessionPrefs::setToken(*token);
        session.currentUser =
            app::CurrentUser{email, password, hint.value_or(QString()), derived ? derived->keys : nullptr};
        session.sessionToken = co_await SessionPrefs::token();
        session.unlockedOffline = false;

        co_await storeSession(rebuildLocal);
        if (co_await checkLocalPassword()) {
            outcome = SignInOutcome::SignedIn;
            // The service took the original form: a mark of an upgrade that it never switched, or of
            // one elsewhere, goes.
            if (!derived) {
                for (const char* mark : {VaultConversion::PENDING_SETTING, VaultConversion::CHANGED_SETTING})
                    if (!local.value(QString::fromLatin1(mark)).isEmpty())
                        co_await SettingStore::setSetting(QString::fromLatin1(mark), QString());
            }
        } else {
            // Shown as they stand: the hint is the one kept in this computer's vault.
            const std::optional<QString> storedHint = co_await readPasswordHint();
            app::showFailureNotice(storedHint
                                       ? QStringLiteral("username or password error. hit is ") + *storedHint
                                       : QStringLiteral("username or password error"));
            outcome = SignInOutcome::LocalCheckFailed;
        }
    } catch (const std::exception& e) {
        localError = QString::fromUtf8(e.what());
    } catch (...) {
        localError = QStringLiteral("unknown error");
    }
    if (overtaken()) {
        // The sign-out queued behind this sign-in erases what it stored; until
        // then nobody may count as signed in.
        session.currentUser.reset();
        session.sessionToken.reset();
        VaultDatabase::closeVault();
        co_return SignInOutcome::Overtaken;
    }
    if (outcome)
        co_return *outcome;

    // Storage messages name the failing step and file, never a secret.
    qCWarning(lcAccount).noquote() << "sign-in failed on this computer:" << localError;
    app::AppLog::writeLog(QStringLiteral("Login"), QStringLiteral("local error: ") + localError);
    co_await restoreSession(std::move(before));
    app::showFailureNotice(app::tr("local_vault_error"));
    co_return SignInOutcome::Failed;
}

QCoro::Task<AccountOps::SignInOutcome>
AccountOps::unlockOffline(QString email, QString password, bool overtaken,
                          std::shared_ptr<const app::AccountKeys> hardened) {
    if (overtaken)
        co_return SignInOutcome::Overtaken;
    auto& session = app::SessionState::instance();
    SessionBefore before{session.sessionToken, SessionPrefs::username(), std::nullopt};
    try {
        before.token = co_await SessionPrefs::token();
        session.currentUser = app::CurrentUser{email, password, QString(), hardened};
        // The token of the last sign-in: the sync engine uses it once the service is back.
        if (before.token && !before.token->isEmpty())
            session.sessionToken = before.token;
        if (co_await checkLocalPassword()) {
            qCInfo(lcAccount) << "the service cannot be reached: the vault is unlocked offline";
            app::AppLog::writeLog(QStringLiteral("Login"), QStringLiteral("unlocked offline"));
            session.unlockedOffline = true;
            app::showCornerNotice(app::tr("vault_offline"));
            co_return SignInOutcome::SignedIn;
        }
        const std::optional<QString> storedHint = co_await readPasswordHint();
        co_await restoreSession(std::move(before));
        app::showFailureNotice(storedHint ? QStringLiteral("username or password error. hit is ") + *storedHint
                                          : QStringLiteral("username or password error"));
        co_return SignInOutcome::LocalCheckFailed;
    } catch (const std::exception& e) {
        qCWarning(lcAccount).noquote() << "offline unlock failed on this computer:" << e.what();
    }
    co_await restoreSession(std::move(before));
    app::showFailureNotice(app::tr("local_vault_error"));
    co_return SignInOutcome::Failed;
}

QCoro::Task<void> AccountOps::storeSession(bool rebuildLocal) {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        co_return;
    const app::CurrentUser current = *user;
    SessionPrefs::setUsername(current.email);
    AttachmentFiles::userFolder();
    VaultDatabase::closeVault();
    if (rebuildLocal)
        co_await VaultDatabase::deleteVault();
    co_await VaultDatabase::openVault();
    if (!current.passwordHint.isEmpty())
        co_await SettingStore::setSetting(QStringLiteral("PasswordHint"),
                                          FieldCipher::encryptText(current.passwordHint, current.email));
}

QCoro::Task<bool> AccountOps::checkLocalPassword() {
    const auto user = app::SessionState::instance().currentUser;
    if (!user || !(co_await VaultDatabase::vaultExists(user->email)))
        co_return false;
    co_await VaultDatabase::openVault();
    const std::optional<QString> stored = co_await SettingStore::getSetting(QStringLiteral("Password"));
    if (!stored || stored->isEmpty())
        co_return false;
    const bool original = *stored == FieldCipher::sha256Hex(user->masterPassword);
    if (!user->hardened)
        co_return original;
    const QString check = HardenedKeys::checkSetting(*user->hardened);
    // This computer's vault is still in the original form under the same password: the account was
    // hardened here (a switch whose end this computer did not see) or on another computer. Its
    // values are converted now; one cut off part way is finished.
    bool convert = original;
    if (*stored == check) {
        const std::optional<QString> unfinished =
            co_await SettingStore::getSetting(QString::fromLatin1(kUnfinishedConversion));
        convert = unfinished && !unfinished->isEmpty();
    }
    if (convert) {
        co_await finishConversion();
        co_return true;
    }
    co_return *stored == check;
}

QCoro::Task<void> AccountOps::finishConversion() {
    const auto user = app::SessionState::instance().currentUser;
    if (!user || !user->hardened)
        throw storage::StorageError("Only a hardened session converts its vault");
    co_await SettingStore::setSetting(QString::fromLatin1(kUnfinishedConversion), QStringLiteral("1"));
    co_await VaultConversion::convertVault(FieldCipher::sessionKey(),
                                           HardenedKeys::checkSetting(*user->hardened), user->hardened->kdf);
    co_await SettingStore::setSetting(QString::fromLatin1(kUnfinishedConversion), QString());
}

QCoro::Task<std::optional<QString>> AccountOps::readPasswordHint() {
    const auto user = app::SessionState::instance().currentUser;
    if (!user || !(co_await VaultDatabase::vaultExists(user->email)))
        co_return std::nullopt;
    co_await VaultDatabase::openVault();
    const std::optional<QString> stored = co_await SettingStore::getSetting(QStringLiteral("PasswordHint"));
    if (!stored || stored->isEmpty())
        co_return std::nullopt;
    co_return FieldCipher::decryptText(*stored, user->email);
}

QCoro::Task<bool> AccountOps::createAccount(QString email, QString password, QString hint, bool hardened) {
    auto turn = co_await accountQueue().waitTurn();
    const KdfParams params = KdfParams::fresh();
    std::optional<storage::DerivedAccount> derived;
    if (hardened) {
        derived = co_await derive(password, params);
        if (!derived) {
            app::showFailureNotice(app::tr("local_vault_error"));
            co_return false;
        }
    }
    Fields fields{{"email", text(email)},
                  {"password", text(derived ? derived->auth : FieldCipher::sha256Hex(password))},
                  {"hit", text(hint)}};
    if (derived) {
        fields.push_back({"protection", "2"});
        fields.push_back({"salt", text(params.saltBase64())});
        fields.push_back({"ops", std::to_string(params.ops)});
        fields.push_back({"mem", std::to_string(params.mem)});
    }
    const ApiResult result =
        co_await ApiClient::instance().sendRequest(QStringLiteral("v2/api/apps/userCreate"), fields, true);
    if (!result.ok) {
        qCDebug(lcAccount) << "account creation failed with code" << result.code;
        co_return false;
    }
    const ApiResponse envelope = readEnvelope(result.body);
    if (envelope.isServiceError()) {
        const QString message = QString::fromStdString(*envelope.errorMessage);
        app::AppLog::writeLog(QStringLiteral("Create User"), message);
        app::showFailureNotice(message);
        co_return false;
    }
    co_return true;
}

QCoro::Task<AccountOps::Protection> AccountOps::askProtection(QString email, bool quiet) {
    Protection protection;
    Fields fields{{"email", text(email)}};
    const ApiResult result = co_await ApiClient::instance().sendRequest(
        QString::fromLatin1(protocol::PATH_USER_KDF), std::move(fields), false, ApiClient::Failures::Quiet);
    if (!result.ok) {
        // A service that answers without knowing the question (an older one) speaks only the
        // original form.
        if (result.code == -4)
            co_return protection;
        protection.failed = true;
        protection.code = result.code;
        if (!quiet)
            app::AppEvents::instance().fireServiceError(result.code, result.text);
        co_return protection;
    }
    const ApiResponse envelope = readEnvelope(result.body);
    if (envelope.isServiceError()) {
        if (envelope.errorCode == protocol::UNKNOWN_REQUEST_CODE)
            co_return protection;
        protection.failed = true;
        const QString message = QString::fromStdString(*envelope.errorMessage);
        app::AppLog::writeLog(QStringLiteral("Login"), message);
        app::showFailureNotice(message);
        co_return protection;
    }
    const Json data = envelope.data.value_or(Json::object());
    const std::optional<QString> kdf = optionalText(data, "kdf");
    if (kdf == QStringLiteral("argon2id13")) {
        protection.hardened =
            KdfParams::fromWire(optionalText(data, "salt").value_or(QString()),
                                optionalInt(data, "ops").value_or(-1), optionalInt(data, "mem").value_or(-1));
        if (!protection.hardened) {
            // A service must not talk this computer into a cheap derivation.
            protection.failed = true;
            app::AppLog::writeLog(QStringLiteral("Login"),
                                  QStringLiteral("key derivation outside the accepted bounds"));
            app::showFailureNotice(app::tr("kdf_refused"));
        }
    } else if (kdf != QStringLiteral("sha256")) {
        protection.failed = true;
        app::showFailureNotice(app::tr("kdf_refused"));
    }
    co_return protection;
}

QCoro::Task<bool> AccountOps::protectionInQuestion(QString email) {
    co_return markedForAnUpgrade(co_await VaultDatabase::peekSettings(email, kLocalProtection));
}

QCoro::Task<std::shared_ptr<const app::AccountKeys>> AccountOps::localKeys(QString email, QString password) {
    const QHash<QString, QString> local = co_await VaultDatabase::peekSettings(email, kLocalProtection);
    if (!HardenedKeys::isCheckSetting(local.value(QStringLiteral("Password"))))
        co_return std::shared_ptr<const app::AccountKeys>();
    const std::optional<KdfParams> params = KdfParams::fromSetting(local.value(QStringLiteral("Kdf")));
    if (!params)
        throw storage::StorageError("The vault's derivation setting is damaged");
    const std::optional<storage::DerivedAccount> derived = co_await derive(password, *params);
    if (!derived)
        throw storage::StorageError("The key derivation failed");
    co_return derived->keys;
}

namespace {
QCoro::Task<std::optional<storage::DerivedAccount>>
awaitDerived(QFuture<std::optional<storage::DerivedAccount>> future) {
    co_return co_await future;
}
} // namespace

// Not a coroutine itself: GCC 12 destroys the captures of a lambda in a co_await expression twice.
QCoro::Task<std::optional<storage::DerivedAccount>> AccountOps::derive(QString password, KdfParams params) {
    return awaitDerived(QtConcurrent::run([password, params]() -> std::optional<storage::DerivedAccount> {
        try {
            return HardenedKeys::derive(password, params);
        } catch (const std::exception& e) {
            qCWarning(lcAccount) << "the key derivation failed:" << e.what();
            return std::nullopt;
        }
    }));
}

QCoro::Task<void> AccountOps::signOut() {
    ++g_signOutsRequested;
    std::optional<std::pair<QString, QString>> serviceSession;
    {
        // Holding the queue means a sign-in started meanwhile waits until the
        // erasure is over instead of having its fresh files removed.
        auto turn = co_await accountQueue().waitTurn();
        auto& session = app::SessionState::instance();
        if (session.currentUser && session.sessionToken)
            serviceSession.emplace(session.currentUser->email, *session.sessionToken);
        co_await eraseLocalSession();
    }
    // After the queue is released: a slow service must not hold up the next sign-in.
    if (serviceSession)
        co_await endServiceSession(serviceSession->first, serviceSession->second);
}

QCoro::Task<void> AccountOps::eraseLocalSession() {
    // Forgotten first: nothing still running (a sync pass) may reopen the
    // vault for this user while its files are being erased.
    auto& session = app::SessionState::instance();
    session.currentUser.reset();
    session.sessionToken.reset();

    // Each step runs even when one before it failed, so that as much as
    // possible of the account leaves this computer.
    auto attempt = [](const char* what, const auto& step) {
        try {
            step();
        } catch (const std::exception& e) {
            qCWarning(lcAccount) << "sign-out:" << what << "failed:" << e.what();
        }
    };
    const std::optional<QString> userName = AttachmentFiles::rememberedUserName();
    try {
        co_await VaultDatabase::deleteVault();
    } catch (const std::exception& e) {
        qCWarning(lcAccount) << "sign-out: deleting the vault failed:" << e.what();
    }
    // Without a remembered user the folder would be the parent of every
    // user's folder; only a user's own folder is erased.
    if (userName)
        attempt("deleting the user folder", [] {
            if (!QDir(AttachmentFiles::userFolder()).removeRecursively())
                qCWarning(lcAccount) << "could not delete the user folder completely";
        });
    attempt("forgetting the user name", [] { SessionPrefs::removeUsername(); });
    attempt("forgetting the last synchronisation", [] { SessionPrefs::removeLastSync(); });
    try {
        co_await SessionPrefs::removeToken();
    } catch (const std::exception& e) {
        qCWarning(lcAccount) << "sign-out: forgetting the token failed:" << e.what();
    }
    attempt("deleting the scratch files", [] {
        for (const QString& path : {AttachmentFiles::tempAudioPath(), AttachmentFiles::tempImagePath()})
            if (QFile::exists(path))
                QFile::remove(path);
    });
}

} // namespace sorvel::service
