/*
 * Turns D-Bus signals about sleep, session lock and screen savers into lock requests. The
 * constructor subscribes to what each connected bus offers and counts the successes in listening_.
 * The slots pass on only the signals that announce a start, and lock decides from the setting and
 * the signed-in user whether to act.
 */
#include "SessionLockWatcher.h"

#include "AppEvents.h"
#include "SecurityPrefs.h"
#include "SessionState.h"

#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QLoggingCategory>

#include <unistd.h>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcGuards, "sorvel.ui")

const QString kLogin = QStringLiteral("org.freedesktop.login1");
} // namespace

SessionLockWatcher::SessionLockWatcher(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : QObject(parent) {
    if (systemBus.isConnected()) {
        if (systemBus.connect(kLogin, QStringLiteral("/org/freedesktop/login1"),
                              QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                              this, SLOT(onPrepareForSleep(bool))))
            ++listening_;
        // Only this program's own session: another user's lock is not ours.
        QDBusInterface manager(kLogin, QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("org.freedesktop.login1.Manager"), systemBus);
        // Asks the login manager which session this process belongs to and waits for the answer.
        // If the call fails, as for a process outside any session, the Lock signal is not
        // subscribed.
        const QDBusReply<QDBusObjectPath> session =
            manager.isValid() ? manager.call(QStringLiteral("GetSessionByPID"), quint32(::getpid()))
                              : QDBusReply<QDBusObjectPath>();
        if (session.isValid() &&
            systemBus.connect(kLogin, session.value().path(), QStringLiteral("org.freedesktop.login1.Session"),
                              QStringLiteral("Lock"), this, SLOT(onSessionLock())))
            ++listening_;
    }
    if (sessionBus.isConnected()) {
        // Interface and object path of each signal. The freedesktop interface is listed with two
        // paths because screen savers differ in which one they use.
        const std::pair<const char*, const char*> savers[] = {
            {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
            {"org.freedesktop.ScreenSaver", "/ScreenSaver"},
            {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
        };
        for (const auto& [name, path] : savers) {
            // The signal is subscribed whether or not a screen saver runs yet: one may start later.
            if (sessionBus.connect(QString(), QString::fromLatin1(path), QString::fromLatin1(name),
                                   QStringLiteral("ActiveChanged"), this, SLOT(onScreenSaverActive(bool))))
                ++listening_;
        }
    }
    if (listening_ == 0)
        qCInfo(lcGuards) << "no session bus or login manager: the vault does not lock with the screen";
}

void SessionLockWatcher::startDefault() {
    // The first call creates the watcher; later calls find it and do nothing.
    static SessionLockWatcher* watcher =
        new SessionLockWatcher(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    Q_UNUSED(watcher);
}

// login1 sends true before the sleep and false after waking; only the first locks.
void SessionLockWatcher::onPrepareForSleep(bool starting) {
    if (starting)
        lock("the machine is going to sleep");
}

void SessionLockWatcher::onSessionLock() {
    lock("the session is locked");
}

// The signal also comes with false when the screen saver ends, which must not lock.
void SessionLockWatcher::onScreenSaverActive(bool active) {
    if (active)
        lock("the screen is locked");
}

void SessionLockWatcher::lock(const char* why) {
    // The setting is read at each signal, so a change takes effect without subscribing again.
    // Without a signed-in user there is nothing to lock.
    if (!app::SecurityPrefs::lockWithSession() || !app::SessionState::instance().currentUser)
        return;
    qCInfo(lcGuards) << "locking the vault:" << why;
    app::AppEvents::instance().fireLockRequested();
}

} // namespace sorvel::ui
