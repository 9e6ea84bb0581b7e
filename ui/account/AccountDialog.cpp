/*
 * Builds the small account dialogs on a common base, which puts a word-wrapped body label into the
 * dialog frame. Each dialog sets its title, body and buttons in its constructor, and the button
 * handlers carry the flow on. From the user dialog one can lock or go on to the sign-out dialog,
 * which starts the erasure and announces the sign-out through AppEvents.
 */
#include "AccountDialog.h"

#include "AccountOps.h"
#include "AppEvents.h"
#include "SessionState.h"
#include "Translations.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcAccountUi, "sorvel.ui")
} // namespace

AccountDialog::AccountDialog(Dismiss dismiss, QWidget* parent)
    : DialogFrame(dismiss, parent)
    , body_(new QLabel(this)) {
    body_->setObjectName(QStringLiteral("body"));
    body_->setWordWrap(true);
    // Body texts can contain an e-mail address, which must not be read as rich text markup.
    body_->setTextFormat(Qt::PlainText);
    body_->setMinimumWidth(320);
    QFont bodyFont = body_->font();
    bodyFont.setPixelSize(15);
    body_->setFont(bodyFont);
    content()->addWidget(body_);
}

void AccountDialog::setBody(const QString& text) {
    body_->setText(text);
}

CurrentUserDialog::CurrentUserDialog(QWidget* parent)
    : AccountDialog(Dismiss::OnOutsideClick, parent) {
    setObjectName(QStringLiteral("CurrentUserDialog"));
    const auto& user = app::SessionState::instance().currentUser;
    setTitle(Symbol::Account, QString());
    // With nobody signed in, {0} is replaced by an empty string.
    setBody(app::tr("current_user").replace(QStringLiteral("{0}"), user ? user->email : QString()));
    // It shows no title; the line naming the user names the dialog.
    setAccessibleName(app::tr("current_user").replace(QStringLiteral("{0}"), user ? user->email : QString()));
    connect(addButton(QStringLiteral("close"), app::tr("close")), &QPushButton::clicked, this,
            &QDialog::close);
    connect(addButton(QStringLiteral("lock_user"), app::tr("lock_user")), &QPushButton::clicked, this,
            [this] {
                close();
                app::AppEvents::instance().fireLockRequested();
            });
    connect(addButton(QStringLiteral("logout"), app::tr("logout"), true), &QPushButton::clicked, this,
            [this] {
                // The next dialog gets this one's parent, fetched before closing, so that it does
                // not hang on a dialog that is going away.
                QWidget* anchor = parentWidget();
                close();
                (new SignOutDialog(anchor))->present();
            });
}

SignOutDialog::SignOutDialog(QWidget* parent)
    : AccountDialog(Dismiss::OnlyByButtons, parent) {
    setObjectName(QStringLiteral("SignOutDialog"));
    setTitle(Symbol::SignOut, app::tr("logout"));
    // This dialog names no address: {0} is dropped, and trimmed() removes a blank this leaves at
    // either end.
    setBody(app::tr("logout_user").replace(QStringLiteral("{0}"), QString()).trimmed());
    // Signing out erases the vault on this computer: Enter keeps it. (A firm
    // dialog refuses close(), so its buttons end it with a result.)
    connect(addButton(QStringLiteral("cancel"), app::tr("cancel"), true), &QPushButton::clicked, this,
            &DialogFrame::cancel);
    connect(addButton(QStringLiteral("logout"), app::tr("logout")), &QPushButton::clicked, this,
            [this] {
                acceptWithOk();
                // The erasure runs on while the screens change; its own failures only
                // reach the debug console.
                auto erase = []() -> QCoro::Task<> {
                    // Nobody awaits this task, so an exception has to be caught inside it.
                    try {
                        co_await service::AccountOps::signOut();
                    } catch (const std::exception& e) {
                        qCWarning(lcAccountUi) << "sign-out erasure failed:" << e.what();
                    }
                };
                // The event below goes out without waiting for the erasure to finish. The lambda
                // captures nothing, so its coroutine can run on after both the lambda and this
                // dialog are gone.
                erase();
                app::AppEvents::instance().fireSignOutRequested();
            });
}

UserCreatedDialog::UserCreatedDialog(const QString& email, QWidget* parent)
    : AccountDialog(Dismiss::OnOutsideClick, parent) {
    setObjectName(QStringLiteral("UserCreatedDialog"));
    setTitle(Symbol::Account, app::tr("user_created_title"));
    addCloseButton();
    setBody(app::tr("user_created_info").replace(QStringLiteral("{0}"), email));
    connect(addButton(QStringLiteral("close"), app::tr("close"), true), &QPushButton::clicked, this,
            &QDialog::close);
}

} // namespace sorvel::ui
