#pragma once

#include "widgets/DialogFrame.h"

#include <QCoroTask>

class QLabel;
class QLineEdit;
class QPushButton;

namespace sorvel::ui {

// Upgrades the signed-in account to hardened protection: what changes, the
// master password once more (it is checked here before anything is sent), and
// the progress. Stays open until the upgrade has ended either way; closing it
// meanwhile is not offered, since the switch must not be left half seen.
class UpgradeDialog : public DialogFrame {
    Q_OBJECT
public:
    explicit UpgradeDialog(QWidget* parent);

signals:
    // The account is hardened now.
    void upgraded();

private:
    QCoro::Task<void> start();

    QLabel* status_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* upgrade_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool running_ = false;
};

} // namespace sorvel::ui
