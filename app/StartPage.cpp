/*
 * Holds the nested stack that leads from the welcome page to the sign-in screen, and reports
 * service errors. WelcomePage's startUsing signal calls openSignIn(), which asks the registered
 * factory for a screen and puts it in the welcome page's place. The factory is shared by all
 * StartPage objects and is read when sign-in opens, so it must be registered before then.
 */
#include "StartPage.h"

#include "AppEvents.h"
#include "AppLog.h"
#include "Notices.h"
#include "PageStack.h"
#include "Translations.h"
#include "WelcomePage.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QVBoxLayout>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcStart, "sorvel.ui")

StartPage::ScreenFactory& signInFactory() {
    static StartPage::ScreenFactory factory;
    return factory;
}
} // namespace

void StartPage::setSignInFactory(ScreenFactory factory) {
    signInFactory() = std::move(factory);
}

StartPage::StartPage(QWidget* parent)
    : QWidget(parent)
    , nested_(new PageStack(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(nested_);
    nested_->push(buildRoute(QStringLiteral("first_page")));

    // Each error goes both to the log and to a failure notice, with the text unchanged.
    AppEvents::instance().subscribe(&AppEvents::ServiceError, this, [](int, const QString& text) {
        AppLog::writeLog(QStringLiteral("Http Error"), text);
        showFailureNotice(text);
    });
}

// An unknown name is only logged; the caller still gets the welcome page, never null.
QWidget* StartPage::buildRoute(const QString& name) {
    if (name != QLatin1String("first_page"))
        qCWarning(lcStart) << "unknown start route" << name;
    auto* welcome = new WelcomePage(nested_);
    connect(welcome, &WelcomePage::startUsing, this, &StartPage::openSignIn);
    return welcome;
}

void StartPage::openSignIn() {
    QWidget* screen = nullptr;
    if (signInFactory()) {
        screen = signInFactory()(nested_);
    } else {
        // Stand-in until a sign-in screen is registered.
        auto* label = new QLabel(sorvel::app::tr("login"), nested_);
        label->setAlignment(Qt::AlignCenter);
        screen = label;
    }
    // The welcome page is deleted here, so the sign-in screen becomes the bottom page and pop()
    // cannot remove it.
    nested_->replaceTop(screen);
}

} // namespace sorvel::app
