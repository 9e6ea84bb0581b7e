#pragma once

#include "SessionState.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace sorvel::service {

// Asks the service for the newest version once per start and keeps the answer
// (also the help page's address) in SessionState::updateInfo.
class UpdateCheck {
public:
    static constexpr const char* kOwnVersion = "1.0";

    // The answer when it names a newer version than this program's; none when
    // the check failed, the answer is unreadable, or nothing is newer.
    static QCoro::Task<std::optional<app::VersionInfo>> checkForUpdate();

    // Both texts read as decimal numbers ("1.10" is 1.1); a text that is not a
    // decimal number (such as "1.0.1") is never newer.
    static bool isNewer(const QString& version, const QString& own = QString::fromLatin1(kOwnVersion));
    // Only web pages are opened from addresses the service sends.
    static bool isWebUrl(const QString& url);
};

} // namespace sorvel::service
