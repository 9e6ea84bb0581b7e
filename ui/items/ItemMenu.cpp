/*
 * Builds an item's menu to suit its state and carries out the chosen entry. variantOf decides
 * which entries open adds; most of them call run with a copy of the item and a code, while "View"
 * goes straight to the list pane. run sends moves and restores to the store, leaves deletion to a
 * dialog and announces an edit as an application event.
 */
#include "ItemMenu.h"

#include "AppEvents.h"
#include "DeleteItemDialog.h"
#include "ItemStore.h"
#include "StorageConstants.h"
#include "Translations.h"
#include "vault/Detach.h"
#include "vault/ItemListPane.h"
#include "vault/MenuLook.h"

#include <QMenu>
#include <QPointer>

namespace sorvel::ui {

namespace {

// "View" does what a click on the tile does; the menu's parent is the list
// pane (or lies inside it).
void viewItem(qint64 id, QWidget* from) {
    // Starts with the widget itself and climbs until it meets a list pane. A null widget, or one
    // outside a pane, ends the loop with nothing chosen.
    for (QWidget* w = from; w; w = w->parentWidget())
        if (auto* pane = qobject_cast<ItemListPane*>(w)) {
            pane->chooseItem(id);
            return;
        }
}

} // namespace

ItemMenu::Variant ItemMenu::variantOf(const storage::ItemRecord& item) {
    // Tested first, so a trashed item without a folder gets the trash menu.
    if (item.status == storage::STATUS_TRASHED)
        return Variant::Trash;
    if (item.classId == storage::NO_FOLDER_ID)
        return Variant::NoFolder;
    return Variant::Normal;
}

QMenu* ItemMenu::open(const storage::ItemRecord& item, MenuKind kind, const QPoint& globalPos,
                      QWidget* parent) {
    if (!item.id)
        return nullptr;
    QMenu* menu = MenuLook::create(kind, parent);
    menu->setAccessibleName(app::tr("menu_for").replace(QStringLiteral("{0}"), item.name));
    // Becomes null if the parent is destroyed while the menu is open, so the actions never hold a
    // dangling pointer.
    QPointer<QWidget> anchor(parent);
    const bool popup = kind == MenuKind::Popup;
    auto entry = [&](const QString& label, const QString& code, Symbol symbol) {
        // The item is copied because the action outlives this call; it shows the item as it was
        // when the menu opened.
        MenuLook::addEntry(menu, label, code, popup ? std::optional(symbol) : std::nullopt,
                           [item, code, anchor] { run(item, code, anchor); });
    };
    const Variant variant = variantOf(item);
    if (!popup) {
        const qint64 id = *item.id;
        // Bypasses the helper because run has no code for viewing.
        MenuLook::addEntry(menu, QStringLiteral("View"), QStringLiteral("View"), std::nullopt,
                           [id, anchor] { viewItem(id, anchor); });
        if (variant == Variant::Trash) {
            entry(QStringLiteral("Restore"), QStringLiteral("5"), Symbol::Restore);
        } else {
            entry(QStringLiteral("Edit"), QStringLiteral("1"), Symbol::Edit);
        }
        entry(QStringLiteral("Delete"), QStringLiteral("2"), Symbol::Trash);
        // Items in the trash or without a folder get no entries for moving.
        if (variant == Variant::Normal) {
            entry(QStringLiteral("Up"), QStringLiteral("3"), Symbol::ArrowUp);
            entry(QStringLiteral("Down"), QStringLiteral("4"), Symbol::ArrowDown);
        }
    } else {
        if (variant == Variant::Trash)
            entry(app::tr("restore"), QStringLiteral("5"), Symbol::Restore);
        else
            entry(app::tr("edit"), QStringLiteral("1"), Symbol::Edit);
        entry(app::tr("delete"), QStringLiteral("2"), Symbol::Trash);
        if (variant == Variant::Normal) {
            entry(app::tr("move_up"), QStringLiteral("3"), Symbol::ArrowUp);
            entry(app::tr("move_down"), QStringLiteral("4"), Symbol::ArrowDown);
        }
    }
    MenuLook::show(menu, kind, globalPos);
    return menu;
}

void ItemMenu::run(const storage::ItemRecord& item, const QString& code, QWidget* parent) {
    if (!item.id)
        return;
    const qint64 id = *item.id;
    if (code == QLatin1String("3")) {
        // An item at order 1, or without an order, is already at the top, so the store is not
        // asked.
        if (item.order.value_or(0) > 1)
            detach(storage::ItemStore::moveItemUp(item), "moving an item up");
    } else if (code == QLatin1String("4")) {
        detach(storage::ItemStore::moveItemDown(item), "moving an item down");
    } else if (code == QLatin1String("1")) {
        // The editor is not opened here: whoever listens to the event does it, and parent plays no
        // part.
        app::AppEvents::instance().fireEditItemRequested(id);
    } else if (code == QLatin1String("2")) {
        (new DeleteItemDialog(id, parent))->present();
    } else if (code == QLatin1String("5")) {
        detach(storage::ItemStore::restoreItem(id), "restoring an item");
    }
}

} // namespace sorvel::ui
