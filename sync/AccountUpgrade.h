#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace sorvel::sync {

// Upgrades the signed-in account from the original protection to hardened
// protection (docs/hardened-accounts.md): a pass first, then every folder,
// item and file re-encrypted and staged on the service, one switch there, and
// this computer's vault converted in place. A failure or a kill before the
// switch leaves the account as it was; after it, the next unlock finishes
// what this computer had not.
class AccountUpgrade {
public:
    using Progress = std::function<void(const QString& text)>;
    // None when the account is hardened now; otherwise the translated text to
    // show (the details went to the debug console and the file log).
    static QCoro::Task<std::optional<QString>> harden(Progress progress = {});

    // Staged files are written here, inside the user's folder, before they go.
    static QString stagingFolder();
};

} // namespace sorvel::sync
