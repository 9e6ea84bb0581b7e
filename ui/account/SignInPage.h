#pragma once

#include "TextBindings.h"

#include <QWidget>

#include <QCoroTask>

class QLabel;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace sorvel::ui {

// Between the welcome page and the vault: the e-mail step, the password step,
// the account creation panel and the lock panel, one at a time.
class SignInPage : public QWidget {
    Q_OBJECT
public:
    enum class PanelState { Email, Password, Create, Lock };

    explicit SignInPage(QWidget* parent = nullptr);

    PanelState state() const { return state_; }

signals:
    // The vault screen was opened above this page.
    void vaultOpened(QWidget* vaultScreen);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A field with the text its check shows under it when it fails.
    struct CheckedField {
        QLineEdit* edit = nullptr;
        QLabel* error = nullptr;
        QString errorText; // a translation key, or a literal when literal is set
        bool literal = false;
        bool check() const;
    };

    QWidget* buildEmailStep();
    QWidget* buildPasswordStep();
    QWidget* buildCreatePanel();
    QWidget* buildLockPanel();
    QWidget* panel(const QString& objectName, const char* titleKey, QLabel** titleOut = nullptr);
    CheckedField addField(QWidget* panel, const QString& objectName, const char* placeholderKey,
                          const QString& errorText, bool literalError, bool obscured, bool clearButton);
    QPushButton* primaryButton(QWidget* panel, const QString& objectName, const char* key);
    QPushButton* textButton(QWidget* panel, const QString& objectName, const char* key);

    void goTo(PanelState state);
    QCoro::Task<> chooseStartState();
    QCoro::Task<> signIn(bool rebuildLocal);
    QCoro::Task<> createAccount();
    void openVaultScreen();

    PanelState state_ = PanelState::Email;
    bool startChosen_ = false;
    bool signingIn_ = false;
    bool creating_ = false;
    TextBindings texts_;
    QLabel* logo_ = nullptr;
    QStackedWidget* panels_ = nullptr;
    QWidget* emailStep_ = nullptr;
    QWidget* passwordStep_ = nullptr;
    QWidget* createPanel_ = nullptr;
    QWidget* lockPanel_ = nullptr;
    CheckedField email_;
    CheckedField password_; // shared by the password step and the lock panel
    CheckedField lockPassword_;
    CheckedField createEmail_;
    CheckedField createPassword_;
    CheckedField createConfirm_;
    QLineEdit* createHint_ = nullptr;
    QCheckBox* createHardened_ = nullptr;
    QLabel* lockEmail_ = nullptr;
};

} // namespace sorvel::ui
