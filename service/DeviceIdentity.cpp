/*
 * Holds one identity per process, read from the operating system on first use; replace()
 * overwrites that same object, so references already handed out by current() show the new values.
 */
#include "DeviceIdentity.h"

#include <QSysInfo>

namespace sorvel::service {

namespace {
DeviceIdentity& identity() {
    static DeviceIdentity identity{QSysInfo::machineHostName(),
                                   QString::fromLatin1(QSysInfo::machineUniqueId()),
                                   QSysInfo::productVersion()};
    return identity;
}
} // namespace

const DeviceIdentity& DeviceIdentity::current() {
    return identity();
}

void DeviceIdentity::replace(DeviceIdentity replacement) {
    identity() = std::move(replacement);
}

} // namespace sorvel::service
