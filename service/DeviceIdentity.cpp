#include "DeviceIdentity.h"

#include <QSysInfo>

namespace sorvel::service {

const DeviceIdentity& DeviceIdentity::current() {
    static const DeviceIdentity identity{QSysInfo::machineHostName(),
                                         QString::fromLatin1(QSysInfo::machineUniqueId()),
                                         QSysInfo::productVersion()};
    return identity;
}

} // namespace sorvel::service
