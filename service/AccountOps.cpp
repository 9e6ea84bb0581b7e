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
#include "VaultDatabase.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace sorvel::service {

namespace {
Q_LOGGING_CATEGORY(lcAccount, "sorvel.service")

using storage::AttachmentFiles;
using storage::FieldCipher;
using storage::SettingStore;
using storage::VaultDatabase;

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

    const DeviceIdentity& device = DeviceIdentity::current();
    Fields fields{{"email", text(email)},
                  {"password", text(FieldCipher::sha256Hex(password))},
                  {"device_id", text(device.systemGuid)},
                  {"name", "sorvel_mac"}};
    // The token this computer holds for the account shows the service that the owner is back:
    // failures others caused from elsewhere then do not hold the sign-in back.
    const std::optional<QString> heldFor = SessionPrefs::username();
    if (heldFor && heldFor->compare(email, Qt::CaseInsensitive) == 0) {
        const std::optional<QString>& held = app::SessionState::instance().sessionToken;
        if (held && !held->isEmpty())
            fields.push_back({"token", text(*held)});
    }
    // Offline unlock is this computer's choice, for the remembered user whose vault is here; only a
    // service that cannot be reached lets it in, never one that refused.
    const bool mayUnlockOffline = !rebuildLocal && app::SecurityPrefs::offlineUnlock() && heldFor &&
                                  heldFor->compare(email, Qt::CaseInsensitive) == 0 &&
                                  co_await VaultDatabase::vaultExists(email);
    const ApiResult result = co_await ApiClient::instance().sendRequest(
        QStringLiteral("v2/api/apps/userLogin"), fields, false,
        mayUnlockOffline ? ApiClient::Failures::Quiet : ApiClient::Failures::Report);
    if (!result.ok) {
        qCDebug(lcAccount) << "sign-in failed with code" << result.code;
        if (mayUnlockOffline && ApiClient::isUnreachable(result.code))
            co_return co_await unlockOffline(email, password, overtaken());
        if (mayUnlockOffline)
            app::AppEvents::instance().fireServiceError(result.code, result.text);
        co_return SignInOutcome::Failed;
    }
    const ApiResponse envelope = readEnvelope(result.body);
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
        session.currentUser = app::CurrentUser{email, password, hint.value_or(QString())};
        session.sessionToken = co_await SessionPrefs::token();
        session.unlockedOffline = false;

        co_await storeSession(rebuildLocal);
        if (co_await checkLocalPassword()) {
            outcome = SignInOutcome::SignedIn;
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

QCoro::Task<AccountOps::SignInOutcome> AccountOps::unlockOffline(QString email, QString password,
                                                                 bool overtaken) {
    if (overtaken)
        co_return SignInOutcome::Overtaken;
    auto& session = app::SessionState::instance();
    SessionBefore before{session.sessionToken, SessionPrefs::username(), std::nullopt};
    try {
        before.token = co_await SessionPrefs::token();
        session.currentUser = app::CurrentUser{email, password, QString()};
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
    co_return stored && !stored->isEmpty() && *stored == FieldCipher::sha256Hex(user->masterPassword);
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

QCoro::Task<bool> AccountOps::createAccount(QString email, QString password, QString hint) {
    auto turn = co_await accountQueue().waitTurn();
    Fields fields{
        {"email", text(email)}, {"password", text(FieldCipher::sha256Hex(password))}, {"hit", text(hint)}};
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
