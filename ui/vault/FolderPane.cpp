/*
 * Shows the vault's folders as a list of tiles above a button for a new folder. The records and
 * the selection live in the shared VaultViewState: the model reads them from there, the delegate
 * draws what the model's roles return, and the pane is what writes them. Construction and
 * application events start a load that reads the folder store and replaces the shared list, moving
 * the selection along with it. A click on a tile goes through selectFolder, which changes only the
 * selection.
 */
#include "FolderPane.h"

#include "AppEvents.h"
#include "FolderStore.h"
#include "Icons.h"
#include "PaneActions.h"
#include "StorageConstants.h"
#include "TileList.h"
#include "Translations.h"
#include "VaultViewState.h"
#include "widgets/AnimationOverlay.h"
#include "widgets/Avatars.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcFolders, "sorvel.ui")

// Every pane load runs detached; a failed read keeps the list it had.
QCoro::Task<void> guarded(QCoro::Task<void> task, const char* what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qCWarning(lcFolders) << what << "failed:" << e.what();
    }
}
} // namespace

// --- Model -------------------------------------------------------------------

FolderListModel::FolderListModel(QObject* parent)
    : TileListModel(&VaultViewState::foldersChanged, &VaultViewState::selectedFolderChanged, parent) {}

// The model keeps no rows of its own; this and data both read the shared list.
qsizetype FolderListModel::count() const {
    return VaultViewState::instance().folders().size();
}

// "Mail" with 3 items gives "Mail  [3]". The delegate's paint builds the same form from separate
// roles so that it can shorten the name alone; change both together.
QString FolderListModel::tileText(const QString& name, qint64 count) {
    return name + QStringLiteral("  [") + QString::number(count) + QStringLiteral("]");
}

QVariant FolderListModel::data(const QModelIndex& index, int role) const {
    const auto& state = VaultViewState::instance();
    // An index can outlast a longer list, so the row is checked against the current one.
    if (!index.isValid() || index.row() >= state.folders().size())
        return {};
    const storage::FolderRecord& folder = state.folders().at(index.row());
    // A record without an id counts as 0, which also leaves it without a menu below.
    const qint64 id = folder.id.value_or(0);
    const QString name = folder.unreadable ? app::tr("unreadable_folder") : folder.name;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return tileText(name, folder.itemCount.value_or(0));
    case NameRole:
        return name;
    case CountRole:
        return folder.itemCount.value_or(0);
    case ColorRole:
        // No colour is passed on as an empty variant, which paint turns back into nullopt for the
        // avatar.
        return folder.color ? QVariant(*folder.color) : QVariant();
    case IconRole:
        return folder.icon.value_or(QString());
    case tiles::IdRole:
        return id;
    case tiles::SelectedRole:
        return state.selectedFolder() && state.selectedFolder()->id == folder.id;
    case tiles::HasMenuRole:
        return id > 0;
    default:
        return {};
    }
}

// --- Tile --------------------------------------------------------------------

QSize FolderTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The width can still be missing when the view asks; 240 is used then.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 240, kTileHeight);
}

void FolderTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // The painter is shared with the tiles drawn next, so the font and pen set here have to be
    // undone by the restore at the end.
    painter->save();
    const QRect tile = option.rect;
    tiles::paintBackground(*painter, option, index);

    const qint64 id = index.data(tiles::IdRole).toLongLong();
    const QVariant color = index.data(FolderListModel::ColorRole);
    const QRect avatar(tile.left() + 12, tile.top(), FolderAvatar::pictureSize(AvatarSize::Small),
                       tile.height());
    FolderAvatar::paint(*painter, avatar, id,
                        color.isNull() ? std::nullopt : std::optional<QString>(color.toString()),
                        index.data(FolderListModel::IconRole).toString(), AvatarSize::Small);

    const bool hasMenu = index.data(tiles::HasMenuRole).toBool();
    const int textLeft = avatar.right() + 12;
    // The text stops 4 pixels before the menu button or, on a tile without one, 12 pixels before
    // the edge.
    const int textRight = hasMenu ? tiles::menuButtonRect(tile).left() - 4 : tile.right() - 12;
    QFont font = option.font;
    font.setPixelSize(15);
    painter->setFont(font);
    painter->setPen(option.palette.color(QPalette::WindowText));
    // The count stays whole; a long name gives way with an ellipsis.
    const QString count =
        QStringLiteral("  [") + index.data(FolderListModel::CountRole).toString() + QStringLiteral("]");
    const QFontMetrics metrics(font);
    // The count is measured first and the name gets what is left: with 200 pixels for the text and
    // 30 for the count, the name is cut at 170. On a very narrow tile the difference would be
    // negative, hence the lower bound of 0.
    const int countWidth = metrics.horizontalAdvance(count);
    const QString name = metrics.elidedText(index.data(FolderListModel::NameRole).toString(), Qt::ElideRight,
                                            qMax(0, textRight - textLeft - countWidth));
    const QRect textBox(textLeft, tile.top(), textRight - textLeft, tile.height());
    painter->drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, name + count);
    if (hasMenu)
        tiles::paintMenuButton(*painter, tile, option.palette);
    painter->restore();
}

// --- Pane --------------------------------------------------------------------

