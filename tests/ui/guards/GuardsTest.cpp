/*
 * Drives the clipboard, idle and session-lock guards through their public calls and watches what
 * they do to the clipboard or announce through AppEvents. The guards and preferences are
 * process-wide objects, so init() puts a user and known settings in place before each test or data
 * row, and cleanup() signs that user out and empties the clipboard. Time is never waited for in
 * full: the clipboard test calls expire() itself, the idle test supplies its own clock, and the
 * session test sends signals over a bus it started. Locks are counted with a spy on LockRequested.
 */
#include "AppEvents.h"
#include "SecurityPrefs.h"
#include "SessionState.h"
#include "guards/ClipboardGuard.h"
#include "guards/IdleLock.h"
#include "guards/SessionLockWatcher.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace sorvel;

// The guards of an unattended vault, each with the clock or the bus in the test's hands.
class GuardsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function and each data row, because tests below change these settings
    // and would otherwise pass their values on to the next one.
    void init() {
        app::SessionState::instance().currentUser = app::CurrentUser{"guard@example.org", "master", {}};
        app::SecurityPrefs::setClipboardClearSeconds(app::SecurityPrefs::kClipboardDefault);
        app::SecurityPrefs::setIdleLockMinutes(app::SecurityPrefs::kIdleDefault);
        app::SecurityPrefs::setLockWithSession(true);
    }
    void cleanup() {
        app::SessionState::instance().currentUser.reset();
        QApplication::clipboard()->clear();
    }

    void clipboardIsClearedOnlyWhileItHoldsOurCopy_data() {
        QTest::addColumn<QString>("holds");
        QTest::addColumn<QString>("trigger");
        // Gives nine rows, three clipboard states times three triggers, with names such as "ours
        // at timer".
        for (const char* holds : {"ours", "the user's", "nothing"})
            for (const char* trigger : {"timer", "lock", "sign-out"})
                QTest::addRow("%s at %s", holds, trigger) << holds << trigger;
    }
    void clipboardIsClearedOnlyWhileItHoldsOurCopy() {
        QFETCH(QString, holds);
        QFETCH(QString, trigger);
        ui::ClipboardGuard& guard = ui::ClipboardGuard::instance();
        QClipboard* clipboard = QApplication::clipboard();
        // The second argument marks the text as secret: with true the clipboard data carries the
        // password manager hint, with false, as in clipboardDelayFollowsTheSetting(), it does not.
        guard.copy("s3cret value", true);
        QCOMPARE(clipboard->text(), QString("s3cret value"));
        QCOMPARE(clipboard->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        QVERIFY(guard.pending());
        // The default set in init() is expressed in seconds and delayMs() in milliseconds, so
        // 30000 means 30 seconds.
        QCOMPARE(guard.delayMs(), 30000);
        if (holds == "the user's")
            clipboard->setText("copied by the user");
        else if (holds == "nothing")
            clipboard->clear();

        if (trigger == "timer")
            guard.expire();
        else if (trigger == "lock")
            app::AppEvents::instance().fireLockRequested();
        else
            app::AppEvents::instance().fireSignOutRequested();
        // Lets queued deliveries run before the clipboard is read.
        QCoreApplication::processEvents();
        // Text the user copied afterwards must survive every trigger, yet the guard stops waiting
        // in that case too.
        QCOMPARE(clipboard->text(), holds == "the user's" ? QString("copied by the user") : QString());
        QVERIFY(!guard.pending());
    }

    void clipboardDelayFollowsTheSetting() {
        ui::ClipboardGuard& guard = ui::ClipboardGuard::instance();
        // Zero turns clearing off: the copy is made but nothing is pending afterwards.
        app::SecurityPrefs::setClipboardClearSeconds(0);
        guard.copy("kept", false);
        QVERIFY(!guard.pending());
        QVERIFY(!QApplication::clipboard()->mimeData()->hasFormat("x-kde-passwordManagerHint"));
        app::SecurityPrefs::setClipboardClearSeconds(5000); // out of range: the nearest allowed
        guard.copy("s3cret", true);
        QCOMPARE(guard.delayMs(), app::SecurityPrefs::kClipboardMax * 1000);
    }

    void idleLockCountsOnlyQuietTime() {
        qint64 now = 1000;
        ui::IdleLock& idle = ui::IdleLock::instance();
        idle.start();
        // The lambda holds a reference to the local variable, while the guard outlives this
        // function, so the clock has to be replaced before returning.
        idle.setClock([&now] { return now; });
        QSignalSpy locked(&app::AppEvents::instance(), &app::AppEvents::LockRequested);
        QLineEdit field;
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        const qint64 minute = 60 * 1000;

        const auto checkAfter = [&](qint64 minutes) {
            now += minutes * minute;
            idle.check();
            QCoreApplication::processEvents(); // the lock is announced through the event queue
        };
        checkAfter(14);
        QCOMPARE(locked.size(), 0);
        // Without this restart the next check would see 28 quiet minutes and lock. With it the
        // checks see 14 and then 16 minutes, and the default limit lies between the two.
        QTest::keyClick(&field, Qt::Key_A); // input starts the wait again
        checkAfter(14);
        QCOMPARE(locked.size(), 0);
        checkAfter(2);
        QCOMPARE(locked.size(), 1);

        // Off, or nobody unlocked: never.
        app::SecurityPrefs::setIdleLockMinutes(0);
        checkAfter(600);
        app::SecurityPrefs::setIdleLockMinutes(1);
        // The limit is now one minute and 600 pass, so the missing user is the only thing that
        // holds the lock back.
        app::SessionState::instance().currentUser.reset();
        checkAfter(600);
        QCOMPARE(locked.size(), 1);
        idle.setClock([] { return qint64(0); }); // the test's clock goes with it
    }

    // A private bus stands in for both the system and the session bus.
    void locksWithTheSessionAndBeforeSleep() {
        QProcess daemon;
        // The daemon prints its address on standard output, from which the test reads it to
        // connect.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(5000))
            QSKIP("dbus-daemon is not installed");
        QVERIFY(daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        // Qt keeps connections by name, so two different names are needed to get two separate
        // connections, one listening and one sending.
        QDBusConnection bus = QDBusConnection::connectToBus(address, "guards-watcher");
        QDBusConnection peer = QDBusConnection::connectToBus(address, "guards-peer");
        QVERIFY(bus.isConnected() && peer.isConnected());
        QVERIFY(peer.registerService("org.freedesktop.login1"));

        ui::SessionLockWatcher watcher(bus, bus);
        QVERIFY(watcher.listening() >= 2);
        QSignalSpy locked(&app::AppEvents::instance(), &app::AppEvents::LockRequested);
        const auto emitSignal = [&](const char* path, const char* interface, const char* name, bool value) {
            QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
            message << value;
            QVERIFY(peer.send(message));
        };
        emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
        // Waiting for each count before the next signal ties every lock to the signal that caused
        // it.
        QTRY_COMPARE(locked.size(), 1);
        emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
        QTRY_COMPARE(locked.size(), 2);
        emitSignal("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", true);
        QTRY_COMPARE(locked.size(), 3);
        // Waking up, the screen saver ending, or the setting off: nothing.
        emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false);
        emitSignal("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", false);
        app::SecurityPrefs::setLockWithSession(false);
        emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
        // An absent signal cannot be waited for, so the messages get 300 ms to arrive before the
        // count is checked.
        QTest::qWait(300);
        QCOMPARE(locked.size(), 3);

        QDBusConnection::disconnectFromBus("guards-watcher");
        QDBusConnection::disconnectFromBus("guards-peer");
        daemon.kill();
        // A QProcess destroyed while its program still runs complains and kills it, so the end is
        // awaited here.
        daemon.waitForFinished();

        // No bus at all: nothing to listen to, and nothing breaks.
        ui::SessionLockWatcher alone(QDBusConnection::connectToBus("unix:path=/nonexistent", "none"),
                                     QDBusConnection::connectToBus("unix:path=/nonexistent", "none"));
        QCOMPARE(alone.listening(), 0);
    }
};

// The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(GuardsTest)
#include "GuardsTest.moc"
