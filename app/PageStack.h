#pragma once

#include <QStackedWidget>

namespace sorvel::app {

// A stack of pages: the top one is shown, the ones below stay alive and
// uncovered again when the top is popped. The stack owns its pages.
class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent = nullptr);

    void push(QWidget* page);
    // Removes and deletes the top page; the bottom page is never popped.
    void pop();
    // Removes and deletes the top page, then pushes the new one.
    void replaceTop(QWidget* page);
    // Pops every page above `page`.
    void popUntil(QWidget* page);
    QWidget* top() const;
    int depth() const { return count(); }
};

} // namespace sorvel::app
