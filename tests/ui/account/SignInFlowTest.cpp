#include "../../cli/CliRun.h"
#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/SignInWidgets.h"
#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "EmailPattern.h"
#include "FieldCipher.h"
#include "ItemStore.h"
#include "Notices.h"
#include "PageStack.h"
#include "Screens.h"
#include "SecurityPrefs.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "SorvelApp.h"
#include "StartPage.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "SyncProtocol.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "WelcomePage.h"
#include "account/SignInPage.h"
#include "protocol/Envelope.h"
#include "settings/SettingsPage.h"
#include "vault/VaultScreen.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace sorvel;
using namespace sorvel::ui;
using sorvel::test::await;

namespace {

using test::find;
using test::topLevel;
using test::type;

QString noticeText() {
    const auto notices = app::visibleNotices();
    return notices.isEmpty() ? QString() : notices.first()->text();
}

QLabel* noticeLabel() {
    const auto notices = app::visibleNotices();
    return notices.isEmpty() ? nullptr : notices.first()->findChild<QLabel*>("noticeText");
}

bool progressShown() {
    const auto notices = app::visibleNotices();
    return std::any_of(notices.begin(), notices.end(),
                       [](const app::NoticeBox* n) { return n->kind() == app::NoticeKind::Progress; });
}

// A sync pass's lasting notice, as the engine shows it, once no pass is running.
void showSyncProgress() {
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    app::AppEvents::instance().fireProgressNotice(app::tr("sync_server"));
    QTRY_VERIFY(progressShown());
}

QString logText() {
    QFile f(app::AppLog::logFolder() + app::AppLog::fileNameFor(QDate::currentDate()));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// With an "&", which a button would otherwise take for a keyboard mnemonic.
const QString kAddress = QStringLiteral("flow&co@example.com");
} // namespace

class SignInFlowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void emailPattern_data();
    void emailPattern();
    void createSignInLockUnlockSignOut();
    void startStateFollowsRememberedVault();
    void unlocksOfflineOnlyWhenChosenAndUnreachable();
    void hardenedAccountFromTheWindow();
    void anUpgradeElsewhereLocksUntilTheVaultReDerives();

private:
    test::ServiceProcess service_;
};

void SignInFlowTest::initTestCase() {
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    registerScreens();
    app::WelcomePage::setUpdateCheck({});
}

void SignInFlowTest::emailPattern_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ok");
    QTest::newRow("plain") << "ann@example.com" << true;
    QTest::newRow("dots and plus") << "ann.lee+work@mail.example.co.uk" << true;
    QTest::newRow("quoted local part") << "\"ann lee\"@example.com" << true;
    QTest::newRow("bracketed numbers") << "ann@[192.168.0.1]" << true;
    QTest::newRow("one-letter last label") << "ann@example.c" << false;
    QTest::newRow("no domain dot") << "ann@localhost" << false;
    QTest::newRow("two @") << "ann@@example.com" << false;
    QTest::newRow("space") << "ann lee@example.com" << false;
    QTest::newRow("leading dot") << ".ann@example.com" << false;
    QTest::newRow("double dot") << "ann..lee@example.com" << false;
    QTest::newRow("trailing line feed") << "ann@example.com\n" << false;
    QTest::newRow("four-digit number") << "ann@[1921.168.0.1]" << false;
    QTest::newRow("empty") << "" << false;
}

void SignInFlowTest::emailPattern() {
    QFETCH(QString, address);
    QFETCH(bool, ok);
    QCOMPARE(app::isWellFormedEmail(address), ok);
}

// The window past its welcome page: the sign-in page, or null.
static SignInPage* showSignInPage(app::SorvelApp& window) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return nullptr;
    QTest::mouseClick(find<QPushButton>(&window, "start_using"), Qt::LeftButton);
    return qobject_cast<SignInPage*>(window.startPage()->nested()->top());
}

