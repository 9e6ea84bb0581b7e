/*
 * Builds the main screen of an open vault and takes it down again on lock or sign-out. The
 * constructor clears the shared VaultViewState, lays out toolbar and body, subscribes to
 * application events and starts the periodic sync. The panes are tied together here: typing goes
 * into the view state, choosing a folder or item drives the drawers, and a hit of the vault-wide
 * search is shown by steering folder pane, search field and item list in turn. Lock and sign-out
 * both end in close(), which stops the timer, cuts the event subscriptions, empties the state and
 * leaves the screen.
 */
#include "VaultScreen.h"

#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "FolderPane.h"
#include "Icons.h"
#include "ItemListPane.h"
#include "Notices.h"
#include "PageStack.h"
#include "SearchAllIndex.h"
#include "SearchAllPopup.h"
#include "SessionState.h"
#include "SorvelApp.h"
#include "StartPage.h"
#include "SyncHooks.h"
#include "TabOrder.h"
#include "TileList.h"
#include "Translations.h"
#include "UpdateCheck.h"
#include "VaultShortcuts.h"
#include "VaultViewState.h"
#include "WelcomePage.h"
#include "account/AccountDialog.h"
#include "detail/DetailPane.h"
#include "settings/SettingsPage.h"
#include "widgets/SplitLayout.h"

#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcVault, "sorvel.ui")

QToolButton* toolbarButton(QWidget* parent, Symbol symbol, const QString& objectName) {
    auto* b = new QToolButton(parent);
    b->setObjectName(objectName);
    // White symbols and a translucent white hover are meant for the blue toolbar; the button for
    // searching all folders stands on the window's own background and is built separately.
    b->setIcon(symbolIcon(symbol, Qt::white, 20));
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; border-radius: 6px; }"
                                    "QToolButton:hover { background: rgba(255,255,255,0.16); }"));
    return b;
}

} // namespace

VaultScreen::VaultScreen(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("VaultScreen"));
    // No folder is selected when the screen opens, whoever used it before.
    resetViewState();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildToolbar());
    column->addWidget(buildBody(), 1);
    // Needs the search field and the three panes, so it has to follow buildBody().
    arrangeTabOrder(search_, {folderPane_, itemListPane_, detailPane_});
    // The button beside the field comes next, as it stands.
    if (auto* searchAll = findChild<QToolButton*>(QStringLiteral("search_all")))
        QWidget::setTabOrder(search_, searchAll);
    shortcuts_ = new VaultShortcuts(this);
    searchIndex_ = new SearchAllIndex(this);

    auto& events = app::AppEvents::instance();
    events.subscribe(&app::AppEvents::ProgressNotice, this,
                     [](const QString& t) { app::showProgressNotice(t); });
    events.subscribe(&app::AppEvents::InfoNotice, this, [](const QString& t) { app::showCornerNotice(t); });
    events.subscribe(&app::AppEvents::FailureNotice, this,
                     [](const QString& t) { app::showCornerFailureNotice(t); });
    // Locking drops the user and the field keys before the screen closes. The sign-out handler
    // below only closes.
    events.subscribe(&app::AppEvents::LockRequested, this, [this] {
        app::SessionState::instance().currentUser.reset();
        storage::FieldCipher::forgetKeys();
        close();
    });
    events.subscribe(&app::AppEvents::SignOutRequested, this, [this] { close(); });

    syncTimer_.setInterval(kSyncIntervalMs);
    connect(&syncTimer_, &QTimer::timeout, this, [] { storage::SyncHooks::requestSync(); });
    syncTimer_.start();
    // The timer first fires after a full interval, so the opening sync is asked for here.
    storage::SyncHooks::requestSync();
}

VaultScreen::~VaultScreen() = default;

