/*
 * Carries out the item commands and the search through the whole vault. itemCommand opens the
 * vault, passes adding, editing and the history commands on, answers the listing itself, and loads
 * one item for everything else. Commands that trash, restore, delete or move an item check its
 * status before they change it. Adding and editing share one path that gathers the options in an
 * ItemDraft and stores it at the end. searchAll stands apart: it opens the vault itself and builds
 * an index for that one run.
 */
#include "CliRunner.h"

#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "CliTerminal.h"
#include "ItemDraft.h"
#include "ItemStore.h"
#include "OneTimeCode.h"
#include "SearchIndex.h"
#include "StorageConstants.h"
#include "Translations.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>

namespace sorvel::cli {

using storage::FolderRecord;
using storage::ItemDraft;
using storage::ItemRecord;
using storage::ItemStore;

namespace {

// A picture or voice note larger than this is refused before it is read: the
// service takes no upload much larger.
constexpr qint64 MAX_ATTACHMENT_BYTES = 16 * 1024 * 1024;

} // namespace

// A deleted row is treated as missing, but a trashed one is returned, because restoring and
// complete deletion start from it. Commands that need a live item must check the status
// themselves.
QCoro::Task<ItemRecord> Runner::item(qint64 id) {
    const std::optional<ItemRecord> found = co_await ItemStore::getItem(id);
    if (!found || found->status == storage::STATUS_DELETED)
        throw CliExit{EXIT_FAILED, QStringLiteral("no item %1").arg(id)};
    co_return *found;
}

// Reads a file whole and judges it by its content, not by its name. A picture must begin with the
// eight PNG signature bytes. Audio needs at least 12 bytes with "ftyp" at offsets 4 to 7, after
// the four-byte size of the first MPEG-4 box.
QByteArray Runner::readAttachmentFile(const QString& path, bool image) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CliExit{EXIT_FAILED, QStringLiteral("cannot read %1").arg(path)};
    // A file of exactly 16 MiB still passes. For the message the limit is shifted back to MiB:
    // 16777216 >> 20 is 16.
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

// The password key exists only with reveal, so a caller that passes false cannot print it by
// accident. An unset status counts as live and an unset guid becomes an empty text, while an unset
// order, colour or icon becomes null. The picture and audio flags count as set from 1 up.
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
    if (item.unreadable)
        o.insert(QStringLiteral("unreadable"), true);
    return o;
}