FolderPane::FolderPane(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("FolderPane"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 8);
    column->setSpacing(6);

    model_ = new FolderListModel(this);
    list_ = new TileListView(this);
    list_->setObjectName(QStringLiteral("folderList"));
    list_->setModel(model_);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted.
    list_->setItemDelegate(new FolderTileDelegate(list_));
    list_->setAutoFillBackground(false);
    // The tiles are drawn on the viewport, a widget of its own, so it must stop filling as well
    // for the pane's background to show.
    list_->viewport()->setAutoFillBackground(false);
    texts_.custom([this] { list_->setAccessibleName(app::tr("folder")); });
    column->addWidget(list_, 1);

    newFolder_ = new QPushButton(this);
    newFolder_->setObjectName(QStringLiteral("new_folder"));
    newFolder_->setIcon(symbolIcon(Symbol::Add, tiles::accent(palette()), 18));
    newFolder_->setCursor(Qt::PointingHandCursor);
    newFolder_->setMinimumHeight(36);
    texts_.text(newFolder_, QStringLiteral("new_folder"));
    texts_.custom([this] { newFolder_->setAccessibleName(app::tr("new_folder")); });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(12, 0, 12, 0);
    buttonRow->addWidget(newFolder_);
    column->addLayout(buttonRow);
    connect(newFolder_, &QPushButton::clicked, this, [this] { openNewFolderDialog(this); });

    connect(list_, &TileListView::tileClicked, this, [this](const QModelIndex& index) {
        // The selection is set before the signal goes out, so that listeners find the new folder.
        // The signal is also sent for a click on the folder already selected, where selectFolder
        // does nothing.
        selectFolder(index.data(tiles::IdRole).toLongLong());
        emit folderChosen();
    });
    // Makes one handler for each kind of menu; the kind is copied into it because the handler
    // outlives this call. The row is checked again when it runs, as the list may have become
    // shorter.
    auto menuFor = [this](MenuKind kind) {
        return [this, kind](const QModelIndex& index, const QPoint& pos) {
            const auto& folders = VaultViewState::instance().folders();
            if (index.row() < folders.size())
                openFolderMenu(folders.at(index.row()), kind, pos, this);
        };
    };
    connect(list_, &TileListView::menuButtonClicked, this, menuFor(MenuKind::Popup));
    connect(list_, &TileListView::contextMenuRequested, this, menuFor(MenuKind::Context));

    auto& events = app::AppEvents::instance();
    // Item events reload the folders too, because the tiles show item counts. A braced list holds
    // member pointers of one type only, so a new signal belongs in the loop whose signals take the
    // same arguments.
    for (auto signal :
         {&app::AppEvents::FoldersChanged, &app::AppEvents::ItemUpdated, &app::AppEvents::SyncApplied})
        events.subscribe(signal, this, [this] { reload(); });
    for (auto signal : {&app::AppEvents::ItemAdded, &app::AppEvents::ItemStatusChanged})
        events.subscribe(signal, this, [this] { reload(); });
    // Does not use reload, which returns without waiting: selectFolder searches the shared list,
    // and the new folder is in it only once the load has finished.
    events.subscribe(&app::AppEvents::FolderAdded, this, [this](qint64 id) {
        [](FolderPane* pane, qint64 folderId) -> QCoro::Task<void> {
            // Taken before the wait, since the pane can be destroyed while the folders are read.
            QPointer<FolderPane> alive(pane);
            try {
                co_await pane->loadFolderList();
            } catch (const std::exception& e) {
                qCWarning(lcFolders) << "loading the folders failed:" << e.what();
                // Without a fresh list there is nothing to select, and the animation is left out
                // too.
                co_return;
            }
            if (!alive)
                co_return;
            pane->selectFolder(folderId);
            playAnimation(QStringLiteral(":/resource/lottie/a_done.json"), 1.5);
        }(this, id);
    });
    reload();
}

FolderPane::~FolderPane() {
    qDebug().noquote() << "folder_list dispose";
}

// May return before the list has changed; code that needs the new list has to await loadFolderList
// itself.
void FolderPane::reload() {
    guarded(loadFolderList(), "loading the folders");
}

QCoro::Task<void> FolderPane::loadFolderList() {
    // Nothing is changed before this read returns, so if it throws, the list and the selection
    // stay as they were. No member of the pane is used after it either, only the shared state.
    QList<storage::FolderRecord> folders = co_await storage::FolderStore::listFolders();
    auto& state = VaultViewState::instance();
    // The selected folder follows its fresh record (a new name, colour or
    // count); when it is gone (deleted here or on another computer) "no
    // folder" is selected, where its items went, so that the list never shows
    // them under the old folder.
    if (const auto& selected = state.selectedFolder()) {
        const auto byId = [&](std::optional<qint64> id) {
            return std::find_if(folders.cbegin(), folders.cend(),
                                [&](const storage::FolderRecord& f) { return f.id == id; });
        };
        auto it = byId(selected->id);
        if (it == folders.cend())
            it = byId(storage::NO_FOLDER_ID);
        // Passed without a move because the iterator still points into this local list. The list
        // goes in before the selection, so the folder selected next is already part of it.
        state.setFolders(folders);
        // If even the "no folder" record is absent, the selection becomes empty.
        state.setSelectedFolder(it != folders.cend() ? std::optional(*it) : std::nullopt);
        co_return;
    }
    state.setFolders(std::move(folders));
}

void FolderPane::selectFolder(qint64 folderId) {
    auto& state = VaultViewState::instance();
    // Setting the same folder again is skipped, so its shared record is left alone.
    if (state.selectedFolder() && state.selectedFolder()->id == folderId)
        return;
    // An id that is not in the list leaves the selection unchanged.
    for (const storage::FolderRecord& folder : state.folders()) {
        if (folder.id == folderId) {
            state.setSelectedFolder(folder);
            return;
        }
    }
}

void FolderPane::changeEvent(QEvent* event) {
    // Renews the button text and the accessible names. The label of an unreadable folder is not
    // among them; the model looks it up at each call.
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
