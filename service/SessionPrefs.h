#pragma once

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace sorvel::service {

// What survives a restart: "username" in the preference file, and the session
// token "token" in the platform's credential store. Where no credential store
// answers, the token is kept in memory for this run only, never in a file.
class SessionPrefs {
public:
    static std::optional<QString> username();
    static void setUsername(const QString& email);
    static void removeUsername();

    // When a synchronisation pass last ended with everything in step.
    static std::optional<QDateTime> lastSync();
    static void setLastSync(const QDateTime& when);
    static void removeLastSync();

    static QCoro::Task<std::optional<QString>> token();
    static QCoro::Task<void> setToken(QString token);
    static QCoro::Task<void> removeToken();

    // Tests without a keyring switch the credential store off up front
    // instead of waiting for it to time out.
    static void setCredentialStoreEnabled(bool enabled);
};

} // namespace sorvel::service
