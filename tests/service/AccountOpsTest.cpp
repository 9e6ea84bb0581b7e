/*
 * Runs account creation, sign-in, unlock and sign-out against a real service process, then checks
 * the session, the stored preferences, the vault files, the notices and the log. One service is
 * started for the whole class, and the client's target, session state, preferences and open vault
 * are shared by the whole process, so each test works with an address of its own. Tests that need
 * canned replies point the client at a RecordingServer and must point it back before they end, or
 * later tests would talk to a dead port.
 */
#include "AccountOps.h"
#include "../support/AwaitTask.h"
#include "../support/ClientSetup.h"
#include "../support/ServiceProcess.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "Notices.h"
#include "RecordingServer.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace sorvel;
using namespace sorvel::service;
using sorvel::test::await;
using Outcome = AccountOps::SignInOutcome;

namespace {

// Returns an empty text when the file cannot be opened, which would make a "does not contain"
// check pass by itself. Callers therefore first check for a line that must be there.
QString logText() {
    QFile f(app::AppLog::logFolder() + app::AppLog::fileNameFor(QDate::currentDate()));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
} // namespace

// Holds what outlives a single test: the service process, the widget that hosts notices and the
// address counter.
class AccountOpsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void createAndSignIn();
    void refusedSignInIsLoggedAndChangesNothing();
    void unlockSendsTheTokenHeldForTheAccount();
    void rebuildDeletesVaultUnlockKeepsIt();
    void failedLocalCheckShowsStoredHint();
    void signOutErasesLocalData();
    void signInDuringSignOutKeepsItsFiles();
    void signOutEndsTheServiceSession();
    void signOutIsQuietWhenTheServiceCannotEndIt();
    void localFailureLeavesNoHalfSession_data();
    void localFailureLeavesNoHalfSession();

private:
    test::ServiceProcess service_;
    // A widget can only be built once the QApplication exists; QTEST_MAIN creates the application
    // before it creates this object.
    QWidget host_;
    int serial_ = 0;
    QString newAddress() { return QStringLiteral("user%1@example.com").arg(++serial_); }
};

// The service must be running before its URL is handed to the client, and both sides need the same
// secret for signatures to match.
void AccountOpsTest::initTestCase() {
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    // A fixed language is needed because failedLocalCheckShowsStoredHint compares a notice with
    // literal English text.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    host_.resize(1200, 800);
    app::setNoticeHost(&host_);
    host_.show();
}

// Runs before each test and each data row. It drops only the current user, so a session token, a
// remembered username or an open vault from the previous test may still be there.
void AccountOpsTest::init() {
    app::SessionState::instance().currentUser.reset();
}

void AccountOpsTest::createAndSignIn() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "master pw", "my hint")));
    // Other letter case: the same account and the same local files.
    const QString typed = email.toUpper();
    // The third argument asks for the local vault to be built anew; with false, an existing vault
    // is opened and kept, as rebuildDeletesVaultUnlockKeepsIt shows.
    QCOMPARE(await(AccountOps::signIn(typed, "master pw", true)), Outcome::SignedIn);

    const auto& session = app::SessionState::instance();
    QVERIFY(session.currentUser);
    QCOMPARE(session.currentUser->email, typed);
    QCOMPARE(session.currentUser->passwordHint, QStringLiteral("my hint"));
    QVERIFY(session.sessionToken && !session.sessionToken->isEmpty());
    QCOMPARE(SessionPrefs::username(), typed);
    QVERIFY(QFile::exists(storage::VaultDatabase::vaultFilePath(email)));
    QCOMPARE(storage::VaultDatabase::vaultFilePath(typed), storage::VaultDatabase::vaultFilePath(email));
    // The vault stores the SHA-256 digest of the master password, not the password; later unlocks
    // are checked against it.
    QCOMPARE(await(storage::SettingStore::getSetting("Password")),
             std::optional<QString>(storage::FieldCipher::sha256Hex("master pw")));
    // The hint is kept encrypted with the address alone, so it can be shown
    // before the master password is known.
    const auto storedHint = await(storage::SettingStore::getSetting("PasswordHint"));
    QVERIFY(storedHint && *storedHint != "my hint");
    QCOMPARE(storage::FieldCipher::decryptText(*storedHint, typed), QStringLiteral("my hint"));
}

