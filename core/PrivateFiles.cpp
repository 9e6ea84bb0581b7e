/*
 * Keeps the data folder and its contents to the owner by setting modes explicitly rather than
 * relying on the umask. Single paths are handled as they come into use, and tightenDataFolder()
 * walks the whole tree. Every mode change goes through restrict(), which only logs a failure, so
 * true from makeFolder() means that the folder exists, not that its mode was changed.
 */
#include "PrivateFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcFiles, "sorvel.app")

constexpr QFile::Permissions FOLDER_MODE = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions FILE_MODE = QFile::ReadOwner | QFile::WriteOwner;

void restrict(const QString& path, QFile::Permissions mode) {
    if (!QFile::setPermissions(path, mode))
        qCWarning(lcFiles).noquote() << "could not make private:" << QDir::toNativeSeparators(path);
}
} // namespace

QString PrivateFiles::dataFolder() {
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

bool PrivateFiles::makeFolder(const QString& path) {
    if (!QDir().mkpath(path))
        return false;
    const QString top = dataFolder();
    // Cleaned so that a trailing slash, as in "log/", cannot make the first step up return the
    // same folder.
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    restrict(folder, FOLDER_MODE);
    // Parents inside the data folder, and the data folder itself.
    while (folder.startsWith(top + QLatin1Char('/'))) {
        // For top/a/b this restricts a, then top, where the slash in the prefix test ends the
        // loop.
        folder = QFileInfo(folder).absolutePath();
        restrict(folder, FOLDER_MODE);
    }
    return true;
}

void PrivateFiles::makeFile(const QString& path) {
    const QFileInfo info(path);
    // Setting permissions follows a link and would change its target.
    if (info.exists() && !info.isSymLink())
        restrict(path, FILE_MODE);
}

void PrivateFiles::tightenDataFolder() {
    const QString top = dataFolder();
    if (!QFileInfo(top).isDir())
        return;
    restrict(top, FOLDER_MODE);
    QDirIterator entries(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        if (entry.isSymLink())
            continue;
        restrict(entry.filePath(), entry.isDir() ? FOLDER_MODE : FILE_MODE);
    }
}

} // namespace sorvel::app
