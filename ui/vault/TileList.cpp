/*
 * Paints the shared parts of a tile and runs the list view and model base behind the tile lists.
 * The model holds no rows itself: it turns signals of the shared VaultViewState into a reset or a
 * repaint of the selected marks, and subclasses supply the count. The view has Qt's own selection
 * switched off and reports clicks, button presses and menu requests as signals, leaving it to
 * listeners to act on them. Across a reset it notes the current row and id beforehand and finds
 * its place again afterwards. One flag, keyboardUsed_, links the input handlers to the painting of
 * the focus outline.
 */
#include "TileList.h"

#include "Icons.h"
#include "VaultViewState.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <utility>

namespace sorvel::ui {

namespace tiles {
bool isDark(const QPalette& palette) {
    // Lightness runs from 0 to 255, so 128 splits the range in half.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor accent(const QPalette& palette) {
    return QColor::fromRgba(isDark(palette) ? 0xFF64B5F6 : 0xFF1A40CB);
}

QColor selectedTint(const QPalette& palette) {
    // The alpha is a share of 255: 0.06 gives 15.3, rounded to 15.
    return isDark(palette) ? QColor(255, 255, 255, qRound(0.30 * 255)) : QColor(0, 0, 0, qRound(0.06 * 255));
}

QRect menuButtonRect(const QRect& tile) {
    constexpr int size = 32;
    // Painting and hit testing both use this rectangle, so the button is clicked where it is
    // drawn. For a tile at 0,0 of 240 by 48, right() is 239, so the button starts at x = 239 - 32
    // - 6 = 201 and y = (48 - 32) / 2 = 8.
    return QRect(tile.right() - size - 6, tile.top() + (tile.height() - size) / 2, size, size);
}

void paintMenuButton(QPainter& painter, const QRect& tile, const QPalette& palette) {
    const QRect button = menuButtonRect(tile);
    // Six pixels off each side leave a symbol of 20 in the 32 pixel button; the margin still
    // counts as button for clicks.
    paintSymbol(painter, QRectF(button).adjusted(6, 6, -6, -6), Symbol::More,
                palette.color(QPalette::WindowText));
}
QColor focusMark(const QPalette& palette, bool selected) {
    // The light accent on the white tint over the dark window is below 3:1.
    return isDark(palette) && selected ? palette.color(QPalette::WindowText) : accent(palette);
}

void paintBackground(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Asked of the model, not of option.state: the view runs with NoSelection, so Qt's own
    // selected state says nothing here.
    const bool selected = index.data(SelectedRole).toBool();
    if (selected)
        painter.fillRect(option.rect, selectedTint(option.palette));
    else if (option.state & QStyle::State_MouseOver)
        painter.fillRect(option.rect, QColor(128, 128, 128, 20));
    // The view sets this only on the current row, and only while it has focus:
    // mouse users of an unfocused list see nothing new, nor after a click.
    const auto* view = qobject_cast<const TileListView*>(option.widget);
    // In a view of another class the focus state alone decides.
    if ((option.state & QStyle::State_HasFocus) && (!view || view->showsFocusMark())) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(focusMark(option.palette, selected), 2));
        painter.setBrush(Qt::NoBrush);
        // The pen is 2 wide and centred on the path, so an inset of 2 keeps the whole line within
        // the tile.
        painter.drawRoundedRect(QRectF(option.rect).adjusted(2, 2, -2, -2), 5, 5);
        painter.restore();
    }
}
} // namespace tiles

TileListModel::TileListModel(StateSignal listChanged, StateSignal selectionChanged, QObject* parent)
    : QAbstractListModel(parent) {
    auto& state = VaultViewState::instance();
    // The state has already changed when its signal arrives, so nothing is left to do between
    // begin and end; the pair only tells views to read all again.
    connect(&state, listChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
    // An empty list has no last row to name, as rowCount() - 1 would be -1.
    connect(&state, selectionChanged, this, [this] {
        if (rowCount() > 0)
            emit dataChanged(index(0), index(rowCount() - 1), {tiles::SelectedRole});
    });
}

int TileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(count());
}

