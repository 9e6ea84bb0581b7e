#pragma once

#include "FolderRecord.h"
#include "ItemRecord.h"
#include "TextBindings.h"
#include "TileList.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QStyledItemDelegate>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace sorvel::ui {

class DetailPane;
class FolderAvatar;

// The items of the view state as list rows.
class ItemListModel : public TileListModel {
    Q_OBJECT
public:
    enum Role { ColorRole = Qt::UserRole + 10, IconRole, TitleRole, LoginRole };
    explicit ItemListModel(QObject* parent = nullptr);
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    qsizetype count() const override;
};

class ItemTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kTileHeight = 60;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The middle pane: a header with the selected folder, its items filtered by
// the search text, and the button that starts a new item.
//
// Loads are cached on (folder, search text), so rebuilding with the same
// values reads nothing. Behind that, the decrypted items of the selected
// folder are kept, so typing in the search field filters in memory instead of
// reading and decrypting the folder again; they are dropped whenever the
// cache is emptied by a change of items, and when another folder is chosen.
class ItemListPane : public QWidget {
    Q_OBJECT
public:
    ItemListPane(DetailPane* detail, QWidget* parent = nullptr);

    QCoro::Task<void> loadItemList(std::optional<storage::FolderRecord> folder, QString searchText);
    // Shows the item's detail and highlights it.
    void selectItem(qint64 itemId);
    // What a click on the item's row does: asks first when an editor holds
    // typed work, then selects it and says so.
    void chooseItem(qint64 itemId);
    TileListView* list() const { return list_; }

signals:
    void itemChosen();

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void emptyCache();
    void updateHeader();
    void applyFilter(const QList<storage::ItemRecord>& all, const QString& text);

    TextBindings texts_;
    DetailPane* detail_;
    QWidget* header_;
    QPushButton* deletedElsewhere_ = nullptr;
    FolderAvatar* headerAvatar_ = nullptr;
    QLabel* headerText_;
    ItemListModel* model_;
    TileListView* list_;
    QPushButton* newItem_;

    // The load cache: the folder id and search text of the last load.
    std::optional<qint64> cachedFolder_;
    QString cachedText_;
    // The decrypted items of cachedFolder_, once read.
    std::optional<QList<storage::ItemRecord>> folderItems_;
    // A read of that folder under way; its end filters with the newest text.
    std::optional<qint64> readingFolder_;
    quint64 generation_ = 0;
};

} // namespace sorvel::ui