QWidget* VaultScreen::buildToolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setFixedHeight(42);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#toolbar { background: #1A40CB; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(6);

    // Without a signed-in user the button stays empty. "A&B" is passed as "A&&B", which the button
    // shows as "A&B".
    const auto& user = app::SessionState::instance().currentUser;
    // An "&" in the address is text, not a keyboard mnemonic.
    emailButton_ =
        new QPushButton(user ? QString(user->email).replace(u'&', QStringLiteral("&&")) : QString(), bar);
    emailButton_->setObjectName(QStringLiteral("emailButton"));
    emailButton_->setFlat(true);
    emailButton_->setCursor(Qt::PointingHandCursor);
    emailButton_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; font-size: 16px;"
                       " text-decoration: underline; border: none; padding: 4px 8px; }"));
    connect(emailButton_, &QPushButton::clicked, this, [this] { (new CurrentUserDialog(this))->present(); });
    row->addWidget(emailButton_);

    QToolButton* settings = toolbarButton(bar, Symbol::Settings, QStringLiteral("setting"));
    // Bound by key through texts_, not set once, so that changeEvent() can apply it again in a new
    // language.
    texts_.tooltip(settings, QString::fromLatin1(app::trKey("setting")));
    connect(settings, &QToolButton::clicked, this, &VaultScreen::openSettings);
    row->addWidget(settings);

    QToolButton* sync = toolbarButton(bar, Symbol::Sync, QStringLiteral("sync_vault"));
    texts_.tooltip(sync, QString::fromLatin1(app::trKey("sync_vault")));
    connect(sync, &QToolButton::clicked, this, [] { storage::SyncHooks::requestSync(); });
    row->addWidget(sync);

    row->addStretch(1);

    QToolButton* help = toolbarButton(bar, Symbol::Help, QStringLiteral("help"));
    texts_.tooltip(help, QString::fromLatin1(app::trKey("help")));
    connect(help, &QToolButton::clicked, this, &VaultScreen::openHelp);
    row->addWidget(help);
    return bar;
}

