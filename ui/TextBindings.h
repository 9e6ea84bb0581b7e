#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace sorvel::ui {

// Remembers which translation key each label, button and placeholder shows,
// so that a page can fetch all its texts again when the language changes.
class TextBindings {
public:
    // The widget's text (label, button) or placeholder (line edit) shows key.
    // A placeholder or a tool tip is all a field or a symbol button says of
    // itself, so each is its accessible name too, unless name() gives one.
    void text(QWidget* widget, const QString& key);
    void placeholder(QWidget* lineEdit, const QString& key);
    void tooltip(QWidget* widget, const QString& key);
    // The name a screen reader reads, where the visible text is not enough.
    void name(QWidget* widget, const QString& key);
    // Anything else that depends on the language.
    void custom(std::function<void()> apply);

    void apply() const;

private:
    enum class Kind { Text, Placeholder, Tooltip, Name };
    struct Binding {
        QPointer<QWidget> widget;
        QString key;
        Kind kind;
    };
    void set(const Binding& b) const;
    QList<Binding> bindings_;
    QList<std::function<void()>> custom_;
};

// Names the buttons a line edit draws inside itself (the clear button), which
// would otherwise reach a screen reader as a nameless "button".
void nameLineEditButtons(QWidget* lineEdit);

} // namespace sorvel::ui
