#include "Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcPreferences, "sorvel.core")

const QString kName = QStringLiteral("Sorvel");
} // namespace

QSettings preferences() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kName, kName);
}

void movePreferencesFromOldPlace() {
    const QString now = preferences().fileName();
    // Where the file went while no organisation was named.
    const QString old = QSettings(QSettings::NativeFormat, QSettings::UserScope, QString(),
                                  QCoreApplication::applicationName())
                            .fileName();
    if (old == now || !QFileInfo::exists(old) || QFileInfo::exists(now))
        return;
    if (!QDir().mkpath(QFileInfo(now).absolutePath()) || !QFile::rename(old, now)) {
        qCWarning(lcPreferences) << "the preferences could not be moved to" << now;
        return;
    }
    // The old folder goes too, if nothing else is left in it.
    QDir().rmdir(QFileInfo(old).absolutePath());
}

} // namespace sorvel::app