void SignInFlowTest::createSignInLockUnlockSignOut() {
    app::SorvelApp window;
    auto* page = showSignInPage(window);
    QVERIFY(page);
    QCOMPARE(page->state(), SignInPage::PanelState::Email);

    // Create an account: field checks, the pattern and a mismatch send nothing.
    QTest::mouseClick(find<QPushButton>(find(page, "EmailStep"), "create_account"), Qt::LeftButton);
    QCOMPARE(page->state(), SignInPage::PanelState::Create);
    QWidget* create = find(page, "CreateAccountPanel");
    QTest::mouseClick(find<QPushButton>(create, "create"), Qt::LeftButton);
    QCOMPARE(find<QLabel>(create, "createEmailError")->text(), QStringLiteral("Error Email"));
    QCOMPARE(find<QLabel>(create, "createPasswordError")->text(), QStringLiteral("Error Password"));
    type(create, "createEmail", "flow@example.c");
    type(create, "createPassword", "Tr0ub4dor&3");
    type(create, "createConfirm", "Tr0ub4dor&3");
    QTest::keyClick(find<QLineEdit>(create, "createConfirm"), Qt::Key_Return);
    QCOMPARE(noticeText(), app::tr("email_format_error"));
    type(create, "createEmail", kAddress);
    type(create, "createConfirm", "different");
    QTest::mouseClick(find<QPushButton>(create, "create"), Qt::LeftButton);
    QCOMPARE(noticeText(), app::tr("password_not_match"));
    QCOMPARE(page->state(), SignInPage::PanelState::Create);

    // Pressed twice while the service works: one account creation only (a
    // second one would be refused and logged under "Create User").
    type(create, "createConfirm", "Tr0ub4dor&3");
    type(create, "createHint", "the usual");
    QTest::mouseClick(find<QPushButton>(create, "create"), Qt::LeftButton);
    QTest::keyClick(find<QLineEdit>(create, "createHint"), Qt::Key_Return);
    QTRY_VERIFY(topLevel("UserCreatedDialog"));
    QCOMPARE(page->state(), SignInPage::PanelState::Email);
    QCOMPARE(find<QLineEdit>(page, "email")->text(), kAddress);
    QVERIFY(find<QLineEdit>(create, "createPassword")->text().isEmpty());
    QCOMPARE(noticeText(), app::tr("user_created"));
    QTest::mouseClick(find<QPushButton>(topLevel("UserCreatedDialog"), "close"), Qt::LeftButton);
    QTRY_VERIFY(!topLevel("UserCreatedDialog"));

    // A wrong password shows the service's message, as plain text, and stays put.
    QTest::keyClick(find<QLineEdit>(page, "email"), Qt::Key_Return);
    QCOMPARE(page->state(), SignInPage::PanelState::Password);
    type(page, "password", "wrong one");
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(!noticeText().isEmpty() && noticeText() != app::tr("user_created"));
    QCOMPARE(noticeLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(page->state(), SignInPage::PanelState::Password);
    QCOMPARE(window.navigator()->top(), window.startPage());

    // The right one opens the vault screen above the sign-in page, once, even
    // when the button is pressed again while the sign-in runs.
    type(page, "password", "Tr0ub4dor&3");
    QTest::mouseClick(find<QPushButton>(find(page, "PasswordStep"), "login"), Qt::LeftButton);
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    QTest::qWait(300);
    QCOMPARE(window.navigator()->depth(), 2);
    QVERIFY(find<QLineEdit>(page, "password")->text().isEmpty());
    QVERIFY(!logText().contains("[Create User]")); // every account operation so far has ended
    auto* vault = qobject_cast<VaultScreen*>(window.navigator()->top());
    auto* emailButton = find<QPushButton>(vault, "emailButton");
    QCOMPARE(QAccessible::queryAccessibleInterface(emailButton)->text(QAccessible::Name), kAddress);
    QVERIFY(emailButton->shortcut().isEmpty());
    QCOMPARE(vault->syncTimer().interval(), 300 * 1000);
    await(storage::SettingStore::setSetting("Marker", "kept"));

    // Lock through the user dialog while a pass reports progress: the notice
    // goes with the vault screen. Unlock keeps the vault.
    showSyncProgress();
    QTest::mouseClick(emailButton, Qt::LeftButton);
    QWidget* userDialog = topLevel("CurrentUserDialog");
    QVERIFY(userDialog);
    QTest::mouseClick(find<QPushButton>(userDialog, "lock_user"), Qt::LeftButton);
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    QVERIFY(!progressShown());
    QCOMPARE(page->state(), SignInPage::PanelState::Lock);
    QCOMPARE(find<QLabel>(page, "lockEmail")->text(), kAddress);
    QVERIFY(find<QLineEdit>(page, "lockPassword")->text().isEmpty());
    QVERIFY(!app::SessionState::instance().currentUser);
    // The keys go to the password, and Enter unlocks wherever the focus is on
    // the panel, never the "logout" beside it, which erases the vault.
    auto* lockPassword = find<QLineEdit>(page, "lockPassword");
    QTRY_COMPARE(window.focusWidget(), lockPassword);
    QTest::keyClicks(window.focusWidget(), "Tr0ub4dor&3");
    QCOMPARE(lockPassword->text(), QStringLiteral("Tr0ub4dor&3"));
    auto* lockLogout = find<QPushButton>(find(page, "LockPanel"), "logout");
    lockLogout->setFocus();
    QTest::keyClick(lockLogout, Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    QVERIFY(!topLevel("SignOutDialog"));
    QCOMPARE(await(storage::SettingStore::getSetting("Marker")), std::optional<QString>("kept"));

    // Sign out from the lock panel while an unlock waits for the service: the
    // sign-out wins, no vault screen opens over the erased account.
    const QString vaultFile = storage::VaultDatabase::vaultFilePath(kAddress);
    app::AppEvents::instance().fireLockRequested();
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    type(find(page, "LockPanel"), "lockPassword", "Tr0ub4dor&3");
    QTest::keyClick(find<QLineEdit>(page, "lockPassword"), Qt::Key_Return);
    QTest::mouseClick(find<QPushButton>(find(page, "LockPanel"), "logout"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(topLevel("SignOutDialog"), "logout"), Qt::LeftButton);
    QTRY_VERIFY(!service::SessionPrefs::username());
    QVERIFY(!QFile::exists(vaultFile));
    QCOMPARE(window.navigator()->top(), window.startPage());
    QCOMPARE(page->state(), SignInPage::PanelState::Email);
    QVERIFY(!app::SessionState::instance().currentUser);

    // Signed in again from the e-mail step, then signed out from the vault
    // screen through the firm dialog; a progress notice goes with the screen.
    type(page, "email", kAddress);
    QTest::keyClick(find<QLineEdit>(page, "email"), Qt::Key_Return);
    type(page, "password", "Tr0ub4dor&3");
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    vault = qobject_cast<VaultScreen*>(window.navigator()->top());
    showSyncProgress();
    QTest::mouseClick(find<QPushButton>(vault, "emailButton"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(topLevel("CurrentUserDialog"), "logout"), Qt::LeftButton);
    QWidget* signOut = topLevel("SignOutDialog");
    QVERIFY(signOut);
    QTest::keyClick(signOut, Qt::Key_Escape); // only its buttons close it
    QVERIFY(signOut->isVisible());
    // Enter takes the safe way: nothing is erased.
    QTest::keyClick(signOut, Qt::Key_Return);
    QTRY_VERIFY(!topLevel("SignOutDialog"));
    QTest::qWait(100);
    QVERIFY(QFile::exists(vaultFile));
    QVERIFY(window.navigator()->top() == vault);
    QTest::mouseClick(find<QPushButton>(vault, "emailButton"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(topLevel("CurrentUserDialog"), "logout"), Qt::LeftButton);
    signOut = topLevel("SignOutDialog");
    QVERIFY(signOut);
    QTest::mouseClick(find<QPushButton>(signOut, "logout"), Qt::LeftButton);
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    QVERIFY(!progressShown());
    QCOMPARE(page->state(), SignInPage::PanelState::Email);
    QVERIFY(find<QLineEdit>(page, "email")->text().isEmpty());
    QTRY_VERIFY(!QFile::exists(vaultFile));
    QTRY_VERIFY(!service::SessionPrefs::username());
}

void SignInFlowTest::startStateFollowsRememberedVault() {
    // A remembered user whose vault exists: the lock panel with the address.
    const QString email = "remembered@example.com";
    app::SessionState::instance().currentUser = app::CurrentUser{email, "pw", ""};
    await(storage::VaultDatabase::openVault());
    storage::VaultDatabase::closeVault();
    app::SessionState::instance().currentUser.reset();
    service::SessionPrefs::setUsername(email);
    {
        SignInPage page;
        page.show();
        QTRY_COMPARE(page.state(), SignInPage::PanelState::Lock);
        QCOMPARE(find<QLabel>(&page, "lockEmail")->text(), email);
    }
    // The same user after the vault file was removed: the e-mail step, empty.
    QVERIFY(QFile::remove(storage::VaultDatabase::vaultFilePath(email)));
    SignInPage page;
    page.show();
    QTest::qWait(100);
    QCOMPARE(page.state(), SignInPage::PanelState::Email);
    QVERIFY(find<QLineEdit>(&page, "email")->text().isEmpty());
}

// With offline unlock chosen, a service that cannot be reached lets the remembered user in on the
// local password check alone, and what they change then is sent once it is back; without the
// choice, with a wrong password, or with a service that refuses, the vault stays locked.
void SignInFlowTest::unlocksOfflineOnlyWhenChosenAndUnreachable() {
    const QString address = QStringLiteral("offline@example.com");
    const QString password = QStringLiteral("Tr0ub4dor&3");
    QVERIFY(await(service::AccountOps::createAccount(address, password, QString())));
    app::SorvelApp window;
    auto* page = showSignInPage(window);
    QVERIFY(page);
    type(page, "email", address);
    QTest::keyClick(find<QLineEdit>(page, "email"), Qt::Key_Return);
    type(page, "password", password);
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    QTRY_VERIFY(!sync::SyncEngine::isRunning());

    const auto shown = [](const QString& text) {
        const QList<app::NoticeBox*> notices = app::visibleNotices();
        return std::any_of(notices.cbegin(), notices.cend(),
                           [&](const app::NoticeBox* n) { return n->text().startsWith(text); });
    };
    const auto unlockWith = [&](const QString& typed) {
        app::AppEvents::instance().fireLockRequested();
        QTRY_COMPARE(window.navigator()->top(), window.startPage());
        QTRY_COMPARE(page->state(), SignInPage::PanelState::Lock);
        type(find(page, "LockPanel"), "lockPassword", typed);
        QTest::keyClick(find<QLineEdit>(page, "lockPassword"), Qt::Key_Return);
    };
    const auto staysLocked = [&] {
        QTest::qWait(500);
        return window.navigator()->top() == window.startPage() && !app::SessionState::instance().currentUser;
    };

    // Unreachable: without the choice, today's failure.
    test::pointClientAt(QStringLiteral("http://127.0.0.1:9/"), test::ServiceProcess::kSecret);
    app::SecurityPrefs::setOfflineUnlock(false);
    unlockWith(password);
    QVERIFY(staysLocked());
    // With it, a wrong password stays locked, the right one opens the vault from this computer.
    app::SecurityPrefs::setOfflineUnlock(true);
    unlockWith(QStringLiteral("not the password"));
    QTRY_VERIFY(shown(QStringLiteral("username or password error")));
    QVERIFY(staysLocked());
    // A service that takes the connection and never answers counts as unreachable once the
    // request times out.
    QTcpServer hanging;
    QVERIFY(hanging.listen(QHostAddress::LocalHost));
    test::pointClientAt(QStringLiteral("http://127.0.0.1:%1/").arg(hanging.serverPort()),
                        test::ServiceProcess::kSecret);
    unlockWith(password);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<VaultScreen*>(window.navigator()->top()),
                             service::ApiClient::kTransferTimeoutMs + 15000);
    // Told at the unlock, and again by each pass that cannot reach the service (the first one,
    // against the same silent service, waits as long again).
    QTRY_VERIFY_WITH_TIMEOUT(shown(app::tr("vault_offline")), service::ApiClient::kTransferTimeoutMs + 15000);
    test::pointClientAt(QStringLiteral("http://127.0.0.1:9/"), test::ServiceProcess::kSecret);

    // A change made offline reaches the service once it is back.
    storage::ItemRecord made;
    made.name = QStringLiteral("Made offline");
    await(storage::ItemStore::createItem(made, std::nullopt, std::nullopt));
    // A pass still waiting on the silent service may hold on until its timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!sync::SyncEngine::isRunning(), service::ApiClient::kTransferTimeoutMs + 15000);
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    sync::SyncEngine::requestSync();
    QTRY_VERIFY_WITH_TIMEOUT(sync::SyncEngine::isRunning(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!sync::SyncEngine::isRunning(), 30000);
    const auto manifest = await(service::ApiClient::instance().sendRequest(
        QStringLiteral("v2/api/apps/dataBase"), sync::SyncProtocol::manifestRequest()));
    QVERIFY(manifest.ok);
    QCOMPARE(protocol::readEnvelope(manifest.body).data.value_or(protocol::Json()).value("items", protocol::Json()).size(), 1u);

    // A service that refuses is never overridden.
    unlockWith(QStringLiteral("not the password"));
    QTRY_VERIFY(!app::visibleNotices().isEmpty());
    QVERIFY(staysLocked());
    app::SecurityPrefs::setOfflineUnlock(false);
}

// The create panel's choice makes a hardened account; its vault keeps the check, not the digest, and
// the lock panel opens it again. Then the original kind of account is upgraded from the settings,
// after the master password is typed once more.
void SignInFlowTest::hardenedAccountFromTheWindow() {
    app::SorvelApp window;
    auto* page = showSignInPage(window);
    QVERIFY(page);
    const QString address = QStringLiteral("hardened.window@example.com");
    QTest::mouseClick(find<QPushButton>(find(page, "EmailStep"), "create_account"), Qt::LeftButton);
    QWidget* create = find(page, "CreateAccountPanel");
    auto* hardened = find<QCheckBox>(create, "createHardened");
    QVERIFY(!hardened->isChecked());
    QVERIFY(!hardened->accessibleDescription().isEmpty());
    type(create, "createEmail", address);
    type(create, "createPassword", "Tr0ub4dor&3");
    type(create, "createConfirm", "Tr0ub4dor&3");
    hardened->setFocus();
    QTest::keyClick(hardened, Qt::Key_Space);
    QVERIFY(hardened->isChecked());
    QTest::mouseClick(find<QPushButton>(create, "create"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(topLevel("UserCreatedDialog"), 15000);
    QVERIFY(!hardened->isChecked());
    QTest::mouseClick(find<QPushButton>(topLevel("UserCreatedDialog"), "close"), Qt::LeftButton);
    QTest::keyClick(find<QLineEdit>(page, "email"), Qt::Key_Return);
    type(page, "password", "Tr0ub4dor&3");
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<VaultScreen*>(window.navigator()->top()), 15000);
    QVERIFY(app::SessionState::instance().currentUser->hardened);
    QVERIFY(await(storage::SettingStore::getSetting("Password"))->startsWith(u"v2:"));
    QVERIFY(await(storage::SettingStore::getSetting("Kdf"))->startsWith(u"argon2id13:"));

    app::AppEvents::instance().fireLockRequested();
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    type(find(page, "LockPanel"), "lockPassword", "Tr0ub4dor&3");
    QTest::keyClick(find<QLineEdit>(page, "lockPassword"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<VaultScreen*>(window.navigator()->top()), 15000);
    QVERIFY(app::SessionState::instance().currentUser->hardened);
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    // Offline, the vault's own derivation checks the password and opens it hardened.
    app::SecurityPrefs::setOfflineUnlock(true);
    test::pointClientAt(QStringLiteral("http://127.0.0.1:9/"), test::ServiceProcess::kSecret);
    app::AppEvents::instance().fireLockRequested();
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    type(find(page, "LockPanel"), "lockPassword", "Tr0ub4dor&3");
    QTest::keyClick(find<QLineEdit>(page, "lockPassword"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<VaultScreen*>(window.navigator()->top()), 15000);
    QVERIFY(app::SessionState::instance().unlockedOffline);
    QVERIFY(app::SessionState::instance().currentUser->hardened);
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    app::SecurityPrefs::setOfflineUnlock(false);
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    await(service::AccountOps::signOut());

    // The original kind, upgraded through the settings page's dialog.
    const QString original = QStringLiteral("upgraded.window@example.com");
    QVERIFY(await(service::AccountOps::createAccount(original, "Tr0ub4dor&3", "")));
    QCOMPARE(await(service::AccountOps::signIn(original, "Tr0ub4dor&3", true)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::ItemRecord item;
    item.name = QStringLiteral("Kept");
    item.password = QStringLiteral("s3cret");
    await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    SettingsPage settings;
    settings.resize(1200, 800);
    settings.show();
    auto* protection = find<QPushButton>(&settings, "account_protection");
    QVERIFY(QAccessible::queryAccessibleInterface(protection)->text(QAccessible::Name).contains(app::tr("protection_original")));
    QTest::mouseClick(protection, Qt::LeftButton);
    QWidget* dialog = topLevel("UpgradeDialog");
    QVERIFY(dialog);
    // A wrong password starts nothing.
    type(dialog, "upgradePassword", "not it");
    QTest::keyClick(find<QLineEdit>(dialog, "upgradePassword"), Qt::Key_Return);
    QCOMPARE(find<QLabel>(dialog, "upgradeStatus")->text(), app::tr("upgrade_wrong_password"));
    QVERIFY(!app::SessionState::instance().currentUser->hardened);
    type(dialog, "upgradePassword", "Tr0ub4dor&3");
    QTest::mouseClick(find<QPushButton>(dialog, "upgrade"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!topLevel("UpgradeDialog"), 30000);
    QVERIFY(app::SessionState::instance().currentUser->hardened);
    QVERIFY(protection->text().endsWith(app::tr("protection_hardened")));
    QVERIFY(await(storage::SettingStore::getSetting("Password"))->startsWith(u"v2:"));
    const auto items = await(storage::ItemStore::listItems(storage::NO_FOLDER_ID));
    QCOMPARE(items.size(), 1);
    storage::ItemRecord kept = *await(storage::ItemStore::getItem(*items.first().id));
    QCOMPARE(kept.password, QStringLiteral("s3cret"));
    await(service::AccountOps::signOut());
}

// Another computer (sorvel-cli, with a data folder of its own) upgrades the account: the window's
// next pass is refused for its older session, the vault locks and says why, and the unlock asks for
// the derivation first, so the service never gets the original form of the password (which it
// would refuse with 2007). The vault is converted and its item still reads.
void SignInFlowTest::anUpgradeElsewhereLocksUntilTheVaultReDerives() {
    const QString address = QStringLiteral("upgraded.elsewhere@example.com");
    const QString password = QStringLiteral("Tr0ub4dor&3");
    QVERIFY(await(service::AccountOps::createAccount(address, password, QString())));
    app::SorvelApp window;
    auto* page = showSignInPage(window);
    QVERIFY(page);
    type(page, "email", address);
    QTest::keyClick(find<QLineEdit>(page, "email"), Qt::Key_Return);
    type(page, "password", password);
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    storage::ItemRecord kept;
    kept.name = QStringLiteral("Kept through the upgrade");
    kept.password = QStringLiteral("s3cret");
    await(storage::ItemStore::createItem(kept, std::nullopt, std::nullopt));
    QTRY_VERIFY_WITH_TIMEOUT(!sync::SyncEngine::isRunning(), 15000);

    QTemporaryDir elsewhere;
    const QByteArray typed = password.toUtf8() + '\n';
    QCOMPARE(
        test::runCli(service_.url(), elsewhere.path(), {"--master-password-stdin", "sign-in", address}, typed)
            .code,
        0);
    QCOMPARE(test::runCli(service_.url(), elsewhere.path(), {"--master-password-stdin", "account", "harden"},
                          typed)
                 .code,
             0);
    const auto refusedOriginalForms = [this] {
        return service_.log().count("userLogin refused with code 2007");
    };
    const qsizetype refusedBefore = refusedOriginalForms();

    sync::SyncEngine::requestSync();
    QTRY_COMPARE_WITH_TIMEOUT(window.navigator()->top(), window.startPage(), 15000);
    QTRY_COMPARE(page->state(), SignInPage::PanelState::Lock);
    QTRY_COMPARE(noticeText(), app::tr("protection_changed"));
    type(find(page, "LockPanel"), "lockPassword", password);
    QTest::keyClick(find<QLineEdit>(page, "lockPassword"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<VaultScreen*>(window.navigator()->top()), 15000);
    QVERIFY(app::SessionState::instance().currentUser->hardened);
    QVERIFY(await(storage::SettingStore::getSetting("Password"))->startsWith(u"v2:"));
    const auto items = await(storage::ItemStore::listItems(storage::NO_FOLDER_ID));
    QCOMPARE(items.size(), 1);
    QCOMPARE(await(storage::ItemStore::getItem(*items.first().id))->password, QStringLiteral("s3cret"));
    QCOMPARE(refusedOriginalForms(), refusedBefore);
    QTRY_VERIFY_WITH_TIMEOUT(!sync::SyncEngine::isRunning(), 15000);
    await(service::AccountOps::signOut());
}

QTEST_MAIN(SignInFlowTest)
#include "SignInFlowTest.moc"
