#include "../support/AwaitTask.h"
#include "../support/ClientSetup.h"
#include "../support/ServiceProcess.h"
#include "../support/SignInWidgets.h"
#include "../support/VaultFlow.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "CsvExport.h"
#include "FieldCipher.h"
#include "ItemStore.h"
#include "Notices.h"
#include "PageStack.h"
#include "Screens.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SorvelApp.h"
#include "StartPage.h"
#include "SyncEngine.h"
#include "VaultDatabase.h"
#include "WelcomePage.h"
#include "account/SignInPage.h"
#include "vault/VaultScreen.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMutex>
#include <QPushButton>
#include <QTest>

using namespace sorvel;
using namespace sorvel::ui;
using sorvel::test::await;

namespace {

// Everything the program printed to the debug console during the run, category first.
QMutex g_consoleMutex;
QStringList g_console;
QtMessageHandler g_previousHandler = nullptr;

void captureConsole(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&g_consoleMutex);
        g_console << QString::fromUtf8(context.category ? context.category : "") + QStringLiteral(": ") +
                         message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

using test::find;
using test::topLevel;
using test::type;

// A secret and the forms in which it could be written down.
struct Needle {
    QString what;
    QList<QByteArray> forms;
};

Needle textNeedle(const QString& what, const QString& text) {
    const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return {what, {text.toUtf8(), utf16}};
}

Needle bytesNeedle(const QString& what, const QByteArray& bytes) {
    return {what,
            {bytes.toHex(), bytes.toHex().toUpper(), bytes.toBase64(),
             bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)}};
}

const QString kEmail = QStringLiteral("secrets@example.com");
const QString kMaster = QStringLiteral("Master-Qv7#pLw2-never-seen");
const QString kMistyped = QStringLiteral("Mistyped-Ue5#rNb1-password");
const QString kHint = QStringLiteral("hint-Zr4kMv8Tq-for-the-service");

} // namespace

class SecretsScanTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void nothingSecretIsLeftBehind();

private:
    test::ServiceProcess service_;
};

void SecretsScanTest::initTestCase() {
    g_previousHandler = qInstallMessageHandler(captureConsole);
    // Every line of ours, debug ones included: a secret in any of them must show up here.
    QLoggingCategory::setFilterRules(QStringLiteral("sorvel.*.debug=true"));
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    registerScreens();
    app::WelcomePage::setUpdateCheck({});
}

void SecretsScanTest::cleanupTestCase() {
    qInstallMessageHandler(g_previousHandler);
}

