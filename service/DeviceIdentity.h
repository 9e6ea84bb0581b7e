#pragma once

#include <QString>

namespace sorvel::service {

// This computer as the service sees it; read once per process.
struct DeviceIdentity {
    QString computerName;
    QString systemGuid;
    QString osRelease;

    static const DeviceIdentity& current();
    // Another identity for the rest of the process: the harnesses run many
    // simulated computers on one machine, and the service keeps one session
    // per account and computer.
    static void replace(DeviceIdentity identity);
};

} // namespace sorvel::service
