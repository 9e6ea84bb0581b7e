#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace sorvel::app {

// The process-wide publish/subscribe bus. Every fire* call queues the signal,
// so subscribers run later on the UI thread, never inside the firing call, and
// in firing order. Subscribing is QObject::connect with a context object; the
// connection dies with its owner or when the owner disconnects it.
class AppEvents : public QObject {
    Q_OBJECT
public:
    static AppEvents& instance();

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
    void ExportFinished(const QString& filePath);
    void ImageEdited();
    void AudioSaved();
    void LockRequested();
    void SignOutRequested();
    void ServiceError(int code, const QString& text);

private:
    AppEvents() = default;
    template <typename Emit> void post(Emit emitLater);
};

} // namespace sorvel::app
