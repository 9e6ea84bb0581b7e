/*
 * Searches the items of every folder from one field and reports the one chosen. Typing and each
 * change of the index both end in refresh(), which asks the index for hits, hands them to the
 * model and picks the current row and the message. The field keeps the keyboard: an event filter
 * turns its arrow and page keys into row moves and Enter into choose(). Closing the popup stops
 * watching the index and empties the model, so whatever is needed from a row must be read before
 * done().
 */
#include "SearchAllPopup.h"

#include "Icons.h"
#include "ScreenFit.h"
#include "SearchAllIndex.h"
#include "TileList.h"
#include "Translations.h"
#include "VaultViewState.h"
#include "widgets/Avatars.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {

// The result points into the view state's folder list, so it is meant for use at once and not for
// keeping. A folder without an id matches no number.
const storage::FolderRecord* folderOf(qint64 id) {
    for (const storage::FolderRecord& folder : VaultViewState::instance().folders())
        if (folder.id == id)
            return &folder;
    return nullptr;
}

// For an id without a record, 0 reads as "no folder" and other ids get the general word for a
// folder, so a hit whose folder is gone still has a label.
QString folderName(qint64 id) {
    const storage::FolderRecord* folder = folderOf(id);
    if (!folder)
        return app::tr(id == 0 ? "no_folder" : "folder");
    return folder->unreadable ? app::tr("unreadable_folder") : folder->name;
}
} // namespace

// --- Model -------------------------------------------------------------------

void SearchAllModel::setHits(QList<storage::SearchHit> hits) {
    // The reset makes the view forget its current row, which is why refresh() notes the current
    // item's id beforehand.
    beginResetModel();
    hits_ = std::move(hits);
    endResetModel();
}

// The list is flat: rows have no children, so a valid parent gets 0.
int SearchAllModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(hits_.size());
}

QVariant SearchAllModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= hits_.size())
        return {};
    const storage::SearchHit& hit = hits_.at(index.row());
    const storage::SearchEntry& e = hit.entry;
    // The link when it is what matched, else the login name.
    const QString second = hit.match == storage::SearchMatch::Link ? e.url : e.loginName;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        // Read out as "Mail, user1, Work"; an empty second part is left out instead of leaving a
        // bare comma.
        QStringList parts{e.title};
        if (!second.isEmpty())
            parts << second;
        parts << folderName(e.folderId);
        return parts.join(QStringLiteral(", "));
    }
    case TitleRole:
        return e.title;
    case DetailRole:
        return second.isEmpty() ? folderName(e.folderId) : folderName(e.folderId) + QStringLiteral("  ·  ") + second;
    case FolderIdRole:
        return e.folderId;
    case ItemIdRole:
        return e.id;
    // Colour and icon belong to the folder, not to the hit, and are looked up on each call, so a
    // repaint uses the folder's present look.
    case ColorRole:
        if (const storage::FolderRecord* f = folderOf(e.folderId); f && f->color)
            return *f->color;
        return {};
    case IconRole:
        if (const storage::FolderRecord* f = folderOf(e.folderId))
            return f->icon.value_or(QString());
        return QString();
    default:
        return {};
    }
}

// --- Delegate ----------------------------------------------------------------

void SearchAllDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    painter->save();
    const QRect row = option.rect;
    // The current row is the one Enter opens, while the field keeps the keyboard.
    const bool current = option.state & QStyle::State_Selected;
    QColor tint = tiles::selectedTint(option.palette);
    if (current) {
        painter->fillRect(row, tint);
        painter->setPen(tiles::focusMark(option.palette, true));
        // With a one pixel pen, drawRect() reaches one pixel beyond the rectangle's right and
        // bottom. Taking off 2 there and 1 at the left and top leaves one free pixel all round: in
        // a row 100 wide the frame runs from pixel 1 to 98.
        painter->drawRect(row.adjusted(1, 1, -2, -2));
    } else if (option.state & QStyle::State_MouseOver) {
        // The row under the pointer gets the same tint at half its strength, so it can be told
        // from the current one.
        tint.setAlphaF(tint.alphaF() / 2);
        painter->fillRect(row, tint);
    }

    const QVariant color = index.data(SearchAllModel::ColorRole);
    const qint64 folderId = index.data(SearchAllModel::FolderIdRole).toLongLong();
    const QRect avatar(row.left() + 10, row.top(), FolderAvatar::pictureSize(AvatarSize::Small), row.height());
    FolderAvatar::paint(*painter, avatar, folderId,
                        color.isNull() ? std::nullopt : std::optional<QString>(color.toString()),
                        index.data(SearchAllModel::IconRole).toString(), AvatarSize::Small);

    const int textLeft = avatar.right() + 10;
    // Leaves 10 pixels free at the right edge and never goes below 0 in a narrow popup.
    const int textWidth = qMax(0, row.right() - 10 - textLeft);
    QFont titleFont = option.font;
    titleFont.setPixelSize(15);
    titleFont.setBold(true);
    QFont detailFont = option.font;
    detailFont.setPixelSize(13);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics detailMetrics(detailFont);
    const int block = titleMetrics.height() + 2 + detailMetrics.height();
    // Centres title, gap and detail line as one block in the row.
    const int top = row.top() + (row.height() - block) / 2;
    painter->setFont(titleFont);
    painter->setPen(option.palette.color(QPalette::WindowText));
    painter->drawText(QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(index.data(SearchAllModel::TitleRole).toString(), Qt::ElideRight,
                                              textWidth));
    painter->setFont(detailFont);
    painter->setPen(current ? option.palette.color(QPalette::WindowText) : option.palette.color(QPalette::PlaceholderText));
    // The cut is made in the middle, so the folder's name at the front and the end of a long link
    // both stay readable.
    painter->drawText(QRect(textLeft, top + titleMetrics.height() + 2, textWidth, detailMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      detailMetrics.elidedText(index.data(SearchAllModel::DetailRole).toString(), Qt::ElideMiddle,
                                               textWidth));
    painter->restore();
}

