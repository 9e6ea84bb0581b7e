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
    void text(QWidget* widget, const QString& key);
    void placeholder(QWidget* lineEdit, const QString& key);
    void tooltip(QWidget* widget, const QString& key);
    // Anything else that depends on the language.
    void custom(std::function<void()> apply);

    void apply() const;

private:
    enum class Kind { Text, Placeholder, Tooltip };
    struct Binding {
        QPointer<QWidget> widget;
        QString key;
        Kind kind;
    };
    void set(const Binding& b) const;
    QList<Binding> bindings_;
    QList<std::function<void()>> custom_;
};

} // namespace sorvel::ui
