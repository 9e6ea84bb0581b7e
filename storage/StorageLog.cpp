/*
 * Defines the logging category under which storage messages are written.
 */
#include "StorageLog.h"

namespace sorvel::storage {
Q_LOGGING_CATEGORY(lcStorage, "sorvel.storage")
}