void AccountOpsTest::refusedSignInIsLoggedAndChangesNothing() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "right", "")));
    // Creating the same address again is refused by the service.
    QVERIFY(!await(AccountOps::createAccount(email, "right", "")));
    QVERIFY(logText().contains("[Create User] "));

    // A rebuild is asked for, yet the refusal must come before any local work. The address is new,
    // so a vault file could exist only if this sign-in had made one.
    QCOMPARE(await(AccountOps::signIn(email, "Zq9-typo", true)), Outcome::Refused);
    QVERIFY(!app::SessionState::instance().currentUser);
    QVERIFY(!QFile::exists(storage::VaultDatabase::vaultFilePath(email)));
    QVERIFY(logText().contains("[Login] "));
    // The mistyped password is an unusual text so that finding it in the log could only mean that
    // the password itself was written there.
    QVERIFY(!logText().contains("Zq9-typo"));
    // The count is exact: a notice still visible from an earlier step would fail it as well.
    QCOMPARE(app::visibleNotices().size(), 1);
    QCOMPARE(app::visibleNotices().first()->kind(), app::NoticeKind::Failure);
}

// A sign-in to the account this computer holds a token for carries that token, so that the service
// can tell its owner from strangers; a sign-in to another account does not.
void AccountOpsTest::unlockSendsTheTokenHeldForTheAccount() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "pw", "")));
    QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
    // Copied before the later sign-ins, which work on the same session object.
    const QString token = *app::SessionState::instance().sessionToken;
    // Locked means that the user is gone while the session token stays; signing out would drop
    // both.
    app::SessionState::instance().currentUser.reset(); // locked

    RecordingServer recorder;
    // An error reply makes both sign-ins fail, so the first cannot replace the held token or open
    // a vault before the second is sent.
    recorder.reply.body = R"({"error_code":2005,"error_message":"Too many attempts.","data":null})";
    test::pointClientAt(QStringLiteral("http://127.0.0.1:%1/").arg(recorder.serverPort()),
                        test::ServiceProcess::kSecret);
    // A guard is used because a failing QVERIFY returns from the method at once. It is declared
    // after the recorder and so runs first, pointing the client away before that server is
    // destroyed.
    const auto restore =
        qScopeGuard([this] { test::pointClientAt(service_.url(), test::ServiceProcess::kSecret); });
    // The upper-case spelling must still be recognised as the account the token belongs to.
    await(AccountOps::signIn(email.toUpper(), "pw", false));
    await(AccountOps::signIn(newAddress(), "pw", false));
    QCOMPARE(recorder.requests.size(), 2);
    QVERIFY2(recorder.requests[0].contains("&token=" + token.toLatin1()),
             recorder.requests[0].left(400).constData());
    QVERIFY(!recorder.requests[1].contains("token="));
}

void AccountOpsTest::rebuildDeletesVaultUnlockKeepsIt() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "pw", "")));
    QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
    // The marker lives only in the vault file, so its presence later tells whether the file was
    // kept or made again.
    await(storage::SettingStore::setSetting("Marker", "kept"));

    app::SessionState::instance().currentUser.reset(); // locked
    QCOMPARE(await(AccountOps::signIn(email, "pw", false)), Outcome::SignedIn);
    QCOMPARE(await(storage::SettingStore::getSetting("Marker")), std::optional<QString>("kept"));

    // This time the user is still signed in, so the rebuild also has to replace a vault that is
    // open.
    QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
    QCOMPARE(await(storage::SettingStore::getSetting("Marker")), std::nullopt);
    // The account was created with an empty hint, and that reads back as no hint at all.
    QVERIFY(!await(AccountOps::readPasswordHint()));
}

