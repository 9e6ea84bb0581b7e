#pragma once

#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>

#include <exception>
#include <optional>

namespace sorvel::ui {

Q_DECLARE_LOGGING_CATEGORY(lcVaultActions)

// Lets a store call run on without waiting for it, as the menus and dialogs
// do; a failure reaches only the debug console and never ends the program.
void detach(QCoro::Task<void> task, const char* what);

// Reads the record a dialog shows without waiting, and hands it to loaded
// while the dialog is still open; a failed read reaches only the debug console.
template <typename Dialog, typename Record>
void readFor(Dialog* dialog, QCoro::Task<std::optional<Record>> read,
             void (Dialog::*loaded)(std::optional<Record>), const char* what) {
    [](QPointer<Dialog> dialog, QCoro::Task<std::optional<Record>> read,
       void (Dialog::*loaded)(std::optional<Record>), const char* what) -> QCoro::Task<void> {
        std::optional<Record> record;
        try {
            record = co_await std::move(read);
        } catch (const std::exception& e) {
            qCWarning(lcVaultActions).nospace() << "reading " << what << " failed: " << e.what();
            co_return;
        }
        if (dialog)
            (dialog.data()->*loaded)(std::move(record));
    }(dialog, std::move(read), loaded, what);
}

} // namespace sorvel::ui
