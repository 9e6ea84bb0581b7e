#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/SignInWidgets.h"
#include "../../support/VaultFlow.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "FieldCipher.h"
#include "ItemStore.h"
#include "Notices.h"
#include "PageStack.h"
#include "Screens.h"
#include "SessionState.h"
#include "SorvelApp.h"
#include "StartPage.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "WelcomePage.h"
#include "account/SignInPage.h"
#include "detail/DetailPane.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/ShortcutsDialog.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace sorvel;
using namespace sorvel::ui;
using sorvel::test::await;
using sorvel::test::find;

namespace {

const QString kPassword = QStringLiteral("Tr0ub4dor&3");

// A key to whatever has the keyboard, as a user presses it.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    QVERIFY2(target, "nothing has the keyboard");
    QTest::keyClick(target, Qt::Key(key), modifiers);
}

void typeText(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY2(target, "nothing has the keyboard");
    QTest::keyClicks(target, text);
}

QString currentRowText(QAbstractItemView* list) {
    return list->currentIndex().data(Qt::DisplayRole).toString();
}

int statusOf(qint64 id) {
    const auto item = await(storage::ItemStore::getItem(id));
    return item ? item->status.value_or(-1) : -1;
}

std::optional<storage::ItemRecord> storedItem(const QString& name) {
    for (const auto& item : await(storage::ItemStore::listAllItems(storage::ItemRecord::Texts::All)))
        if (item.name == name)
            return item;
    return std::nullopt;
}

} // namespace

class KeyboardFlowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void unlockFindCopyAddTrashAndLockWithoutTheMouse();

private:
    test::ServiceProcess service_;
};

void KeyboardFlowTest::initTestCase() {
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    registerScreens();
    app::WelcomePage::setUpdateCheck({});
}

