/*
 * Builds an in-memory table of folded titles, login names and links from the live rows, then
 * answers searches by substring scans over it. build() waits for the database and gives its worker
 * one job that reads, decrypts and folds; find() folds the typed text the same way, so both sides
 * compare in one form. Vault changes made after build() stay unseen until another index is built.
 */
#include "SearchIndex.h"

#include "FieldCipher.h"
#include "SqliteStatement.h"
#include "StorageError.h"
#include "VaultDatabase.h"

#include <algorithm>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

bool isAscii(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

struct Built {
    QList<SearchEntry> entries;
    int unreadable = 0;
};

Built readLive(sqlite3* handle, const FieldCipher::Key& key) {
    Built built;
    {
        // Counted only to reserve the list; the inner scope ends this statement before the main
        // select is prepared.
        SqliteStatement count(handle, u"select count(*) from PassItem where Status = 1"_s);
        if (count.step())
            built.entries.reserve(count.columnInt64(0));
    }
    SqliteStatement rows(
        handle, u"select PassItemID, PassItemClassID, PassItemName, PassItemLoginName, PassItemURL, "
                "PassItemGUID from PassItem where Status = 1 order by PassItemClassID, PassItemOrder"_s);
    while (rows.step()) {
        SearchEntry entry;
        entry.id = rows.columnInt64(0);
        entry.folderId = rows.columnInt64(1);
        // One try covers all three texts, so a failure in any of them drops the whole row and
        // counts it once.
        try {
            const QString guid = QString::fromLatin1(rows.columnView(5));
            entry.title = FieldCipher::decryptStored(rows.columnBytes(2), key, ValueField::Name, guid);
            entry.loginName =
                FieldCipher::decryptStored(rows.columnBytes(3), key, ValueField::LoginName, guid);
            entry.url = FieldCipher::decryptStored(rows.columnBytes(4), key, ValueField::Url, guid);
        } catch (const CipherError&) {
            ++built.unreadable;
            continue;
        }
        built.entries << std::move(entry);
    }
    return built;
}

// A plain function handing back run()'s task: inside a coroutine, GCC 12
// destroys a lambda's captures in a co_await expression twice (here the key).
QCoro::Task<std::pair<SearchIndex, int>> buildOnWorker(const std::shared_ptr<VaultDatabase>& db) {
    return db->run([key = FieldCipher::sessionKey()](sqlite3* handle) {
        Built built = readLive(handle, *key);
        // The folding runs here too, off the thread that draws.
        return std::pair{SearchIndex(std::move(built.entries)), built.unreadable};
    });
}

} // namespace

SearchIndex::SearchIndex(QList<SearchEntry> entries) {
    rows_.reserve(entries.size());
    for (SearchEntry& entry : entries) {
        // The entry moves into the row first, so the folding below must read row.entry: the loop's
        // entry has been emptied by then.
        Row row{std::move(entry), {}, {}, {}};
        row.title = fold(row.entry.title);
        row.loginName = fold(row.entry.loginName);
        row.url = fold(row.entry.url);
        rows_ << std::move(row);
    }
}

QCoro::Task<SearchIndex> SearchIndex::build() {
    auto db = co_await VaultDatabase::database();
    auto [index, unreadable] = co_await buildOnWorker(db);
    index.unreadable_ = unreadable;
    // A structured binding is not moved implicitly on return; without std::move the whole index
    // would be copied.
    co_return std::move(index);
}

QString SearchIndex::fold(QStringView text) {
    // Most titles, logins and links are ASCII: lower case is all the folding they need.
    if (isAscii(text))
        return text.toString().toLower();
    // The order matters: "É" splits into E and an accent, the accent is dropped, and folding then
    // gives "e".
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    QString bare;
    bare.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        switch (c.category()) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
            break;
        default:
            bare += c;
        }
    }
    // Simple folding keeps the sharp s, which full folding writes "ss", as
    // people type it.
    return bare.toCaseFolded().replace(QChar(0xDF), u"ss"_s);
}

QList<SearchHit> SearchIndex::find(const QString& text, qsizetype limit) const {
    const QString needle = fold(text.trimmed());
    // Checked after folding, since a text of combining marks alone also folds to nothing, and an
    // empty needle would match every title at 0.
    if (needle.isEmpty() || limit == 0)
        return {};
    struct Found {
        const Row* row;
        SearchMatch match;
    };
    std::vector<Found> found;
    for (const Row& row : rows_) {
        // Each row gives at most one hit, its best: "mail" is at 0 in "mailbox" (TitleStart) and
        // at 1 in "gmail" (Title); -1 falls through to the other texts.
        const qsizetype at = row.title.indexOf(needle);
        if (at == 0)
            found.push_back({&row, SearchMatch::TitleStart});
        else if (at > 0)
            found.push_back({&row, SearchMatch::Title});
        else if (row.loginName.contains(needle))
            found.push_back({&row, SearchMatch::LoginName});
        else if (row.url.contains(needle))
            found.push_back({&row, SearchMatch::Link});
    }
    const auto better = [](const Found& a, const Found& b) {
        if (a.match != b.match)
            return a.match < b.match;
        const int byTitle = a.row->title.compare(b.row->title);
        if (byTitle != 0)
            return byTitle < 0;
        // partial_sort is not stable, so ties need this; addresses follow row order because the
        // list is contiguous.
        return a.row < b.row; // vault order
    };
    // With limit 20 and 50 found, only the best 20 are put in order.
    const auto end = limit > 0 && qsizetype(found.size()) > limit ? found.begin() + limit : found.end();
    std::partial_sort(found.begin(), end, found.end(), better);
    QList<SearchHit> hits;
    hits.reserve(end - found.begin());
    for (auto it = found.begin(); it != end; ++it)
        hits << SearchHit{it->row->entry, it->match};
    return hits;
}

} // namespace sorvel::storage
