#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <type_traits>

namespace sorvel::app {

// The process-wide publish/subscribe bus. Every fire* call queues the signal,
// so subscribers run later on the UI thread, never inside the firing call, and
// in firing order. Subscribing is subscribe() with a context object; the
// connection dies with its owner or when the owner disconnects it.
class AppEvents : public QObject {
    Q_OBJECT
public:
    static AppEvents& instance();

    // Calls slot for every event of that signal fired from now on, and for no
    // event fired before, even one whose delivery is still to come. (A plain
    // QObject::connect to the signal also gets those: it sees whatever is
    // delivered while it is connected.) The slot may take the signal's
    // arguments or none.
    template <typename Signal, typename Slot>
    QMetaObject::Connection subscribe(Signal signal, const QObject* context, Slot slot) {
        return connect(this, signal, context,
                       [this, after = fired_, slot = std::move(slot)](const auto&... args) mutable {
                           if (delivering_ <= after)
                               return;
                           if constexpr (std::is_invocable_v<Slot&, decltype(args)...>)
                               slot(args...);
                           else
                               slot();
                       });
    }

    void fireFolderAdded(qint64 passClassId);
    void fireFoldersChanged();
    void fireItemAdded(qint64 passItemId);
    void fireItemUpdated();
    void fireItemStatusChanged(qint64 passItemId);
    void fireEditItemRequested(qint64 passItemId);
    void fireItemsSynced(const QStringList& itemGuids);
    void fireSyncApplied();
    void fireSyncRequested();
    void fireProgressNotice(const QString& text);
    void fireInfoNotice(const QString& text);
    void fireFailureNotice(const QString& text);
    void fireExportFinished(const QString& filePath);
    void fireImageEdited();
    void fireAudioSaved();
    void fireLockRequested();
    void fireSignOutRequested();
    void fireServiceError(int code, const QString& text);

signals:
    void FolderAdded(qint64 passClassId);
    void FoldersChanged();
    void ItemAdded(qint64 passItemId);
    void ItemUpdated();
    void ItemStatusChanged(qint64 passItemId);
    void EditItemRequested(qint64 passItemId);
    void ItemsSynced(const QStringList& itemGuids);
    void SyncApplied();
    void SyncRequested();
    void ProgressNotice(const QString& text);
    void InfoNotice(const QString& text);
    // Work that ended in failure: a short text for the user; the details are in the log.
    void FailureNotice(const QString& text);
    void ExportFinished(const QString& filePath);
    void ImageEdited();
    void AudioSaved();
    void LockRequested();
    void SignOutRequested();
    void ServiceError(int code, const QString& text);

private:
    AppEvents() = default;
    template <typename Emit> void post(Emit emitLater);

    // Events are numbered as they are fired; a subscription remembers the
    // number of the last one fired before it.
    quint64 fired_ = 0;
    quint64 delivering_ = 0;
};

} // namespace sorvel::app
