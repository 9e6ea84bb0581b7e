/*
 * Lists, adds, edits, deletes and moves folders, and holds the lookups and value checks these
 * commands lean on. folderCommand opens the vault first; listing and adding end on their own
 * branches, while the other commands first turn their argument into a live folder. Failures found
 * here leave as a thrown CliExit with the exit code and message, so a normal return means success.
 * Colours and icons are checked before the store is asked to write.
 */
#include "CliRunner.h"

#include "AppEvents.h"
#include "FolderStore.h"
#include "StorageConstants.h"
#include "Translations.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace sorvel::cli {

using storage::FolderRecord;
using storage::FolderStore;

// Zero and negative ids skip the store and fail like an unknown one. Callers that need a folder
// open to changes use liveFolder instead.
QCoro::Task<FolderRecord> Runner::folder(qint64 id) {
    std::optional<FolderRecord> found;
    if (id > 0)
        found = co_await FolderStore::getFolder(id);
    // An unset id in the record compares unequal as well, so a record that gets past this line has
    // its id.
    if (!found || found->id != id)
        throw CliExit{EXIT_FAILED, QStringLiteral("no folder %1").arg(id)};
    co_return *found;
}

// A live folder's id, or "none" for no folder.
QCoro::Task<qint64> Runner::folderIdOption(const QString& text) {
    if (text == u"none")
        co_return storage::NO_FOLDER_ID;
    const qint64 id = parseId(text, "folder");
    // The left side is tested first, so the store is asked about positive ids only.
    if (id <= 0 || !(co_await FolderStore::isLiveFolder(id)))
        throw CliExit{EXIT_FAILED, QStringLiteral("no folder %1").arg(id)};
    co_return id;
}

// getFolder also answers deleted rows and the pseudo-folders; only a live
// folder can be changed or take items.
QCoro::Task<FolderRecord> Runner::liveFolder(qint64 id) {
    // For an id of zero or less the list stays empty, the loop has nothing to do and the throw at
    // the end answers. A match also proves that the record's id is set, which folderCommand relies
    // on when it dereferences it.
    QList<FolderRecord> folders;
    if (id > 0)
        folders = co_await FolderStore::listFolders();
    for (const FolderRecord& f : folders)
        if (f.id == id)
            co_return f;
    throw CliExit{EXIT_FAILED, QStringLiteral("no folder %1").arg(id)};
}

// The leading # is optional and is dropped by keeping the last six characters: "#1a2b3c" becomes
// "1A2B3C". An empty text does not match, so this option cannot clear a colour.
QString Runner::validColor(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^#?[0-9A-Fa-f]{6}$"));
    if (!hex.match(text).hasMatch())
        throw CliExit{EXIT_USAGE, QStringLiteral("a colour is six hexadecimal digits, RRGGBB")};
    return text.right(6).toUpper();
}

// An empty text passes too, which lets an edit blank the icon. Length is counted in UTF-16 units:
// "ab" is refused, and so is a letter followed by a combining mark, since neither is a surrogate
// pair.
QString Runner::validIcon(const QString& text) {
    // One character, as the window's icon field takes; a surrogate pair is one.
    const bool pair = text.size() == 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate();
    if (!(text.size() == 1 && !text.at(0).isSurrogate()) && !pair && !text.isEmpty())
        throw CliExit{EXIT_USAGE, QStringLiteral("an icon is one character")};
    return text;
}

// Optional values that are unset become JSON null, so their keys are there for every folder. The
// "unreadable" key is different: it appears only when true, and its absence means the folder could
// be read.
QJsonObject Runner::folderJson(const FolderRecord& f) {
    QJsonObject o{{"id", f.id.value_or(0)},
                       {"guid", f.guid ? QJsonValue(*f.guid) : QJsonValue()},
                       {"name", f.name},
                       {"color", f.color ? QJsonValue(*f.color) : QJsonValue()},
                       {"icon", f.icon ? QJsonValue(*f.icon) : QJsonValue()},
                       {"order", f.order ? QJsonValue(*f.order) : QJsonValue()},
                       {"count", f.itemCount.value_or(0)}};
    if (f.unreadable)
        o.insert(QStringLiteral("unreadable"), true);
    return o;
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
                                    f.icon.value_or(QString()), f.unreadable ? UNREADABLE : oneLine(f.name)};
            printTable({QStringLiteral("ID"), QStringLiteral("ITEMS"), QStringLiteral("COLOR"),
                        QStringLiteral("ICON"), QStringLiteral("NAME")},
                       rows);
        }
        warnUnreadable(folders, "folders");
        co_return EXIT_OK;
    }
    // The comparison is exact, so "Work" and "work" do not clash. An edit passes its own id as the
    // exception, so giving a folder the name it already has is no error.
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
        // Both values are checked before anything is created; a bad colour or icon therefore
        // leaves no new folder behind.
        if (color)
            color = validColor(*color);
        if (icon)
            icon = validIcon(*icon);
        const QList<FolderRecord> existing = co_await FolderStore::listFolders();
        if (nameTaken(existing, name, -2))
            throw CliExit{EXIT_FAILED, QStringLiteral("The folder already exists.")};
        std::optional<qint64> newId;
        // The id of the new folder is taken from this signal, so the connection must exist before
        // createFolder runs. Connected later, it could miss the signal, and the wait below would
        // not end.
        auto conn = QObject::connect(&app::AppEvents::instance(), &app::AppEvents::FolderAdded,
                                     [&newId](qint64 id) { newId = id; });
        FolderRecord record;
        record.name = name;
        co_await FolderStore::createFolder(record);
        // Events are run until the slot has set the id; if the signal already came during
        // createFolder, the loop is skipped. The slot writes to a local variable, so it is
        // disconnected once the wait is over.
        while (!newId)
            drainEvents();
        QObject::disconnect(conn);
        // The stored row is read back because the record above holds just a name. Colour and icon
        // then go in by a second write on that complete row.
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
        // Options that are not given leave the listed values as they are, and the whole record is
        // written back once.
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

} // namespace sorvel::cli