// An account's whole life on this computer (creation, sign-in, a folder and an item with every
// field and both attachments, a sync pass, an export, a lock and a sign-out), then every file in
// the home, temporary and runtime folders (the service's database and log among them) and the
// debug console are searched for the master password, its digests, the token and every clear
// value. The one file meant to hold clear values is the export the user asked for.
void SecretsScanTest::nothingSecretIsLeftBehind() {
    const QHash<QString, QString> clear{
        {"folder name", "folder-Hn3xWq9-name"}, {"item name", "item-Bv6tRe2-name"},
        {"login", "login-Kp8sLd4-name"},        {"password", "password-Xc5mGz7-clear"},
        {"url", "https://url-Ty2nJw6.example"}, {"note 1", "note1-Fq9hSa3-text"},
        {"note 2", "note2-Wm4cPv8-text"},       {"note 3", "note3-Dj7bNx5-text"},
    };
    const QByteArray imageBytes = "image-Lr3vQe9-clear-bytes";
    const QByteArray audioBytes = "audio-Gs6kYt1-clear-bytes";

    app::SorvelApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(find<QPushButton>(&window, "start_using"), Qt::LeftButton);
    auto* page = qobject_cast<SignInPage*>(window.startPage()->nested()->top());
    QVERIFY(page);

    // Create the account and sign in through the page.
    QTest::mouseClick(find<QPushButton>(find(page, "EmailStep"), "create_account"), Qt::LeftButton);
    QWidget* create = find(page, "CreateAccountPanel");
    type(create, "createEmail", kEmail);
    type(create, "createPassword", kMaster);
    type(create, "createConfirm", kMaster);
    type(create, "createHint", kHint);
    QTest::mouseClick(find<QPushButton>(create, "create"), Qt::LeftButton);
    QTRY_VERIFY(topLevel("UserCreatedDialog"));
    QTest::mouseClick(find<QPushButton>(topLevel("UserCreatedDialog"), "close"), Qt::LeftButton);
    QTRY_VERIFY(!topLevel("UserCreatedDialog"));
    QTest::keyClick(find<QLineEdit>(page, "email"), Qt::Key_Return);
    // A mistyped password first: the refusal reaches the file log.
    type(page, "password", kMistyped);
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(QFile(app::AppLog::logFolder() + app::AppLog::fileNameFor(QDate::currentDate())).exists());
    QVERIFY(!app::SessionState::instance().currentUser);
    type(page, "password", kMaster);
    QTest::keyClick(find<QLineEdit>(page, "password"), Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    const std::optional<QString> token = app::SessionState::instance().sessionToken;
    QVERIFY(token && !token->isEmpty());

    // A folder and an item with every field and both attachments.
    const qint64 folderId = test::createFolderNamed(clear["folder name"]);
    QVERIFY(folderId > 0);
    storage::ItemRecord item;
    item.classId = folderId;
    item.name = clear["item name"];
    item.loginName = clear["login"];
    item.password = clear["password"];
    item.url = clear["url"];
    item.other1 = clear["note 1"];
    item.other2 = clear["note 2"];
    item.other3 = clear["note 3"];
    await(storage::ItemStore::createItem(item, imageBytes, audioBytes));
    const auto items = await(storage::ItemStore::listAllItems());
    QCOMPARE(items.size(), 1);
    const QString itemGuid = *items.first().guid;
    const QString passwordCipher = storage::FieldCipher::encryptField(clear["password"]);
    const QByteArray imageCipher = storage::FieldCipher::encryptBytes(imageBytes);

    // One full pass, after any the screen started on its own.
    QVERIFY(QTest::qWaitFor([] { return !sync::SyncEngine::isRunning(); }, 30000));
    await(sync::SyncEngine::runSyncPass());

    // The export the user asked for holds the clear values; it is the one file that may.
    const QString exportPath = await(storage::CsvExport::exportAllItems());
    QFile exported(exportPath);
    QVERIFY(exported.open(QIODevice::ReadOnly));
    QVERIFY(exported.readAll().contains(clear["password"].toUtf8()));

    // Lock through the user dialog, then sign out from the lock panel.
    QTest::mouseClick(find<QPushButton>(window.navigator()->top(), "emailButton"), Qt::LeftButton);
    QTRY_VERIFY(topLevel("CurrentUserDialog"));
    QTest::mouseClick(find<QPushButton>(topLevel("CurrentUserDialog"), "lock_user"), Qt::LeftButton);
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    QTRY_COMPARE(page->state(), SignInPage::PanelState::Lock);
    QTest::mouseClick(find<QPushButton>(find(page, "LockPanel"), "logout"), Qt::LeftButton);
    QTRY_VERIFY(topLevel("SignOutDialog"));
    QTest::mouseClick(find<QPushButton>(topLevel("SignOutDialog"), "logout"), Qt::LeftButton);
    QTRY_VERIFY(!service::SessionPrefs::username());
    QTRY_VERIFY(!QFile::exists(storage::VaultDatabase::vaultFilePath(kEmail)));
    QVERIFY(test::releaseVault());
    QTest::qWait(500); // the service's sign-out request
    service_.stop();   // its database and log complete on disk

    // What to look for.
    QList<Needle> needles{textNeedle("master password", kMaster), textNeedle("mistyped password", kMistyped),
                          textNeedle("token", *token)};
    const QByteArray masterUtf8 = kMaster.toUtf8();
    needles << bytesNeedle("SHA-256 digest of the master password",
                           QCryptographicHash::hash(masterUtf8, QCryptographicHash::Sha256))
            << bytesNeedle("SHA-256 digest of the mistyped password",
                           QCryptographicHash::hash(kMistyped.toUtf8(), QCryptographicHash::Sha256));
    const QByteArray keyAndIv = QCryptographicHash::hash(masterUtf8, QCryptographicHash::Sha384);
    needles << bytesNeedle("field key", keyAndIv.left(32)) << bytesNeedle("field iv", keyAndIv.mid(32, 16));
    for (auto it = clear.begin(); it != clear.end(); ++it)
        needles << textNeedle(it.key(), it.value());
    needles << Needle{"image", {imageBytes}} << Needle{"audio", {audioBytes}};
    // The hint is the account's to show before sign-in: the service keeps it as it was given.
    const Needle hint = textNeedle("password hint", kHint);

    QStringList roots{qEnvironmentVariable("HOME"), QDir::tempPath(),
                      qEnvironmentVariable("XDG_RUNTIME_DIR")};
    roots.removeDuplicates();
    QStringList leaks;
    int scanned = 0;
    QByteArray serviceDb; // the database with its write-ahead log
    for (const QString& root : roots) {
        if (root.isEmpty())
            continue;
        QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (QFileInfo(path).canonicalFilePath() == QFileInfo(exportPath).canonicalFilePath())
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            ++scanned;
            const bool inServiceDb = QFileInfo(path).fileName().startsWith(QStringLiteral("service.db"));
            if (inServiceDb)
                serviceDb += bytes;
            QList<Needle> searched = needles;
            if (!inServiceDb)
                searched << hint;
            for (const Needle& needle : searched) {
                for (const QByteArray& form : needle.forms) {
                    if (bytes.contains(form)) {
                        leaks << needle.what + QStringLiteral(" in ") + path;
                        break;
                    }
                }
            }
        }
    }
    // The scan sees what the service holds: the item, its cipher text and its picture arrived.
    QVERIFY(serviceDb.contains(itemGuid.toUtf8()));
    QVERIFY(serviceDb.contains(passwordCipher.toUtf8()));
    QVERIFY(serviceDb.contains(imageCipher));
    QVERIFY(scanned > 2);

    QStringList console;
    {
        QMutexLocker lock(&g_consoleMutex);
        console = g_console;
    }
    QVERIFY(!console.isEmpty());
    const QByteArray consoleText = console.join(QLatin1Char('\n')).toUtf8();
    QList<Needle> everything = needles;
    everything << hint;
    for (const Needle& needle : everything) {
        for (const QByteArray& form : needle.forms) {
            if (consoleText.contains(form)) {
                leaks << needle.what + QStringLiteral(" on the debug console");
                break;
            }
        }
    }
    qInfo().noquote() << "searched" << scanned << "files under" << roots.join(QStringLiteral(", ")) << "and"
                      << console.size() << "console lines";
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QStringLiteral("; "))));
}

QTEST_MAIN(SecretsScanTest)
#include "SecretsScanTest.moc"
