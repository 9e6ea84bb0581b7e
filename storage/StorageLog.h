/*
 * Declares the storage logging category for the sources that log.
 */
#pragma once

#include <QLoggingCategory>

namespace sorvel::storage {
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
}
