/*
 * Builds the password prompt and runs the account upgrade from it as one coroutine. The button and
 * the Return key both lead to start(), which compares the typed password with the session's, locks
 * the controls and awaits AccountUpgrade::harden. Progress texts and failures share one status
 * label. A failure unlocks the controls for another try, while success emits upgraded() and
 * accepts the dialog.
 */
#include "UpgradeDialog.h"

#include "AccountUpgrade.h"
#include "FieldCipher.h"
#include "Notices.h"
#include "SessionState.h"
#include "Translations.h"

#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcUpgrade, "sorvel.ui")
} // namespace

UpgradeDialog::UpgradeDialog(QWidget* parent)
    : DialogFrame(Dismiss::OnlyByButtons, parent) {
    setObjectName(QStringLiteral("UpgradeDialog"));
    setTitle(app::tr("upgrade_protection_title"));
    auto* text = new QLabel(app::tr("upgrade_protection_text"), this);
    text->setObjectName(QStringLiteral("upgradeText"));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setMinimumWidth(420);
    text->setMaximumWidth(520);
    content()->addWidget(text);
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("upgradePassword"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(app::tr("master_password"));
    password_->setAccessibleName(app::tr("master_password"));
    password_->setMinimumHeight(36);
    content()->addWidget(password_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("upgradeStatus"));
    status_->setWordWrap(true);
    status_->setTextFormat(Qt::PlainText);
    status_->setAccessibleName(app::tr("upgrade_protection_title"));
    content()->addWidget(status_);
    upgrade_ = addButton(QStringLiteral("upgrade"), app::tr("upgrade_start"), std::nullopt, true);
    cancel_ = addButton(QStringLiteral("cancel"), app::tr("cancel"), Symbol::Cancel);
    connect(upgrade_, &QPushButton::clicked, this, [this] { start(); });
    connect(password_, &QLineEdit::returnPressed, this, [this] { start(); });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!running_)
            cancel();
    });
}

QCoro::Task<void> UpgradeDialog::start() {
    // A second trigger during a run ends here, so one dialog never has two upgrades under way.
    if (running_)
        co_return;
    const auto& user = app::SessionState::instance().currentUser;
    // With nobody signed in, the same message appears as for a mismatch, and nothing has been
    // locked yet.
    if (!user || password_->text() != user->masterPassword) {
        status_->setText(app::tr("upgrade_wrong_password"));
        password_->selectAll();
        password_->setFocus();
        co_return;
    }
    running_ = true;
    password_->clear();
    password_->setEnabled(false);
    upgrade_->setEnabled(false);
    cancel_->setEnabled(false);
    // The dialog can be destroyed while the coroutine is suspended, so the progress callback and
    // the code after the co_await test this pointer before touching members.
    QPointer<UpgradeDialog> self(this);
    std::optional<QString> failure;
    try {
        // Named, not a temporary of the co_await: GCC 12 destroys those captures twice.
        const sync::AccountUpgrade::Progress show = [self](const QString& text) {
            if (self)
                self->status_->setText(text);
        };
        failure = co_await sync::AccountUpgrade::harden(show);
    } catch (const std::exception& e) {
        qCWarning(lcUpgrade) << "the upgrade stopped:" << e.what();
        // The exception's own text goes to the log only; the user sees the translated sentence.
        failure = app::tr("upgrade_failed");
    }
    if (!self)
        co_return;
    running_ = false;
    // An empty optional means success; otherwise it holds the text to show. The password was
    // cleared above, so a retry needs it typed again.
    if (failure) {
        status_->setText(*failure);
        password_->setEnabled(true);
        upgrade_->setEnabled(true);
        cancel_->setEnabled(true);
        co_return;
    }
    app::showCornerNotice(app::tr("upgrade_done"));
    emit upgraded();
    acceptWithOk();
}

} // namespace sorvel::ui
