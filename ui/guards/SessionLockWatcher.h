#pragma once

#include <QDBusConnection>
#include <QObject>

namespace sorvel::ui {

// Locks the vault when the desktop session locks its screen or the machine is about to sleep:
// login1's PrepareForSleep and its session's Lock on the system bus, and the screen savers'
// ActiveChanged on the session bus, whichever are there. With none there it says so once in the
// log and does nothing.
class SessionLockWatcher : public QObject {
    Q_OBJECT
public:
    // The buses to listen on; tests give private ones.
    SessionLockWatcher(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent = nullptr);

    // On the machine's own buses, for the life of the program.
    static void startDefault();

    // How many of the signals could be subscribed.
    int listening() const { return listening_; }

private slots:
    void onPrepareForSleep(bool starting);
    void onSessionLock();
    void onScreenSaverActive(bool active);

private:
    void lock(const char* why);

    int listening_ = 0;
};

} // namespace sorvel::ui