// Two splits lie inside each other: the outer one has the folders beside the right-hand side, and
// that side has the search bar above the inner split of item list and detail. Each split brings
// its own drawer button, and both buttons are placed in the search bar.
QWidget* VaultScreen::buildBody() {
    auto* right = new QWidget;
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->setSpacing(0);
    auto* searchBar = new QWidget(right);
    searchBar_ = searchBar;
    searchBar->setObjectName(QStringLiteral("searchBar"));
    searchBar->setFixedHeight(42);
    auto* searchRow = new QHBoxLayout(searchBar);
    searchRow->setContentsMargins(12, 5, 12, 5);
    searchRow->setSpacing(6);
    search_ = new QLineEdit(searchBar);
    search_->setObjectName(QStringLiteral("search"));
    // 500 wide where there is room; narrower windows shrink it rather than cut it.
    search_->setFixedHeight(32);
    // The field can shrink from 500 to 120 pixels before the row itself needs more room.
    search_->setMinimumWidth(120);
    search_->setMaximumWidth(500);
    search_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The symbol is drawn as a button; it reads as the field and leads into it.
    QAction* searchSymbol = search_->addAction(
        symbolIcon(Symbol::Search, palette().color(QPalette::PlaceholderText), 16), QLineEdit::LeadingPosition);
    connect(searchSymbol, &QAction::triggered, search_, [this] { search_->setFocus(); });
    search_->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 4px; }"));
    texts_.placeholder(search_, QString::fromLatin1(app::trKey("search_vault")));
    // The translation is looked up inside the callback, so each run gives the symbol the text of
    // the language then in use.
    texts_.custom([searchSymbol] { searchSymbol->setText(app::tr("search_vault")); });
    // The text as typed, not trimmed: a search for " a" differs from "a".
    connect(search_, &QLineEdit::textChanged, this,
            [](const QString& text) { VaultViewState::instance().setSearchText(text); });

    // Made before the item list, whose constructor takes it.
    detailPane_ = new DetailPane;
    itemListPane_ = new ItemListPane(detailPane_);
    itemSplit_ = new SplitLayout(itemListPane_, 280, detailPane_);
    folderPane_ = new FolderPane;
    auto* panes = new QWidget;
    auto* paneColumn = new QVBoxLayout(panes);
    paneColumn->setContentsMargins(0, 0, 0, 0);
    paneColumn->addWidget(itemSplit_);

    // In a narrow window the two lists are drawers, opened from the start of the search bar.
    QToolButton* foldersDrawer = nullptr;
    folderSplit_ = new SplitLayout(folderPane_, 240, right, this);
    foldersDrawer = folderSplit_->drawerButton();
    foldersDrawer->setObjectName(QStringLiteral("foldersDrawer"));
    QToolButton* itemsDrawer = itemSplit_->drawerButton();
    itemsDrawer->setObjectName(QStringLiteral("itemsDrawer"));
    itemsDrawer->setIcon(symbolIcon(Symbol::List, palette().color(QPalette::WindowText), 20));
    // The drawer buttons show only an icon, so the accessible name and the tool tip are what tell
    // them apart.
    texts_.custom([foldersDrawer, itemsDrawer] {
        foldersDrawer->setAccessibleName(app::tr("folder"));
        foldersDrawer->setToolTip(app::tr("folder"));
        itemsDrawer->setAccessibleName(app::tr("title"));
        itemsDrawer->setToolTip(app::tr("title"));
    });
    // The drawer buttons take places 0 and 1, ahead of the field added after them.
    searchRow->insertWidget(0, foldersDrawer);
    searchRow->insertWidget(1, itemsDrawer);
    searchRow->addWidget(search_, 1);
    // Every folder at once, by title, login name or link.
    QToolButton* searchAll = new QToolButton(searchBar);
    // The constructor finds the button by this name to put it after the field in the tab order; a
    // changed name would silently skip that step.
    searchAll->setObjectName(QStringLiteral("search_all"));
    searchAll->setIcon(symbolIcon(Symbol::Search, tiles::accent(palette()), 18));
    searchAll->setIconSize(QSize(18, 18));
    searchAll->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    searchAll->setAutoRaise(true);
    searchAll->setCursor(Qt::PointingHandCursor);
    searchAll->setFixedHeight(32);
    texts_.text(searchAll, QString::fromLatin1(app::trKey("search_all")));
    texts_.name(searchAll, QString::fromLatin1(app::trKey("search_all")));
    connect(searchAll, &QToolButton::clicked, this, &VaultScreen::openSearchAll);
    searchRow->addWidget(searchAll);
    searchRow->addStretch(0);
    rightColumn->addWidget(searchBar);
    rightColumn->addWidget(panes, 1);

    // Choosing in a drawer closes it; a chosen folder opens the item drawer next.
    connect(folderPane_, &FolderPane::folderChosen, this, [this] {
        // With the folders shown beside the items there is no drawer to follow up, and a click on
        // a folder must not open the item drawer.
        if (!folderSplit_->isDrawerOpen())
            return;
        folderSplit_->closeDrawer();
        itemSplit_->openDrawer();
    });
    connect(itemListPane_, &ItemListPane::itemChosen, this, [this] { itemSplit_->closeDrawer(); });
    return folderSplit_;
}

void VaultScreen::openSettings() {
    // The cast gives null when the screen is not inside the application window; settings then open
    // as a window of their own.
    auto* app = qobject_cast<app::SorvelApp*>(window());
    auto* page = new SettingsPage;
    if (!app) {
        // The page has no parent in this case, so closing it is what frees it.
        page->setAttribute(Qt::WA_DeleteOnClose);
        connect(page, &SettingsPage::backRequested, page, &QWidget::close);
        page->show();
        return;
    }
    // The application window is the context object here, since it owns the navigator that the
    // handler uses.
    connect(page, &SettingsPage::backRequested, app, [app] { app->navigator()->pop(); });
    app->navigator()->push(page);
}

void VaultScreen::openSearchAll() {
    // While a popup is showing, asking again brings it forward and keeps what was typed there. A
    // closed or hidden one is replaced by a new popup.
    if (searchAll_ && searchAll_->isVisible()) {
        searchAll_->activateWindow();
        searchAll_->field()->setFocus(Qt::ShortcutFocusReason);
        return;
    }
    searchAll_ = new SearchAllPopup(searchIndex_, this);
    connect(searchAll_, &SearchAllPopup::itemChosen, this, &VaultScreen::showFound);
    // The text of the folder search carries over, so a search that found too little in one folder
    // can be widened at once.
    searchAll_->open(searchBar_, search_->text());
}