QSize SearchAllDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

// --- Popup -------------------------------------------------------------------

SearchAllPopup::SearchAllPopup(SearchAllIndex* index, QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , index_(index) {
    setObjectName(QStringLiteral("searchAllPopup"));
    // Also the upper bound for the width that open() takes from its anchor.
    setMaximumWidth(680);
    texts_.custom([this] { setTitle(app::tr("search_all"), Symbol::Search); });

    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("searchAllField"));
    field_->setFixedHeight(32);
    field_->setClearButtonEnabled(true);
    texts_.placeholder(field_, QStringLiteral("search_all_hint"));
    texts_.name(field_, QStringLiteral("search_all"));
    content()->addWidget(field_);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("searchAllStatus"));
    status_->setWordWrap(true);
    status_->setTextFormat(Qt::PlainText);
    content()->addWidget(status_);

    model_ = new SearchAllModel(this);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("searchAllList"));
    list_->setModel(model_);
    list_->setItemDelegate(new SearchAllDelegate(list_));
    // Lets the view measure one row and use the result for the others, which holds because
    // sizeHint() gives each the same height.
    list_->setUniformItemSizes(true);
    list_->setMouseTracking(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    texts_.name(list_, QStringLiteral("search_all_results"));
    content()->addWidget(list_, 1);
    // Without rows, the message stays under the field rather than in the middle.
    content()->addStretch(0);
    connect(list_, &QListView::clicked, this, &SearchAllPopup::choose);
    connect(list_, &QListView::activated, this, &SearchAllPopup::choose);
    connect(field_, &QLineEdit::textChanged, this, &SearchAllPopup::refresh);
    // Both widgets are watched, because after a click into the list the keys arrive there and
    // Enter must still open the current row.
    field_->installEventFilter(this);
    list_->installEventFilter(this);
    texts_.apply();

    if (index_) {
        // Connected before the watch starts: setWatched() can begin a read and emit changed()
        // straight away, and that signal brings up the "reading" message.
        connect(index_, &SearchAllIndex::changed, this, &SearchAllPopup::refresh);
        index_->setWatched(true);
    }
    // The rows' clear texts go with the popup; the index stays for the next search.
    connect(this, &QDialog::finished, this, [this] {
        if (index_)
            index_->setWatched(false);
        model_->setHits({});
    });
}

// Takes over the text typed elsewhere, shows the popup and places it under the anchor.
void SearchAllPopup::open(QWidget* anchor, const QString& text) {
    field_->setText(text);
    // With the text selected, typing replaces it and an arrow key keeps it.
    field_->selectAll();
    // setText() emits textChanged only when the text differs, so an empty or equal text would
    // otherwise bring no refresh.
    refresh();
    present();
    // Under the anchor, as wide as it within bounds, and wholly on the screen.
    const QRect room = app::availableArea(anchor->window());
    const QPoint below = anchor->mapToGlobal(QPoint(0, anchor->height() + 2));
    // The anchor's width counts between the popup's own limits: an anchor 900 wide gives 680.
    QRect wanted(below, QSize(qBound(minimumWidth(), anchor->width(), maximumWidth()), 480));
    if (!room.isEmpty()) {
        // The height shrinks to the room below the anchor less 8 pixels, but not under 260. With
        // the room's bottom at 800, a top at 500 gives 292, while a top at 700 would give 92 and
        // is raised to 260; fitInto() then deals with the part that sticks out.
        wanted.setHeight(qMax(260, qMin(wanted.height(), room.bottom() - below.y() - 8)));
        wanted = app::fitInto(wanted, room);
    }
    setGeometry(wanted);
    field_->setFocus(Qt::PopupFocusReason);
}

