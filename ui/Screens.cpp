#include "Screens.h"

#include "StartPage.h"
#include "SyncEngine.h"
#include "WelcomePage.h"
#include "account/SignInPage.h"
#include "account/UpdateDialog.h"

namespace sorvel::ui {

void registerScreens() {
    app::WelcomePage::setUpdateCheck(runUpdateCheck);
    app::StartPage::setSignInFactory([](QWidget* parent) { return new SignInPage(parent); });
    sync::SyncEngine::install();
}

} // namespace sorvel::ui
