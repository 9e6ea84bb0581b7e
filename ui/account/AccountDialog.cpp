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
constexpr QRgb kAccent = 0xFF1A40CB;
} // namespace

AccountDialog::AccountDialog(Dismiss dismiss, QWidget* parent)
    : QDialog(parent)
    , dismiss_(dismiss)
    , titleRow_(new QHBoxLayout)
    , titleIcon_(new QLabel(this))
    , title_(new QLabel(this))
    , body_(new QLabel(this))
    , buttons_(new QHBoxLayout) {
    // A popup closes by itself on a click outside; the firm kind is an
    // ordinary modal window without a frame.
    setWindowFlags(dismiss == Dismiss::OnOutsideClick ? (Qt::Popup | Qt::FramelessWindowHint)
                                                      : (Qt::Dialog | Qt::FramelessWindowHint));
    setModal(true);

    QFont titleFont = title_->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    title_->setObjectName(QStringLiteral("title"));
    titleRow_->setSpacing(10);
    titleRow_->addWidget(titleIcon_);
    titleRow_->addWidget(title_, 1);

    body_->setObjectName(QStringLiteral("body"));
    body_->setWordWrap(true);
    body_->setTextFormat(Qt::PlainText);
    body_->setMinimumWidth(320);
    QFont bodyFont = body_->font();
    bodyFont.setPixelSize(15);
    body_->setFont(bodyFont);

    buttons_->setSpacing(10);
    buttons_->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 22);
    column->setSpacing(16);
    column->addLayout(titleRow_);
    column->addWidget(body_);
    column->addLayout(buttons_);
    setMinimumWidth(420);
    setMaximumWidth(560);
}

void AccountDialog::setTitle(Symbol symbol, const QString& text) {
    titleIcon_->setPixmap(symbolIcon(symbol, palette().color(QPalette::WindowText), 26).pixmap(26, 26));
    title_->setText(text);
    title_->setVisible(!text.isEmpty());
}

void AccountDialog::setBody(const QString& text) {
    body_->setText(text);
}

QPushButton* AccountDialog::addButton(const QString& objectName, const QString& text, bool highlighted) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(objectName);
    button->setMinimumHeight(34);
    button->setCursor(Qt::PointingHandCursor);
    if (highlighted) {
        button->setDefault(true);
        button->setStyleSheet(QStringLiteral("QPushButton { background: #1A40CB; color: white; border: none;"
                                             " border-radius: 6px; padding: 0 18px; font-weight: 600; }"
                                             "QPushButton:hover { background: #2A52E0; }"));
    } else {
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 0 16px; }"));
    }
    buttons_->addWidget(button);
    return button;
}

void AccountDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Square corners: a frameless window cannot be see-through everywhere
    // (no compositor), and rounded corners would show black there.
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void AccountDialog::reject() {
    // Escape follows the same rule as a click outside.
    if (dismiss_ == Dismiss::OnOutsideClick)
        QDialog::reject();
}

void AccountDialog::present() {
    setAttribute(Qt::WA_DeleteOnClose);
    adjustSize();
    if (QWidget* anchor = parentWidget() ? parentWidget()->window() : nullptr) {
        const QPoint centre = anchor->mapToGlobal(anchor->rect().center());
        move(centre - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}

CurrentUserDialog::CurrentUserDialog(QWidget* parent)
    : AccountDialog(Dismiss::OnOutsideClick, parent) {
    setObjectName(QStringLiteral("CurrentUserDialog"));
    const auto& user = app::SessionState::instance().currentUser;
    setTitle(Symbol::Account, QString());
    setBody(app::tr("current_user").replace(QStringLiteral("{0}"), user ? user->email : QString()));
    connect(addButton(QStringLiteral("close"), app::tr("close")), &QPushButton::clicked, this,
            &QDialog::close);
    connect(addButton(QStringLiteral("lock_user"), app::tr("lock_user")), &QPushButton::clicked, this,
            [this] {
                close();
                app::AppEvents::instance().fireLockRequested();
            });
    connect(addButton(QStringLiteral("logout"), app::tr("logout"), true), &QPushButton::clicked, this,
            [this] {
                QWidget* anchor = parentWidget();
                close();
                (new SignOutDialog(anchor))->present();
            });
}

SignOutDialog::SignOutDialog(QWidget* parent)
    : AccountDialog(Dismiss::OnlyByButtons, parent) {
    setObjectName(QStringLiteral("SignOutDialog"));
    setTitle(Symbol::SignOut, app::tr("logout"));
    setBody(app::tr("logout_user").replace(QStringLiteral("{0}"), QString()).trimmed());
    connect(addButton(QStringLiteral("cancel"), app::tr("cancel")), &QPushButton::clicked, this,
            &QDialog::close);
    connect(addButton(QStringLiteral("logout"), app::tr("logout"), true), &QPushButton::clicked, this,
            [this] {
                close();
                // The erasure runs on while the screens change; its own failures only
                // reach the debug console.
                auto erase = []() -> QCoro::Task<> {
                    try {
                        co_await service::AccountOps::signOut();
                    } catch (const std::exception& e) {
                        qCWarning(lcAccountUi) << "sign-out erasure failed:" << e.what();
                    }
                };
                erase();
                app::AppEvents::instance().fireSignOutRequested();
            });
}

UserCreatedDialog::UserCreatedDialog(const QString& email, QWidget* parent)
    : AccountDialog(Dismiss::OnOutsideClick, parent) {
    setObjectName(QStringLiteral("UserCreatedDialog"));
    setTitle(Symbol::Account, app::tr("user_created_title"));
    auto* closeControl = new QPushButton(this);
    closeControl->setObjectName(QStringLiteral("closeControl"));
    closeControl->setFlat(true);
    closeControl->setIcon(symbolIcon(Symbol::Close, palette().color(QPalette::WindowText), 16));
    closeControl->setToolTip(app::tr("close"));
    closeControl->setAccessibleName(app::tr("close"));
    connect(closeControl, &QPushButton::clicked, this, &QDialog::close);
    titleRow()->addWidget(closeControl);
    setBody(app::tr("user_created_info").replace(QStringLiteral("{0}"), email));
    connect(addButton(QStringLiteral("close"), app::tr("close"), true), &QPushButton::clicked, this,
            &QDialog::close);
}

} // namespace sorvel::ui
