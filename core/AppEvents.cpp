#include "AppEvents.h"

#include <QCoreApplication>

#include <utility>

namespace sorvel::app {

AppEvents& AppEvents::instance() {
    // Lives for the whole process and is never torn down.
    static auto* events = new AppEvents;
    return *events;
}

template <typename Emit> void AppEvents::post(Emit emitLater) {
    // A queued call to ourselves: delivery happens from the event loop, in the
    // order the events were fired. A slot may open a nested event loop in
    // which later events are delivered; the number is put back after.
    QMetaObject::invokeMethod(
        this,
        [this, number = ++fired_, emitLater = std::move(emitLater)] {
            const quint64 outer = std::exchange(delivering_, number);
            emitLater();
            delivering_ = outer;
        },
        Qt::QueuedConnection);
}

void AppEvents::fireFolderAdded(qint64 id) {
    post([this, id] { emit FolderAdded(id); });
}
void AppEvents::fireFoldersChanged() {
    post([this] { emit FoldersChanged(); });
}
void AppEvents::fireItemAdded(qint64 id) {
    post([this, id] { emit ItemAdded(id); });
}
void AppEvents::fireItemUpdated() {
    post([this] { emit ItemUpdated(); });
}
void AppEvents::fireItemStatusChanged(qint64 id) {
    post([this, id] { emit ItemStatusChanged(id); });
}
void AppEvents::fireEditItemRequested(qint64 id) {
    post([this, id] { emit EditItemRequested(id); });
}
void AppEvents::fireItemsSynced(const QStringList& guids) {
    post([this, guids] { emit ItemsSynced(guids); });
}
void AppEvents::fireSyncApplied() {
    post([this] { emit SyncApplied(); });
}
void AppEvents::fireSyncRequested() {
    post([this] { emit SyncRequested(); });
}
void AppEvents::fireProgressNotice(const QString& t) {
    post([this, t] { emit ProgressNotice(t); });
}
void AppEvents::fireInfoNotice(const QString& t) {
    post([this, t] { emit InfoNotice(t); });
}
void AppEvents::fireFailureNotice(const QString& t) {
    post([this, t] { emit FailureNotice(t); });
}
void AppEvents::fireExportFinished(const QString& p) {
    post([this, p] { emit ExportFinished(p); });
}
void AppEvents::fireImageEdited() {
    post([this] { emit ImageEdited(); });
}
void AppEvents::fireAudioSaved() {
    post([this] { emit AudioSaved(); });
}
void AppEvents::fireLockRequested() {
    post([this] { emit LockRequested(); });
}
void AppEvents::fireSignOutRequested() {
    post([this] { emit SignOutRequested(); });
}
void AppEvents::fireServiceError(int code, const QString& t) {
    post([this, code, t] { emit ServiceError(code, t); });
}

} // namespace sorvel::app
