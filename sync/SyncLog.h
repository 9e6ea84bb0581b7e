/*
 * Declares the sync logging category for files that write to it.
 */
#pragma once

#include <QLoggingCategory>

namespace sorvel::sync {
Q_DECLARE_LOGGING_CATEGORY(lcSync)
}
