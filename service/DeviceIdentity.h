#pragma once

#include <QString>

namespace sorvel::service {

// This computer as the service sees it; read once per process.
struct DeviceIdentity {
    QString computerName;
    QString systemGuid;
    QString osRelease;

    static const DeviceIdentity& current();
};

} // namespace sorvel::service
