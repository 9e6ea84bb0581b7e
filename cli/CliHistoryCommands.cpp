/*
 * Lists the items deleted elsewhere, shows the earlier versions of one item and restores one of
 * them. The code expects an open vault: itemCommand opens it and then hands over. The deleted list
 * ends first, the other commands look their item up, restoring ends next, and whatever is left is
 * the version listing.
 */
#include "CliRunner.h"

#include "ItemHistory.h"
#include "ItemStore.h"
#include "StorageConstants.h"

#include <QJsonArray>
#include <QJsonObject>

namespace sorvel::cli {

using storage::ItemHistory;
using storage::ItemVersion;

namespace {

// Image and Audio have names of their own and any other kind reads "photo". An Image and an Audio
// give "picture, voice note"; an empty list gives an empty text.
QString kindsText(const QList<storage::AttachmentKind>& kinds) {
    QStringList names;
    for (const storage::AttachmentKind kind : kinds)
        names << (kind == storage::AttachmentKind::Image   ? QStringLiteral("picture")
                  : kind == storage::AttachmentKind::Audio ? QStringLiteral("voice note")
                                                           : QStringLiteral("photo"));
    return names.join(QStringLiteral(", "));
}

} // namespace

QCoro::Task<int> Runner::historyCommand() {
    const QString& cmd = command();
    // This comes before the id is parsed because the list covers the whole vault and takes no
    // item.
    if (cmd == u"item deleted") {
        const QList<storage::DeletedItem> deleted = co_await ItemHistory::deletedElsewhere();
        if (inv_.global.json) {
            QJsonArray list;
            for (const storage::DeletedItem& d : deleted)
                list.append(QJsonObject{{"id", d.itemId}, {"title", d.title}, {"deleted", stampText(d.deletedAt)}});
            printJson(list);
        } else {
            QList<QStringList> rows;
            for (const storage::DeletedItem& d : deleted)
                rows << QStringList{QString::number(d.itemId), oneLine(d.title), stampText(d.deletedAt)};
            printTable({QStringLiteral("ID"), QStringLiteral("TITLE"), QStringLiteral("DELETED")}, rows);
        }
        co_return EXIT_OK;
    }

    // Items deleted elsewhere have a history too, so any row of the vault is taken.
    const qint64 id = parseId(arg(0), "item");
    // The store is asked directly because Runner::item refuses rows whose status is deleted.
    const std::optional<storage::ItemRecord> found = co_await storage::ItemStore::getItem(id);
    if (!found)
        throw CliExit{EXIT_FAILED, QStringLiteral("no item %1").arg(id)};
    if (cmd == u"item restore-version") {
        const qint64 version = parseId(arg(1), "version");
        const QList<ItemVersion> versions = co_await ItemHistory::versions(id);
        // The version must be among those of this very item; otherwise the command ends here and
        // nothing is restored.
        if (std::none_of(versions.cbegin(), versions.cend(),
                         [version](const ItemVersion& v) { return v.versionId == version; }))
            throw CliExit{EXIT_FAILED, QStringLiteral("item %1 has no version %2").arg(id).arg(version)};
        co_await ItemHistory::restoreVersion(id, version);
        // Events left pending by the restore get their turn before the command returns.
        drainEvents();
        co_return EXIT_OK;
    }

    const bool reveal = inv_.has(QStringLiteral("--reveal"));
    const QList<ItemVersion> versions = co_await ItemHistory::versions(id);
    // The mask is eight stars whatever the password's length, so it does not give the length away.
    // An empty password stays empty: without --reveal, "abc" shows as stars and "" as "".
    const auto password = [reveal](const QString& text) {
        return reveal || text.isEmpty() ? text : QStringLiteral("********");
    };
    if (inv_.global.json) {
        QJsonArray list;
        // Here the password key is present even when masked, while itemJson leaves the key out.
        // The kept files, the login and the notes are shown in this form only.
        for (const ItemVersion& v : versions) {
            const storage::ItemRecord& i = v.values;
            list.append(QJsonObject{{"version", v.versionId},
                                    {"replaced", stampText(v.time)},
                                    {"cause", v.cause},
                                    {"differs", QJsonArray::fromStringList(v.differs)},
                                    {"unreadable", i.unreadable},
                                    {"folderId", i.classId},
                                    {"title", i.name},
                                    {"login", i.loginName},
                                    {"password", password(i.password)},
                                    {"url", i.url},
                                    {"other1", i.other1},
                                    {"other2", i.other2},
                                    {"other3", i.other3},
                                    {"status", i.status.value_or(storage::STATUS_LIVE)},
                                    {"keptFiles", kindsText(v.keptFiles)}});
        }
        printJson(list);
        co_return EXIT_OK;
    }
    // Titles and passwords pass through oneLine so that a line break in a value does not split its
    // row. A title that could not be read is replaced by the marker.
    QList<QStringList> rows;
    for (const ItemVersion& v : versions)
        rows << QStringList{QString::number(v.versionId), stampText(v.time), v.cause,
                            v.values.unreadable ? UNREADABLE : oneLine(v.values.name), password(oneLine(v.values.password)),
                            v.differs.join(QLatin1Char(','))};
    printTable({QStringLiteral("VERSION"), QStringLiteral("REPLACED"), QStringLiteral("CAUSE"), QStringLiteral("TITLE"),
                QStringLiteral("PASSWORD"), QStringLiteral("DIFFERS")},
               rows);
    // warnUnreadable works on item records, so the values are taken out of the versions first. The
    // JSON branch has returned by now; there each version carries its own flag.
    QList<storage::ItemRecord> records;
    for (const ItemVersion& v : versions)
        records << v.values;
    warnUnreadable(records, "versions");
    co_return EXIT_OK;
}

} // namespace sorvel::cli
