#pragma once

#include "SearchIndex.h"
#include "TextBindings.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QFrame>
#include <QStyledItemDelegate>

#include <optional>

class QLabel;
class QLineEdit;
class QListView;

namespace sorvel::ui {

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
// best matches under it. It keeps its own index of decrypted titles, login
// names and links while the vault is open, read again after any change of
// items or folders; dropIndex forgets it.
class SearchAllPopup : public QFrame {
    Q_OBJECT
public:
    // At most this many rows: more says the search should be narrower.
    static constexpr int kMaxRows = 100;

    explicit SearchAllPopup(QWidget* parent);

    // Shows the popup below anchor, starting with text, and reads the index
    // when it is stale.
    void open(QWidget* anchor, const QString& text);
    void dropIndex();

    QLineEdit* field() const { return field_; }
    QListView* list() const { return list_; }
    // Whether decrypted texts are in memory.
    bool holdsIndex() const { return index_.has_value(); }
    bool isReading() const { return building_; }

signals:
    void itemChosen(qint64 folderId, qint64 itemId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void markStale();
    QCoro::Task<void> rebuild();
    void refresh();
    void choose(const QModelIndex& index);
    void moveCurrent(int step);

    TextBindings texts_;
    QLineEdit* field_;
    QListView* list_;
    QLabel* status_;
    SearchAllModel* model_;
    std::optional<storage::SearchIndex> index_;
    bool stale_ = true;
    bool building_ = false;
    // Raised by dropIndex, so that a read under way is thrown away.
    quint64 epoch_ = 0;
};

} // namespace sorvel::ui
