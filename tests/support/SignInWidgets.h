#pragma once

#include <QApplication>
#include <QDebug>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

namespace sorvel::test {

// Finds a child by object name, and says so when it is missing rather than
// leaving the test to crash on a null pointer.
template <typename T = QWidget> T* find(QWidget* root, const QString& name) {
    T* w = root->findChild<T*>(name);
    if (!w)
        qWarning() << "no widget" << name;
    return w;
}

// A visible window or dialog by object name.
inline QWidget* topLevel(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            return w;
    return nullptr;
}

// Replaces a line edit's text by typing, as a user would.
inline void type(QWidget* panel, const QString& field, const QString& text) {
    auto* edit = find<QLineEdit>(panel, field);
    edit->clear();
    QTest::keyClicks(edit, text);
}

} // namespace sorvel::test