// Runs on each edit of the text, each change of the index, a change of language and on opening, so
// it has to work with no index, no rows and no current row.
void SearchAllPopup::refresh() {
    const QString text = field_->text();
    const storage::SearchIndex* index = index_ ? index_->current() : nullptr;
    // Must be read before setHits(), whose reset clears the current row. Without a current row the
    // invalid index gives 0, which the loop below takes as "nothing to keep".
    const qint64 keptId = list_->currentIndex().data(SearchAllModel::ItemIdRole).toLongLong();
    model_->setHits(index ? index->find(text, kMaxRows) : QList<storage::SearchHit>{});
    // The keyboard stays on the same item across a fresh read; else on the best match.
    int row = 0;
    // If item 42 was current in row 2 and now stands in row 5, row 5 becomes current; if it is no
    // longer among the hits, row stays 0.
    for (int r = 0; keptId > 0 && r < model_->rowCount(); ++r)
        if (model_->index(r, 0).data(SearchAllModel::ItemIdRole).toLongLong() == keptId)
            row = r;
    if (model_->rowCount() > 0)
        list_->setCurrentIndex(model_->index(row, 0));

    // The first case that fits wins. "Reading" is told only while there is no index at all; during
    // a later read the old rows stay in use. The search asks for no more than kMaxRows hits, so a
    // full list is reported as possibly cut, even if exactly that many match.
    QString message;
    if (!index && index_ && index_->isReading())
        message = app::tr("search_all_reading");
    else if (text.trimmed().isEmpty())
        message = app::tr("search_all_hint");
    else if (model_->rowCount() == 0)
        message = app::tr("search_all_none");
    else if (model_->rowCount() >= kMaxRows)
        message = app::tr("search_all_more").replace(QStringLiteral("{0}"), QString::number(kMaxRows));
    status_->setText(message);
    status_->setVisible(!message.isEmpty());
    list_->setVisible(model_->rowCount() > 0);
}

void SearchAllPopup::choose(const QModelIndex& index) {
    // Enter in an empty list arrives here with an invalid index; the popup then stays open.
    if (!index.isValid())
        return;
    // Both ids are copied first, because done() emits finished, whose handler empties the model
    // and so makes this index useless.
    const qint64 folderId = index.data(SearchAllModel::FolderIdRole).toLongLong();
    const qint64 itemId = index.data(SearchAllModel::ItemIdRole).toLongLong();
    done(QDialog::Accepted);
    emit itemChosen(folderId, itemId);
}

// Stops at the ends instead of wrapping round: with 10 rows, a step of 5 from row 8 ends at row 9,
// and a step of -1 from row 0 stays there.
void SearchAllPopup::moveCurrent(int step) {
    const int rows = model_->rowCount();
    if (rows == 0)
        return;
    const int row = qBound(0, list_->currentIndex().row() + step, rows - 1);
    list_->setCurrentIndex(model_->index(row, 0));
}

bool SearchAllPopup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == field_ || watched == list_)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const int k = key->key();
        if (k == Qt::Key_Return || k == Qt::Key_Enter) {
            choose(list_->currentIndex());
            // Consumes the key, so the list does not activate the row as well and the dialog does
            // not act on Enter itself.
            return true;
        }
        // The field keeps the keyboard while the arrows walk the rows.
        if (watched == field_ && (k == Qt::Key_Down || k == Qt::Key_Up || k == Qt::Key_PageDown || k == Qt::Key_PageUp)) {
            // A page is the number of whole rows in view: a viewport four and a half rows high
            // moves by 4. At least 1 keeps the keys working in a very low list.
            const int page = qMax(1, list_->viewport()->height() / SearchAllDelegate::kRowHeight);
            moveCurrent(k == Qt::Key_Down ? 1 : k == Qt::Key_Up ? -1 : k == Qt::Key_PageDown ? page : -page);
            return true;
        }
    }
    return DialogFrame::eventFilter(watched, event);
}

void SearchAllPopup::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        texts_.apply();
        // The message and the folder names in the rows are translated when they are fetched, so
        // new texts need the hits set again.
        refresh();
    }
    DialogFrame::changeEvent(event);
}

} // namespace sorvel::ui
