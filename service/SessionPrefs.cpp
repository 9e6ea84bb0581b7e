#include "SessionPrefs.h"

#include "Preferences.h"

#include <QCoroSignal>
#include <QLoggingCategory>
#include <QSettings>

#include <qt6keychain/keychain.h>

namespace sorvel::service {

namespace {
Q_LOGGING_CATEGORY(lcPrefs, "sorvel.service")

const QString kService = QStringLiteral("Sorvel");
const QString kTokenKey = QStringLiteral("token");

struct TokenMemory {
    bool storeUsable = true;
    std::optional<QString> token;
};

TokenMemory& memory() {
    static TokenMemory m;
    return m;
}

// The application's own preference store, shared with the storage layer,
// which reads "username" to find the user's folder.
QSettings preferences() {
    return app::preferences();
}

// Runs a keychain job to its end. A store that does not answer is not asked
// again this run: every later call would wait for the same time-out.
QCoro::Task<bool> runJob(QKeychain::Job* job) {
    job->setAutoDelete(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    const QKeychain::Error error = job->error();
    job->deleteLater();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound)
        co_return true;
    qCWarning(lcPrefs) << "credential store unavailable, keeping the token in memory:" << int(error);
    memory().storeUsable = false;
    co_return false;
}
} // namespace

void SessionPrefs::setCredentialStoreEnabled(bool enabled) {
    memory().storeUsable = enabled;
}

std::optional<QString> SessionPrefs::username() {
    const QVariant v = preferences().value(QStringLiteral("username"));
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

void SessionPrefs::setUsername(const QString& email) {
    QSettings p = preferences();
    p.setValue(QStringLiteral("username"), email);
    p.sync();
}

void SessionPrefs::removeUsername() {
    QSettings p = preferences();
    p.remove(QStringLiteral("username"));
    p.sync();
}

std::optional<QDateTime> SessionPrefs::lastSync() {
    const QDateTime when = preferences().value(QStringLiteral("lastSync")).toDateTime();
    if (!when.isValid())
        return std::nullopt;
    return when;
}

void SessionPrefs::setLastSync(const QDateTime& when) {
    QSettings p = preferences();
    p.setValue(QStringLiteral("lastSync"), when.toUTC());
    p.sync();
}

void SessionPrefs::removeLastSync() {
    QSettings p = preferences();
    p.remove(QStringLiteral("lastSync"));
    p.sync();
}

QCoro::Task<std::optional<QString>> SessionPrefs::token() {
    if (memory().storeUsable) {
        auto* job = new QKeychain::ReadPasswordJob(kService);
        job->setKey(kTokenKey);
        job->setInsecureFallback(false);
        if (co_await runJob(job)) {
            if (job->error() == QKeychain::EntryNotFound)
                co_return std::nullopt;
            co_return job->textData();
        }
    }
    // A copy: returning the stored value itself would move it out of memory (the task takes an
    // lvalue it is given by moving from it).
    co_return std::optional<QString>(memory().token);
}

QCoro::Task<void> SessionPrefs::setToken(QString token) {
    memory().token = token;
    if (!memory().storeUsable)
        co_return;
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(kTokenKey);
    job->setInsecureFallback(false);
    job->setTextData(token);
    co_await runJob(job);
}

QCoro::Task<void> SessionPrefs::removeToken() {
    memory().token.reset();
    if (!memory().storeUsable)
        co_return;
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(kTokenKey);
    job->setInsecureFallback(false);
    co_await runJob(job);
}

} // namespace sorvel::service
