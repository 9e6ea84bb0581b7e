/*
 * Keeps pages in the order they were pushed, so the one with the highest index is the top.
 */
#include "PageStack.h"

namespace sorvel::app {

PageStack::PageStack(QWidget* parent)
    : QStackedWidget(parent) {}

void PageStack::push(QWidget* page) {
    addWidget(page);
    setCurrentWidget(page);
}

void PageStack::pop() {
    if (count() <= 1)
        return;
    QWidget* page = widget(count() - 1);
    removeWidget(page);
    page->deleteLater();
    setCurrentIndex(count() - 1);
}

void PageStack::replaceTop(QWidget* page) {
    if (QWidget* old = top()) {
        removeWidget(old);
        // Deferred because the call may come from a signal of the old page itself, as in
        // StartPage::openSignIn().
        old->deleteLater();
    }
    push(page);
}

// If page is not in the stack, popping ends at the bottom page.
void PageStack::popUntil(QWidget* page) {
    while (count() > 1 && top() != page)
        pop();
}

QWidget* PageStack::top() const {
    return count() ? widget(count() - 1) : nullptr;
}

} // namespace sorvel::app
