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

// A page holding typed work that leaving would lose. The pane asks it before
// anything replaces it; only a lock closes it without asking.
class LeaveGuard {
public:
    virtual ~LeaveGuard() = default;
    virtual bool hasChanges() const = 0;
    // Runs proceed at once when nothing would be lost, otherwise only once
    // the user agrees to discard the work.
    virtual void confirmLeave(std::function<void()> proceed) = 0;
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
