#pragma once

#include "widgets/DialogFrame.h"

namespace sorvel::ui {

class FolderNameField;

// Asks for the name of a new folder and creates it; the folder pane then
// selects it.
class NewFolderDialog : public DialogFrame {
    Q_OBJECT
public:
    explicit NewFolderDialog(QWidget* parent);

private:
    void create();

    FolderNameField* name_;
};

} // namespace sorvel::ui
