/*
 * Carries one parsed command to its exit code. runCommand builds a Runner, run() picks the handler
 * by the command's name, and a failure travels as a thrown CliExit back to runCommand, which
 * prints its message and then closes the vault. Error details come separately, through callbacks
 * into one Watch shared by the process, so the fail helpers deliver queued events before they read
 * it. openVault puts the user into the session, and serviceSession needs that user to be there
 * already.
 */
#include "CliCommands.h"

#include "CliRunner.h"

#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "CsvExport.h"
#include "EmailPattern.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemDraft.h"
#include "ItemStore.h"
#include "NoticeRelay.h"
#include "PasswordStrength.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "protocol/LogText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>

namespace sorvel::cli {

namespace {

// What the callbacks of watchFailures saw last. The text stays until the next failure replaces it;
// the code is also cleared by syncPass.
struct Watch {
    QString lastFailure;
    // 0 stands for no service error and is not among the codes of unreachableCode.
    int lastServiceError = 0;
};

Watch& watch() {
    static Watch w;
    return w;
}

// Transport failures: nothing answered.
bool unreachableCode(int code) {
    // Decides between exit 4 and the caller's own code: -3 leads to EXIT_UNREACHABLE, while -4 or
    // 0 does not.
    return code == -2 || code == -3 || code == -5 || code == -7;
}

} // namespace

void writeOut(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

// What reaches the terminal from the service or the vault: control characters (escape sequences,
// line breaks) and bidirectional controls written out visibly, as the log does, so that they
// cannot act on the terminal or reorder what the user reads.
QString terminalText(const QString& text) {
    // A line break inside the text is escaped too, so callers add their own line end after this
    // call; added before, it would be printed as visible characters.
    return QString::fromStdString(protocol::escapeControlCharacters(text.toStdString()));
}

void printLine(const QString& text) {
    writeOut(terminalText(text).toUtf8() + '\n');
}

void printJson(const QJsonValue& value) {
    // Pass an array or an object only: toObject() gives an empty object for any other value, so a
    // plain 5 would print as {}.
    const QJsonDocument doc =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    writeOut(doc.toJson(QJsonDocument::Indented));
}

namespace {
// Set by runCommand before the command starts, so that progress() can be called without the
// invocation at hand.
bool progressAsked = false; // --progress
} // namespace

void progress(const QString& text) {
    if (progressAsked || stderrIsTerminal()) {
        std::fputs((terminalText(text) + u'\n').toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
    }
}

// A warning goes to standard error whether or not it is a terminal: scripts should see it.
void warn(const QString& text) {
    std::fputs((terminalText(text) + u'\n').toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

// Lets queued events (the stores' announcements, service errors) arrive.
void drainEvents() {
    // The first call handles what is waiting now, the second what those handlers posted in turn.
    // Code that reads watch() calls this first, or it could miss an error still in the queue.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

// Aligned columns; the last one is not padded.
void printTable(const QStringList& header, const QList<QStringList>& rows) {
    // Each width is the longest cell of its column, header included. With the header "ID", "Name"
    // and a row "12345", "x", the first width is 5, so "ID" gets three spaces of padding and two
    // more as the gap. A row must not have more cells than the header, since the widths are
    // indexed by cell.
    QList<qsizetype> widths;
    for (const QString& h : header)
        widths << h.size();
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    auto line = [&](const QStringList& cells) {
        QString out;
        for (qsizetype c = 0; c < cells.size(); ++c) {
            if (c > 0)
                out += QStringLiteral("  ");
            out += c + 1 < cells.size() ? cells[c].leftJustified(widths[c]) : cells[c];
        }
        printLine(out);
    };
    line(header);
    for (const QStringList& row : rows)
        line(row);
}

// Keeps a table row on one line whatever the field holds.
QString oneLine(QString text) {
    // Without this, terminalText would show the breaks as escapes. Each character is replaced
    // singly, so "\r\n" becomes two spaces.
    text.replace(u'\r', u' ').replace(u'\n', u' ').replace(u'\t', u' ');
    return text;
}

QString stampText(const std::optional<QDateTime>& when) {
    // UTC keeps the output the same whatever the computer's time zone: 14:30 at +02:00 is written
    // as 12:30:00.000Z. No time gives an empty string.
    return when ? when->toUTC().toString(Qt::ISODateWithMs) : QString();
}

std::optional<QString> Runner::nextStdinLine() {
    return stdin_.next();
}

QString Runner::masterPassword(bool confirm) {
    // The sources are tried in a fixed order: standard input, the environment, the terminal. The
    // first that applies decides, and an empty value there ends the command instead of moving on
    // to the next. Only the terminal branch looks at confirm, as only typed input is asked for
    // twice.
    if (inv_.global.masterPasswordStdin) {
        std::optional<QString> line = nextStdinLine();
        if (!line || line->isEmpty())
            throw CliExit{EXIT_USAGE,
                          QStringLiteral("no master password on the first line of standard input")};
        return *line;
    }
    if (qEnvironmentVariableIsSet("SORVEL_MASTER_PASSWORD")) {
        const QString fromEnv = qEnvironmentVariable("SORVEL_MASTER_PASSWORD");
        if (fromEnv.isEmpty())
            throw CliExit{EXIT_USAGE, QStringLiteral("SORVEL_MASTER_PASSWORD is empty")};
        return fromEnv;
    }
    // Tested before askHidden, which would return none here as it does at the end of input; the
    // user then learns which alternatives exist.
    if (!stdinIsTerminal())
        throw CliExit{EXIT_USAGE, QStringLiteral("the master password is needed: run on a terminal, or use "
                                                 "--master-password-stdin or SORVEL_MASTER_PASSWORD")};
    const std::optional<QString> first = askHidden(QStringLiteral("Master password: "));
    if (!first || first->isEmpty())
        throw CliExit{EXIT_USAGE, QStringLiteral("no master password given")};
    if (confirm) {
        const std::optional<QString> again = askHidden(QStringLiteral("Master password again: "));
        if (!again || *again != *first)
            throw CliExit{EXIT_FAILED, app::tr("password_not_match")};
    }
    return *first;
}

qint64 Runner::parseId(const QString& text, const char* what) {
    bool ok = false;
    // Decimal only: "", "12x" and numbers beyond 64 bits end in exit 2. Zero and negative numbers
    // pass, so the lookup has to cope with an id that matches no record.
    const qint64 id = text.toLongLong(&ok);
    if (!ok)
        throw CliExit{EXIT_USAGE, QStringLiteral("%1 is not a valid %2 id").arg(text, QLatin1String(what))};
    return id;
}

void Runner::failWithNotice(int code, const QString& fallback) {
    // The notice that explains the failure may still be queued. The function always throws, and
    // the fallback is used only when no failure text was seen.
    drainEvents();
    const QString message = watch().lastFailure.isEmpty() ? fallback : watch().lastFailure;
    throw CliExit{code, message};
}

void Runner::failTransportOr(int code, const QString& fallback) {
    drainEvents();
    // An unreachable service outranks the caller's code: with -2 recorded, a call with EXIT_FAILED
    // still exits 4. Other codes leave the choice to failWithNotice.
    if (unreachableCode(watch().lastServiceError))
        throw CliExit{EXIT_UNREACHABLE, QStringLiteral("the service could not be reached (%1)")
                                            .arg(watch().lastFailure.isEmpty() ? QStringLiteral("no answer")
                                                                               : watch().lastFailure)};
    failWithNotice(code, fallback);
}

// Ends the command unless the sign-in went through: exit 3 when the service
// or the local check turned it down, 4 when nothing answered.
void Runner::requireSignedIn(service::AccountOps::SignInOutcome outcome) {
    // A new outcome needs a case of its own: without one it would leave the switch and return just
    // as SignedIn does.
    switch (outcome) {
    case service::AccountOps::SignInOutcome::SignedIn:
        return;
    case service::AccountOps::SignInOutcome::Refused:
    case service::AccountOps::SignInOutcome::NotAccepted:
    case service::AccountOps::SignInOutcome::LocalCheckFailed:
        failWithNotice(EXIT_NOT_SIGNED_IN, QStringLiteral("the sign-in was not accepted"));
        break;
    case service::AccountOps::SignInOutcome::Failed:
    case service::AccountOps::SignInOutcome::Overtaken:
        failTransportOr(EXIT_FAILED, QStringLiteral("the sign-in failed"));
        break;
    }
}

// The vault of the user signed in here, checked against the master password
// as the lock screen's local step does; no service needed.
QCoro::Task<void> Runner::openVault() {
    const std::optional<QString> user = service::SessionPrefs::username();
    // The order matters, as *user is read only once it is known to be set. A missing vault counts
    // as nobody signed in, and both are found out before the password is asked for.
    if (!user || user->isEmpty() || !(co_await storage::VaultDatabase::vaultExists(*user)))
        throw CliExit{EXIT_NOT_SIGNED_IN, QStringLiteral("nobody is signed in here")};
    const QString password = masterPassword(false);
    auto& session = app::SessionState::instance();
    // A hardened account's vault is opened with keys derived from its own settings.
    std::shared_ptr<const app::AccountKeys> keys;
    try {
        keys = co_await service::AccountOps::localKeys(*user, password);
    } catch (const std::exception& e) {
        // Exit 1 rather than 3, because the password has not been judged at this point.
        throw CliExit{EXIT_FAILED, QString::fromUtf8(e.what())};
    }
    // The user is put in place before the check, which takes no arguments. A wrong password
    // therefore has to undo this: the session's user is reset and the vault closed before the
    // exit.
    session.currentUser = app::CurrentUser{*user, password, QString(), keys};
    if (!(co_await service::AccountOps::checkLocalPassword())) {
        session.currentUser.reset();
        storage::VaultDatabase::closeVault();
        throw CliExit{EXIT_NOT_SIGNED_IN, QStringLiteral("wrong master password")};
    }
}

// A token for the service: the one kept in the credential store (the result
// says so), or a fresh sign-in for this run.
QCoro::Task<bool> Runner::serviceSession(bool useKeptToken) {
    // Call only with session.currentUser set, as it is dereferenced unchecked. Passing false
    // forces a fresh sign-in.
    auto& session = app::SessionState::instance();
    // An upgrade of the account whose end this computer has not seen: the sign-in asks the service.
    if (useKeptToken && (co_await service::AccountOps::protectionInQuestion(session.currentUser->email)))
        useKeptToken = false;
    if (useKeptToken) {
        const std::optional<QString> kept = co_await service::SessionPrefs::token();
        if (kept && !kept->isEmpty()) {
            // The kept token is not tried against the service here, so true means only that one
            // was found.
            session.sessionToken = kept;
            co_return true;
        }
    }
    // A copy, so that the address and password stay valid across the co_await even if the
    // session's user changes meanwhile.
    const app::CurrentUser user = *session.currentUser;
    const auto outcome = co_await service::AccountOps::signIn(user.email, user.masterPassword, false);
    requireSignedIn(outcome);
    co_return false;
}

QCoro::Task<void> Runner::syncPass() {
    progress(QStringLiteral("Synchronising..."));
    // An error from an earlier step must not turn a failure of this pass into exit 4.
    watch().lastServiceError = 0;
    std::optional<QString> failure;
    try {
        co_await sync::SyncEngine::runSyncPass();
    } catch (const std::exception& e) {
        // Kept instead of rethrown at once: the code that tells exit 4 from exit 1 may still be
        // queued, and the drain below has to come first.
        failure = QString::fromUtf8(e.what());
    }
    drainEvents();
    if (failure) {
        if (unreachableCode(watch().lastServiceError))
            throw CliExit{EXIT_UNREACHABLE, QStringLiteral("the service could not be reached: ") + *failure};
        throw CliExit{EXIT_FAILED, QStringLiteral("synchronisation incomplete: ") + *failure};
    }
    progress(QStringLiteral("Synchronised."));
}

QCoro::Task<int> Runner::run() {
    const QString& cmd = command();
    if (cmd == u"account create")
        co_return co_await accountCreate();
    if (cmd == u"account harden")
        co_return co_await accountHarden();
    if (cmd == u"sign-in")
        co_return co_await signIn();
    if (cmd == u"sign-out")
        co_return co_await signOut();
    if (cmd == u"status")
        co_return co_await status();
    if (cmd == u"sync")
        co_return co_await sync();
    // The trailing space limits the match to two-word commands; folderCommand and itemCommand tell
    // their own subcommands apart.
    if (cmd.startsWith(u"folder "))
        co_return co_await folderCommand();
    if (cmd.startsWith(u"item "))
        co_return co_await itemCommand();
    if (cmd == u"export")
        co_return co_await exportCsv();
    if (cmd == u"import")
        co_return co_await importCsv();
    if (cmd == u"health")
        co_return co_await health();
    if (cmd == u"search")
        co_return co_await searchAll();
    if (cmd == u"strength")
        co_return strength();
    if (cmd == u"generate")
        co_return generate();
    if (cmd.startsWith(u"setting "))
        co_return co_await setting();
    // Reached when a command has no branch above, so a new entry in commandTable() needs one here
    // as well.
    throw CliExit{EXIT_USAGE, QStringLiteral("unknown command %1").arg(cmd)};
}

void watchFailures() {
    // Notices set only the text, and only those of kind Failure; service errors set both text and
    // code. Whichever arrives last supplies the message.
    app::setNoticeHandler([](app::NoticeKind kind, const QString& text) {
        if (kind == app::NoticeKind::Failure)
            watch().lastFailure = text;
    });
    QObject::connect(&app::AppEvents::instance(), &app::AppEvents::ServiceError,
                     [](int code, const QString& text) {
                         watch().lastServiceError = code;
                         watch().lastFailure = text;
                     });
}

QCoro::Task<int> runCommand(const Invocation* invocation) {
    progressAsked = invocation->global.progress;
    // The runner keeps a reference to the invocation, which must therefore outlive this coroutine.
    Runner runner(*invocation);
    int code = EXIT_OK;
    try {
        code = co_await runner.run();
    } catch (const CliExit& exit) {
        // CliExit does not derive from std::exception, hence the two handlers. An empty message
        // ends the command silently with its code.
        if (!exit.message.isEmpty())
            std::fputs((QStringLiteral("sorvel-cli: ") + terminalText(exit.message) + u'\n')
                           .toLocal8Bit()
                           .constData(),
                       stderr);
        code = exit.code;
    } catch (const std::exception& e) {
        QString message = QString::fromUtf8(e.what());
        // Recognised by the wording alone: "database is locked" gets the advice to try again put
        // in front, and the exit code stays 1.
        if (message.contains(QLatin1String("locked"), Qt::CaseInsensitive) ||
            message.contains(QLatin1String("busy"), Qt::CaseInsensitive))
            message = QStringLiteral("the vault is busy in another program; try again: ") + message;
        std::fputs((QStringLiteral("sorvel-cli: ") + terminalText(message) + u'\n').toLocal8Bit().constData(),
                   stderr);
        code = EXIT_FAILED;
    }
    // Whatever the stores announced is delivered before the vault closes.
    drainEvents();
    storage::VaultDatabase::closeVault();
    // Work still running on the worker finishes before the code is returned and the caller ends
    // the event loop.
    storage::VaultDatabase::worker().waitForDone();
    // Output to a pipe or file is buffered, so it is pushed out before the code is reported.
    std::fflush(stdout);
    co_return code;
}

} // namespace sorvel::cli
