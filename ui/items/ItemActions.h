#pragma once

#include <QtGlobal>

class QWidget;

namespace sorvel::ui {

// Asks the user whether to trash (or, from the trash, delete for good) the
// item, and does it.
void requestItemDeletion(qint64 itemId, QWidget* parent);

} // namespace sorvel::ui
