/*
 * Defines the logging category that the sync code's messages go through.
 */
#include "SyncLog.h"

namespace sorvel::sync {
Q_LOGGING_CATEGORY(lcSync, "sorvel.sync")
}
