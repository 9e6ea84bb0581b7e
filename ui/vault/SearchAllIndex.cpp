/*
 * Keeps a search index in memory and reads it anew when items or folders change. An event marks
 * the index stale; while a search is open this starts rebuild(), otherwise the mark waits for
 * setWatched(true). One read runs at a time.
 */
#include "SearchAllIndex.h"

#include "AppEvents.h"

#include <QLoggingCategory>
#include <QPointer>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcSearchAll, "sorvel.ui")
}

SearchAllIndex::SearchAllIndex(QObject* parent)
    : QObject(parent) {
    // Whatever changes what the panes show changes what a search finds.
    auto& events = app::AppEvents::instance();
    for (auto signal : {&app::AppEvents::FoldersChanged, &app::AppEvents::ItemUpdated, &app::AppEvents::SyncApplied})
        events.subscribe(signal, this, [this] { markStale(); });
    // A braced list holds values of one type, so signals with other parameters need a loop of
    // their own.
    for (auto signal : {&app::AppEvents::ItemAdded, &app::AppEvents::ItemStatusChanged})
        events.subscribe(signal, this, [this] { markStale(); });
    events.subscribe(&app::AppEvents::ItemsSynced, this, [this] { markStale(); });
}

void SearchAllIndex::setWatched(bool watched) {
    watched_ = watched;
    if (watched_ && (stale_ || !index_))
        rebuild();
}

void SearchAllIndex::drop() {
    // Tells a read under way that its result is no longer wanted.
    ++epoch_;
    index_.reset();
    stale_ = true;
    emit changed();
}

void SearchAllIndex::markStale() {
    stale_ = true;
    if (watched_)
        rebuild();
}

QCoro::Task<void> SearchAllIndex::rebuild() {
    if (building_)
        co_return; // the read under way goes again when it ends, if stale
    building_ = true;
    emit changed();
    QPointer<SearchAllIndex> alive(this);
    while (stale_) {
        // Cleared before the read, so that a change during it sets the mark again and causes
        // another round.
        stale_ = false;
        const quint64 epoch = epoch_;
        std::optional<storage::SearchIndex> fresh;
        try {
            fresh = co_await storage::SearchIndex::build();
        } catch (const std::exception& e) {
            qCWarning(lcSearchAll) << "reading the search index failed:" << e.what();
        }
        if (!alive)
            co_return;
        if (epoch != epoch_)
            break; // dropped meanwhile: what was read must not stay
        if (fresh)
            index_ = std::move(*fresh);
        // Another round follows; listeners get the rows read so far in the meantime.
        if (stale_)
            emit changed();
    }
    building_ = false;
    emit changed();
}

} // namespace sorvel::ui
