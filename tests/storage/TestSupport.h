#pragma once

#include "Preferences.h"
#include "SessionState.h"
#include "SyncHooks.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <sqlite3.h>

#include <exception>
#include <optional>
#include <utility>

namespace sorvel::storage::test {

// Runs a task to its end in a nested event loop and hands back its result or
// rethrows its exception (QCoro::waitFor alone would wait for ever on a throw).
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T> T await(QCoro::Task<T> task) {
    auto wrapped = [](QCoro::Task<T> t) -> QCoro::Task<Outcome<T>> {
        Outcome<T> outcome;
        try {
            outcome.value.emplace(co_await std::move(t));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    };
    auto outcome = QCoro::waitFor(wrapped(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}

// (QCoro tasks cannot carry an exception_ptr directly, hence the wrapper.)
struct Failure {
    std::exception_ptr error;
};

inline void await(QCoro::Task<void> task) {
    auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<Failure> {
        try {
            co_await std::move(t);
        } catch (...) {
            co_return Failure{std::current_exception()};
        }
        co_return Failure{};
    };
    if (auto failure = QCoro::waitFor(wrapped(std::move(task))); failure.error)
        std::rethrow_exception(failure.error);
}

// Process set-up shared by every storage test: the program's name (it places
// the data folder) and SQLite's multi-thread mode, as start-up does.
inline void initStorageTests() {
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK)
        qWarning("SQLite keeps its default serialized mode");
    sqlite3_initialize();
}

// Signs a user in the way the account operations will: session, remembered
// name, open vault.
inline void signIn(const QString& email, const QString& masterPassword) {
    app::SessionState::instance().currentUser = app::CurrentUser{email, masterPassword, QString()};
    app::preferences().setValue(QStringLiteral("username"), email);
    VaultDatabase::closeVault();
    await(VaultDatabase::openVault());
}

inline void signOut() {
    VaultDatabase::closeVault();
    app::SessionState::instance().currentUser.reset();
    app::preferences().remove(QStringLiteral("username"));
    VaultDatabase::worker().waitForDone();
}

// Removes a vault file with its write-ahead log and shared-memory files.
inline void removeVaultFiles(const QString& email) {
    for (const QString& suffix :
         {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-checked")})
        QFile::remove(VaultDatabase::vaultFilePath(email) + suffix);
}

// Records what the stores hand to the synchronisation.
struct SyncRecorder {
    int syncRequests = 0;
    QList<QStringList> folderUploads;
    SyncRecorder() {
        SyncHooks::install([this] { ++syncRequests; },
                           [this](const QStringList& guids) { folderUploads << guids; });
    }
    ~SyncRecorder() { SyncHooks::clear(); }
};

// Lets queued AppEvents deliveries run.
inline void deliverEvents() {
    QCoreApplication::processEvents();
}

} // namespace sorvel::storage::test
