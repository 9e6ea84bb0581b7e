#pragma once

#include "Icons.h"

#include <QDialog>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sorvel::ui {

// The look shared by the small account dialogs: a rounded card with a title
// row, a body text and a row of buttons. A light dialog closes when the user
// clicks outside it; a firm one closes only through its buttons.
class AccountDialog : public QDialog {
    Q_OBJECT
public:
    enum class Dismiss { OnOutsideClick, OnlyByButtons };

    AccountDialog(Dismiss dismiss, QWidget* parent);

    // Shows the dialog centred over its window; returns at once.
    void present();

protected:
    void setTitle(Symbol symbol, const QString& text);
    void setBody(const QString& text);
    // A highlighted button is filled with the accent colour.
    QPushButton* addButton(const QString& objectName, const QString& text, bool highlighted = false);
    QHBoxLayout* titleRow() const { return titleRow_; }

    void paintEvent(QPaintEvent*) override;
    void reject() override;

private:
    Dismiss dismiss_;
    QHBoxLayout* titleRow_;
    QLabel* titleIcon_;
    QLabel* title_;
    QLabel* body_;
    QHBoxLayout* buttons_;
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
