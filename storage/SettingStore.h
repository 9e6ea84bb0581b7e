#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace sorvel::storage {

// Rows of the Setting table by name. Settings never leave this computer: no
// event, no synchronisation.
class SettingStore {
public:
    // The value of the first row with that exact name; none when there is no
    // such row or its value is NULL.
    static QCoro::Task<std::optional<QString>> getSetting(QString name);
    // Updates (and stamps) every row of that name, or adds one without a time stamp.
    static QCoro::Task<void> setSetting(QString name, QString value);
};

} // namespace sorvel::storage