void VaultScreen::showFound(qint64 folderId, qint64 itemId) {
    // As a click on the folder and then on the item would: typed work is asked about first.
    detailPane_->confirmLeave([this, folderId, itemId] {
        // The folder comes first, because the item can only be picked from the list of its own
        // folder.
        folderPane_->selectFolder(folderId);
        // A search of the folder that hides the item would leave it out of the list.
        search_->clear();
        // Comes after the folder is chosen and the search is cleared, when the list can hold the
        // item.
        itemListPane_->selectItem(itemId);
        folderSplit_->closeDrawer();
        itemSplit_->closeDrawer();
        itemListPane_->list()->setFocus(Qt::OtherFocusReason);
    });
}

void VaultScreen::openHelp() {
    // The service's help page when it names one, and the keyboard shortcuts.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("helpMenu"));
    menu->setAccessibleName(app::tr("help"));
    // Each request builds a new menu, so a closed one must go or they would pile up as children of
    // the screen.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto& info = app::SessionState::instance().updateInfo;
    // The entry appears only when the update information is there, names a help page and the
    // address passes isWebUrl(); otherwise the menu holds just the shortcuts.
    if (info && info->helpUrl && service::UpdateCheck::isWebUrl(*info->helpUrl)) {
        // Copied into the action, which then does not depend on updateInfo staying the same while
        // the menu is open.
        const QUrl url(*info->helpUrl);
        menu->addAction(app::tr("online_help"), this, [url] { QDesktopServices::openUrl(url); });
    }
    menu->addAction(app::tr("keyboard_shortcuts"), this, [this] { shortcuts_->openShortcutList(); });
    auto* help = findChild<QToolButton*>(QStringLiteral("help"));
    // Lines up the right edges of menu and button: with the button ending at x = 1200 and a menu
    // 180 wide, the menu starts at 1020. If the button is not found, the menu opens at the
    // pointer.
    menu->popup(help ? help->mapToGlobal(help->rect().bottomRight()) - QPoint(menu->sizeHint().width(), 0)
                     : QCursor::pos());
}

void VaultScreen::close() {
    // Lock and sign-out can both arrive, and the steps below must run only once. The flag is set
    // before any of them, so a call made from within one returns here as well.
    if (closing_)
        return;
    closing_ = true;
    syncTimer_.stop();
    // Clear copies of a picture or voice note must not outlive the open vault.
    // The lock goes on when they cannot be removed.
    if (!storage::AttachmentFiles::removeScratchFiles())
        qCWarning(lcVault) << "could not delete the scratch files";
    // Cut before the state is emptied and the progress notice dismissed, so that a late event
    // cannot bring a notice back or start another close.
    disconnect(&app::AppEvents::instance(), nullptr, this, nullptr);
    // The popup reads from the index, so it is closed before the index is dropped.
    if (searchAll_)
        searchAll_->close();
    searchIndex_->drop();
    // Decrypted items must not stay in memory behind a locked or signed-out vault.
    resetViewState();
    // A pass still running reports to nobody now; its notice must not linger
    // over the sign-in page.
    app::dismissProgressNotice();
    if (auto* app = qobject_cast<app::SorvelApp*>(window())) {
        // Pops this screen and anything above it, uncovering the sign-in page.
        app->navigator()->popUntil(app->startPage());
    } else {
        hide();
        // Deletion waits for the event loop, because close() may be running inside a signal
        // handler that still uses this object.
        deleteLater();
    }
}

// Runs when the screen opens and again when it closes, since the state is a shared instance that
// outlives the screen. Selection and edited item are cleared before the lists, so that listeners
// to the emptied lists do not find a choice pointing into them.
void VaultScreen::resetViewState() {
    auto& state = VaultViewState::instance();
    state.setSelectedItemId(-1);
    state.setEditedItem(std::nullopt);
    state.setSelectedFolder(std::nullopt);
    state.setItems({});
    state.setFolders({});
    // The search field is not touched here, only the state's copy of its text.
    state.setSearchText(QString());
}

void VaultScreen::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // Texts bound through texts_ are renewed in one go. The shortcuts keep their own texts,
        // and the pseudo folders have their names stored in the view state, so both need a call of
        // their own.
        texts_.apply();
        shortcuts_->applyTexts();
        VaultViewState::instance().renamePseudoFolders();
    }
    // The base class gets every change event, the language change included.
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
