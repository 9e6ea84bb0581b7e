/*
 * Shows the items of the selected folder and lets the user pick one, open its menu or start a new
 * one. The pane loads the rows, filters them by the search text and puts them into VaultViewState;
 * the model reads them back from there, and the delegate paints what the model's roles return.
 * Changes of folder, search text or selection and the app's events lead to loadItemList(), where
 * the cache decides whether a read is needed. Events that change items call emptyCache() first, or
 * the load would find its old key and do nothing. Reads are asynchronous, so a generation number
 * tells a finished read whether its rows are still wanted.
 */
#include "ItemListPane.h"

#include "AppEvents.h"
#include "Icons.h"
#include "ItemStore.h"
#include "PaneActions.h"
#include "TileList.h"
#include "Translations.h"
#include "VaultViewState.h"
#include "StorageConstants.h"
#include "detail/DetailPane.h"
#include "detail/HistoryDialog.h"
#include "widgets/Avatars.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcItems, "sorvel.ui")
} // namespace

// --- Model -------------------------------------------------------------------

ItemListModel::ItemListModel(QObject* parent)
    : TileListModel(&VaultViewState::itemsChanged, &VaultViewState::selectedItemIdChanged, parent) {}

// The model keeps no rows of its own: count() and data() read the list in the view state, so both
// see the same items.
qsizetype ItemListModel::count() const {
    return VaultViewState::instance().items().size();
}

QVariant ItemListModel::data(const QModelIndex& index, int role) const {
    const auto& state = VaultViewState::instance();
    // An index can outlive the list it was made for, so the row is checked against the current
    // size before at() is called.
    if (!index.isValid() || index.row() >= state.items().size())
        return {};
    const storage::ItemRecord& item = state.items().at(index.row());
    const QString title = item.unreadable ? app::tr("unreadable_item") : item.name;
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return title;
    case Qt::AccessibleTextRole:
        // The screen reader hears both lines of the tile, such as "Mail, user1", or just the title
        // when there is no login name.
        return item.loginName.isEmpty() ? title : title + QStringLiteral(", ") + item.loginName;
    case LoginRole:
        return item.loginName;
    case ColorRole:
        // A null QVariant stands for "no colour"; paint() turns it back into an empty optional for
        // the avatar.
        return item.color ? QVariant(*item.color) : QVariant();
    case IconRole:
        return item.icon.value_or(QString());
    case tiles::IdRole:
        return item.id.value_or(-1);
    case tiles::SelectedRole:
        // Starting a new item sets the selected id to -1, and a record without an id reports -1 as
        // its IdRole. Asking for an id first keeps such a record from being highlighted then.
        return item.id && *item.id == state.selectedItemId();
    case tiles::HasMenuRole:
        return true;
    default:
        return {};
    }
}

// --- Tile --------------------------------------------------------------------

QSize ItemTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The view may ask before it has a width to offer; 280 then stands in for it.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 280, kTileHeight);
}

void ItemTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    // The view paints its rows with one painter, so font and pen changes must be undone at the
    // end.
    painter->save();
    const QRect tile = option.rect;
    tiles::paintBackground(*painter, option, index);

    const QVariant color = index.data(ItemListModel::ColorRole);
    const QRect avatar(tile.left() + 12, tile.top(), ItemAvatar::pictureSize(AvatarSize::Small),
                       tile.height());
    ItemAvatar::paint(*painter, avatar,
                      color.isNull() ? std::nullopt : std::optional<QString>(color.toString()),
                      index.data(ItemListModel::IconRole).toString(), AvatarSize::Small);

    const int textLeft = avatar.right() + 12;
    // The text ends 4 pixels before the menu button. On a very narrow tile the difference turns
    // negative, so it is held at 0.
    const int textWidth = qMax(0, tiles::menuButtonRect(tile).left() - 4 - textLeft);
    QFont titleFont = option.font;
    titleFont.setPixelSize(16);
    QFont loginFont = option.font;
    loginFont.setPixelSize(13);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics loginMetrics(loginFont);
    // Title, a gap of 2 and login form one block that is centred in the tile. With line heights of
    // 20 and 16 the block is 38 high and starts (60 - 38) / 2 = 11 pixels below the top of a 60
    // pixel tile.
    const int block = titleMetrics.height() + 2 + loginMetrics.height();
    const int top = tile.top() + (tile.height() - block) / 2;

    painter->setFont(titleFont);
    painter->setPen(option.palette.color(QPalette::WindowText));
    painter->drawText(
        QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        titleMetrics.elidedText(index.data(ItemListModel::TitleRole).toString(), Qt::ElideRight, textWidth));
    painter->setFont(loginFont);
    // Grey reads well on the bare list, but on the selected row's tint (a
    // light grey in the dark theme) it all but vanishes: there the login
    // takes the text colour.
    const bool selected = index.data(tiles::SelectedRole).toBool();
    painter->setPen(selected ? option.palette.color(QPalette::WindowText) : QColor(128, 128, 128));
    painter->drawText(
        QRect(textLeft, top + titleMetrics.height() + 2, textWidth, loginMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        loginMetrics.elidedText(index.data(ItemListModel::LoginRole).toString(), Qt::ElideRight, textWidth));
    tiles::paintMenuButton(*painter, tile, option.palette);
    painter->restore();
}

