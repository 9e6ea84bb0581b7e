#pragma once

#include "FolderRecord.h"
#include "ItemRecord.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace sorvel::ui {

// The values the vault screens and the item editor share. Each setter tells
// its watchers only when the value really changed. One instance lives in the
// state container for the whole process, so the values outlive the screen.
class VaultViewState : public QObject {
    Q_OBJECT
public:
    explicit VaultViewState(QObject* parent = nullptr);
    static VaultViewState& instance();

    const QList<storage::FolderRecord>& folders() const { return folders_; }
    const std::optional<storage::FolderRecord>& selectedFolder() const { return selectedFolder_; }
    const QList<storage::ItemRecord>& items() const { return items_; }
    qint64 selectedItemId() const { return selectedItemId_; }
    const std::optional<storage::ItemRecord>& editedItem() const { return editedItem_; }
    const QString& searchText() const { return searchText_; }

    void setFolders(QList<storage::FolderRecord> folders);
    void setSelectedFolder(std::optional<storage::FolderRecord> folder);
    void setItems(QList<storage::ItemRecord> items);
    void setSelectedItemId(qint64 id);
    void setEditedItem(std::optional<storage::ItemRecord> item);
    void setSearchText(const QString& text);
    // The trash and "no folder" are listed with names in the language of the
    // moment; after a language change they take the new one.
    void renamePseudoFolders();

signals:
    void foldersChanged();
    void selectedFolderChanged();
    void itemsChanged();
    void selectedItemIdChanged();
    void editedItemChanged();
    void searchTextChanged();

private:
    QList<storage::FolderRecord> folders_;
    std::optional<storage::FolderRecord> selectedFolder_;
    QList<storage::ItemRecord> items_;
    qint64 selectedItemId_ = -1;
    std::optional<storage::ItemRecord> editedItem_;
    QString searchText_;
};

} // namespace sorvel::ui
