#pragma once

#include "widgets/DialogFrame.h"

class QLabel;
class QPushButton;

namespace sorvel::ui {

// The small account dialogs: the common dialog frame with a body text.
class AccountDialog : public DialogFrame {
    Q_OBJECT
public:
    AccountDialog(Dismiss dismiss, QWidget* parent);

protected:
    void setTitle(Symbol symbol, const QString& text) { DialogFrame::setTitle(text, symbol); }
    void setBody(const QString& text);
    QPushButton* addButton(const QString& objectName, const QString& text, bool highlighted = false) {
        return DialogFrame::addButton(objectName, text, std::nullopt, highlighted);
    }

private:
    QLabel* body_;
};

// Names the signed-in user; offers to lock or sign out.
class CurrentUserDialog : public AccountDialog {
    Q_OBJECT
public:
    explicit CurrentUserDialog(QWidget* parent);
};

// Confirms signing out, which erases this computer's copy of the account.
class SignOutDialog : public AccountDialog {
    Q_OBJECT
public:
    explicit SignOutDialog(QWidget* parent);
};

// Confirms that a new account exists.
class UserCreatedDialog : public AccountDialog {
    Q_OBJECT
public:
    UserCreatedDialog(const QString& email, QWidget* parent);
};

} // namespace sorvel::ui
