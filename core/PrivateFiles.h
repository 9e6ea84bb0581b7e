#pragma once

#include <QString>

namespace sorvel::app {

// The program's data folder holds the vault (password digest and all cipher
// text) and the logs: it is the user's alone, whatever the umask says.
// Folders are made 0700 and files 0600.
class PrivateFiles {
public:
    // The application data folder.
    static QString dataFolder();
    // Creates the folder with its parents; it, and every parent up to the
    // data folder, is made private. False when it could not be created.
    static bool makeFolder(const QString& path);
    // Makes an existing file private; does nothing for a missing one.
    static void makeFile(const QString& path);
    // The data folder and everything below it made private, as it may have
    // been created by an older version under a looser umask. Symbolic links
    // are left alone.
    static void tightenDataFolder();
};

} // namespace sorvel::app
