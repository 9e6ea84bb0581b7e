#include "Screens.h"

#include "WelcomePage.h"
#include "account/UpdateDialog.h"

namespace sorvel::ui {

void registerScreens() { app::WelcomePage::setUpdateCheck(runUpdateCheck); }

} // namespace sorvel::ui
