#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace sorvel::ui {

// Locks an unlocked vault, as the toolbar's lock does, once the set number of minutes has passed
// without keyboard or mouse input in the program's windows.
class IdleLock : public QObject {
    Q_OBJECT
public:
    static IdleLock& instance();

    // Watches the application's input from now on.
    void start();

    // Milliseconds of a monotonic clock; tests put their own.
    void setClock(std::function<qint64()> clock);
    // Locks when the time is up; the timer calls it every few seconds.
    void check();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    IdleLock();

    std::function<qint64()> clock_;
    qint64 lastInput_ = 0;
    QTimer tick_;
    bool started_ = false;
};

} // namespace sorvel::ui
