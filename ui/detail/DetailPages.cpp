/*
 * Maps page names to factories and builds the page asked for. The table fills itself with the
 * built-in pages on first use, and registerPage and create share it, so a later registration
 * affects only pages created after it.
 */
#include "DetailPages.h"

#include "ItemDetailView.h"
#include "editor/ItemEditor.h"

#include <QHash>
#include <QLabel>

namespace sorvel::ui {

namespace {
// The pages that exist; a name missing here shows a placeholder.
QHash<QString, DetailPageFactory> builtInPages() {
    QHash<QString, DetailPageFactory> pages;
    pages.insert(QStringLiteral("item_detail"),
                 [](const DetailPageCallbacks&, QWidget* parent) { return new ItemDetailView(parent); });
    pages.insert(QStringLiteral("item_new"), [](const DetailPageCallbacks& callbacks, QWidget* parent) {
        return new ItemEditor(ItemEditor::Mode::New, callbacks, parent);
    });
    pages.insert(QStringLiteral("item_edit"), [](const DetailPageCallbacks& callbacks, QWidget* parent) {
        return new ItemEditor(ItemEditor::Mode::Edit, callbacks, parent);
    });
    return pages;
}

QHash<QString, DetailPageFactory>& table() {
    static QHash<QString, DetailPageFactory> pages = builtInPages();
    return pages;
}
} // namespace

// Registering a name again replaces its factory, built-in ones included.
void DetailPages::registerPage(const QString& name, DetailPageFactory factory) {
    table().insert(name, std::move(factory));
}

QWidget* DetailPages::create(const QString& name, const DetailPageCallbacks& callbacks, QWidget* parent) {
    QWidget* page = nullptr;
    // An empty factory, or one that returns null, counts as no page and ends in the placeholder
    // below.
    if (auto it = table().constFind(name); it != table().constEnd() && *it)
        page = (*it)(callbacks, parent);
    if (!page) {
        auto* placeholder = new QLabel(parent);
        placeholder->setAlignment(Qt::AlignCenter);
        page = placeholder;
    }
    // Overrides any object name the page gave itself.
    page->setObjectName(name);
    return page;
}

} // namespace sorvel::ui
