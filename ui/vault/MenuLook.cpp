/*
 * Builds, fills and shows a tile's menu in one of two looks. The calls belong in this order:
 * create(), addEntry() for each entry, then show(), which computes the context box's height from
 * the entries it finds. create() and show() must be given the same kind, since style and size are
 * set in different places.
 */
#include "MenuLook.h"

#include <QAction>
#include <QMenu>

namespace sorvel::ui {

// The menu deletes itself when it closes, so callers neither delete it nor show it a second time;
// each opening needs a new one.
QMenu* MenuLook::create(MenuKind kind, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (kind == MenuKind::Context) {
        menu->setObjectName(QStringLiteral("contextMenu"));
        // The border takes one of the padding's pixels on each side.
        menu->setStyleSheet(
            QStringLiteral("QMenu { padding: %1px 0; border: 1px solid palette(mid);"
                           " background: palette(window); }"
                           "QMenu::item { height: %2px; padding: 0 14px; color: palette(text); }"
                           "QMenu::item:selected { background: palette(highlight);"
                           " color: palette(highlighted-text); }")
                .arg(kContextPadding - 1)
                .arg(kContextEntry));
    } else {
        menu->setObjectName(QStringLiteral("popupMenu"));
        // No fixed size goes with this look: the pop-up grows with its translated labels.
        menu->setStyleSheet(
            QStringLiteral("QMenu { padding: 6px 0; border: 1px solid palette(mid);"
                           " background: palette(window); }"
                           "QMenu::item { height: %1px; padding: 0 24px 0 8px; color: palette(text); }"
                           "QMenu::item:selected { background: palette(highlight);"
                           " color: palette(highlighted-text); }"
                           "QMenu::icon { padding-left: 14px; }")
                .arg(kPopupEntry));
    }
    return menu;
}

void MenuLook::addEntry(QMenu* menu, const QString& label, const QString& code, std::optional<Symbol> symbol,
                        std::function<void()> action) {
    QAction* entry = symbol ? menu->addAction(symbolIcon(*symbol, QColor::fromRgba(0xFF2196F3), 20), label)
                            : menu->addAction(label);
    // A prefix and the code form the object name, so an entry can be found without its translated
    // label.
    entry->setObjectName(QStringLiteral("code") + code);
    entry->setData(code);
    // With the menu as context object, the connection and the stored action go when the menu does.
    QObject::connect(entry, &QAction::triggered, menu, std::move(action));
}

void MenuLook::show(QMenu* menu, MenuKind kind, const QPoint& globalPos) {
    if (kind == MenuKind::Context) {
        // Three entries give 2 * 7 + 3 * 40 = 134 pixels. An entry added after this would not fit.
        const int entries = int(menu->actions().size());
        menu->setFixedSize(kContextWidth, 2 * kContextPadding + entries * kContextEntry);
    }
    // popup() returns at once, so code after show() runs while the menu is still open.
    menu->popup(globalPos);
}

} // namespace sorvel::ui
