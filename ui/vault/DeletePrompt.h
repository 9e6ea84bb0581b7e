#pragma once

#include <QString>

class QVBoxLayout;
class QWidget;

namespace sorvel::ui {

// What the delete dialogs show once their folder or item is read: the
// question (size 16), then the thing itself as a picture and its name
// (size 18), the name cut short with an ellipsis when it is too long.
void addDeletePrompt(QWidget* owner, QVBoxLayout* content, const QString& question, int gap, QWidget* picture,
                     const QString& name);

} // namespace sorvel::ui