TileListView::TileListView(QWidget* parent)
    : QListView(parent) {
    // The view may take the size of one row for all, so delegates must give each tile the same
    // height.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    // Without these, moving the pointer with no button down would not bring the hover state that
    // paintBackground() tints.
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
}

void TileListView::setModel(QAbstractItemModel* model) {
    // Resets of the former model must no longer move the current row. The list is emptied first,
    // so it stays empty when the new model is null.
    for (const QMetaObject::Connection& c : std::exchange(resetWatch_, {}))
        disconnect(c);
    QListView::setModel(model);
    if (!model)
        return;
    // Connected after the view's own: the restore runs once the view has reset.
    resetWatch_ = {connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
                           [this] {
                               // Both are copied now, because the view lets go of its current row
                               // during the reset and currentId_ may change with it.
                               keptRow_ = currentIndex().isValid() ? currentIndex().row() : -1;
                               keptId_ = currentId_;
                           }),
                   connect(model, &QAbstractItemModel::modelReset, this, &TileListView::restoreCurrent)};
}

void TileListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QListView::currentChanged(current, previous);
    // An invalid index answers with an empty QVariant, so no old id remains when there is no
    // current row.
    currentId_ = current.data(tiles::IdRole);
}

void TileListView::restoreCurrent() {
    // Taking the row also clears it, so each noted row is used at most once.
    const int row = std::exchange(keptRow_, -1);
    const int count = model()->rowCount();
    if (row < 0 || count == 0)
        return;
    const QModelIndexList same =
        model()->match(model()->index(0, 0), tiles::IdRole, keptId_, 1, Qt::MatchExactly);
    // Without scrolling: a refresh must not pull back a list scrolled by the wheel.
    const bool scrolls = hasAutoScroll();
    setAutoScroll(false);
    // If row 7 was current, its id is gone and 5 rows remain, min(7, 4) picks the last one, row 4.
    setCurrentIndex(same.isEmpty() ? model()->index(std::min(row, count - 1), 0) : same.first());
    setAutoScroll(scrolls);
}

void TileListView::focusInEvent(QFocusEvent* event) {
    // Focus brought by a click is the mouse's; by Tab, a shortcut or the
    // program (the keyboard's way back from the editor) it is the keyboard's.
    if (event->reason() == Qt::MouseFocusReason)
        keyboardUsed_ = false;
    else if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        keyboardUsed_ = true;
    QListView::focusInEvent(event);
}

void TileListView::mousePressEvent(QMouseEvent* event) {
    keyboardUsed_ = false;
    // A click on the row that is already current changes no index, so the outline has to be
    // repainted away explicitly.
    viewport()->update();
    QListView::mousePressEvent(event);
}

void TileListView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
        // Made current before the signals go out, so listeners find the clicked tile as the
        // current one. Where the button is released decides between tile and menu button, and just
        // one of the two signals is sent.
        setCurrentIndex(index);
        const QRect tile = visualRect(index);
        if (index.data(tiles::HasMenuRole).toBool() &&
            tiles::menuButtonRect(tile).contains(event->position().toPoint())) {
            const QRect button = tiles::menuButtonRect(tile);
            emit menuButtonClicked(index, viewport()->mapToGlobal(button.bottomLeft()));
        } else {
            emit tileClicked(index);
        }
        event->accept();
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void TileListView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key carries no useful pointer position, so it means the current row and opens at
    // that tile's centre.
    QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid() || !index.data(tiles::HasMenuRole).toBool())
        return;
    const QPoint pos = event->reason() == QContextMenuEvent::Mouse
                           ? event->globalPos()
                           : viewport()->mapToGlobal(visualRect(index).center());
    emit contextMenuRequested(index, pos);
    event->accept();
}

void TileListView::keyPressEvent(QKeyEvent* event) {
    // Any key brings the outline back, but only the first one after a click needs this repaint.
    if (!keyboardUsed_) {
        keyboardUsed_ = true;
        viewport()->update();
    }
    // Keyboard users choose the current tile as a click would.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
        currentIndex().isValid()) {
        // Handled here and not passed on; with no current row these keys go to the base class like
        // the others.
        emit tileClicked(currentIndex());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

} // namespace sorvel::ui
