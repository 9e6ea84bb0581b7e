/*
 * Carries out the account, session, status and sync commands as coroutines that end either in
 * EXIT_OK, after one JSON object or plain text, or in an exception holding the exit code. Commands
 * that work on the vault await openVault() first, because they read currentUser from the shared
 * SessionState right after it; serviceSession() follows where the service is needed. Signing in
 * and out start from the user name kept in SessionPrefs instead. Success is printed last, so a
 * step that throws leaves no success message behind.
 */
#include "CliRunner.h"

#include "AccountUpgrade.h"
#include "AppEvents.h"
#include "EmailPattern.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QJsonObject>

namespace sorvel::cli {

using storage::FolderRecord;
using storage::FolderStore;
using storage::ItemRecord;
using storage::ItemStore;

QCoro::Task<int> Runner::accountCreate() {
    const QString email = arg(0);
    // Checked before the password is asked for, so a mistyped address costs neither a prompt nor a
    // call to the service.
    if (!app::isWellFormedEmail(email))
        throw CliExit{EXIT_USAGE, app::tr("email_format_error")};
    const QString password = masterPassword(true);
    // A missing --hint goes on as an empty string. The success output below relies on
    // failTransportOr leaving by an exception.
    if (!(co_await service::AccountOps::createAccount(
            email, password, inv_.value("--hint").value_or(QString()), inv_.has("--hardened"))))
        failTransportOr(EXIT_FAILED, QStringLiteral("the account was not created"));
    if (inv_.global.json)
        printJson(QJsonObject{{"email", email}, {"created", true}});
    else
        printLine(app::tr("user_created"));
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::accountHarden() {
    co_await openVault();
    // Refused before a service session is opened, so an account that is already hardened causes no
    // traffic.
    if (app::SessionState::instance().currentUser->hardened)
        throw CliExit{EXIT_FAILED, app::tr("upgrade_already")};
    co_await serviceSession(true);
    // Named, not a temporary of the co_await: GCC 12 destroys those captures twice.
    const sync::AccountUpgrade::Progress show = [](const QString& text) {
        progress(text);
    };
    // The result is inverted: a value is the failure text, and an empty optional means success.
    const std::optional<QString> failure = co_await sync::AccountUpgrade::harden(show);
    // Runs before the result is looked at, so events are drained after a failure too.
    drainEvents();
    if (failure)
        failTransportOr(EXIT_FAILED, *failure);
    if (inv_.global.json)
        printJson(
            QJsonObject{{"email", app::SessionState::instance().currentUser->email}, {"hardened", true}});
    else
        printLine(app::tr("upgrade_done"));
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::signIn() {
    const QString email = arg(0);
    const QString password = masterPassword(false);
    const std::optional<QString> remembered = service::SessionPrefs::username();
    // The same user keeps the vault here, as the lock screen does; anyone else
    // starts from what the service holds.
    bool sameUser = false;
    // Letter case is ignored in the comparison, but the vault is looked up under the remembered
    // spelling, not the typed one. A matching name without a vault here still counts as a fresh
    // start.
    if (remembered && remembered->compare(email, Qt::CaseInsensitive) == 0)
        sameUser = co_await storage::VaultDatabase::vaultExists(*remembered);
    const auto outcome = co_await service::AccountOps::signIn(email, password, !sameUser);
    requireSignedIn(outcome);
    // A pass that throws skips the output below, so exit code 0 means both signed in and
    // synchronised.
    co_await syncPass();
    if (inv_.global.json)
        printJson(QJsonObject{{"email", email}, {"signedIn", true}});
    else
        printLine(QStringLiteral("Signed in as %1.").arg(email));
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::signOut() {
    const std::optional<QString> user = service::SessionPrefs::username();
    if (!user)
        throw CliExit{EXIT_NOT_SIGNED_IN, QStringLiteral("nobody is signed in here")};
    // The session on the service ends too when a token is kept; the erasure
    // here does not depend on it.
    auto& session = app::SessionState::instance();
    // The vault is not opened here, so no master password is needed; the session gets its user by
    // hand, with only the address filled in.
    session.currentUser = app::CurrentUser{*user, QString(), QString()};
    session.sessionToken = co_await service::SessionPrefs::token();
    co_await service::AccountOps::signOut();
    // The name was copied out before the sign-out, so it can still be printed now.
    if (inv_.global.json)
        printJson(QJsonObject{{"email", *user}, {"signedOut", true}});
    else
        printLine(QStringLiteral("Signed out; the vault of %1 is erased from this computer.").arg(*user));
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::status() {
    co_await openVault();
    const QString user = app::SessionState::instance().currentUser->email;
    const QList<FolderRecord> folders = co_await FolderStore::listFolders();
    qint64 items = 0;
    qint64 trash = 0;
    for (const FolderRecord& f : folders) {
        // Only the trash is set apart; items in no folder count as live items. A folder without a
        // count adds 0.
        if (f.id == storage::TRASH_FOLDER_ID)
            trash = f.itemCount.value_or(0);
        else
            items += f.itemCount.value_or(0);
    }
    // The list also holds the two built-in entries, the trash and "no folder": 12 entries mean 10
    // folders.
    const qint64 folderCount = folders.size() - 2;
    const std::optional<QDateTime> last = service::SessionPrefs::lastSync();
    const QString vault = storage::VaultDatabase::vaultFilePath(user);
    if (inv_.global.json) {
        printJson(QJsonObject{{"user", user},
                              {"vault", vault},
                              {"folders", folderCount},
                              {"items", items},
                              {"trash", trash},
                              {"lastSync", last ? QJsonValue(stampText(last)) : QJsonValue()}});
    } else {
        printTable({QStringLiteral("signed in"), user},
                   {{QStringLiteral("vault"), vault},
                    {QStringLiteral("folders"), QString::number(folderCount)},
                    {QStringLiteral("items"), QString::number(items)},
                    {QStringLiteral("trash"), QString::number(trash)},
                    {QStringLiteral("last sync"), last ? stampText(last) : QStringLiteral("never")}});
    }
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::sync() {
    co_await openVault();
    const bool keptToken = co_await serviceSession(true);
    // The retry is only noted in the handler and done after it, because C++ does not allow
    // co_await inside a catch block.
    bool again = false;
    try {
        co_await syncPass();
    } catch (const CliExit& e) {
        // A kept token may have ended on the service (unused too long,
        // revoked): sign in afresh once, as the window's unlock would.
        if (!keptToken || e.code != EXIT_FAILED)
            throw;
        again = true;
    }
    if (again) {
        // False asks for a new session instead of the kept token. This second pass runs outside
        // the try, so its failure ends the command and there is no third attempt.
        co_await serviceSession(false);
        co_await syncPass();
    }
    if (inv_.global.json)
        printJson(QJsonObject{{"synchronised", true}, {"at", stampText(service::SessionPrefs::lastSync())}});
    else
        printLine(QStringLiteral("Everything is synchronised."));
    co_return EXIT_OK;
}

} // namespace sorvel::cli
