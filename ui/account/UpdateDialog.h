#pragma once

#include "SessionState.h"

#include <QDialog>

class QPushButton;

namespace sorvel::ui {

// The warning that a newer version exists. The confirm button opens the
// download page and leaves the dialog up; a mandatory update has no cancel
// button and cannot be dismissed.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdateDialog(const app::VersionInfo& info, QWidget* parent = nullptr);

    bool isMandatory() const { return mandatory_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

private:
    app::VersionInfo info_;
    bool mandatory_;
    QPushButton* confirm_;
    QPushButton* cancel_ = nullptr;
};

// Runs the update check and, when a newer version exists, opens the dialog
// over the window.
void runUpdateCheck();

} // namespace sorvel::ui
