/*
 * Ties widgets to translation keys: each registering call stores a binding and applies it at once,
 * and apply() later goes through the stored ones again in the same order. That order counts,
 * because placeholders and tool tips write the accessible name too, so name() has to be called
 * after them to win.
 */
#include "TextBindings.h"

#include "Translations.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>

namespace sorvel::ui {

void TextBindings::text(QWidget* widget, const QString& key) {
    bindings_.append({widget, key, Kind::Text});
    set(bindings_.last());
}

void TextBindings::placeholder(QWidget* lineEdit, const QString& key) {
    bindings_.append({lineEdit, key, Kind::Placeholder});
    set(bindings_.last());
}

void TextBindings::tooltip(QWidget* widget, const QString& key) {
    bindings_.append({widget, key, Kind::Tooltip});
    set(bindings_.last());
}

void TextBindings::name(QWidget* widget, const QString& key) {
    bindings_.append({widget, key, Kind::Name});
    set(bindings_.last());
}

void TextBindings::custom(std::function<void()> apply) {
    // The function is kept and runs again on each apply(), so whatever it captures must live as
    // long as this object.
    custom_.append(apply);
    apply();
}

void TextBindings::set(const Binding& b) const {
    // The QPointer is null once the widget is deleted; the binding stays in the list and is
    // skipped.
    if (!b.widget)
        return;
    const QString value = app::tr(b.key);
    switch (b.kind) {
    case Kind::Text:
        // A widget that is neither a label nor a button is left unchanged.
        if (auto* label = qobject_cast<QLabel*>(b.widget))
            label->setText(value);
        else if (auto* button = qobject_cast<QAbstractButton*>(b.widget))
            button->setText(value);
        break;
    case Kind::Placeholder:
        if (auto* edit = qobject_cast<QLineEdit*>(b.widget)) {
            edit->setPlaceholderText(value);
            edit->setAccessibleName(value);
            nameLineEditButtons(edit);
        }
        break;
    case Kind::Tooltip:
        b.widget->setToolTip(value);
        b.widget->setAccessibleName(value);
        break;
    case Kind::Name:
        b.widget->setAccessibleName(value);
        break;
    }
}

void TextBindings::apply() const {
    for (const auto& b : bindings_)
        set(b);
    for (const auto& f : custom_)
        f();
}

void nameLineEditButtons(QWidget* lineEdit) {
    // The toolkit's own name for the clear button's action.
    if (auto* clear = lineEdit->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
        clear->setText(app::tr("clear"));
}

} // namespace sorvel::ui
