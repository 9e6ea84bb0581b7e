#pragma once

#include "TextBindings.h"
#include "TileList.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QStyledItemDelegate>
#include <QWidget>

class QPushButton;

namespace sorvel::ui {

// The folders of the view state as list rows: "name  [count]" for the screen
// reader and the tile, plus the values the tile paints.
class FolderListModel : public TileListModel {
    Q_OBJECT
public:
    enum Role { ColorRole = Qt::UserRole + 10, IconRole, NameRole, CountRole };
    explicit FolderListModel(QObject* parent = nullptr);
    QVariant data(const QModelIndex& index, int role) const override;
    // The text of a tile: the name, two blanks and the count in brackets.
    static QString tileText(const QString& name, qint64 count);

protected:
    qsizetype count() const override;
};

class FolderTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kTileHeight = 48;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The left pane: the trash, "no folder" and the folders with their counts,
// and the button that makes a new folder. Reloads after every change of items
// or folders.
class FolderPane : public QWidget {
    Q_OBJECT
public:
    explicit FolderPane(QWidget* parent = nullptr);
    ~FolderPane() override;

    // Makes the folder with this id the selected one (nothing when it already is).
    void selectFolder(qint64 folderId);
    QCoro::Task<void> loadFolderList();
    TileListView* list() const { return list_; }

signals:
    void folderChosen();

protected:
    void changeEvent(QEvent* event) override;

private:
    void reload();

    TextBindings texts_;
    FolderListModel* model_;
    TileListView* list_;
    QPushButton* newFolder_;
};

} // namespace sorvel::ui
