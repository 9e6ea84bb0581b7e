#include "StartApplication.h"

#include "Preferences.h"
#include "PrivateFiles.h"
#include "ScreenFit.h"
#include "SorvelApp.h"
#include "StateContainer.h"

#include <QApplication>
#include <QDebug>

#include <sqlite3.h>

namespace sorvel::app {

int startApplication(int argc, char** argv, const std::function<void()>& wire) {
    QApplication::setApplicationName(QStringLiteral("Sorvel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication application(argc, argv);

    // Each vault connection lives on one worker thread and is used only there,
    // so SQLite's multi-thread mode is enough and avoids per-call locking.
    if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK) {
        qCritical() << "SQLite could not be initialised";
        return 1;
    }

    // Whatever an older version or a looser umask left readable by others.
    PrivateFiles::tightenDataFolder();
    movePreferencesFromOldPlace();

    StateContainer::instance();
    if (wire)
        wire();

    SorvelApp window;
    window.resize(QSize(1280, 860).boundedTo(roomForContent(&window)));
    window.show();
    return application.exec();
}

} // namespace sorvel::app
