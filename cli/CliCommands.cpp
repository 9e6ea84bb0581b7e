#include "CliCommands.h"

#include "CliTerminal.h"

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
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "PasswordStrength.h"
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

using storage::FolderRecord;
using storage::FolderStore;
using storage::ItemDraft;
using storage::ItemRecord;
using storage::ItemStore;

// A picture or voice note larger than this is refused before it is read: the
// service takes no upload much larger.
constexpr qint64 MAX_ATTACHMENT_BYTES = 16 * 1024 * 1024;

struct Watch {
    QString lastFailure;
    int lastServiceError = 0;
};

Watch& watch() {
    static Watch w;
    return w;
}

// Transport failures: nothing answered.
bool unreachableCode(int code) {
    return code == -2 || code == -3 || code == -5 || code == -7;
}

void writeOut(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

// What reaches the terminal from the service or the vault: control characters (escape sequences,
// line breaks) and bidirectional controls written out visibly, as the log does, so that they
// cannot act on the terminal or reorder what the user reads.
QString terminalText(const QString& text) {
    return QString::fromStdString(protocol::escapeControlCharacters(text.toStdString()));
}

void printLine(const QString& text) {
    writeOut(terminalText(text).toUtf8() + '\n');
}

void printJson(const QJsonValue& value) {
    const QJsonDocument doc =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    writeOut(doc.toJson(QJsonDocument::Indented));
}

void progress(const QString& text) {
    if (stderrIsTerminal()) {
        std::fputs((terminalText(text) + u'\n').toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
    }
}

// Lets queued events (the stores' announcements, service errors) arrive.
void drainEvents() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

// Aligned columns; the last one is not padded.
void printTable(const QStringList& header, const QList<QStringList>& rows) {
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
    text.replace(u'\r', u' ').replace(u'\n', u' ').replace(u'\t', u' ');
    return text;
}

QString stampText(const std::optional<QDateTime>& when) {
    return when ? when->toUTC().toString(Qt::ISODateWithMs) : QString();
}

class Runner {
public:
    explicit Runner(const Invocation& inv)
        : inv_(inv) {}

    QCoro::Task<int> run();

private:
    const Invocation& inv_;
    StdinLines stdin_;
    bool stdinLineTaken_ = false;

    const QString& command() const { return inv_.command->name; }
    QString arg(int i) const { return inv_.positional.value(i); }

    QString masterPassword(bool confirm);
    std::optional<QString> nextStdinLine();
    static qint64 parseId(const QString& text, const char* what);

    QCoro::Task<void> openVault();
    QCoro::Task<bool> serviceSession(bool useKeptToken);
    QCoro::Task<void> syncPass();
    static void failWithNotice(int code, const QString& fallback);
    static void failTransportOr(int code, const QString& fallback);
    static void requireSignedIn(service::AccountOps::SignInOutcome outcome);

    QCoro::Task<int> accountCreate();
    QCoro::Task<int> signIn();
    QCoro::Task<int> signOut();
    QCoro::Task<int> status();
    QCoro::Task<int> sync();
    QCoro::Task<int> folderCommand();
    QCoro::Task<int> itemCommand();
    QCoro::Task<int> itemAddOrEdit(bool add);
    QCoro::Task<int> exportCsv();
    int strength();
    QCoro::Task<int> setting();

    QCoro::Task<FolderRecord> folder(qint64 id);
    QCoro::Task<FolderRecord> liveFolder(qint64 id);
    QCoro::Task<ItemRecord> item(qint64 id);
    QCoro::Task<qint64> folderIdOption(const QString& text);
    static QString validColor(const QString& text);
    static QString validIcon(const QString& text);
    static QByteArray readAttachmentFile(const QString& path, bool image);
    static QJsonObject itemJson(const ItemRecord& item, bool reveal);
    static QJsonObject folderJson(const FolderRecord& folder);
};

std::optional<QString> Runner::nextStdinLine() {
    return stdin_.next();
}

QString Runner::masterPassword(bool confirm) {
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
    const qint64 id = text.toLongLong(&ok);
    if (!ok)
        throw CliExit{EXIT_USAGE, QStringLiteral("%1 is not a valid %2 id").arg(text, QLatin1String(what))};
    return id;
}

void Runner::failWithNotice(int code, const QString& fallback) {
    drainEvents();
    const QString message = watch().lastFailure.isEmpty() ? fallback : watch().lastFailure;
    throw CliExit{code, message};
}

void Runner::failTransportOr(int code, const QString& fallback) {
    drainEvents();
    if (unreachableCode(watch().lastServiceError))
        throw CliExit{EXIT_UNREACHABLE, QStringLiteral("the service could not be reached (%1)")
                                            .arg(watch().lastFailure.isEmpty() ? QStringLiteral("no answer")
                                                                               : watch().lastFailure)};
    failWithNotice(code, fallback);
}

// Ends the command unless the sign-in went through: exit 3 when the service
// or the local check turned it down, 4 when nothing answered.
void Runner::requireSignedIn(service::AccountOps::SignInOutcome outcome) {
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
    if (!user || user->isEmpty() || !(co_await storage::VaultDatabase::vaultExists(*user)))
        throw CliExit{EXIT_NOT_SIGNED_IN, QStringLiteral("nobody is signed in here")};
    const QString password = masterPassword(false);
    auto& session = app::SessionState::instance();
    session.currentUser = app::CurrentUser{*user, password, QString()};
    if (!(co_await service::AccountOps::checkLocalPassword())) {
        session.currentUser.reset();
        storage::VaultDatabase::closeVault();
        throw CliExit{EXIT_NOT_SIGNED_IN, QStringLiteral("wrong master password")};
    }
}

// A token for the service: the one kept in the credential store (the result
// says so), or a fresh sign-in for this run.
QCoro::Task<bool> Runner::serviceSession(bool useKeptToken) {
    auto& session = app::SessionState::instance();
    if (useKeptToken) {
        const std::optional<QString> kept = co_await service::SessionPrefs::token();
        if (kept && !kept->isEmpty()) {
            session.sessionToken = kept;
            co_return true;
        }
    }
    const app::CurrentUser user = *session.currentUser;
    const auto outcome = co_await service::AccountOps::signIn(user.email, user.masterPassword, false);
    requireSignedIn(outcome);
    co_return false;
}

QCoro::Task<void> Runner::syncPass() {
    progress(QStringLiteral("Synchronising..."));
    watch().lastServiceError = 0;
    std::optional<QString> failure;
    try {
        co_await sync::SyncEngine::runSyncPass();
    } catch (const std::exception& e) {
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

QCoro::Task<int> Runner::accountCreate() {
    const QString email = arg(0);
    if (!app::isWellFormedEmail(email))
        throw CliExit{EXIT_USAGE, app::tr("email_format_error")};
    const QString password = masterPassword(true);
    if (!(co_await service::AccountOps::createAccount(email, password,
                                                      inv_.value("--hint").value_or(QString()))))
        failTransportOr(EXIT_FAILED, QStringLiteral("the account was not created"));
    if (inv_.global.json)
        printJson(QJsonObject{{"email", email}, {"created", true}});
    else
        printLine(app::tr("user_created"));
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::signIn() {
    const QString email = arg(0);
    const QString password = masterPassword(false);
    const std::optional<QString> remembered = service::SessionPrefs::username();
    // The same user keeps the vault here, as the lock screen does; anyone else
    // starts from what the service holds.
    bool sameUser = false;
    if (remembered && remembered->compare(email, Qt::CaseInsensitive) == 0)
        sameUser = co_await storage::VaultDatabase::vaultExists(*remembered);
    const auto outcome = co_await service::AccountOps::signIn(email, password, !sameUser);
    requireSignedIn(outcome);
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
    session.currentUser = app::CurrentUser{*user, QString(), QString()};
    session.sessionToken = co_await service::SessionPrefs::token();
    co_await service::AccountOps::signOut();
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
        if (f.id == storage::TRASH_FOLDER_ID)
            trash = f.itemCount.value_or(0);
        else
            items += f.itemCount.value_or(0);
    }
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
        co_await serviceSession(false);
        co_await syncPass();
    }
    if (inv_.global.json)
        printJson(QJsonObject{{"synchronised", true}, {"at", stampText(service::SessionPrefs::lastSync())}});
    else
        printLine(QStringLiteral("Everything is synchronised."));
    co_return EXIT_OK;
}

QCoro::Task<FolderRecord> Runner::folder(qint64 id) {
    std::optional<FolderRecord> found;
    if (id > 0)
        found = co_await FolderStore::getFolder(id);
    if (!found || found->id != id)
        throw CliExit{EXIT_FAILED, QStringLiteral("no folder %1").arg(id)};
    co_return *found;
}

QCoro::Task<ItemRecord> Runner::item(qint64 id) {
    const std::optional<ItemRecord> found = co_await ItemStore::getItem(id);
    if (!found || found->status == storage::STATUS_DELETED)
        throw CliExit{EXIT_FAILED, QStringLiteral("no item %1").arg(id)};
    co_return *found;
}

// A live folder's id, or "none" for no folder.
QCoro::Task<qint64> Runner::folderIdOption(const QString& text) {
    if (text == u"none")
        co_return storage::NO_FOLDER_ID;
    const FolderRecord f = co_await liveFolder(parseId(text, "folder"));
    co_return *f.id;
}

// getFolder also answers deleted rows and the pseudo-folders; only a live
// folder can be changed or take items.
QCoro::Task<FolderRecord> Runner::liveFolder(qint64 id) {
    QList<FolderRecord> folders;
    if (id > 0)
        folders = co_await FolderStore::listFolders();
    for (const FolderRecord& f : folders)
        if (f.id == id)
            co_return f;
    throw CliExit{EXIT_FAILED, QStringLiteral("no folder %1").arg(id)};
}

QString Runner::validColor(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^#?[0-9A-Fa-f]{6}$"));
    if (!hex.match(text).hasMatch())
        throw CliExit{EXIT_USAGE, QStringLiteral("a colour is six hexadecimal digits, RRGGBB")};
    return text.right(6).toUpper();
}

QString Runner::validIcon(const QString& text) {
    // One character, as the window's icon field takes; a surrogate pair is one.
    const bool pair = text.size() == 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate();
    if (!(text.size() == 1 && !text.at(0).isSurrogate()) && !pair && !text.isEmpty())
        throw CliExit{EXIT_USAGE, QStringLiteral("an icon is one character")};
    return text;
}

QByteArray Runner::readAttachmentFile(const QString& path, bool image) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CliExit{EXIT_FAILED, QStringLiteral("cannot read %1").arg(path)};
    if (file.size() > MAX_ATTACHMENT_BYTES)
        throw CliExit{EXIT_FAILED,
                      QStringLiteral("%1 is larger than %2 MiB").arg(path).arg(MAX_ATTACHMENT_BYTES >> 20)};
    const QByteArray bytes = file.readAll();
    // The window stores pictures as PNG and voice notes as MPEG-4 audio; the
    // other computers expect nothing else.
    const bool fits =
        image ? bytes.startsWith("\x89PNG\r\n\x1a\n") : bytes.size() >= 12 && bytes.mid(4, 4) == "ftyp";
    if (!fits)
        throw CliExit{EXIT_FAILED, image ? QStringLiteral("%1 is not a PNG picture").arg(path)
                                         : QStringLiteral("%1 is not an MPEG-4 audio file").arg(path)};
    return bytes;
}

QJsonObject Runner::itemJson(const ItemRecord& item, bool reveal) {
    QJsonObject o{{"id", item.id.value_or(0)},
                  {"guid", item.guid.value_or(QString())},
                  {"folderId", item.classId},
                  {"title", item.name},
                  {"login", item.loginName},
                  {"url", item.url},
                  {"other1", item.other1},
                  {"other2", item.other2},
                  {"other3", item.other3},
                  {"status", item.status.value_or(storage::STATUS_LIVE)},
                  {"order", item.order ? QJsonValue(*item.order) : QJsonValue()},
                  {"color", item.color ? QJsonValue(*item.color) : QJsonValue()},
                  {"icon", item.icon ? QJsonValue(*item.icon) : QJsonValue()},
                  {"hasImage", item.isImage >= 1},
                  {"hasAudio", item.isAudio >= 1},
                  {"lastUpdate", item.lastUpdate ? QJsonValue(stampText(item.lastUpdate)) : QJsonValue()}};
    if (reveal)
        o.insert(QStringLiteral("password"), item.password);
    return o;
}

QJsonObject Runner::folderJson(const FolderRecord& f) {
    return QJsonObject{{"id", f.id.value_or(0)},
                       {"guid", f.guid ? QJsonValue(*f.guid) : QJsonValue()},
                       {"name", f.name},
                       {"color", f.color ? QJsonValue(*f.color) : QJsonValue()},
                       {"icon", f.icon ? QJsonValue(*f.icon) : QJsonValue()},
                       {"order", f.order ? QJsonValue(*f.order) : QJsonValue()},
                       {"count", f.itemCount.value_or(0)}};
}

QCoro::Task<int> Runner::folderCommand() {
    co_await openVault();
    if (command() == u"folder list") {
        const QList<FolderRecord> folders = co_await FolderStore::listFolders();
        if (inv_.global.json) {
            QJsonArray list;
            for (const FolderRecord& f : folders)
                list.append(folderJson(f));
            printJson(list);
        } else {
            QList<QStringList> rows;
            for (const FolderRecord& f : folders)
                rows << QStringList{QString::number(f.id.value_or(0)),
                                    QString::number(f.itemCount.value_or(0)), f.color.value_or(QString()),
                                    f.icon.value_or(QString()), oneLine(f.name)};
            printTable({QStringLiteral("ID"), QStringLiteral("ITEMS"), QStringLiteral("COLOR"),
                        QStringLiteral("ICON"), QStringLiteral("NAME")},
                       rows);
        }
        co_return EXIT_OK;
    }
    auto nameTaken = [](const QList<FolderRecord>& folders, const QString& name, qint64 except) {
        for (const FolderRecord& f : folders)
            if (f.name == name && f.id != except)
                return true;
        return false;
    };
    if (command() == u"folder add") {
        const QString name = arg(0);
        if (name.isEmpty())
            throw CliExit{EXIT_USAGE, QStringLiteral("a folder needs a name")};
        std::optional<QString> color = inv_.value("--color");
        std::optional<QString> icon = inv_.value("--icon");
        if (color)
            color = validColor(*color);
        if (icon)
            icon = validIcon(*icon);
        const QList<FolderRecord> existing = co_await FolderStore::listFolders();
        if (nameTaken(existing, name, -2))
            throw CliExit{EXIT_FAILED, QStringLiteral("The folder already exists.")};
        std::optional<qint64> newId;
        auto conn = QObject::connect(&app::AppEvents::instance(), &app::AppEvents::FolderAdded,
                                     [&newId](qint64 id) { newId = id; });
        FolderRecord record;
        record.name = name;
        co_await FolderStore::createFolder(record);
        while (!newId)
            drainEvents();
        QObject::disconnect(conn);
        FolderRecord made = co_await folder(*newId);
        if (color || icon) {
            if (color)
                made.color = *color;
            if (icon)
                made.icon = *icon;
            co_await FolderStore::updateFolder(made);
        }
        if (inv_.global.json)
            printJson(folderJson(made));
        else
            printLine(QString::number(*newId));
        co_return EXIT_OK;
    }

    FolderRecord f = co_await liveFolder(parseId(arg(0), "folder"));
    if (command() == u"folder edit") {
        if (const auto name = inv_.value("--name")) {
            if (name->isEmpty())
                throw CliExit{EXIT_USAGE, QStringLiteral("a folder needs a name")};
            const QList<FolderRecord> existing = co_await FolderStore::listFolders();
            if (nameTaken(existing, *name, *f.id))
                throw CliExit{EXIT_FAILED, QStringLiteral("The folder already exists.")};
            f.name = *name;
        }
        if (const auto color = inv_.value("--color"))
            f.color = validColor(*color);
        if (const auto icon = inv_.value("--icon"))
            f.icon = validIcon(*icon);
        co_await FolderStore::updateFolder(f);
    } else if (command() == u"folder delete") {
        co_await FolderStore::deleteFolder(*f.id);
    } else {
        // f comes from a fresh listing, with the orders the folder pane moves by.
        if (command() == u"folder up")
            co_await FolderStore::moveFolderUp(f);
        else
            co_await FolderStore::moveFolderDown(f);
    }
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::itemAddOrEdit(bool add) {
    using Text = ItemDraft::Text;
    // The window's save rules: an edit moved to another folder goes last there,
    // and a changed attachment gets a fresh stamp.
    ItemDraft draft;
    if (!add)
        draft = ItemDraft(co_await item(parseId(arg(0), "item")));
    if (const auto folderText = inv_.value("--folder"))
        draft.setFolder(co_await folderIdOption(*folderText));
    if (const auto title = inv_.value("--title")) {
        if (title->isEmpty())
            throw CliExit{EXIT_USAGE, app::tr(ItemDraft::checkKey(ItemDraft::Check::TitleEmpty))};
        draft.setText(Text::Title, *title);
    }
    const std::pair<const char*, Text> texts[] = {{"--login", Text::LoginName}, {"--url", Text::Url},
                                                  {"--other1", Text::Other1},   {"--other2", Text::Other2},
                                                  {"--other3", Text::Other3}};
    for (const auto& [option, field] : texts)
        if (const auto v = inv_.value(QString::fromLatin1(option)))
            draft.setText(field, *v);
    // What is not mentioned stays as stored; a removal is stamped too.
    ItemDraft::Attachment image;
    ItemDraft::Attachment audio;
    if (const auto path = inv_.value("--image"))
        image = {readAttachmentFile(*path, true), std::nullopt, false};
    else if (inv_.has(QStringLiteral("--no-image")))
        image = {std::nullopt, std::nullopt, false, true};
    if (const auto path = inv_.value("--audio"))
        audio = {readAttachmentFile(*path, false), std::nullopt, false};
    else if (inv_.has(QStringLiteral("--no-audio")))
        audio = {std::nullopt, std::nullopt, false, true};
    draft.setImage(std::move(image));
    draft.setAudio(std::move(audio));
    if (inv_.has(QStringLiteral("--password-stdin"))) {
        const std::optional<QString> line = nextStdinLine();
        if (!line)
            throw CliExit{EXIT_USAGE, QStringLiteral("no password on standard input")};
        draft.setText(Text::Password, *line);
    }

    if (add) {
        std::optional<qint64> newId;
        auto conn = QObject::connect(&app::AppEvents::instance(), &app::AppEvents::ItemAdded,
                                     [&newId](qint64 id) { newId = id; });
        co_await draft.storeNew();
        while (!newId)
            drainEvents();
        QObject::disconnect(conn);
        const ItemRecord made = co_await item(*newId);
        if (inv_.global.json)
            printJson(itemJson(made, false));
        else
            printLine(QString::number(*newId));
        co_return EXIT_OK;
    }

    // The row and the files that match it, even if this process is killed.
    const ItemRecord saved = co_await draft.storeEdit();
    if (inv_.global.json) {
        const ItemRecord stored = co_await item(*saved.id);
        printJson(itemJson(stored, false));
    }
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::itemCommand() {
    co_await openVault();
    const QString& cmd = command();
    if (cmd == u"item add" || cmd == u"item edit")
        co_return co_await itemAddOrEdit(cmd == u"item add");

    if (cmd == u"item list") {
        QList<ItemRecord> items;
        const std::optional<QString> folderText = inv_.value("--folder");
        if (!folderText) {
            const QList<ItemRecord> all = co_await ItemStore::listAllItems();
            for (const ItemRecord& i : all)
                if (i.status.value_or(storage::STATUS_LIVE) == storage::STATUS_LIVE)
                    items << i;
        } else if (*folderText == u"trash") {
            items = co_await ItemStore::listItems(storage::TRASH_FOLDER_ID);
        } else {
            items = co_await ItemStore::listItems(co_await folderIdOption(*folderText));
        }
        if (const auto search = inv_.value("--search"); search && !search->isEmpty()) {
            QList<ItemRecord> kept;
            for (const ItemRecord& i : items)
                if (i.name.contains(*search, Qt::CaseSensitive))
                    kept << i;
            items = kept;
        }
        if (inv_.global.json) {
            QJsonArray list;
            for (const ItemRecord& i : items)
                list.append(itemJson(i, false));
            printJson(list);
        } else {
            QList<QStringList> rows;
            for (const ItemRecord& i : items)
                rows << QStringList{QString::number(i.id.value_or(0)), QString::number(i.classId),
                                    oneLine(i.name), oneLine(i.loginName), oneLine(i.url)};
            printTable({QStringLiteral("ID"), QStringLiteral("FOLDER"), QStringLiteral("TITLE"),
                        QStringLiteral("LOGIN"), QStringLiteral("URL")},
                       rows);
        }
        co_return EXIT_OK;
    }

    ItemRecord i = co_await item(parseId(arg(0), "item"));
    if (cmd == u"item show") {
        const bool reveal = inv_.has(QStringLiteral("--reveal"));
        if (inv_.global.json) {
            printJson(itemJson(i, reveal));
        } else {
            const QString stars = i.password.isEmpty() ? QString() : QStringLiteral("********");
            auto yesNo = [](bool b) {
                return b ? QStringLiteral("yes") : QStringLiteral("no");
            };
            printTable(
                {QStringLiteral("id"), QString::number(*i.id)},
                {{QStringLiteral("guid"), i.guid.value_or(QString())},
                 {QStringLiteral("folder"), QString::number(i.classId)},
                 {QStringLiteral("title"), oneLine(i.name)},
                 {QStringLiteral("login"), oneLine(i.loginName)},
                 {QStringLiteral("password"), reveal ? oneLine(i.password) : stars},
                 {QStringLiteral("url"), oneLine(i.url)},
                 {QStringLiteral("other1"), oneLine(i.other1)},
                 {QStringLiteral("other2"), oneLine(i.other2)},
                 {QStringLiteral("other3"), oneLine(i.other3)},
                 {QStringLiteral("status"),
                  i.status == storage::STATUS_TRASHED ? QStringLiteral("trash") : QStringLiteral("live")},
                 {QStringLiteral("picture"), yesNo(i.isImage >= 1)},
                 {QStringLiteral("voice note"), yesNo(i.isAudio >= 1)},
                 {QStringLiteral("updated"), stampText(i.lastUpdate)}});
        }
    } else if (cmd == u"item get") {
        static const QHash<QString, QString ItemRecord::*> fields{
            {QStringLiteral("title"), &ItemRecord::name},
            {QStringLiteral("login"), &ItemRecord::loginName},
            {QStringLiteral("password"), &ItemRecord::password},
            {QStringLiteral("url"), &ItemRecord::url},
            {QStringLiteral("other1"), &ItemRecord::other1},
            {QStringLiteral("other2"), &ItemRecord::other2},
            {QStringLiteral("other3"), &ItemRecord::other3}};
        const auto field = fields.constFind(arg(1));
        if (field == fields.constEnd())
            throw CliExit{EXIT_USAGE,
                          QStringLiteral("no field %1; one of title, login, password, url, other1, "
                                         "other2, other3")
                              .arg(arg(1))};
        writeOut((i.**field).toUtf8());
    } else if (cmd == u"item attachment") {
        const QString kindText = arg(1);
        if (kindText != u"image" && kindText != u"audio")
            throw CliExit{EXIT_USAGE, QStringLiteral("an attachment is image or audio")};
        const bool image = kindText == u"image";
        const bool flagged = image ? i.isImage >= 1 : i.isAudio >= 1;
        std::optional<QByteArray> bytes;
        if (flagged && i.guid)
            bytes = co_await storage::AttachmentFiles::readAttachment(
                image ? storage::AttachmentKind::Image : storage::AttachmentKind::Audio, *i.guid);
        if (!bytes)
            throw CliExit{EXIT_FAILED,
                          flagged
                              ? QStringLiteral("the %1 of item %2 is not on this computer yet; sync first")
                                    .arg(kindText)
                                    .arg(*i.id)
                              : QStringLiteral("item %1 has no %2").arg(*i.id).arg(kindText)};
        if (const auto output = inv_.value("--output")) {
            // The picture or voice note in clear: readable by the owner only, as an export is.
            QSaveFile file(*output);
            if (!file.open(QIODevice::WriteOnly) ||
                !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
                file.write(*bytes) != bytes->size() || !file.commit())
                throw CliExit{EXIT_FAILED, QStringLiteral("cannot write %1").arg(*output)};
        } else {
            writeOut(*bytes);
        }
    } else if (cmd == u"item trash") {
        if (i.status == storage::STATUS_TRASHED)
            throw CliExit{EXIT_FAILED, QStringLiteral("item %1 is in the trash already").arg(*i.id)};
        co_await ItemStore::trashItem(*i.id);
    } else if (cmd == u"item restore") {
        if (i.status != storage::STATUS_TRASHED)
            throw CliExit{EXIT_FAILED, QStringLiteral("item %1 is not in the trash").arg(*i.id)};
        co_await ItemStore::restoreItem(*i.id);
    } else if (cmd == u"item delete") {
        // Complete deletion is for what the user already put in the trash.
        if (i.status != storage::STATUS_TRASHED)
            throw CliExit{EXIT_FAILED,
                          QStringLiteral("item %1 is not in the trash; trash it first").arg(*i.id)};
        co_await ItemStore::deleteItemCompletely(*i.id, i.guid.value_or(QString()));
    } else if (cmd == u"item up" || cmd == u"item down") {
        if (i.status != storage::STATUS_LIVE)
            throw CliExit{EXIT_FAILED, QStringLiteral("item %1 is in the trash").arg(*i.id)};
        // Orders are those of a fresh listing of its folder, as the list pane moves them.
        const QList<ItemRecord> siblings = co_await ItemStore::listItems(i.classId);
        for (const ItemRecord& listed : siblings)
            if (listed.id == i.id)
                i = listed;
        if (cmd == u"item up")
            co_await ItemStore::moveItemUp(i);
        else
            co_await ItemStore::moveItemDown(i);
    }
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::exportCsv() {
    co_await openVault();
    progress(QStringLiteral("Exporting..."));
    const QString path = co_await storage::CsvExport::exportAllItems(inv_.value("--output"));
    if (inv_.global.json)
        printJson(QJsonObject{{"path", path}});
    else
        printLine(path);
    co_return EXIT_OK;
}

int Runner::strength() {
    const std::optional<QString> line = nextStdinLine();
    if (!line)
        throw CliExit{EXIT_USAGE, QStringLiteral("no password on standard input")};
    const double estimate = passwords::PasswordStrength::estimate(*line);
    const quint32 argb = passwords::PasswordStrength::display(estimate).argb;
    const QString color = argb == passwords::PasswordStrength::GREEN    ? QStringLiteral("green")
                          : argb == passwords::PasswordStrength::YELLOW ? QStringLiteral("yellow")
                                                                 : QStringLiteral("red");
    if (inv_.global.json)
        printJson(QJsonObject{{"estimate", estimate}, {"color", color}});
    else
        printLine(QString::number(estimate, 'f', 6) + u' ' + color);
    return EXIT_OK;
}

QCoro::Task<int> Runner::setting() {
    static const QStringList readable{"DefaultColor",       "PasswordHint",    "Version",     "Rule",
                                      "Conflict",           "IsLocalPassword", "IsFastLogin", "AutoDestruct",
                                      "AutoDestruct_Times", "LastBackupTime"};
    const QString name = arg(0);
    // The master password's digest stays inside the vault.
    if (!readable.contains(name))
        throw CliExit{EXIT_USAGE, QStringLiteral("no setting %1").arg(name)};
    co_await openVault();
    const QString email = app::SessionState::instance().currentUser->email;
    if (command() == u"setting get") {
        std::optional<QString> value = co_await storage::SettingStore::getSetting(name);
        if (value && name == u"PasswordHint")
            value = value->isEmpty() ? QString() : storage::FieldCipher::decryptText(*value, email);
        if (inv_.global.json)
            printJson(QJsonObject{{"name", name}, {"value", value ? QJsonValue(*value) : QJsonValue()}});
        else
            printLine(value.value_or(QString()));
        co_return EXIT_OK;
    }
    if (name != u"DefaultColor")
        throw CliExit{EXIT_FAILED, QStringLiteral("%1 cannot be changed here").arg(name)};
    co_await storage::SettingStore::setSetting(name, validColor(arg(1)));
    co_return EXIT_OK;
}

QCoro::Task<int> Runner::run() {
    const QString& cmd = command();
    if (cmd == u"account create")
        co_return co_await accountCreate();
    if (cmd == u"sign-in")
        co_return co_await signIn();
    if (cmd == u"sign-out")
        co_return co_await signOut();
    if (cmd == u"status")
        co_return co_await status();
    if (cmd == u"sync")
        co_return co_await sync();
    if (cmd.startsWith(u"folder "))
        co_return co_await folderCommand();
    if (cmd.startsWith(u"item "))
        co_return co_await itemCommand();
    if (cmd == u"export")
        co_return co_await exportCsv();
    if (cmd == u"strength")
        co_return strength();
    if (cmd.startsWith(u"setting "))
        co_return co_await setting();
    throw CliExit{EXIT_USAGE, QStringLiteral("unknown command %1").arg(cmd)};
}

} // namespace

void watchFailures() {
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
    Runner runner(*invocation);
    int code = EXIT_OK;
    try {
        code = co_await runner.run();
    } catch (const CliExit& exit) {
        if (!exit.message.isEmpty())
            std::fputs((QStringLiteral("sorvel-cli: ") + terminalText(exit.message) + u'\n')
                           .toLocal8Bit()
                           .constData(),
                       stderr);
        code = exit.code;
    } catch (const std::exception& e) {
        QString message = QString::fromUtf8(e.what());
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
    storage::VaultDatabase::worker().waitForDone();
    std::fflush(stdout);
    co_return code;
}

} // namespace sorvel::cli
