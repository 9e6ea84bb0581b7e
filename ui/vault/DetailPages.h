#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace sorvel::ui {

// What a page of the detail pane may call back: the editor pages close through
// these; the read-only page gets none.
struct DetailPageCallbacks {
    std::function<void()> cancel;
    std::function<void()> saved;
};

using DetailPageFactory = std::function<QWidget*(const DetailPageCallbacks& callbacks, QWidget* parent)>;

// The pages of the detail pane by name ("item_detail", "item_new",
// "item_edit"). The pane builds its pages through this table only, so a page
// is plugged in by adding it to the table in DetailPages.cpp (or by
// registering it at run time) without touching the pane.
class DetailPages {
public:
    static void registerPage(const QString& name, DetailPageFactory factory);
    // The registered page, or a plain placeholder naming the page when none is.
    static QWidget* create(const QString& name, const DetailPageCallbacks& callbacks, QWidget* parent);
};

} // namespace sorvel::ui