void KeyboardFlowTest::unlockFindCopyAddTrashAndLockWithoutTheMouse() {
    // A remembered account with a folder of two items, locked.
    const QString email = QStringLiteral("keys@example.com");
    QVERIFY(await(service::AccountOps::createAccount(email, kPassword, QString())));
    QCOMPARE(await(service::AccountOps::signIn(email, kPassword, false)),
             service::AccountOps::SignInOutcome::SignedIn);
    const qint64 work = test::createFolderNamed(QStringLiteral("Work"));
    for (const char* name : {"Bank", "Mail"}) {
        storage::ItemRecord item;
        item.name = QString::fromLatin1(name);
        item.classId = work;
        item.loginName = QStringLiteral("ann@example.com");
        item.password = QStringLiteral("secret of ") + item.name;
        await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    }
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    app::AppEvents::instance().fireLockRequested();
    QVERIFY(test::releaseVault());
    app::SessionState::instance().currentUser.reset();

    app::SorvelApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Wide enough for the three panes side by side, not the narrow drawers.
    window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window.resize(1280, 860);
    auto* start = find<QPushButton>(&window, "start_using");
    start->setFocus();
    press(Qt::Key_Space);
    auto* page = qobject_cast<SignInPage*>(window.startPage()->nested()->top());
    QVERIFY(page);
    QTRY_COMPARE(page->state(), SignInPage::PanelState::Lock);

    // Unlock: the password field has the keyboard.
    QTRY_COMPARE(QApplication::focusWidget(), find<QLineEdit>(page, "lockPassword"));
    typeText(kPassword);
    press(Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<VaultScreen*>(window.navigator()->top()));
    auto* screen = qobject_cast<VaultScreen*>(window.navigator()->top());
    TileListView* folders = screen->folderPane()->list();
    TileListView* items = screen->itemListPane()->list();
    QTRY_COMPARE(folders->model()->rowCount(), 3);

    // The folders have the keyboard: down to "Work" and open it.
    QTRY_COMPARE(QApplication::focusWidget(), folders);
    press(Qt::Key_Down);
    while (!currentRowText(folders).startsWith(QStringLiteral("Work")) &&
           folders->currentIndex().row() < folders->model()->rowCount() - 1)
        press(Qt::Key_Down);
    press(Qt::Key_Return);
    QTRY_COMPARE(test::rowTexts(items), QStringList({"Bank", "Mail"}));

    // Ctrl+F and type; Down goes on to what was found; Enter shows it.
    press(Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), screen->findChild<QLineEdit*>("search"));
    typeText(QStringLiteral("Ma"));
    QTRY_COMPARE(test::rowTexts(items), QStringList({"Mail"}));
    press(Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), items);
    press(Qt::Key_Return);
    QTRY_COMPARE(screen->detailPane()->currentPage(), QStringLiteral("item_detail"));
    QTRY_VERIFY(screen->detailPane()->topPage()->findChild<QAbstractButton*>("copy_password"));

    // Ctrl+C copies the shown item's password, as its copy button does; Ctrl+B
    // its login name. (Pressed again while the page may still be filling in.)
    const auto copies = [](int key, const QString& expected) {
        QApplication::clipboard()->clear();
        press(key, Qt::ControlModifier);
        return QApplication::clipboard()->text() == expected;
    };
    QTRY_VERIFY(copies(Qt::Key_C, QStringLiteral("secret of Mail")));
    QVERIFY(test::noticeShown(app::NoticeKind::Success, QStringLiteral("Password copied")));
    QTRY_VERIFY(copies(Qt::Key_B, QStringLiteral("ann@example.com")));

    // Escape in the search clears it, a second one goes back to the items.
    press(Qt::Key_F, Qt::ControlModifier);
    press(Qt::Key_Escape);
    QTRY_COMPARE(test::rowTexts(items), QStringList({"Bank", "Mail"}));
    QCOMPARE(screen->detailPane()->currentPage(), QStringLiteral("item_detail"));
    press(Qt::Key_Escape);
    QCOMPARE(QApplication::focusWidget(), items);

    // Ctrl+N: a new item; its folder, Tab to the title, Tab to the password, Ctrl+S.
    press(Qt::Key_N, Qt::ControlModifier);
    QTRY_COMPARE(screen->detailPane()->currentPage(), QStringLiteral("item_new"));
    auto* folderBox = screen->detailPane()->topPage()->findChild<QWidget*>("folder_box");
    QTRY_VERIFY(folderBox && (folderBox->hasFocus() || folderBox->isAncestorOf(QApplication::focusWidget())));
    typeText(QStringLiteral("Work"));
    press(Qt::Key_Tab);
    typeText(QStringLiteral("Shop"));
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("password_box"));
    typeText(QStringLiteral("Shop-Secret-4"));
    press(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(storedItem(QStringLiteral("Shop")));
    const storage::ItemRecord shop = *storedItem(QStringLiteral("Shop"));
    QCOMPARE(shop.password, QStringLiteral("Shop-Secret-4"));
    QCOMPARE(shop.classId, work);

    // The keyboard is back on the items, on the new one: Delete asks, Enter agrees.
    // (Once the saved item's short animation has given the keyboard back.)
    // The window's own focus child: under load the offscreen platform can leave
    // no window active for a moment, which a window manager would not.
    QTRY_COMPARE_WITH_TIMEOUT(window.focusWidget(), items, 10000);
    if (QApplication::activeWindow() != &window)
        window.activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), items);
    QTRY_COMPARE(currentRowText(items), QStringLiteral("Shop"));
    press(Qt::Key_Delete);
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() != &window);
    auto* confirm = QApplication::activeWindow()->findChild<QPushButton*>("confirm");
    QTRY_VERIFY(confirm && confirm->isEnabled()); // the prompt is read and shown
    press(Qt::Key_Return);
    QTRY_COMPARE(statusOf(*shop.id), storage::STATUS_TRASHED);

    // F1 lists the keys. (The offscreen platform leaves no window active when a
    // dialog closes; a window manager gives the keyboard back to the main one.)
    QTRY_VERIFY(!qobject_cast<QDialog*>(QApplication::activeWindow()));
    window.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &window);
    press(Qt::Key_F1);
    QTRY_VERIFY(qobject_cast<ShortcutsDialog*>(QApplication::activeWindow()));
    QVERIFY(qobject_cast<ShortcutsDialog*>(QApplication::activeWindow())->table()->rowCount() >= 10);
    press(Qt::Key_Escape);
    QTRY_VERIFY(!qobject_cast<ShortcutsDialog*>(QApplication::activeWindow()));
    window.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &window);

    // Alt+Up moves the item on the current row up, and the row stays with it.
    QTRY_COMPARE(QApplication::focusWidget(), items); // back where it was before the list of keys
    QTRY_COMPARE(test::rowTexts(items), QStringList({"Bank", "Mail"}));
    press(Qt::Key_End);
    QCOMPARE(currentRowText(items), QStringLiteral("Mail"));
    press(Qt::Key_Up, Qt::AltModifier);
    QTRY_COMPARE(test::rowTexts(items), QStringList({"Mail", "Bank"}));
    QCOMPARE(currentRowText(items), QStringLiteral("Mail"));

    // Ctrl+L locks.
    press(Qt::Key_L, Qt::ControlModifier);
    QTRY_COMPARE(window.navigator()->top(), window.startPage());
    QTRY_COMPARE(page->state(), SignInPage::PanelState::Lock);
    QVERIFY(!app::SessionState::instance().currentUser);
    // The field key of the vault is wiped with the session.
    QVERIFY(!storage::FieldCipher::holdsKeys());
}

QTEST_MAIN(KeyboardFlowTest)
#include "KeyboardFlowTest.moc"