void AccountOpsTest::failedLocalCheckShowsStoredHint() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "pw", "blue")));
    QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
    // The vault was made with another master password.
    await(storage::SettingStore::setSetting("Password", storage::FieldCipher::sha256Hex("older")));
    // The service accepts "pw", so only the digest comparison in the vault can fail. That has its
    // own outcome, distinct from Refused and Failed.
    QCOMPARE(await(AccountOps::signIn(email, "pw", false)), Outcome::LocalCheckFailed);
    QCOMPARE(app::visibleNotices().size(), 1);
    QCOMPARE(app::visibleNotices().first()->text(),
             QStringLiteral("username or password error. hit is blue"));
    QVERIFY(app::SessionState::instance().currentUser); // left signed in to the open vault
}

void AccountOpsTest::signOutErasesLocalData() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "pw", "")));
    QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
    // Read while the user is signed in, so the checks after the sign-out look at the same folder
    // whoever is current by then.
    const QString folder = storage::AttachmentFiles::userFolder();
    QFile f(folder + "/X_i.l");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QFile scratch(storage::AttachmentFiles::tempImagePath());
    QVERIFY(scratch.open(QIODevice::WriteOnly));
    scratch.close();
    // Another user's folder beside it must survive.
    const QString other = QFileInfo(folder).dir().filePath("someone-else");
    QVERIFY(QDir().mkpath(other));

    await(AccountOps::signOut());
    QVERIFY(!QFile::exists(storage::VaultDatabase::vaultFilePath(email)));
    QVERIFY(!QDir(folder).exists());
    QVERIFY(QDir(other).exists());
    QVERIFY(!QFile::exists(storage::AttachmentFiles::tempImagePath()));
    QVERIFY(!SessionPrefs::username());
    QVERIFY(!await(SessionPrefs::token()));
    QVERIFY(!app::SessionState::instance().currentUser);
    // A second sign-out with nobody remembered erases nothing else.
    await(AccountOps::signOut());
    QVERIFY(QDir(other).exists());
}

void AccountOpsTest::signOutEndsTheServiceSession() {
    const QString email = newAddress();
    QVERIFY(await(AccountOps::createAccount(email, "pw", "")));
    QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
    // A copy, because the sign-out clears the session's own token and the same text is sent once
    // more afterwards.
    const std::optional<QString> token = app::SessionState::instance().sessionToken;
    QVERIFY(token);
    // Asks the service directly with the copied token, so the answer depends on the service's view
    // of the session and not on local state.
    const auto manifest = [&] {
        return await(ApiClient::instance().sendRequest(
            "v2/api/apps/dataBase", {{"email", email.toStdString()}, {"token", token->toStdString()}}));
    };
    // The default of -1 equals neither expected code, so a reply without error_code fails both
    // comparisons.
    QCOMPARE(manifest().body.value("error_code", -1), 0);
    await(AccountOps::signOut());
    QCOMPARE(manifest().body.value("error_code", -1), 2006);
}

// An older service answers 404, a broken one 500; the sign-out is complete either way.
void AccountOpsTest::signOutIsQuietWhenTheServiceCannotEndIt() {
    RecordingServer older;
    older.reply.status = 404;
    older.reply.body = "not found";
    test::pointClientAt(QStringLiteral("http://127.0.0.1:%1/").arg(older.serverPort()),
                        test::ServiceProcess::kSecret);
    auto& session = app::SessionState::instance();
    // The session is filled in by hand, with no account or vault behind it, since only the
    // sign-out request and the clearing are tested.
    session.currentUser = app::CurrentUser{newAddress(), "pw", {}};
    session.sessionToken = QString(64, QLatin1Char('a'));
    QSignalSpy errors(&app::AppEvents::instance(), &app::AppEvents::ServiceError);
    await(AccountOps::signOut());
    // Done before the checks, because the first failing one would leave the method with the client
    // still aimed at this server.
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    QCOMPARE(older.requests.size(), 1);
    QVERIFY(older.requests.first().startsWith("POST /v2/api/apps/signOut "));
    QCOMPARE(errors.count(), 0);
    QVERIFY(!session.currentUser);
    QVERIFY(!session.sessionToken);
}

