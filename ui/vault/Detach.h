#pragma once

#include <QCoroTask>
#include <QLoggingCategory>

namespace sorvel::ui {

Q_DECLARE_LOGGING_CATEGORY(lcVaultActions)

// Lets a store call run on without waiting for it, as the menus and dialogs
// do; a failure reaches only the debug console and never ends the program.
void detach(QCoro::Task<void> task, const char* what);

} // namespace sorvel::ui
