#include "Screens.h"

#include "AttachmentFiles.h"
#include "StartPage.h"
#include "SyncEngine.h"
#include "WelcomePage.h"
#include "account/SignInPage.h"
#include "account/UpdateDialog.h"
#include "guards/ClipboardGuard.h"
#include "guards/IdleLock.h"
#include "guards/SessionLockWatcher.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcScreens, "sorvel.ui")

// The decrypted picture or voice note an item showed must not stay on disk
// once the program ends, nor after a program that was killed.
void removeScratchFiles() {
    if (!storage::AttachmentFiles::removeScratchFiles())
        qCWarning(lcScreens) << "could not delete the scratch files";
}
} // namespace

void registerScreens() {
    app::WelcomePage::setUpdateCheck(runUpdateCheck);
    app::StartPage::setSignInFactory([](QWidget* parent) { return new SignInPage(parent); });
    sync::SyncEngine::install();
    removeScratchFiles();
    if (auto* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, &removeScratchFiles);
    // The guards of an unattended vault.
    ClipboardGuard::instance();
    IdleLock::instance().start();
    SessionLockWatcher::startDefault();
}

} // namespace sorvel::ui