// Both operations touch the same vault, folder and preferences. If the erasing ran after the
// sign-in had written them, the checks at the end would find them gone.
void AccountOpsTest::signInDuringSignOutKeepsItsFiles() {
    const QString first = newAddress();
    QVERIFY(await(AccountOps::createAccount(first, "pw", "")));
    QCOMPARE(await(AccountOps::signIn(first, "pw", true)), Outcome::SignedIn);

    // The sign-out is started and not awaited, as the dialog does; the same
    // user signs in again straight away.
    auto erasing = AccountOps::signOut();
    QCOMPARE(await(AccountOps::signIn(first, "pw", true)), Outcome::SignedIn);
    QVERIFY(QFile::exists(storage::VaultDatabase::vaultFilePath(first)));
    QCOMPARE(SessionPrefs::username(), first);
    QVERIFY(QDir(storage::AttachmentFiles::userFolder()).exists());
    QVERIFY(app::SessionState::instance().currentUser);
}

void AccountOpsTest::localFailureLeavesNoHalfSession_data() {
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("rebuildLocal");
    // A locked user unlocks a vault file that is damaged; a signed-out user
    // signs in where the old vault cannot be removed (a folder in its place).
    QTest::newRow("unlock of a corrupt vault") << true << false;
    QTest::newRow("sign-in over an undeletable vault") << false << true;
}

// Runs once per row. A sign-in that passes the service but fails on the local vault must leave the
// session and the preferences exactly as they were.
void AccountOpsTest::localFailureLeavesNoHalfSession() {
    QFETCH(bool, locked);
    QFETCH(bool, rebuildLocal);
    const QString email = newAddress();
    const QString path = storage::VaultDatabase::vaultFilePath(email);
    QVERIFY(await(AccountOps::createAccount(email, "pw", "")));
    auto& session = app::SessionState::instance();
    if (locked) {
        QCOMPARE(await(AccountOps::signIn(email, "pw", true)), Outcome::SignedIn);
        session.currentUser.reset();
        // The vault is closed and the worker drained first, so no open connection or queued write
        // can touch the file while it is overwritten.
        storage::VaultDatabase::closeVault();
        storage::VaultDatabase::worker().waitForDone();
        // SQLite could recover pages from a leftover write-ahead log; without these files, only
        // the damaged main file remains.
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(path + suffix);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // These bytes carry no SQLite header, so the file cannot be read as a database. The QFile
        // is closed at the end of this block, which puts them on disk before the sign-in.
        file.write(QByteArray(8192, 'x'));
    } else {
        SessionPrefs::removeUsername();
        await(SessionPrefs::removeToken());
        session.sessionToken.reset();
        // A folder that is not empty can be removed neither as a file nor by a plain directory
        // removal, so the rebuild cannot clear the path.
        QVERIFY(QDir().mkpath(path + "/blocker"));
    }
    // Taken after the setup. For the locked row these hold the remembered values, for the other
    // row none, so the same comparisons prove both "kept" and "nothing added".
    const std::optional<QString> usernameBefore = SessionPrefs::username();
    const std::optional<QString> tokenBefore = await(SessionPrefs::token());
    const std::optional<QString> sessionTokenBefore = session.sessionToken;

    QCOMPARE(await(AccountOps::signIn(email, "pw", rebuildLocal)), Outcome::Failed);
    QVERIFY(!session.currentUser);
    QCOMPARE(session.sessionToken, sessionTokenBefore);
    QCOMPARE(SessionPrefs::username(), usernameBefore);
    QCOMPARE(await(SessionPrefs::token()), tokenBefore);
    QCOMPARE(app::visibleNotices().size(), 1);
    QCOMPARE(app::visibleNotices().first()->kind(), app::NoticeKind::Failure);
    QCOMPARE(app::visibleNotices().first()->text(), app::tr("local_vault_error"));
    QVERIFY(logText().contains("[Login] local error"));
    QVERIFY(!logText().contains("pw\n"));

    // The folder stands where this address's vault would go, and it needs a recursive removal.
    if (!locked)
        QVERIFY(QDir(path).removeRecursively());
}

// Builds a QApplication, which the QWidget member needs. The moc file is included after it because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(AccountOpsTest)
#include "AccountOpsTest.moc"
