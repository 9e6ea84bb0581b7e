#pragma once

#include "SearchIndex.h"

#include <QCoroTask>
#include <QObject>

#include <optional>

namespace sorvel::ui {

// The vault screen's index for the search across every folder. Read when a
// search first needs it and again after any change of items or folders while
// one is open (else at the next search); dropped with the open vault.
class SearchAllIndex : public QObject {
    Q_OBJECT
public:
    explicit SearchAllIndex(QObject* parent);

    // The index as last read; none before the first read or after drop.
    const storage::SearchIndex* current() const { return index_ ? &*index_ : nullptr; }
    bool isReading() const { return building_; }
    bool holdsTexts() const { return index_.has_value(); }

    // Whether a search is open: changes are then read at once.
    void setWatched(bool watched);
    // Forgets the decrypted texts; a read under way is thrown away.
    void drop();

signals:
    // A fresh index is in, or a read started or ended.
    void changed();

private:
    void markStale();
    QCoro::Task<void> rebuild();

    std::optional<storage::SearchIndex> index_;
    bool stale_ = true;
    bool building_ = false;
    bool watched_ = false;
    quint64 epoch_ = 0;
};

} // namespace sorvel::ui