// Adding starts from an empty draft and editing from the stored item; the options are then laid
// over it. The one store call comes after every option has been read, so an option refused here
// leaves the vault unchanged.
QCoro::Task<int> Runner::itemAddOrEdit(bool add) {
    using Text = ItemDraft::Text;
    // The window's save rules: an edit moved to another folder goes last there,
    // and a changed attachment gets a fresh stamp.
    ItemDraft draft;
    if (!add)
        draft = ItemDraft(co_await item(parseId(arg(0), "item")));
    // "none" is accepted here and takes the item out of its folder; any other value has to be a
    // live folder.
    if (const auto folderText = inv_.value("--folder"))
        draft.setFolder(co_await folderIdOption(*folderText));
    if (const auto title = inv_.value("--title")) {
        // The message is looked up by the key ItemDraft has for an empty title instead of being
        // spelled out here.
        if (title->isEmpty())
            throw CliExit{EXIT_USAGE, app::tr(ItemDraft::checkKey(ItemDraft::Check::TitleEmpty))};
        draft.setText(Text::Title, *title);
    }
    const std::pair<const char*, Text> texts[] = {{"--login", Text::LoginName},
                                                  {"--url", Text::Url},
                                                  {"--other1", Text::Other1},
                                                  {"--other2", Text::Other2},
                                                  {"--other3", Text::Other3}};
    // Being given is what counts, not having content: an empty --login overwrites the stored login
    // with nothing. Only the title above refuses an empty text.
    for (const auto& [option, field] : texts)
        if (const auto v = inv_.value(QString::fromLatin1(option)))
            draft.setText(field, *v);
    // What is not mentioned stays as stored; a removal is stamped too.
    ItemDraft::Attachment image;
    ItemDraft::Attachment audio;
    // A file wins when both --image and --no-image are given, and the same holds for audio below.
    // The file is read now, so an unreadable or unsuitable one stops the command before anything
    // is stored.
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
    // The password is read after the other options have passed, so an earlier error leaves the
    // line unread. An empty line is taken as an empty password; only a missing line is an error.
    if (inv_.has(QStringLiteral("--password-stdin"))) {
        const std::optional<QString> line = nextStdinLine();
        if (!line)
            throw CliExit{EXIT_USAGE, QStringLiteral("no password on standard input")};
        draft.setText(Text::Password, *line);
    }

    if (add) {
        std::optional<qint64> newId;
        // The id arrives through this signal, so the connection has to be made before storeNew, or
        // the wait below could miss it and not end. The slot writes to a local variable, hence the
        // disconnect after the wait.
        auto conn = QObject::connect(&app::AppEvents::instance(), &app::AppEvents::ItemAdded,
                                     [&newId](qint64 id) { newId = id; });
        co_await draft.storeNew();
        while (!newId)
            drainEvents();
        QObject::disconnect(conn);
        // The item is read back so that the JSON shows the row as stored, with values the draft
        // did not supply. The password is left out even though it may just have been set.
        const ItemRecord made = co_await item(*newId);
        if (inv_.global.json)
            printJson(itemJson(made, false));
        else
            printLine(QString::number(*newId));
        co_return EXIT_OK;
    }

    // The row and the files that match it, even if this process is killed.
    const ItemRecord saved = co_await draft.storeEdit();
    // Without --json a successful edit prints nothing; the exit code is the answer.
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
    // This has to come before the item lookup below: "item deleted" names no item, and the other
    // two accept deleted rows, which item() refuses.
    if (cmd == u"item history" || cmd == u"item restore-version" || cmd == u"item deleted")
        co_return co_await historyCommand();

    if (cmd == u"item list") {
        // The items come from one of three places: the whole vault when no folder is given, the
        // trash, or a single folder, where "none" stands for the items outside any folder.
        QList<ItemRecord> items;
        const std::optional<QString> folderText = inv_.value("--folder");
        const std::optional<QString> search = inv_.value("--search");
        // An empty search text counts as no search, so the listing stays complete.
        const bool searching = search && !search->isEmpty();
        if (!folderText) {
            // A search compares titles only: the other texts of the items it
            // drops are never decrypted.
            // (Not one conditional expression: GCC 12 miscompiles a co_await on each side.)
            QList<ItemRecord> all;
            // Both calls can give rows that are not live, so the loop below keeps the live ones,
            // counting an unset status as live. Trashed items are listed only when the trash is
            // asked for.
            if (searching)
                all = co_await ItemStore::searchTitles(*search);
            else
                all = co_await ItemStore::listAllItems();
            for (const ItemRecord& i : all)
                if (i.status.value_or(storage::STATUS_LIVE) == storage::STATUS_LIVE)
                    items << i;
        } else if (*folderText == u"trash") {
            items = co_await ItemStore::listItems(storage::TRASH_FOLDER_ID);
        } else {
            items = co_await ItemStore::listItems(co_await folderIdOption(*folderText));
        }
        // The trash and folder listings have not been searched yet, so the title filter is applied
        // here for every source. It respects case: "bank" does not find "Bank".
        if (searching) {
            QList<ItemRecord> kept;
            for (const ItemRecord& i : items)
                if (i.name.contains(*search, Qt::CaseSensitive))
                    kept << i;
            items = kept;
        }
        // The rows printed show the link, and the JSON form the notes too.
        for (ItemRecord& i : items)
            i.unseal();
        if (inv_.global.json) {
            QJsonArray list;
            for (const ItemRecord& i : items)
                list.append(itemJson(i, false));
            printJson(list);
        } else {
            // An item that could not be decrypted keeps its row, with the marker in place of the
            // title, so its id can still be used. The warning after the output covers both forms.
            QList<QStringList> rows;
            for (const ItemRecord& i : items)
                rows << QStringList{QString::number(i.id.value_or(0)), QString::number(i.classId),
                                    i.unreadable ? UNREADABLE : oneLine(i.name), oneLine(i.loginName),
                                    oneLine(i.url)};
            printTable({QStringLiteral("ID"), QStringLiteral("FOLDER"), QStringLiteral("TITLE"),
                        QStringLiteral("LOGIN"), QStringLiteral("URL")},
                       rows);
        }
        warnUnreadable(items, "items");
        co_return EXIT_OK;
    }

    // Every command from here on acts on one existing item, live or trashed, named by the first
    // argument.
    ItemRecord i = co_await item(parseId(arg(0), "item"));
    if (cmd == u"item show") {
        const bool reveal = inv_.has(QStringLiteral("--reveal"));
        if (inv_.global.json) {
            printJson(itemJson(i, reveal));
        } else {
            // Eight stars stand for a password of any length and an empty text for none, so the
            // table shows whether one is set. The JSON form leaves the key out without --reveal.
            const QString stars = i.password.isEmpty() ? QString() : QStringLiteral("********");
            auto yesNo = [](bool b) {
                return b ? QStringLiteral("yes") : QStringLiteral("no");
            };
            // The id pair takes the place of the table's header, and the other pairs follow as its
            // rows.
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
        // Maps each field name to a pointer to the member that holds it. A new field needs an
        // entry here and its name in the error text below.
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
        // The iterator gives the member pointer, which is then applied to the item. The value goes
        // out unchanged, with its own line breaks and no added one, so a script gets exactly what
        // is stored.
        writeOut((i.**field).toUtf8());
    } else if (cmd == u"item totp") {
        // The key is looked for in the three free text fields; an item without a valid one ends
        // with an error and prints no code.
        const std::optional<passwords::TotpKey> key =
            passwords::OneTimeCode::findInNotes({i.other1, i.other2, i.other3});
        if (!key)
            throw CliExit{EXIT_FAILED, QStringLiteral("item %1 has no valid otpauth://totp/ key in its notes").arg(*i.id)};
        const QString code = passwords::OneTimeCode::codeAt(*key, QDateTime::currentSecsSinceEpoch());
        // The line break is added only for a terminal; a pipe or a file gets the code alone.
        writeOut(code.toUtf8() + (stdoutIsTerminal() ? "\n" : ""));
    } else if (cmd == u"item attachment") {
        const QString kindText = arg(1);
        if (kindText != u"image" && kindText != u"audio")
            throw CliExit{EXIT_USAGE, QStringLiteral("an attachment is image or audio")};
        const bool image = kindText == u"image";
        // The flag says that the item has an attachment, not that its file is here. The two are
        // kept apart so that the error below can tell them from each other.
        const bool flagged = image ? i.isImage >= 1 : i.isAudio >= 1;
        std::optional<QByteArray> bytes;
        // The file is looked up by guid, so an item without one is not tried. With the flag set
        // and no bytes, the message asks for a sync; without the flag it says that the item has
        // none.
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
            // The order matters: permissions are narrowed before the first byte is written.
            // QSaveFile writes to a temporary file and replaces the target on commit, so a failure
            // at any step leaves an existing file as it was.
            if (!file.open(QIODevice::WriteOnly) ||
                !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
                file.write(*bytes) != bytes->size() || !file.commit())
                throw CliExit{EXIT_FAILED, QStringLiteral("cannot write %1").arg(*output)};
        } else {
            writeOut(*bytes);
        }
    } else if (cmd == u"item trash") {
        // Repeating the command is an error and not a silent success, so a script can tell that
        // nothing changed.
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
        // The guid is passed along with the id, or an empty text if the item has none.
        co_await ItemStore::deleteItemCompletely(*i.id, i.guid.value_or(QString()));
    } else if (cmd == u"item up" || cmd == u"item down") {
        if (i.status != storage::STATUS_LIVE)
            throw CliExit{EXIT_FAILED, QStringLiteral("item %1 is in the trash").arg(*i.id)};
        // Orders are those of a fresh listing of its folder, as the list pane moves them.
        const QList<ItemRecord> siblings = co_await ItemStore::listItems(i.classId);
        // The loaded record is replaced by the listed one with the same id, so the move works with
        // the order found in this listing. If the item is not in the listing, the record loaded
        // above is used as it is.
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

// The index is built anew for each call, so it reflects the vault as it is at that moment.
QCoro::Task<int> Runner::searchAll() {
    co_await openVault();
    const storage::SearchIndex index = co_await storage::SearchIndex::build();
    const QList<storage::SearchHit> hits = index.find(arg(0));
    // Indexed by the numeric value of the hit's match kind, so the names must follow the order of
    // that enumeration. A kind added there without a name here would read past the end of the
    // array.
    static const char* const matchNames[] = {"title start", "title", "login", "link"};
    // Only the JSON form tells where the text matched; the table leaves that out.
    if (inv_.global.json) {
        QJsonArray list;
        for (const storage::SearchHit& h : hits)
            list.append(QJsonObject{{"id", h.entry.id},
                                    {"folderId", h.entry.folderId},
                                    {"title", h.entry.title},
                                    {"login", h.entry.loginName},
                                    {"url", h.entry.url},
                                    {"match", QLatin1String(matchNames[int(h.match)])}});
        printJson(list);
    } else {
        QList<QStringList> rows;
        for (const storage::SearchHit& h : hits)
            rows << QStringList{QString::number(h.entry.id), QString::number(h.entry.folderId),
                                oneLine(h.entry.title), oneLine(h.entry.loginName), oneLine(h.entry.url)};
        printTable({QStringLiteral("ID"), QStringLiteral("FOLDER"), QStringLiteral("TITLE"), QStringLiteral("LOGIN"),
                    QStringLiteral("URL")},
                   rows);
    }
    // Items that could not be decrypted cannot turn up as hits, so an empty result does not prove
    // that there is no match. This warning tells the user so, and the exit code stays a success.
    if (index.unreadable() > 0)
        warn(QStringLiteral("%1 items could not be decrypted and were not searched").arg(index.unreadable()));
    co_return EXIT_OK;
}

} // namespace sorvel::cli