// --- Pane --------------------------------------------------------------------

ItemListPane::ItemListPane(DetailPane* detail, QWidget* parent)
    : QWidget(parent)
    , detail_(detail) {
    setObjectName(QStringLiteral("ItemListPane"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("itemListHeader"));
    header_->setFixedHeight(48);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(12, 0, 12, 0);
    headerRow->setSpacing(0);
    headerText_ = new QLabel(header_);
    headerText_->setObjectName(QStringLiteral("itemListHeaderText"));
    // A folder's name is shown as typed; without this, QLabel could take a name with tags in it
    // for rich text.
    headerText_->setTextFormat(Qt::PlainText);
    QFont headerFont = headerText_->font();
    headerFont.setPixelSize(18);
    headerText_->setFont(headerFont);
    headerRow->addWidget(headerText_, 1);
    column->addWidget(header_);

    model_ = new ItemListModel(this);
    list_ = new TileListView(this);
    list_->setObjectName(QStringLiteral("itemList"));
    list_->setModel(model_);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted along.
    list_->setItemDelegate(new ItemTileDelegate(list_));
    // Neither the list nor its viewport fills its background, so the colour filled by the pane
    // shows between and behind the tiles.
    list_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    column->addWidget(list_, 1);

    newItem_ = new QPushButton(this);
    newItem_->setObjectName(QStringLiteral("new_item"));
    newItem_->setIcon(symbolIcon(Symbol::Add, tiles::accent(palette()), 18));
    newItem_->setCursor(Qt::PointingHandCursor);
    newItem_->setMinimumHeight(36);
    texts_.text(newItem_, QStringLiteral("new_item"));
    texts_.custom([this] {
        newItem_->setAccessibleName(app::tr("new_item"));
        list_->setAccessibleName(app::tr("title"));
    });
    // In the trash: the items another computer deleted, kept in the history.
    deletedElsewhere_ = new QPushButton(this);
    deletedElsewhere_->setObjectName(QStringLiteral("deleted_elsewhere"));
    deletedElsewhere_->setIcon(symbolIcon(Symbol::Restore, tiles::accent(palette()), 18));
    deletedElsewhere_->setCursor(Qt::PointingHandCursor);
    deletedElsewhere_->setMinimumHeight(36);
    // Hidden until updateHeader() finds the trash selected.
    deletedElsewhere_->setVisible(false);
    texts_.text(deletedElsewhere_, QStringLiteral("deleted_elsewhere"));
    texts_.name(deletedElsewhere_, QStringLiteral("deleted_elsewhere"));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(12, 8, 12, 0);
    buttonRow->addWidget(newItem_);
    buttonRow->addWidget(deletedElsewhere_);
    column->addLayout(buttonRow);
    connect(deletedElsewhere_, &QPushButton::clicked, this, [this] {
        detail_->confirmLeave([this] { DeletedElsewhereDialog::showFor(window()); });
    });
    connect(newItem_, &QPushButton::clicked, this, [this] {
        detail_->confirmLeave([this] {
            // No row may stay highlighted while the editor holds an item that is not in the list
            // yet. This runs inside confirmLeave(), so a refused leave changes neither the
            // selection nor the editor.
            VaultViewState::instance().setSelectedItemId(-1);
            detail_->showNewItem();
            emit itemChosen();
        });
    });

    connect(list_, &TileListView::tileClicked, this,
            [this](const QModelIndex& index) { chooseItem(index.data(tiles::IdRole).toLongLong()); });
    // Builds one handler for each kind of menu. The inner lambda copies the pane pointer and the
    // kind, so it stays usable after menuFor itself is gone.
    auto menuFor = [this](MenuKind kind) {
        return [this, kind](const QModelIndex& index, const QPoint& pos) {
            // The record is looked up at the moment of the click, by row, because the list may
            // have been replaced since the index was made.
            const auto& items = VaultViewState::instance().items();
            if (index.row() < items.size())
                openItemMenu(items.at(index.row()), kind, pos, this);
        };
    };
    connect(list_, &TileListView::menuButtonClicked, this, menuFor(MenuKind::Popup));
    connect(list_, &TileListView::contextMenuRequested, this, menuFor(MenuKind::Context));

    auto& state = VaultViewState::instance();
    connect(&state, &VaultViewState::selectedFolderChanged, this, [this] {
        updateHeader();
        rebuild();
    });
    connect(&state, &VaultViewState::searchTextChanged, this, &ItemListPane::rebuild);
    // A new selection leaves folder and text as they were, so this usually ends at the cache
    // check; after a failed load it starts another try.
    connect(&state, &VaultViewState::selectedItemIdChanged, this, &ItemListPane::rebuild);

    auto& events = app::AppEvents::instance();
    // A new item is selected once its row is in the list, so this handler waits for the load
    // instead of calling rebuild().
    events.subscribe(&app::AppEvents::ItemAdded, this, [this](qint64 id) {
        emptyCache();
        // The pane and the id are parameters, not captures: a coroutine keeps copies of its
        // parameters in its frame, while captures would die with this temporary lambda at the
        // first suspension.
        [](ItemListPane* pane, qint64 itemId) -> QCoro::Task<void> {
            QPointer<ItemListPane> alive(pane);
            const auto& state = VaultViewState::instance();
            try {
                co_await pane->loadItemList(state.selectedFolder(), state.searchText());
            } catch (const std::exception& e) {
                qCWarning(lcItems) << "loading the items failed:" << e.what();
            }
            // The pane can be destroyed during the wait, so nothing of it may be touched before
            // this check. It stands after the catch because a failed load resumes here too.
            if (!alive)
                co_return;
            // An editor opened since that save keeps its typed work; the new
            // row is only highlighted.
            if (pane->detail_->holdsChanges())
                VaultViewState::instance().setSelectedItemId(itemId);
            else
                pane->selectItem(itemId);
        }(this, id);
    });
    // A deleted folder's items move to "no folder".
    for (auto signal :
         {&app::AppEvents::ItemUpdated, &app::AppEvents::SyncApplied, &app::AppEvents::FoldersChanged}) {
        // The cache must be emptied before the rebuild: with folder and text unchanged,
        // loadItemList() would otherwise return at once and leave the old rows.
        events.subscribe(signal, this, [this] {
            emptyCache();
            rebuild();
        });
    }
    events.subscribe(&app::AppEvents::ItemStatusChanged, this, [this] {
        emptyCache();
        rebuild();
    });

    // The connections above report later changes only, so the state at construction is taken over
    // by hand. Both calls use widgets made above and must stay behind them.
    updateHeader();
    rebuild();
}

// Starts a load and returns without waiting for it. Folder and text are copied into the
// coroutine's parameters, so they stay valid when the view state changes during the read. The
// catch ends the error that loadItemList() passes on; after it the pane is not used again, so no
// check for its life is needed.
void ItemListPane::rebuild() {
    const auto& state = VaultViewState::instance();
    [](ItemListPane* pane, std::optional<storage::FolderRecord> folder, QString text) -> QCoro::Task<void> {
        try {
            co_await pane->loadItemList(std::move(folder), std::move(text));
        } catch (const std::exception& e) {
            // The list keeps what it showed.
            qCWarning(lcItems) << "loading the items failed:" << e.what();
        }
    }(this, state.selectedFolder(), state.searchText());
}

// Only forgets; the rows on screen stay until the caller starts a new load. Raising the generation
// is what makes a read under way throw its rows away when it returns.
void ItemListPane::emptyCache() {
    cachedFolder_.reset();
    cachedText_.clear();
    folderItems_.reset();
    // A read under way started before the change; its rows must not be kept.
    readingFolder_.reset();
    ++generation_;
}

// Takes the cheapest way that gives the right rows: nothing for an unchanged folder and text, a
// filter in memory when the folder's items are held, no second read while one is running, and a
// read from the store otherwise. Passes on an error of the store, so callers have to catch it.
QCoro::Task<void> ItemListPane::loadItemList(std::optional<storage::FolderRecord> folder,
                                             QString searchText) {
    // The id is an optional, so this tests whether there is one: a folder with id 0 passes.
    if (!folder || !folder->id) {
        // Nothing selected: rows of a folder that is gone must not stay listed.
        emptyCache();
        VaultViewState::instance().setItems({});
        co_return;
    }
    const qint64 folderId = *folder->id;
    // When the text goes from "ma" to "mai" in folder 7, this check fails on the text, the next
    // one finds the same folder, and the items already held are filtered again without a read.
    if (cachedFolder_ == folderId && cachedText_ == searchText)
        co_return;
    // Items held or being read belong to the former folder. Raising the generation here keeps that
    // folder's read from delivering its rows into the new one.
    if (cachedFolder_ != folderId) {
        folderItems_.reset();
        readingFolder_.reset();
        ++generation_;
    }
    // Key and text are noted before the read, so that a second call made meanwhile with the same
    // values stops early and one with a new text leaves it here for the end of the read.
    cachedFolder_ = folderId;
    cachedText_ = searchText;

    if (folderItems_) {
        applyFilter(*folderItems_, searchText);
        co_return;
    }
    if (readingFolder_ == folderId)
        co_return; // the read under way filters with the newest text when it ends
    readingFolder_ = folderId;
    // Say folder 3 is read with generation 5. Choosing folder 8 raises it to 6 above and to 7
    // here, so the rows of folder 3 come back with 5 and are dropped. Comparing folder ids would
    // not do: after going from 3 to 8 and back, the first read would pass for the current one.
    const quint64 generation = ++generation_;
    QPointer<ItemListPane> alive(this);
    QList<storage::ItemRecord> all;
    try {
        all = co_await storage::ItemStore::listItems(folderId);
    } catch (...) {
        // The life check has to come first, since generation_ belongs to the pane. A superseded
        // read leaves the fields alone, because they now describe the newer load.
        if (alive && generation == generation_) {
            readingFolder_.reset();
            // Let the next rebuild try again.
            cachedFolder_.reset();
        }
        throw;
    }
    // A newer load (another folder, or a change of items) supersedes this one.
    if (!alive || generation != generation_)
        co_return;
    readingFolder_.reset();
    folderItems_ = std::move(all);
    // Uses cachedText_ and not the parameter: the user may have typed on during the read, and
    // those calls only left their text there.
    applyFilter(*folderItems_, cachedText_);
}

// Puts the result into the view state, which is where the model gets its rows. The text is looked
// for in the stored name, not in the login name or in the title shown for an unreadable item.
void ItemListPane::applyFilter(const QList<storage::ItemRecord>& all, const QString& text) {
    if (text.isEmpty()) {
        VaultViewState::instance().setItems(all);
        return;
    }
    QList<storage::ItemRecord> kept;
    for (const storage::ItemRecord& item : all)
        if (item.name.contains(text, Qt::CaseSensitive))
            kept.append(item);
    VaultViewState::instance().setItems(std::move(kept));
}

// The id is captured by value because the answer may come after this method has returned. When the
// user stays with the editor, neither the selection changes nor itemChosen is emitted.
void ItemListPane::chooseItem(qint64 itemId) {
    detail_->confirmLeave([this, itemId] {
        selectItem(itemId);
        emit itemChosen();
    });
}

// Does not ask about typed work. Callers have to settle that first, as chooseItem() does with
// confirmLeave() and the ItemAdded handler with holdsChanges().
void ItemListPane::selectItem(qint64 itemId) {
    detail_->showItemDetail();
    VaultViewState::instance().setSelectedItemId(itemId);
}

void ItemListPane::updateHeader() {
    const auto& folder = VaultViewState::instance().selectedFolder();
    // The avatar is built anew for each folder. The pointer must be cleared after the delete,
    // because the return below for "no folder" would otherwise leave it to be deleted again next
    // time.
    delete headerAvatar_;
    headerAvatar_ = nullptr;
    // A folder without an id compares unequal to the trash id, so the button stays hidden for it.
    deletedElsewhere_->setVisible(folder && folder->id == storage::TRASH_FOLDER_ID);
    if (!folder) {
        headerText_->clear();
        return;
    }
    headerAvatar_ = new FolderAvatar(folder->id, folder->color, folder->icon.value_or(QString()),
                                     AvatarSize::Small, header_);
    // Position 0 puts the avatar before the text, which has been in the row since construction.
    static_cast<QHBoxLayout*>(header_->layout())->insertWidget(0, headerAvatar_);
    headerText_->setText(QStringLiteral("  ") + (folder->unreadable ? app::tr("unreadable_folder") : folder->name) +
                         QStringLiteral("      "));
}

void ItemListPane::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
