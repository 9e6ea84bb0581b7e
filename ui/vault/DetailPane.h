#pragma once

#include <QString>
#include <QWidget>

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

private:
    void goBack();
    void open(const QString& name);

    app::PageStack* stack_;
    QString current_ = QStringLiteral("item_null");
};

} // namespace sorvel::ui
