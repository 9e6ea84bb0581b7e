#pragma once

#include <initializer_list>

class QWidget;

namespace sorvel::ui {

// Tab runs from the search field through the panes in the order given (the
// controls of each in their own order), and these go last in the window's
// chain: controls a pane makes later (the detail of each item shown) are put
// at the end of it by Qt, so they follow the panes' ones.
void arrangeTabOrder(QWidget* search, std::initializer_list<QWidget*> panes);

} // namespace sorvel::ui
