#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace sorvel::app {

// The signed-in user. The master password stays in memory for the session
// because every encrypted column and attachment is read and written with it.
struct CurrentUser {
    QString email;
    QString masterPassword;
    QString passwordHint;
};

// What the service said about the newest version of the program.
struct VersionInfo {
    std::optional<QString> version;
    std::optional<QString> upgradeUrl;
    std::optional<QString> helpUrl;
    std::optional<qint64> force;
};

// Who is signed in, for the whole life of the process.
class SessionState : public QObject {
    Q_OBJECT
public:
    static SessionState& instance();

    std::optional<CurrentUser> currentUser;
    std::optional<QString> sessionToken;
    // Unlocked without the service (offline unlock): until a pass reaches it, passes say so.
    bool unlockedOffline = false;
    std::optional<VersionInfo> updateInfo;
    bool imageChanged = false;
    bool audioChanged = false;

private:
    SessionState() = default;
};

} // namespace sorvel::app
