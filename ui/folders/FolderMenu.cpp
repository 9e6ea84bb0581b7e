/*
 * Builds a folder's menu and carries out the chosen entry. open gives each entry a copy of the
 * folder and a code, and choosing one calls run, which either asks the store to move the folder or
 * presents the edit or delete dialog. Both refuse a folder whose id is missing or not positive.
 */
#include "FolderMenu.h"

#include "DeleteFolderDialog.h"
#include "EditFolderDialog.h"
#include "FolderStore.h"
#include "Translations.h"
#include "vault/Detach.h"
#include "vault/MenuLook.h"

#include <QMenu>
#include <QPointer>

namespace sorvel::ui {

QMenu* FolderMenu::open(const storage::FolderRecord& folder, MenuKind kind, const QPoint& globalPos,
                        QWidget* parent) {
    // Callers must expect null here, for a record without an id as well as for ids of 0 and below.
    if (folder.id.value_or(0) <= 0)
        return nullptr;
    QMenu* menu = MenuLook::create(kind, parent);
    menu->setAccessibleName(app::tr("menu_for").replace(QStringLiteral("{0}"), folder.name));
    // The parent may be destroyed while the menu is open; run then gets a null parent instead of a
    // dangling one.
    QPointer<QWidget> anchor(parent);
    // This helper captures by reference because it is used only inside open. The action it
    // registers runs after open has returned, so that one captures copies.
    auto entry = [&](const QString& label, const QString& code, Symbol symbol) {
        MenuLook::addEntry(menu, label, code, kind == MenuKind::Popup ? std::optional(symbol) : std::nullopt,
                           [folder, code, anchor] { run(folder, code, anchor); });
    };
    if (kind == MenuKind::Context) {
        // The short box speaks plain English in every language.
        entry(QStringLiteral("Edit"), QStringLiteral("1"), Symbol::Edit);
        entry(QStringLiteral("Delete"), QStringLiteral("2"), Symbol::Trash);
        entry(QStringLiteral("Up"), QStringLiteral("3"), Symbol::ArrowUp);
        entry(QStringLiteral("Down"), QStringLiteral("4"), Symbol::ArrowDown);
    } else {
        entry(app::tr("edit"), QStringLiteral("1"), Symbol::Edit);
        entry(app::tr("delete"), QStringLiteral("2"), Symbol::Trash);
        entry(app::tr("move_up"), QStringLiteral("3"), Symbol::ArrowUp);
        entry(app::tr("move_down"), QStringLiteral("4"), Symbol::ArrowDown);
    }
    MenuLook::show(menu, kind, globalPos);
    return menu;
}

void FolderMenu::run(const storage::FolderRecord& folder, const QString& code, QWidget* parent) {
    const qint64 id = folder.id.value_or(0);
    if (id <= 0)
        return; // the trash and "no folder" are not rows
    // A folder at order 1, or without an order, has nothing above it and the request is dropped;
    // order 2 is the first that moves.
    if (code == QLatin1String("3")) {
        if (folder.order.value_or(0) > 1)
            detach(storage::FolderStore::moveFolderUp(folder), "moving a folder up");
    } else if (code == QLatin1String("4")) {
        detach(storage::FolderStore::moveFolderDown(folder), "moving a folder down");
    } else if (code == QLatin1String("1")) {
        (new EditFolderDialog(id, parent))->present();
    } else if (code == QLatin1String("2")) {
        (new DeleteFolderDialog(id, parent))->present();
    }
}

} // namespace sorvel::ui
