/*
 * Turns the vault's folders and items into one UTF-8 CSV text and saves it as a file. The export
 * first settles the path, then reads all folders and items, hands both to csvText and writes the
 * resulting bytes in one go, so the whole text stands in memory. Each field passes through
 * appendField, the one place where quotes are added. The finished path and the closing notice go
 * out through AppEvents only once the file is committed.
 */
#include "CsvExport.h"

#include "AppEvents.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "StorageConstants.h"
#include "StorageError.h"
#include "Translations.h"

#include <algorithm>

#include <QDir>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>

namespace sorvel::storage {

namespace {
// Translation keys of the header cells. Their order must match the pointers csvText passes to
// appendRecord, and the importer reads the columns by the same positions.
const char* const kHeaderKeys[] = {"folder_icon", "folder_color", "folder_name", "icon", "color",
                                   "title",       "login_name",   "password",    "url",  "other1",
                                   "other2",      "other3",       "status"};

bool needsQuotes(const QString& value) {
    for (const QChar c : value)
        if (c == u',' || c == u'"' || c == u'\r' || c == u'\n')
            return true;
    return false;
}

// Appends one field, quoted when it must be, straight to the text being built.
void appendField(QString& out, const QString& value) {
    if (!needsQuotes(value)) {
        out += value;
        return;
    }
    out += u'"';
    // In runs between quotes rather than a character at a time: a vault whose
    // titles hold commas quotes every one of them.
    qsizetype from = 0;
    // For a"b the run a" is copied and a second quote added, then b follows after the loop, which
    // gives "a""b".
    for (qsizetype quote = value.indexOf(u'"'); quote >= 0; quote = value.indexOf(u'"', from)) {
        out += QStringView(value).mid(from, quote + 1 - from);
        out += u'"';
        from = quote + 1;
    }
    out += QStringView(value).mid(from);
    out += u'"';
}

// Takes pointers so that no field is copied; the strings must live until the call returns. An
// empty string still gets its comma, which keeps later cells in their columns.
void appendRecord(QString& out, std::initializer_list<const QString*> fields) {
    bool first = true;
    for (const QString* f : fields) {
        if (!first)
            out += u',';
        first = false;
        appendField(out, *f);
    }
}
} // namespace

QString CsvExport::exportFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        throw StorageError("The documents folder is unknown");
    return documents + QStringLiteral("/Sorvel");
}

QString CsvExport::fileNameFor(const QDateTime& localTime) {
    return localTime.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + QStringLiteral(".csv");
}

QString CsvExport::csvField(const QString& value) {
    QString out;
    appendField(out, value);
    return out;
}

QByteArray CsvExport::csvText(const QList<FolderRecord>& folders, const QList<ItemRecord>& items) {
    QString text;
    for (const char* key : kHeaderKeys) {
        if (!text.isEmpty())
            text += u',';
        appendField(text, app::tr(QString::fromLatin1(key)));
    }

    // Items grouped by folder once, in item order, so the export does not
    // compare every item with every folder.
    QHash<qint64, QList<const ItemRecord*>> byFolder;
    for (const ItemRecord& item : items)
        if (!item.unreadable)
            byFolder[item.classId].append(&item);
    // A rough allowance of 160 characters per item to spare regrowth; longer items still fit.
    text.reserve(text.size() + items.size() * 160);

    const QString trash = app::tr(QStringLiteral("trash"));
    const QString none;
    for (const FolderRecord& folder : folders) {
        // A folder without an id counts as the trash and is skipped with it.
        const qint64 folderId = folder.id.value_or(TRASH_FOLDER_ID);
        // The trash is a view over the other folders: its items are listed under their own.
        if (folderId == TRASH_FOLDER_ID)
            continue;
        const auto it = byFolder.constFind(folderId);
        if (it == byFolder.constEnd())
            continue;
        const QString folderIcon = folder.icon.value_or(QString());
        const QString folderColor = folder.color.value_or(QString());
        for (const ItemRecord* item : *it) {
            const QString icon = item->icon.value_or(QString());
            const QString color = item->color.value_or(QString());
            // The line end goes before each record, so the file ends without one, and an export
            // with no items is the header alone.
            text += QStringLiteral("\r\n");
            appendRecord(text, {&folderIcon, &folderColor, &folder.name, &icon, &color, &item->name,
                                &item->loginName, &item->password, &item->url, &item->other1, &item->other2,
                                &item->other3, item->status == STATUS_TRASHED ? &trash : &none});
        }
    }
    return text.toUtf8();
}

// leftOut must stay valid until the task has finished, since it is written after the awaits. It is
// set before the file is opened, so the caller has the count even when writing then throws.
QCoro::Task<QString> CsvExport::exportAllItems(std::optional<QString> target, int* leftOut) {
    auto& events = app::AppEvents::instance();
    events.fireProgressNotice(QStringLiteral("Export all items..."));

    QString path;
    if (target) {
        path = *target;
    } else {
        const QString folderPath = exportFolder();
        // mkpath also succeeds when the folder is already there. A caller's own target skips this
        // step, so its folder must exist.
        if (!QDir().mkpath(folderPath))
            throw StorageError("The export folder could not be made");
        path = folderPath + u'/' + fileNameFor(QDateTime::currentDateTime());
    }

    const QList<FolderRecord> folders = co_await FolderStore::listFolders();
    const QList<ItemRecord> items = co_await ItemStore::listAllItems(ItemRecord::Texts::All);
    const QByteArray text = csvText(folders, items);
    const int unreadable =
        static_cast<int>(std::count_if(items.cbegin(), items.cend(), [](const ItemRecord& i) { return i.unreadable; }));
    if (leftOut)
        *leftOut = unreadable;

    // Every password in clear: readable by the owner only, and written through
    // a temporary file so a failed write leaves no half file behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StorageError("The export file could not be created");
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A short write skips the commit, and QSaveFile then discards its temporary file, leaving the
    // content of a file already at the path as it was.
    if (file.write(text) != text.size() || !file.commit())
        throw StorageError("The export file could not be written");

    events.fireExportFinished(path);
    if (unreadable > 0)
        events.fireFailureNotice(app::tr("export_left_out").replace(QStringLiteral("{0}"), QString::number(unreadable)));
    else
        events.fireInfoNotice(QStringLiteral("Export completed."));
    co_return path;
}

} // namespace sorvel::storage
