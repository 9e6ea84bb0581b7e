/*
 * Measures the time since the last input and requests a lock when it reaches the set minutes.
 * start installs an application-wide event filter that stamps lastInput_, and a timer calls check
 * to compare the stamp with clock_.
 */
#include "IdleLock.h"

#include "AppEvents.h"
#include "SecurityPrefs.h"
#include "SessionState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

namespace sorvel::ui {

IdleLock& IdleLock::instance() {
    static IdleLock* lock = new IdleLock;
    return *lock;
}

IdleLock::IdleLock() {
    clock_ = [] {
        // Starts counting at the first call; only differences between readings matter.
        static QElapsedTimer since = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return since.elapsed();
    };
    tick_.setInterval(5000);
    connect(&tick_, &QTimer::timeout, this, &IdleLock::check);
    // Each unlock starts a fresh wait.
    connect(&app::AppEvents::instance(), &app::AppEvents::LockRequested, this, [this] { lastInput_ = clock_(); });
}

void IdleLock::start() {
    if (started_)
        return;
    started_ = true;
    lastInput_ = clock_();
    qApp->installEventFilter(this);
    tick_.start();
}

void IdleLock::setClock(std::function<qint64()> clock) {
    clock_ = std::move(clock);
    // A new clock may count from another zero, so the old stamp would be meaningless against it.
    lastInput_ = clock_();
}

void IdleLock::check() {
    const int minutes = app::SecurityPrefs::idleLockMinutes();
    if (minutes <= 0 || !app::SessionState::instance().currentUser)
        return;
    // For 10 minutes the limit is 600000 ms, and 599999 still waits. The check runs every 5
    // seconds, so the lock can come that much later.
    if (clock_() - lastInput_ < qint64(minutes) * 60 * 1000)
        return;
    // Without this the next tick could request the lock again.
    lastInput_ = clock_();
    app::AppEvents::instance().fireLockRequested();
}

bool IdleLock::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    // Sent before a key press that a shortcut may consume, so shortcut keys count as input too.
    case QEvent::ShortcutOverride:
        lastInput_ = clock_();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace sorvel::ui
