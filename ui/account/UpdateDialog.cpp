/*
 * Warns that a newer version is there and sends the user to its download page. runUpdateCheck
 * waits for the check, then hands the version info to an UpdateDialog, which stores it because the
 * confirm button reads the address only when clicked. Whether the update is mandatory is settled
 * once in the constructor and decides the buttons, the window flags and what reject does.
 */
#include "UpdateDialog.h"

#include "Translations.h"
#include "UpdateCheck.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcUpdateUi, "sorvel.ui")
}

// A force of exactly 1 makes the update mandatory; any other value leaves a cancel button.
UpdateDialog::UpdateDialog(const app::VersionInfo& info, QWidget* parent)
    : QDialog(parent)
    , info_(info)
    , mandatory_(info.force == 1)
    , confirm_(new QPushButton(this)) {
    setWindowTitle(app::tr("update_app"));
    setModal(true);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    auto* title = new QLabel(app::tr("update_app"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    auto* message = new QLabel(app::tr("update_app_message"), this);
    message->setWordWrap(true);

    confirm_->setText(app::tr("update_button"));
    confirm_->setDefault(true);
    connect(confirm_, &QPushButton::clicked, this, [this] {
        const QString url = info_.upgradeUrl.value_or(QString());
        if (service::UpdateCheck::isWebUrl(url))
            QDesktopServices::openUrl(QUrl(url));
        else
            qCWarning(lcUpdateUi) << "upgrade address is not a web page; not opened";
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (!mandatory_) {
        cancel_ = new QPushButton(app::tr("cancel"), this);
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(cancel_);
    }
    buttons->addWidget(confirm_);

    auto* text = new QVBoxLayout;
    text->addWidget(title);
    text->addWidget(message);
    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(text, 1);
    auto* column = new QVBoxLayout(this);
    column->addLayout(row);
    column->addSpacing(12);
    column->addLayout(buttons);
    setMinimumWidth(420);
    if (mandatory_)
        setWindowFlag(Qt::WindowCloseButtonHint, false);
}

// Escape and the window's close button both end up here in QDialog, so doing nothing is what keeps
// a mandatory update on screen.
void UpdateDialog::reject() {
    if (!mandatory_)
        QDialog::reject();
}

void runUpdateCheck() {
    // Nobody awaits the task, so failures must be caught inside. The lambda captures nothing, so
    // its coroutine does not depend on the lambda object outliving the call.
    auto check = []() -> QCoro::Task<> {
        try {
            const auto newer = co_await service::UpdateCheck::checkForUpdate();
            if (!newer)
                co_return;
            QWidget* window = QApplication::activeWindow();
            if (!window && !QApplication::topLevelWidgets().isEmpty())
                window = QApplication::topLevelWidgets().first();
            auto* dialog = new UpdateDialog(*newer, window);
            // open() returns at once and no pointer is kept, so the dialog has to delete itself
            // when it closes.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
        } catch (const std::exception& e) {
            qCWarning(lcUpdateUi) << "update check failed:" << e.what();
        }
    };
    check();
}

} // namespace sorvel::ui
