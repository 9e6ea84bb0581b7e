#pragma once

#include "widgets/DialogFrame.h"

class QTableWidget;

namespace sorvel::ui {

// The vault screen's keyboard shortcuts, one row per command: the keys and
// what they do. Opened with F1 and from the help button.
class ShortcutsDialog : public DialogFrame {
    Q_OBJECT
public:
    explicit ShortcutsDialog(QWidget* parent);

    QTableWidget* table() const { return table_; }

private:
    QTableWidget* table_;
};

} // namespace sorvel::ui
