#pragma once

#include <QObject>
#include <QTimer>

namespace sorvel::ui {

// What the program copies goes through here: onto the clipboard (never the selection), marked as
// ours, and cleared again after the set delay, on lock, on sign-out and on quit, but only while
// the clipboard still holds exactly what we put there: the user's own later copy is never wiped.
class ClipboardGuard : public QObject {
    Q_OBJECT
public:
    static ClipboardGuard& instance();

    // secret: the value is a password; clipboard managers that honour the hint keep it out of
    // their history.
    void copy(const QString& value, bool secret);

    // Clears the clipboard if it still holds our last copy.
    void clearIfOurs();

    // The pending clear, for tests that play the clock: whether one is due, after how long, and
    // making it happen now.
    bool pending() const { return timer_.isActive(); }
    int delayMs() const { return timer_.interval(); }
    void expire();

private:
    ClipboardGuard();

    QTimer timer_;
    QByteArray token_;
};

} // namespace sorvel::ui
