/*
 * Starts a coroutine and lets it run on unwatched; whatever it throws, a standard exception or
 * not, ends as a logged warning that names the task.
 */
#include "Detach.h"

#include <exception>

namespace sorvel::ui {

Q_LOGGING_CATEGORY(lcVaultActions, "sorvel.ui")

namespace {
// The label is kept as a bare pointer until the task ends, so pass a string literal.
QCoro::Task<void> guarded(QCoro::Task<void> running, const char* label) {
    try {
        co_await std::move(running);
    } catch (const std::exception& e) {
        qCWarning(lcVaultActions) << label << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcVaultActions) << label << "failed";
    }
}
} // namespace

void detach(QCoro::Task<void> task, const char* what) {
    guarded(std::move(task), what);
}

} // namespace sorvel::ui
