#include "VaultShortcuts.h"

#include "AppEvents.h"
#include "FolderPane.h"
#include "ItemListPane.h"
#include "ShortcutKeys.h"
#include "ShortcutsDialog.h"
#include "TileList.h"
#include "Translations.h"
#include "VaultScreen.h"
#include "VaultViewState.h"
#include "detail/DetailPane.h"
#include "folders/FolderMenu.h"
#include "items/ItemMenu.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QShortcut>

namespace sorvel::ui {

VaultShortcuts::VaultShortcuts(VaultScreen* screen)
    : QObject(screen)
    , screen_(screen)
    , search_(screen->findChild<QLineEdit*>(QStringLiteral("search")))
    , folders_(screen->folderPane()->list())
    , items_(screen->itemListPane()->list()) {
    // Keys for the whole screen work wherever its focus is, and nowhere while
    // a page above it (the settings) or a dialog has the keyboard.
    const auto whole = [&](const QList<QKeySequence>& keys, std::function<void()> action) {
        add(keys, screen_, Qt::WidgetWithChildrenShortcut, std::move(action));
    };
    whole(keys::search(), [this] {
        search_->setFocus(Qt::ShortcutFocusReason);
        search_->selectAll();
    });
    whole(keys::searchAll(), [this] { press(QStringLiteral("search_all"), false); });
    whole(keys::newItem(), [this] { press(QStringLiteral("new_item"), false); });
    whole(keys::newFolder(), [this] { press(QStringLiteral("new_folder"), false); });
    whole(keys::edit(), [this] { press(QStringLiteral("edit_item"), true); });
    // A text field with the keyboard copies its own selection: it takes the
    // key before the screen sees it.
    whole(keys::copyPassword(), [this] { press(QStringLiteral("copy_password"), true); });
    whole(keys::copyLogin(), [this] { press(QStringLiteral("copy_login_name"), true); });
    whole(keys::openLink(), [this] { press(QStringLiteral("open_link"), true); });
    whole(keys::lock(), [] { app::AppEvents::instance().fireLockRequested(); });
    whole(keys::sync(), [this] { press(QStringLiteral("sync_vault"), false); });
    whole(keys::shortcutList(), [this] { openShortcutList(); });

    // Keys on a row belong to the list that has the keyboard: elsewhere
    // Delete and Alt+arrows edit text.
    for (TileListView* list : {folders_, items_}) {
        add(keys::trash(), list, Qt::WidgetShortcut, [this, list] { listKey(list, QStringLiteral("2")); });
        add(keys::moveUp(), list, Qt::WidgetShortcut, [this, list] { listKey(list, QStringLiteral("3")); });
        add(keys::moveDown(), list, Qt::WidgetShortcut, [this, list] { listKey(list, QStringLiteral("4")); });
    }
    // Back to the items from a closed editor, not wherever the toolkit's
    // focus chain happens to lead.
    connect(screen_->detailPane(), &DetailPane::editorClosed, this, [this](bool hadKeyboard) {
        if (hadKeyboard)
            items_->setFocus(Qt::OtherFocusReason);
    });
    // The row the keyboard is on follows the item chosen elsewhere (a new
    // item once saved, a click), after the list has been rebuilt for it.
    connect(&VaultViewState::instance(), &VaultViewState::selectedItemIdChanged, this, [this] {
        QMetaObject::invokeMethod(this, [this] {
            const qint64 id = VaultViewState::instance().selectedItemId();
            QAbstractItemModel* model = items_->model();
            for (int row = 0; id >= 0 && row < model->rowCount(); ++row)
                if (model->index(row, 0).data(tiles::IdRole).toLongLong() == id) {
                    items_->setCurrentIndex(model->index(row, 0));
                    return;
                }
        }, Qt::QueuedConnection);
    });
    search_->installEventFilter(this);
    items_->installEventFilter(this);
    screen_->installEventFilter(this);
    applyTexts();
}

void VaultShortcuts::add(const QList<QKeySequence>& keys, QWidget* scope, Qt::ShortcutContext context,
                         std::function<void()> action) {
    auto* shortcut = new QShortcut(scope);
    shortcut->setKeys(keys);
    shortcut->setContext(context);
    connect(shortcut, &QShortcut::activated, this, std::move(action));
}

bool VaultShortcuts::press(const QString& objectName, bool inDetail) {
    QWidget* root = inDetail ? screen_->detailPane()->topPage() : screen_;
    auto* button = root ? root->findChild<QAbstractButton*>(objectName) : nullptr;
    // The screen's own buttons count while a narrow window keeps them in a
    // closed drawer; the detail's only while its page shows them.
    if (!button || !button->isEnabled() || (inDetail && !button->isVisibleTo(screen_)))
        return false;
    button->click();
    return true;
}

void VaultShortcuts::listKey(TileListView* list, const QString& code) {
    const QModelIndex current = list->currentIndex();
    if (!current.isValid() || !current.data(tiles::HasMenuRole).toBool())
        return;
    const qint64 id = current.data(tiles::IdRole).toLongLong();
    const auto& state = VaultViewState::instance();
    if (list == folders_) {
        for (const auto& folder : state.folders())
            if (folder.id == id)
                FolderMenu::run(folder, code, screen_);
        return;
    }
    for (const auto& item : state.items()) {
        if (item.id != id)
            continue;
        // Moves are offered only for items of a real folder, as in the menu.
        if (code != QLatin1String("2") && ItemMenu::variantOf(item) != ItemMenu::Variant::Normal)
            return;
        ItemMenu::run(item, code, screen_);
        return;
    }
}

void VaultShortcuts::openShortcutList() {
    (new ShortcutsDialog(screen_))->present();
}

void VaultShortcuts::applyTexts() {
    const auto tip = [this](const char* objectName, const char* key, const QList<QKeySequence>& keys) {
        if (auto* w = screen_->findChild<QWidget*>(QString::fromLatin1(objectName)))
            w->setToolTip(keys::withKey(app::tr(key), keys));
    };
    tip("search", "search_vault", keys::search());
    tip("search_all", "search_all", keys::searchAll());
    tip("new_item", "new_item", keys::newItem());
    tip("new_folder", "new_folder", keys::newFolder());
    tip("sync_vault", "sync_vault", keys::sync());
    tip("help", "help", keys::shortcutList());
}

bool VaultShortcuts::eventFilter(QObject* watched, QEvent* event) {
    if (watched == screen_ && event->type() == QEvent::Show && !focused_) {
        // Arrow keys work from the start: the folders have the keyboard.
        focused_ = true;
        if (folders_->isVisibleTo(screen_))
            folders_->setFocus(Qt::OtherFocusReason);
        else
            search_->setFocus(Qt::OtherFocusReason);
        return false;
    }
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == search_ && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
        // Escape is the search's own here, before the editor's "leave".
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (!search_->text().isEmpty())
            search_->clear();
        else
            items_->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    if (watched == search_ && event->type() == QEvent::KeyPress && key->key() == Qt::Key_Down &&
        key->modifiers() == Qt::NoModifier) {
        // Down from the search goes on to what it found.
        if (!items_->currentIndex().isValid() && items_->model()->rowCount() > 0)
            items_->setCurrentIndex(items_->model()->index(0, 0));
        items_->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    if (watched == items_ && event->type() == QEvent::KeyPress &&
        (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
        // Enter on the item already shown edits it; on another one it shows it.
        const QModelIndex current = items_->currentIndex();
        if (current.isValid() && current.data(tiles::IdRole).toLongLong() == VaultViewState::instance().selectedItemId() &&
            screen_->detailPane()->currentPage() == QLatin1String("item_detail"))
            return press(QStringLiteral("edit_item"), true);
    }
    return false;
}

} // namespace sorvel::ui
