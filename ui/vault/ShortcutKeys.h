#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>

namespace sorvel::ui::keys {

// The vault screen's keys, in one place for the shortcuts, their tool tips and
// the list that shows them all. Standard keys where the platform has one.
inline QList<QKeySequence> search() { return QKeySequence::keyBindings(QKeySequence::Find); }
inline QList<QKeySequence> searchAll() { return {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F)}; }
inline QList<QKeySequence> newItem() { return QKeySequence::keyBindings(QKeySequence::New); }
inline QList<QKeySequence> newFolder() { return {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)}; }
inline QList<QKeySequence> edit() { return {QKeySequence(Qt::CTRL | Qt::Key_E)}; }
inline QList<QKeySequence> save() { return QKeySequence::keyBindings(QKeySequence::Save); }
inline QList<QKeySequence> leave() { return {QKeySequence(Qt::Key_Escape)}; }
inline QList<QKeySequence> copyPassword() { return QKeySequence::keyBindings(QKeySequence::Copy); }
inline QList<QKeySequence> copyLogin() { return {QKeySequence(Qt::CTRL | Qt::Key_B)}; }
inline QList<QKeySequence> openLink() { return {QKeySequence(Qt::CTRL | Qt::Key_U)}; }
inline QList<QKeySequence> trash() { return {QKeySequence(Qt::Key_Delete)}; }
inline QList<QKeySequence> moveUp() { return {QKeySequence(Qt::ALT | Qt::Key_Up)}; }
inline QList<QKeySequence> moveDown() { return {QKeySequence(Qt::ALT | Qt::Key_Down)}; }
inline QList<QKeySequence> lock() { return {QKeySequence(Qt::CTRL | Qt::Key_L)}; }
inline QList<QKeySequence> sync() { return {QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_F5)}; }
inline QList<QKeySequence> shortcutList() {
    return {QKeySequence(Qt::Key_F1), QKeySequence(Qt::CTRL | Qt::Key_Question)};
}

// "Sync Now (Ctrl+R)": a tool tip that teaches the first key.
inline QString withKey(const QString& text, const QList<QKeySequence>& keys) {
    return keys.isEmpty() ? text
                          : QStringLiteral("%1 (%2)").arg(text, keys.first().toString(QKeySequence::NativeText));
}

// Every key of a command, as the list shows them: "Ctrl+R, F5".
inline QString allKeys(const QList<QKeySequence>& keys) {
    QStringList texts;
    for (const QKeySequence& k : keys)
        texts << k.toString(QKeySequence::NativeText);
    texts.removeDuplicates();
    return texts.join(QStringLiteral(", "));
}

} // namespace sorvel::ui::keys
