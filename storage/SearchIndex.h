#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringView>

namespace sorvel::storage {

// One live item as a search across the vault finds it.
struct SearchEntry {
    qint64 id = 0;
    qint64 folderId = 0;
    QString title;
    QString loginName;
    QString url;
};

// What a search matched, best first.
enum class SearchMatch { TitleStart, Title, LoginName, Link };

struct SearchHit {
    SearchEntry entry;
    SearchMatch match = SearchMatch::Title;
};

// The titles, login names and links of every live item, decrypted once and
// held in memory, so that each keystroke of a search across all folders is a
// scan of folded texts rather than a read of the vault. Whoever holds one
// holds clear texts: drop it when the vault locks.
class SearchIndex {
public:
    SearchIndex() = default;
    explicit SearchIndex(QList<SearchEntry> entries);

    // Reads and decrypts every live item (not the trash) on the database
    // worker. Rows that do not decrypt are left out and counted.
    static QCoro::Task<SearchIndex> build();

    // Items whose title, login name or link holds text, ignoring case and
    // accents (see fold): title starts first, then titles, login names and links; by
    // title within each. Blank text finds nothing. At most limit hits when
    // limit is not negative.
    QList<SearchHit> find(const QString& text, qsizetype limit = -1) const;

    // Canonical decomposition of compatibility forms (NFKD), combining marks
    // dropped, then case folded, and ß as "ss": "Ｃafé" and "cafe" fold alike.
    static QString fold(QStringView text);

    qsizetype size() const { return rows_.size(); }
    int unreadable() const { return unreadable_; }

private:
    struct Row {
        SearchEntry entry;
        QString title;
        QString loginName;
        QString url;
    };
    QList<Row> rows_;
    int unreadable_ = 0;
};

} // namespace sorvel::storage
