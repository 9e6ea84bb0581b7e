#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace sorvel::app {
class PageStack;
}

namespace sorvel::ui {

// The right pane: the empty picture at the bottom of a stack, and at most one
// page above it (an item's detail, the new-item page or the edit page).
class DetailPane : public QWidget {
    Q_OBJECT
public:
    explicit DetailPane(QWidget* parent = nullptr);

    QString currentPage() const { return current_; }
    bool canGoBack() const;
    QWidget* topPage() const;

    void showItemDetail();
    void showNewItem();
    void openEditorFor();
    void closeEditor();
    // Whether the page on top holds typed work that leaving would lose.
    bool holdsChanges() const;

signals:
    // The editor went, saved or left; hadKeyboard when the keyboard was in it,
    // and so needs a new place.
    void editorClosed(bool hadKeyboard);

public:
    // Runs proceed at once, or once the user agrees to drop the typed work of
    // the page on top; never when they keep it.
    void confirmLeave(std::function<void()> proceed);

private:
    void editItem(qint64 id);
    void goBack();
    void open(const QString& name);

    app::PageStack* stack_;
    QString current_ = QStringLiteral("item_null");
};

} // namespace sorvel::ui
