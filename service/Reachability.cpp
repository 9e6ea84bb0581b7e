#include "Reachability.h"

#include <QNetworkInformation>

namespace sorvel::service {

bool PlatformReachability::hasConnection() {
    static const bool loaded = QNetworkInformation::loadDefaultBackend();
    QNetworkInformation* info = loaded ? QNetworkInformation::instance() : nullptr;
    // Without a backend we cannot tell, so the request may go and fail on its own.
    if (!info)
        return true;
    return info->reachability() != QNetworkInformation::Reachability::Disconnected;
}

} // namespace sorvel::service
