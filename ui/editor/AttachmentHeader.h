#pragma once

#include "Icons.h"
#include "TextBindings.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace sorvel::ui {

// The row on top of the voice-note and picture panels: the panel's symbol and
// title, then "new", "edit" and "delete". Object names start with prefix
// ("audio_new", "image_delete", ...).
struct AttachmentHeader {
    QHBoxLayout* row = nullptr;
    QLabel* symbol = nullptr;
    QPushButton* newButton = nullptr;
    QPushButton* editButton = nullptr;
    QPushButton* deleteButton = nullptr;

    static AttachmentHeader build(QWidget* panel, TextBindings& texts, const QString& prefix, Symbol symbol,
                                  Symbol newSymbol, const char* titleKey);
};

} // namespace sorvel::ui
