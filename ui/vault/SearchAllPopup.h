#pragma once

#include "SearchIndex.h"
#include "TextBindings.h"
#include "widgets/DialogFrame.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>

class QLabel;
class QLineEdit;
class QListView;

namespace sorvel::ui {

class SearchAllIndex;

// The hits of a search across the vault as rows: the title, the folder and
// the login name (or the link, when that is what matched).
class SearchAllModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TitleRole = Qt::UserRole + 20, DetailRole, FolderIdRole, ItemIdRole, ColorRole, IconRole };
    using QAbstractListModel::QAbstractListModel;

    void setHits(QList<storage::SearchHit> hits);
    const QList<storage::SearchHit>& hits() const { return hits_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<storage::SearchHit> hits_;
};

class SearchAllDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 52;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A search across every live folder, over the vault screen: a field and the
// best matches under it, read from the screen's index. A light dialog: Escape
// or a click elsewhere closes it; Enter or a click on a row shows that item.
class SearchAllPopup : public DialogFrame {
    Q_OBJECT
public:
    // At most this many rows: more says the search should be narrower.
    static constexpr int kMaxRows = 100;

    SearchAllPopup(SearchAllIndex* index, QWidget* parent);

    // Shows the popup below anchor, starting with text (selected, to type over).
    void open(QWidget* anchor, const QString& text);

    QLineEdit* field() const { return field_; }
    QListView* list() const { return list_; }

signals:
    void itemChosen(qint64 folderId, qint64 itemId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void choose(const QModelIndex& index);
    void moveCurrent(int step);

    TextBindings texts_;
    QPointer<SearchAllIndex> index_;
    QLineEdit* field_;
    QListView* list_;
    QLabel* status_;
    SearchAllModel* model_;
};

} // namespace sorvel::ui
