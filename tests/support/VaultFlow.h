#pragma once

#include "AppEvents.h"
#include "AwaitTask.h"
#include "FolderStore.h"
#include "Notices.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "VaultDatabase.h"

#include <QAbstractItemView>
#include <QSignalSpy>
#include <QTest>

namespace sorvel::test {

// What the widget flow tests share: switching the computer (data folder) the
// vault is opened from, letting go of the vault after a test, making a folder,
// and finding and clicking list rows by their text.

// Closes the vault, points the data folder at path and opens the vault there.
inline void useDataFolder(const QString& path) {
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    qputenv("XDG_DATA_HOME", path.toUtf8());
    await(storage::VaultDatabase::openVault());
}

// Waits for a running sync pass, unhooks the engine and closes the vault.
inline bool releaseVault() {
    const bool idle = QTest::qWaitFor([] { return !sync::SyncEngine::isRunning(); }, 30000);
    storage::SyncHooks::clear();
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    QTest::qWait(0);
    return idle;
}

// Creates a folder and returns its id once FolderAdded announced it, or -1.
inline qint64 createFolderNamed(const QString& name) {
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::FolderAdded);
    storage::FolderRecord folder;
    folder.name = name;
    await(storage::FolderStore::createFolder(folder));
    if (added.isEmpty() && !added.wait())
        return -1;
    return added.first().first().toLongLong();
}

inline QStringList rowTexts(QAbstractItemView* list) {
    QStringList texts;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        texts << list->model()->index(r, 0).data(Qt::DisplayRole).toString();
    return texts;
}

// Clicks the first row whose display text starts with text.
inline bool clickRow(QAbstractItemView* list, const QString& text) {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QModelIndex index = list->model()->index(r, 0);
        if (!index.data(Qt::DisplayRole).toString().startsWith(text))
            continue;
        list->scrollTo(index);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
        return true;
    }
    qWarning() << "no row" << text << "in" << rowTexts(list);
    return false;
}

// Whether a notice of this kind and text is on screen now.
inline bool noticeShown(app::NoticeKind kind, const QString& text) {
    const QList<app::NoticeBox*> notices = app::visibleNotices();
    return std::any_of(notices.cbegin(), notices.cend(),
                       [&](const app::NoticeBox* n) { return n->kind() == kind && n->text() == text; });
}

} // namespace sorvel::test
