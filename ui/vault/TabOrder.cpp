#include "TabOrder.h"

#include <QList>
#include <QWidget>

namespace sorvel::ui {

void arrangeTabOrder(QWidget* search, std::initializer_list<QWidget*> panes) {
    // Qt moves the second of a pair next to the first, and only between
    // widgets that take focus.
    QWidget* window = search->window();
    QWidget* last = window->previousInFocusChain();
    while (last != window && last->focusPolicy() == Qt::NoFocus)
        last = last->previousInFocusChain();
    QWidget::setTabOrder(last, search);

    QWidget* previous = search;
    for (QWidget* pane : panes) {
        QList<QWidget*> controls;
        for (QWidget* w = pane->nextInFocusChain(); w != pane; w = w->nextInFocusChain())
            if (w->focusPolicy() != Qt::NoFocus && pane->isAncestorOf(w))
                controls << w;
        for (QWidget* control : controls) {
            QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
}

} // namespace sorvel::ui
