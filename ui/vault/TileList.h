#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

namespace sorvel::ui {

// What tiles of both lists share: the selected tint, the three-dot button's
// place, and a list view that tells a click on the tile from one on its button.
namespace tiles {
// Black at 6 % on a light background, white at 30 % on a dark one.
QColor selectedTint(const QPalette& palette);
bool isDark(const QPalette& palette);
// The brand blue, lighter on a dark background where the deep one disappears.
QColor accent(const QPalette& palette);
QRect menuButtonRect(const QRect& tile);
void paintMenuButton(QPainter& painter, const QRect& tile, const QPalette& palette);
// Roles the models answer besides the display and accessible texts.
enum Role { IdRole = Qt::UserRole + 1, SelectedRole, HasMenuRole };
// The tile's background: the selected tint, or a faint one under the pointer;
// and on the current row of a list with keyboard focus, an outline.
void paintBackground(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index);
// The outline's colour: the accent, but the text colour on the dark theme's
// selected tint, where the light accent has too little contrast to be seen.
QColor focusMark(const QPalette& palette, bool selected);
} // namespace tiles

class VaultViewState;

// A list of the view state as rows: reset when the list changes, the selected
// marks refreshed when the selection changes.
class TileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using StateSignal = void (VaultViewState::*)();
    TileListModel(StateSignal listChanged, StateSignal selectionChanged, QObject* parent);
    int rowCount(const QModelIndex& parent = {}) const override;

protected:
    virtual qsizetype count() const = 0;
};

// Keeps its current row across a reset of the model: the row of the same id,
// or the one at the same place when that id is gone, so that arrow keys go
// on from where they were.
class TileListView : public QListView {
    Q_OBJECT
public:
    explicit TileListView(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;
    // Whether the current row shows the focus mark: after keys, not after a
    // click, so that mouse users see the lists as before.
    bool showsFocusMark() const { return keyboardUsed_; }

signals:
    void tileClicked(const QModelIndex& index);
    void menuButtonClicked(const QModelIndex& index, const QPoint& globalPos);
    void contextMenuRequested(const QModelIndex& index, const QPoint& globalPos);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void restoreCurrent();

    QList<QMetaObject::Connection> resetWatch_;
    // Noted when the row becomes current: by the time the model announces a
    // reset, its rows already answer with the new list.
    QVariant currentId_;
    QVariant keptId_;
    int keptRow_ = -1;
    bool keyboardUsed_ = false;
};

} // namespace sorvel::ui
