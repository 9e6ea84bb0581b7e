/*
 * Drives the vault screen end to end against a real service process: folders, items and accounts
 * are made through the stores and account calls, clicks and keys go to the panes, and the results
 * are read from the list models, the detail pane and the shared view state. Each test signs a new
 * account in to a home directory of its own, fills the vault, then opens the screen and acts on
 * it. Changes reach the panes through events and coroutines, so checks that follow one mostly
 * poll, while plain comparisons pin what must already hold when a click returns.
 */
#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/VaultFlow.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "ItemHistory.h"
#include "ItemStore.h"
#include "Notices.h"
#include "Screens.h"
#include "SessionState.h"
#include "SorvelApp.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "detail/DetailPages.h"
#include "detail/DetailPane.h"
#include "detail/HistoryDialog.h"
#include "editor/ItemEditor.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/SearchAllIndex.h"
#include "vault/SearchAllPopup.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"
#include "widgets/AnimationOverlay.h"
#include "widgets/SplitLayout.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>

using sorvel::test::clickRow;
using sorvel::test::rowTexts;
using namespace sorvel;
using namespace sorvel::ui;
using namespace Qt::StringLiterals;
using sorvel::test::await;

namespace {

// The view state is one object for the whole process and outlives the screens that tests open and
// drop. A selection or search text set in one test is therefore still there when the next begins,
// until a new screen clears it.
VaultViewState& state() {
    return VaultViewState::instance();
}

// Clicks the first row whose display text starts with text.

QWidget* overlayShowing(const QString& path) {
    // The overlay is a child of the window with no accessor on the screen, so it is looked up
    // among the application's widgets by type, visibility and animation path. Null means none is
    // showing now, which lets a caller also poll for the animation's end.
    for (QWidget* w : QApplication::allWidgets())
        if (auto* overlay = qobject_cast<AnimationOverlay*>(w);
            overlay && overlay->isVisible() && overlay->animationPath() == path)
            return overlay;
    return nullptr;
}

// The contrast of two colours as the accessibility guidelines define it,
// from 1 (none) to 21 (black on white).
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each sRGB channel is first turned back into linear light, then the three
    // are weighted by how bright the eye finds them. The weights add up to 1, so white gives 1 and
    // black gives 0.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White on
    // black gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1. The added 0.05 also
    // keeps the divisor above zero for black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Arrow keys down the list until the current row's text starts with text.
bool arrowTo(QAbstractItemView* list, const QString& text) {
    // The text is checked before each key press, and the bound is inclusive so that the row
    // reached by the last press is checked too: 3 rows allow four checks, the starting row and one
    // after each of three presses. The walk goes only downwards, so a row above the current one is
    // not found.
    for (int step = 0; step <= list->model()->rowCount(); ++step) {
        if (list->currentIndex().data(Qt::DisplayRole).toString().startsWith(text))
            return true;
        QTest::keyClick(list, Qt::Key_Down);
    }
    // The caller's QVERIFY would only report false; this line puts the rows that were really there
    // into the test log.
    qWarning() << "no row" << text << "in" << rowTexts(list);
    return false;
}

// Returns -99 both when no folder has the name and when the folder found has no id. Callers wait
// for a value above 0, which covers the time before the folders are loaded as well.
qint64 folderIdNamed(const QString& name) {
    for (const auto& f : state().folders())
        if (f.name == name)
            return f.id.value_or(-99);
    return -99;
}

// A test page for the new-item slot of the detail pane: its button stores an
// item in the selected folder and reports it saved, as the editor does.
QWidget* newItemTestPage(const DetailPageCallbacks& callbacks, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* save = new QPushButton(QStringLiteral("save"), page);
    save->setObjectName(QStringLiteral("testSave"));
    // The callbacks are copied into the lambda, because the reference passed in need not last
    // until the click. Using the page as context object ends the connection when the page is
    // destroyed.
    QObject::connect(save, &QPushButton::clicked, page, [callbacks] {
        // The record is filled in before saved() is called, so the folder id is the one selected
        // at the click, whatever saved() then does to the page or the selection. With no folder
        // selected the id falls back to 0.
        storage::ItemRecord item;
        item.classId = state().selectedFolder() ? state().selectedFolder()->id.value_or(0) : 0;
        item.name = QStringLiteral("Fresh");
        callbacks.saved();
        // Saving closes the page first and stores without waiting, as the editor does.
        [](storage::ItemRecord record) -> QCoro::Task<void> {
            // The record is a by-value parameter, so the coroutine's frame owns it across the
            // suspension. A capture would live in the temporary lambda object, which is gone at
            // the end of the statement while the store may still be working.
            co_await storage::ItemStore::createItem(std::move(record), std::nullopt, std::nullopt);
        }(item);
    });
    return page;
}

} // namespace

// QTest calls initTestCase() once, and init() and cleanup() around each test and each data row.
// The service process is shared by the whole run; account, home directory, open vault and screen
// belong to a single test, so tests do not depend on one another's items or folders.
class VaultPanesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startsWithNothingSelected();
    void foldersListCountsAndPseudoFolders();
    void languageChangeRenamesPseudoFoldersAndTheEmptyPicture();
    void searchFiltersTitlesOfTheSelectedFolderOnly_data();
    void searchFiltersTitlesOfTheSelectedFolderOnly();
    void selectingItemsAndTheDetailPages();
    void savedNewItemIsShownSelected();
    void trashingTheShownItemEmptiesTheDetail();
    void newFolderIsSelectedAfterCreation();
    void deletedSelectedFolderShowsItsItemsUnderNoFolder();
    void narrowWindowUsesDrawers();
    void listsExposeTheirRowsToScreenReaders();
    void selectedRowKeepsItsLoginReadable_data();
    void selectedRowKeepsItsLoginReadable();
    void focusMarkOnTheCurrentRowOnlyWhileTheListHasFocus_data();
    void focusMarkOnTheCurrentRowOnlyWhileTheListHasFocus();
    void currentRowKeepsItsItemAcrossAReset_data();
    void currentRowKeepsItsItemAcrossAReset();
    void refreshLeavesAScrolledListWhereItIs();
    void tabRunsFromTheSearchThroughTheListsToTheDetail();
    void syncFromAnotherComputerRefreshesBothLists();
    void searchAllFindsAnyFolderFromTheKeyboard();
    void historyBringsBackAnEarlierPasswordFromTheKeyboard();
    void failedPassIsToldAsAFailure();
    void sessionEndedByTheServiceLocks();
    void scratchFilesGoWithTheOpenVault();

private:
    // Started once in initTestCase() and kept for the whole run. Accounts made by earlier tests
    // therefore still exist on it, which is why the e-mail addresses must differ.
    test::ServiceProcess service_;
    // Parent directory of the per-test homes. It is declared before home_ so that it is destroyed
    // after it, members being destroyed in reverse order.
    QTemporaryDir base_;
    std::unique_ptr<QTemporaryDir> home_;
    // Made by openScreen() and dropped in cleanup(). Where a test makes the screen close and
    // delete itself, the test has to call release() on this pointer, or cleanup() would delete the
    // same object again.
    std::unique_ptr<VaultScreen> screen_;
    QString email_;
    int serial_ = 0;

    void useHome(QTemporaryDir& home);
    qint64 newFolder(const QString& name);
    qint64 newItem(const QString& name, qint64 folderId);
    void openScreen();
    // This accessor and the next go through screen_, so they may be used only after openScreen()
    // and not once the screen has closed itself.
    TileListView* folders() { return screen_->folderPane()->list(); }
    TileListView* items() { return screen_->itemListPane()->list(); }
};

void VaultPanesTest::initTestCase() {
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    // SQLite accepts this setting only before the library is initialised, so it must stay ahead of
    // anything that opens a database. In this mode SQLite does not serialise use of a single
    // connection, which must then not be used by two threads at once.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    // The tests compare literal English texts such as "No Folder", so the language is fixed here
    // instead of following the machine's locale.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    // A failure here makes QTest skip the test functions, so none of them runs without a service.
    // The URL is asked for only after the start has succeeded.
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
}

void VaultPanesTest::init() {
    // Beside the last home, not inside it: TMPDIR points there.
    home_.reset();
    // Qt replaces the X's with random characters to get a name not yet in use, and the directory
    // is removed with the object, so files written by one test are gone before the next one
    // starts.
    home_ = std::make_unique<QTemporaryDir>(base_.path() + QStringLiteral("/home-XXXXXX"));
    email_ = QStringLiteral("panes%1@example.com").arg(++serial_);
    // Each test a new account with a vault of its own.
    QVERIFY(await(service::AccountOps::createAccount(email_, "correct horse", "")));
    // Both variables are set before the sign-in, so that data and temporary paths worked out from
    // them from then on lie in this test's home.
    qputenv("XDG_DATA_HOME", home_->path().toUtf8());
    qputenv("TMPDIR", home_->path().toUtf8());
    QCOMPARE(await(service::AccountOps::signIn(email_, "correct horse", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::SyncHooks::clear(); // no background passes unless a test asks for one
}

void VaultPanesTest::cleanup() {
    // The screen goes before the vault is released, since its panes read from the open vault. If
    // the test has already given the pointer up, the reset does nothing. A vault that cannot be
    // released fails the test that has just run.
    screen_.reset();
    QVERIFY(test::releaseVault());
}

// Plays the part of changing to another computer: the account stays the same while the data folder
// becomes another one. The caller keeps the directory, which has to exist for as long as that
// folder is in use.
void VaultPanesTest::useHome(QTemporaryDir& home) {
    test::useDataFolder(home.path());
}

qint64 VaultPanesTest::newFolder(const QString& name) {
    return test::createFolderNamed(name);
}

qint64 VaultPanesTest::newItem(const QString& name, qint64 folderId) {
    // The spy is connected before the item is stored, but wait() only accepts an emission that
    // comes after it is called. The helper thus relies on ItemAdded being delivered from the event
    // loop once createItem() has been awaited.
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    storage::ItemRecord item;
    item.name = name;
    item.classId = folderId;
    item.loginName = name.toLower() + QStringLiteral("@example.com");
    await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    // QVERIFY returns from the enclosing function without a value, which would not compile in one
    // that returns qint64. Inside the lambda it records the failure and leaves only the lambda,
    // and the function goes on to return -1.
    [&] {
        QVERIFY(added.wait());
    }();
    return added.isEmpty() ? -1 : added.first().first().toLongLong();
}

// Call this after the vault has been filled, unless the test is about changes arriving in an open
// screen. At 1200 pixels the panes stand side by side. A failed wait returns only from this
// helper, so the calling test carries on with the failure recorded.
void VaultPanesTest::openScreen() {
    screen_ = std::make_unique<VaultScreen>();
    screen_->resize(1200, 800);
    screen_->show();
    app::setNoticeHost(screen_.get());
    // Trash and "No Folder" are listed even in an empty vault, so two rows mean the folder list
    // has loaded. It does not promise the vault's own folders: a test that needs one waits for it
    // or has clickRow() confirm it.
    QTRY_VERIFY(folders()->model()->rowCount() >= 2);
}

void VaultPanesTest::startsWithNothingSelected() {
    // Values left by an earlier screen must not leak into a new one.
    state().setSearchText(QStringLiteral("left over"));
    state().setSelectedItemId(42);
    openScreen();
    QVERIFY(!state().selectedFolder());
    // -1 stands for no selected item. The 42 planted above shows that the new screen resets the
    // value, where an untouched -1 would prove nothing.
    QCOMPARE(state().selectedItemId(), -1);
    QCOMPARE(screen_->findChild<QLineEdit*>("search")->text(), QString());
    QCOMPARE(items()->model()->rowCount(), 0);
    QVERIFY(screen_->findChild<QLabel*>("itemListHeaderText")->text().isEmpty());
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_null"));
    QVERIFY(screen_->detailPane()->topPage()->findChild<QLabel*>("emptyPicture"));

    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_new"));
    QCOMPARE(screen_->detailPane()->topPage()->objectName(), QStringLiteral("item_new"));
}

void VaultPanesTest::foldersListCountsAndPseudoFolders() {
    const qint64 work = newFolder("Work");
    newFolder("Empty");
    newItem("Mail", work);
    newItem("Bank", work);
    const qint64 gone = newItem("Old", work);
    newItem("Loose", storage::NO_FOLDER_ID);
    await(storage::ItemStore::trashItem(gone));
    openScreen();
    // Work got three items and lost "Old" to the trash, so it counts 2 and Trash 1; "Loose" is the
    // one item without a folder. The two pseudo folders come first, then the vault's own folders
    // in the order they were made.
    QTRY_COMPARE(rowTexts(folders()),
                 QStringList({"Trash  [1]", "No Folder  [1]", "Work  [2]", "Empty  [0]"}));

    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank"}));
    // The header text includes the blanks that pad the folder's name, and this comparison covers
    // them. The language test trims them off instead.
    QCOMPARE(screen_->findChild<QLabel*>("itemListHeaderText")->text(), QStringLiteral("  Work      "));

    // Clicking the selected folder again changes nothing.
    QSignalSpy selected(&state(), &VaultViewState::selectedFolderChanged);
    QVERIFY(clickRow(folders(), "Work"));
    // A signal that must not come cannot be waited for, so the event loop runs for a moment to let
    // a queued one arrive before the count is taken.
    QTest::qWait(50);
    QCOMPARE(selected.count(), 0);

    QVERIFY(clickRow(folders(), "Trash"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Old"}));
    QVERIFY(clickRow(folders(), "No Folder"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Loose"}));
    QVERIFY(clickRow(folders(), "Empty"));
    QTRY_COMPARE(items()->model()->rowCount(), 0);
}

void VaultPanesTest::languageChangeRenamesPseudoFoldersAndTheEmptyPicture() {
    const auto useLanguage = [](const char* language, const char* country) {
        // As the application does: reinstalling tells every widget.
        QCoreApplication::removeTranslator(&app::Translations::instance());
        app::Translations::instance().loadTranslations({language, {}, country});
        QCoreApplication::installTranslator(&app::Translations::instance());
    };
    // A failing check returns from the test early, so the language is put back by a scope guard.
    // Otherwise the tests that follow would compare their English literals with Japanese rows.
    const auto english = qScopeGuard([&] { useLanguage("en", "US"); });
    newItem("Loose", storage::NO_FOLDER_ID);
    openScreen();
    QVERIFY(clickRow(folders(), "No Folder"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Loose"}));
    auto* picture = screen_->detailPane()->findChild<QLabel*>("emptyPicture");
    QCOMPARE(picture->accessibleName(), app::tr("no_item_selected"));

    useLanguage("ja", "JP");
    const QString trash = app::tr("trash");
    const QString none = app::tr("no_folder");
    // Makes sure the Japanese texts are loaded and differ from the English ones. Without this the
    // comparisons below could pass although nothing had been renamed.
    QVERIFY(trash != QStringLiteral("Trash") && none != QStringLiteral("No Folder"));
    QTRY_COMPARE(rowTexts(folders()).mid(0, 2),
                 QStringList({trash + QStringLiteral("  [0]"), none + QStringLiteral("  [1]")}));
    // The selected folder in the view state holds its own copy of the name, so it has to be
    // renamed along with the row in the list.
    QCOMPARE(state().selectedFolder()->name, none);
    QTRY_COMPARE(screen_->findChild<QLabel*>("itemListHeaderText")->text().trimmed(), none);
    // The label pointer was taken before the language change, so this also requires the picture to
    // be renamed in place and not replaced by a new label.
    QCOMPARE(picture->accessibleName(), app::tr("no_item_selected"));
    QVERIFY(picture->accessibleName() != QStringLiteral("No item selected"));
    QCOMPARE(rowTexts(items()), QStringList({"Loose"}));
}

// Each row runs as a test of its own with a new vault. The expected titles stand in the order the
// items were created. "example" occurs in the login name of every item made by newItem(), so an
// empty result shows that login names are left out of this filter.
void VaultPanesTest::searchFiltersTitlesOfTheSelectedFolderOnly_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("empty lists all") << "" << QStringList({"xabcx", "ABC", "abc mail", "Other"});
    QTest::newRow("substring, exact case") << "abc" << QStringList({"xabcx", "abc mail"});
    QTest::newRow("upper case") << "ABC" << QStringList({"ABC"});
    QTest::newRow("blank kept as typed") << " mail" << QStringList({"abc mail"});
    QTest::newRow("login names not searched") << "example" << QStringList();
    QTest::newRow("other folder's title not found") << "Elsewhere" << QStringList();
}

void VaultPanesTest::searchFiltersTitlesOfTheSelectedFolderOnly() {
    QFETCH(QString, typed);
    QFETCH(QStringList, shown);
    const qint64 work = newFolder("Work");
    const qint64 home = newFolder("Home");
    for (const char* title : {"xabcx", "ABC", "abc mail", "Other"})
        newItem(title, work);
    newItem("Elsewhere abc", home);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 4);

    QTest::keyClicks(screen_->findChild<QLineEdit*>("search"), typed);
    // The view state must have the text as soon as the keys are handled, so this is compared at
    // once. The filtered list may follow later and is polled.
    QCOMPARE(state().searchText(), typed);
    QTRY_COMPARE(rowTexts(items()), shown);

    // The text stays when another folder is chosen, and filters that one.
    QVERIFY(clickRow(folders(), "Home"));
    // What Home should list is worked out from its only title: "abc" and the empty text match
    // "Elsewhere abc", "ABC" does not. "Elsewhere" found nothing under Work and finds its item
    // here.
    const QStringList inHome =
        QString("Elsewhere abc").contains(typed) ? QStringList{"Elsewhere abc"} : QStringList{};
    QTRY_COMPARE(rowTexts(items()), inHome);
}

void VaultPanesTest::selectingItemsAndTheDetailPages() {
    const qint64 work = newFolder("Work");
    const qint64 mail = newItem("Mail", work);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    QVERIFY(clickRow(items(), "Mail"));
    QCOMPARE(state().selectedItemId(), mail);
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    QVERIFY(items()->model()->index(0, 0).data(tiles::SelectedRole).toBool());

    // The new-item page, then the same item again: its detail comes back, the id stays.
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    QCOMPARE(state().selectedItemId(), -1);
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_new"));
    QVERIFY(clickRow(items(), "Mail"));
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    // The spy starts only after the item has been selected again, so it counts nothing but the
    // second click on a row that is already selected.
    QSignalSpy idChanged(&state(), &VaultViewState::selectedItemIdChanged);
    QVERIFY(clickRow(items(), "Mail"));
    QCOMPARE(idChanged.count(), 0);

    // An edit request opens the editor with the item, and the flags cleared.
    app::SessionState::instance().imageChanged = true;
    // The flag was set by hand just before, so finding it false afterwards means that opening the
    // editor cleared it, and not that it had been false from the start.
    app::AppEvents::instance().fireEditItemRequested(mail);
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_edit"));
    QVERIFY(state().editedItem());
    QCOMPARE(state().editedItem()->name, QStringLiteral("Mail"));
    QVERIFY(!app::SessionState::instance().imageChanged);
    QCOMPARE(screen_->detailPane()->topPage()->objectName(), QStringLiteral("item_edit"));
    // Showing the detail again leaves the editor and forgets the edited item.
    QVERIFY(clickRow(items(), "Mail"));
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    QVERIFY(!state().editedItem());
}

void VaultPanesTest::savedNewItemIsShownSelected() {
    // The factory has to be registered before the click on "new_item", which is what makes the
    // pane build the page.
    DetailPages::registerPage(QStringLiteral("item_new"), newItemTestPage);
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    QTest::mouseClick(screen_->detailPane()->topPage()->findChild<QPushButton*>("testSave"), Qt::LeftButton);
    // Registrations are held outside the screen and would last into later tests, so the test page
    // is replaced by an empty factory as soon as it has been used.
    DetailPages::registerPage(QStringLiteral("item_new"), {});

    // Drawn inside the window and over all of it: a see-through window of
    // its own turns black where no compositor runs.
    QWidget* overlay = overlayShowing(":/resource/lottie/a_LockFiles.json");
    // There is no polling here: the overlay has to be up when the click returns, before the item
    // is known to be stored.
    QVERIFY(overlay);
    QVERIFY(!overlay->isWindow());
    QCOMPARE(overlay->window(), screen_.get());
    QCOMPARE(overlay->geometry(), screen_->rect());
    // With the focus on the overlay, keys typed during the animation go to it and not to the panes
    // underneath.
    QCOMPARE(screen_->focusWidget(), overlay);
    screen_->resize(1300, 860);
    QCOMPARE(overlay->geometry(), screen_->rect());
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Fresh"}));
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    // The test page is never told the id of the stored item, so the id is read from the second
    // row, which is "Fresh", and compared with the selection the screen made by itself.
    QCOMPARE(state().selectedItemId(), items()->model()->index(1, 0).data(tiles::IdRole).toLongLong());
    QTRY_VERIFY(rowTexts(folders()).contains("Work  [2]"));
    // The animation closes by its own timer after two and a half seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!overlayShowing(":/resource/lottie/a_LockFiles.json"), 4000);
}

void VaultPanesTest::trashingTheShownItemEmptiesTheDetail() {
    const qint64 work = newFolder("Work");
    const qint64 mail = newItem("Mail", work);
    newItem("Bank", work);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 2);
    QVERIFY(clickRow(items(), "Mail"));
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    // The item is trashed through the store and not through the screen's own button, so the detail
    // pane, the item list and the folder counts each have to pick the change up from the store's
    // events.
    await(storage::ItemStore::trashItem(mail));
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_null"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Bank"}));
    QTRY_COMPARE(rowTexts(folders()).first(), QStringLiteral("Trash  [1]"));
}

void VaultPanesTest::newFolderIsSelectedAfterCreation() {
    openScreen();
    newFolder("Travel");
    QTRY_VERIFY(state().selectedFolder());
    QCOMPARE(state().selectedFolder()->name, QStringLiteral("Travel"));
    QVERIFY(overlayShowing(":/resource/lottie/a_done.json"));
    // Rows 0 and 1 are Trash and "No Folder", so the first folder of the vault stands in row 2.
    QVERIFY(folders()->model()->index(2, 0).data(tiles::SelectedRole).toBool());
}

// The selected folder deleted (here, or by a pass from another computer):
// "no folder", where its items went, is selected, and no row stays listed
// under the old folder's id, where a move would renumber the wrong folder.
void VaultPanesTest::deletedSelectedFolderShowsItsItemsUnderNoFolder() {
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    newItem("Bank", work);
    const qint64 loose = newItem("Loose", storage::NO_FOLDER_ID);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank"}));
    await(storage::FolderStore::deleteFolder(work));
    QTRY_VERIFY(state().selectedFolder() && state().selectedFolder()->id == storage::NO_FOLDER_ID);
    QTRY_COMPARE(rowTexts(folders()), QStringList({"Trash  [0]", "No Folder  [3]"}));
    // Mail and Bank join Loose, which makes three. The records are checked as well as the rows,
    // because a list that looks right could still carry the deleted folder's id in classId.
    QTRY_COMPARE(state().items().size(), 3);
    for (const auto& item : state().items())
        QCOMPARE(item.classId, storage::NO_FOLDER_ID);
    QVERIFY(rowTexts(items()).contains("Loose"));
    Q_UNUSED(loose);
}

void VaultPanesTest::narrowWindowUsesDrawers() {
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    openScreen();
    auto* foldersDrawer = screen_->findChild<QToolButton*>("foldersDrawer");
    auto* itemsDrawer = screen_->findChild<QToolButton*>("itemsDrawer");
    QVERIFY(!foldersDrawer->isVisible());
    QVERIFY(screen_->folderPane()->isVisible());

    screen_->resize(500, 700);
    // Only the first check polls. Once the folder split has turned narrow, the item split, the two
    // buttons and both panes must have changed with it.
    QTRY_VERIFY(screen_->folderSplit()->isNarrow());
    QVERIFY(screen_->itemSplit()->isNarrow());
    QVERIFY(foldersDrawer->isVisible() && itemsDrawer->isVisible());
    QVERIFY(!screen_->folderPane()->isVisible());
    QVERIFY(!screen_->itemListPane()->isVisible());

    // Folders drawer, a folder, then the item drawer opens; an item closes it.
    QTest::mouseClick(foldersDrawer, Qt::LeftButton);
    QVERIFY(screen_->folderSplit()->isDrawerOpen());
    QTRY_VERIFY(screen_->folderPane()->isVisible());
    QVERIFY(clickRow(folders(), "Work"));
    QVERIFY(!screen_->folderSplit()->isDrawerOpen());
    QVERIFY(screen_->itemSplit()->isDrawerOpen());
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    // Polls until the pane has come to rest at the left edge, so that the click on its row lands
    // where the row is finally shown.
    QTRY_VERIFY(screen_->itemListPane()->geometry().left() == 0);
    QVERIFY(clickRow(items(), "Mail"));
    QVERIFY(!screen_->itemSplit()->isDrawerOpen());
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));

    // Back to a window just wide enough: the panes stand side by side again,
    // and the editor beside the two lists is not cut: its fields and buttons
    // lie wholly inside the detail pane, with nothing to scroll sideways.
    screen_->resize(SplitLayout::kNarrowBelow, 700);
    QTRY_VERIFY(!screen_->folderSplit()->isNarrow());
    QVERIFY(screen_->folderPane()->isVisible() && screen_->itemListPane()->isVisible());
    QVERIFY(!foldersDrawer->isVisible());
    DetailPages::registerPage(QStringLiteral("item_new"),
                              [](const DetailPageCallbacks& callbacks, QWidget* parent) {
                                  return new ItemEditor(ItemEditor::Mode::New, callbacks, parent);
                              });
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_new"));
    QWidget* editor = screen_->detailPane()->topPage();
    QVERIFY(qobject_cast<ItemEditor*>(editor));
    QTest::qWait(50);
    QVERIFY(!editor->findChild<QScrollArea*>("editor_scroll")->horizontalScrollBar()->isVisible());
    const QRect pane = screen_->detailPane()->rect();
    for (const char* name : {"folder_box", "title_box", "password_box", "save", "cancel"}) {
        auto* control = editor->findChild<QWidget*>(name);
        QVERIFY2(control && control->isVisible(), name);
        // The control's place is translated into the detail pane's coordinates, because the
        // control may sit several parents deep. QRect::contains() accepts only a rectangle lying
        // wholly inside, so one that sticks out by a single pixel fails, and the message names it.
        const QRect place(control->mapTo(screen_->detailPane(), QPoint(0, 0)), control->size());
        QVERIFY2(pane.contains(place), name);
    }

    // One pixel narrower and the lists are drawers.
    screen_->resize(SplitLayout::kNarrowBelow - 1, 700);
    QTRY_VERIFY(screen_->folderSplit()->isNarrow());
    QVERIFY(screen_->itemSplit()->isNarrow());
}

void VaultPanesTest::listsExposeTheirRowsToScreenReaders() {
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    // Collects the names a screen reader would be given, in child order, passing over children
    // that are not list items. Without an accessible interface the result is empty, so the
    // comparison fails instead of a null pointer being used.
    auto names = [](QWidget* list) {
        QStringList out;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
        for (int i = 0; iface && i < iface->childCount(); ++i)
            if (QAccessibleInterface* child = iface->child(i);
                child && child->role() == QAccessible::ListItem)
                out << child->text(QAccessible::Name);
        return out;
    };
    QCOMPARE(names(folders()), QStringList({"Trash  [0]", "No Folder  [0]", "Work  [1]"}));
    // The accessible name joins the title and the login, whereas the display text compared in
    // other tests is the title alone.
    QCOMPARE(names(items()), QStringList({"Mail, mail@example.com"}));
    QVERIFY(!folders()->accessibleName().isEmpty());
    QVERIFY(!screen_->findChild<QLineEdit*>("search")->accessibleName().isEmpty());
}

void VaultPanesTest::selectedRowKeepsItsLoginReadable_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void VaultPanesTest::selectedRowKeepsItsLoginReadable() {
    QFETCH(bool, dark);
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    QVERIFY(clickRow(items(), "Mail"));
    const QModelIndex row = items()->model()->index(0, 0);
    QTRY_VERIFY(row.data(tiles::SelectedRole).toBool());

    // The selected tile as the list paints it over the pane, in the theme.
    QStyleOptionViewItem option;
    // The option is put together by hand so that the delegate can paint the row in either theme,
    // whatever theme the screen itself is using. Moving the rectangle to the origin keeps the
    // row's size while the image holds just that one tile.
    option.initFrom(items()->viewport());
    option.palette = app::SorvelApp::themePalette(dark);
    option.rect = QRect(QPoint(0, 0), items()->visualRect(row).size());
    QImage tile(option.rect.size(), QImage::Format_RGB32);
    tile.fill(option.palette.color(QPalette::Window));
    {
        // The inner block ends the painter before the image's pixels are read.
        QPainter painter(&tile);
        items()->itemDelegate()->paint(&painter, option, row);
    }
    // The login is the lower of the two lines; the tint shows at the left edge.
    const QColor tint = tile.pixelColor(2, tile.height() / 2);
    // The search starts from 1, the lowest ratio there is. Smoothed letter edges are blends of
    // text and background, so the highest contrast found is the one closest to the text's real
    // colour; an average would be pulled down by the blends.
    double best = 1;
    // Only the lower half is scanned, and both ends of the tile are left out, so the title line
    // and whatever is drawn at the sides cannot supply the contrast that the login has to have.
    for (int y = tile.height() / 2 + 2; y < tile.height(); ++y)
        for (int x = 60; x < tile.width() - 48; ++x)
            best = std::max(best, contrast(tile.pixelColor(x, y), tint));
    // 4.5:1 is the least the accessibility guidelines accept for text of ordinary size. The
    // measured ratio goes into the message, so a failure shows how far off the colour is.
    QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("login contrast %1:1").arg(best, 0, 'f', 2)));
}

void VaultPanesTest::focusMarkOnTheCurrentRowOnlyWhileTheListHasFocus_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("selected");
    QTest::newRow("light, plain row") << false << false;
    QTest::newRow("light, selected row") << false << true;
    QTest::newRow("dark, plain row") << true << false;
    QTest::newRow("dark, selected row") << true << true;
}

void VaultPanesTest::focusMarkOnTheCurrentRowOnlyWhileTheListHasFocus() {
    QFETCH(bool, dark);
    QFETCH(bool, selected);
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    newItem("Bank", work);
    openScreen();
    const QPalette palette = app::SorvelApp::themePalette(dark);
    screen_->setPalette(palette);
    // A widget reports hasFocus() only while its window is the active one, so the focus checks
    // below could not succeed before this.
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 2);
    // The list as it paints itself over the pane; the mark is inset at the
    // tile's edge, where the tile otherwise shows only its background.
    const auto picture = [&] {
        QImage image(items()->viewport()->size(), QImage::Format_RGB32);
        image.fill(palette.color(QPalette::Window));
        // DrawChildren is given without DrawWindowBackground, so the viewport does not paint its
        // own background and the filled window colour shows through wherever a tile is
        // translucent.
        items()->viewport()->render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    };
    const auto edgeAndInside = [&](const QImage& image, int row) {
        const QRect tile = items()->visualRect(items()->model()->index(row, 0));
        const int y = tile.center().y();
        // Two samples at half height, 2 and 6 pixels in from the tile's left side. A mark colours
        // the first and not the second, so equal colours mean no mark, whether or not the tile is
        // tinted.
        return std::pair(image.pixelColor(tile.left() + 2, y), image.pixelColor(tile.left() + 6, y));
    };
    if (selected) {
        QVERIFY(clickRow(items(), "Mail"));
        // A click alone draws no mark: mouse users see the list as before.
        QTRY_VERIFY(items()->hasFocus());
        const auto [clickedEdge, clickedInside] = edgeAndInside(picture(), 0);
        QCOMPARE(clickedEdge, clickedInside);
    } else {
        // The plain-row case brings the focus in with the Tab reason and clicks no item, so
        // nothing is selected.
        items()->setFocus(Qt::TabFocusReason);
    }
    // Home makes row 0 current from the keyboard. In the selected case that row is current
    // already, and the key press is what brings out the mark the click did not draw. The check on
    // SelectedRole below shows that moving the current row does not select it.
    QTest::keyClick(items(), Qt::Key_Home);
    QTRY_VERIFY(items()->hasFocus());
    QCOMPARE(items()->currentIndex().row(), 0);
    QCOMPARE(items()->currentIndex().data(tiles::SelectedRole).toBool(), selected);

    const QImage focused = picture();
    const auto [mark, background] = edgeAndInside(focused, 0);
    // 3:1 is the guidelines' minimum for parts of the interface that are not text, such as a focus
    // mark.
    QVERIFY2(contrast(mark, background) >= 3.0,
             qPrintable(QStringLiteral("focus mark contrast %1:1").arg(contrast(mark, background), 0, 'f', 2)));
    const auto [otherEdge, otherInside] = edgeAndInside(focused, 1);
    QCOMPARE(otherEdge, otherInside);

    screen_->findChild<QLineEdit*>("search")->setFocus();
    QTRY_VERIFY(!items()->hasFocus());
    const auto [edge, inside] = edgeAndInside(picture(), 0);
    QCOMPARE(edge, inside);
    // The tile's background must be the same with and without the focus; only the mark may come
    // and go.
    QCOMPARE(inside, background);
}

// "current" is the item the arrow keys stop on, "target" the one that is changed, "after" the new
// order and "expected" the item that must then be current. Moving Bank up takes it from row 1 to
// row 0 and the current row goes with it. Trashing Shop in row 2 leaves two rows, so the current
// row falls back to row 1, Bank.
void VaultPanesTest::currentRowKeepsItsItemAcrossAReset_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("expected");
    QTest::newRow("moved up: same item") << "Bank" << "up" << "Bank" << QStringList({"Bank", "Mail", "Shop"}) << "Bank";
    QTest::newRow("reordered by a pass: same item")
        << "Bank" << "pass" << "Shop" << QStringList({"Shop", "Mail", "Bank"}) << "Bank";
    QTest::newRow("item above trashed: same item")
        << "Bank" << "trash" << "Mail" << QStringList({"Bank", "Shop"}) << "Bank";
    QTest::newRow("its item trashed: same place")
        << "Bank" << "trash" << "Bank" << QStringList({"Mail", "Shop"}) << "Shop";
    QTest::newRow("last item trashed: the row before")
        << "Shop" << "trash" << "Shop" << QStringList({"Mail", "Bank"}) << "Bank";
}

void VaultPanesTest::currentRowKeepsItsItemAcrossAReset() {
    QFETCH(QString, current);
    QFETCH(QString, change);
    QFETCH(QString, target);
    QFETCH(QStringList, after);
    QFETCH(QString, expected);
    const qint64 work = newFolder("Work");
    QHash<QString, qint64> ids;
    for (const char* title : {"Mail", "Bank", "Shop"})
        ids.insert(title, newItem(title, work));
    openScreen();
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    folders()->setFocus(Qt::TabFocusReason);
    QVERIFY(arrowTo(folders(), "Work"));
    // Arrow keys only move the current row; Return is what selects the folder and fills the item
    // list.
    QTest::keyClick(folders(), Qt::Key_Return);
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank", "Shop"}));
    items()->setFocus(Qt::TabFocusReason);
    QVERIFY(arrowTo(items(), current));

    const qint64 id = ids.value(target);
    if (change == "up") {
        // The item is read again so that moveItemUp() gets the record as stored. The result is
        // dereferenced unchecked, which holds because the test created the item itself.
        await(storage::ItemStore::moveItemUp(*await(storage::ItemStore::getItem(id))));
    } else if (change == "trash") {
        await(storage::ItemStore::trashItem(id));
    } else {
        // As a pass from another computer leaves it: the rows changed under
        // the list, which hears of it only when the pass is applied.
        auto db = await(storage::VaultDatabase::database());
        // Order 0 brings Shop ahead of Mail and Bank. The statement goes straight to the database,
        // past the store.
        await(db->query(QStringLiteral("update PassItem set PassItemOrder = 0 where PassItemID = ?"), {id}));
        app::AppEvents::instance().fireSyncApplied();
    }
    QTRY_COMPARE(rowTexts(items()), after);
    // Read without polling: once the new rows can be seen, the current row must have been put back
    // too. The title and the id are both checked against the expected item.
    QCOMPARE(items()->currentIndex().data(Qt::DisplayRole).toString(), expected);
    QCOMPARE(items()->currentIndex().data(tiles::IdRole).toLongLong(), ids.value(expected));
    // The folder list, reset for the new counts, keeps its row too.
    QTRY_COMPARE(rowTexts(folders()).first(), QStringLiteral("Trash  [%1]").arg(change == "trash" ? 1 : 0));
    // NameRole gives the bare name, whereas the display text also carries the count, which changes
    // when an item is trashed.
    QCOMPARE(folders()->currentIndex().data(FolderListModel::NameRole).toString(), QStringLiteral("Work"));
    // The arrow keys go on from there.
    QTest::keyClick(items(), Qt::Key_Up);
    // One row up from the expected item, stopping at the top: Bank in row 2 leads to row 1, while
    // Bank in row 0 stays in row 0.
    QCOMPARE(items()->currentIndex().row(), std::max(0, int(after.indexOf(expected)) - 1));
}

// The current row comes back without scrolling to it: a pass must not pull
// back a list its user scrolled away with the wheel.
void VaultPanesTest::refreshLeavesAScrolledListWhereItIs() {
    const qint64 work = newFolder("Work");
    qint64 last = -1;
    // The loop ends with the id of "Item 23" in last. "Item 0" is the one title that starts with
    // that text, so clickRow() cannot take another row for it further down.
    for (int i = 0; i < 24; ++i)
        last = newItem(QStringLiteral("Item %1").arg(i), work);
    openScreen();
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 24);
    QVERIFY(clickRow(items(), "Item 0"));
    QScrollBar* bar = items()->verticalScrollBar();
    // If the rows all fitted, the bar's value and maximum would both be 0 and the last check would
    // hold without proving anything.
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());

    auto db = await(storage::VaultDatabase::database());
    await(db->query(QStringLiteral("update PassItem set PassItemOrder = 0 where PassItemID = ?"), {last}));
    app::AppEvents::instance().fireSyncApplied();
    QTRY_COMPARE(rowTexts(items()).first(), QStringLiteral("Item 23"));
    // "Item 23" moves in front of "Item 0", so the current row goes from 0 to 1, near the top,
    // while the view has to stay at the bottom.
    QCOMPARE(items()->currentIndex().row(), 1);
    QCOMPARE(bar->value(), bar->maximum());
}

// Tab from the search field: the folder list and its button, the item list
// and its button, then the shown item's controls row by row.
void VaultPanesTest::tabRunsFromTheSearchThroughTheListsToTheDetail() {
    const qint64 work = newFolder("Work");
    // Login, password, link and note are filled in so that the copy, show and open controls named
    // in the expected order have something to act on. newItem() sets only the title, login and
    // folder.
    storage::ItemRecord item;
    item.name = QStringLiteral("Mail");
    item.classId = work;
    item.loginName = QStringLiteral("ann");
    item.password = QStringLiteral("secret-1");
    item.url = QStringLiteral("https://mail.example.com");
    item.other1 = QStringLiteral("a note");
    {
        QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
        await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
        QVERIFY(added.wait());
    }
    openScreen();
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    QVERIFY(clickRow(items(), "Mail"));
    // The detail's controls may appear after the click returns, so the walk waits for one of them;
    // tabbing earlier could pass the detail by.
    QTRY_VERIFY(screen_->detailPane()->topPage()->findChild<QWidget*>("copy_password") &&
                screen_->detailPane()->topPage()->findChild<QWidget*>("copy_password")->isVisible());

    auto* search = screen_->findChild<QLineEdit*>("search");
    search->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), search);
    QStringList reached;
    QList<QWidget*> inDetail;
    // Sixteen stops are expected, five before the detail and eleven in it. The loop ends when the
    // focus leaves the detail again, and the bound of 20 stops it if that never happens.
    for (int step = 0; step < 20; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        const bool detail = focus && screen_->detailPane()->isAncestorOf(focus);
        if (!detail && !inDetail.isEmpty())
            break;
        reached << (focus ? focus->objectName() : QStringLiteral("<none>"));
        if (detail)
            inDetail << focus;
    }
    QCOMPARE(reached.mid(0, 5), QStringList({"search_all", "folderList", "new_folder", "itemList", "new_item"}));
    QCOMPARE(reached.mid(5),
             QStringList({"detail_scroll", "copy_title", "copy_login_name", "toggle_password", "copy_password",
                          "open_link", "copy_link", "copy_other1", "edit_item", "item_history", "delete_item"}));
    // Top to bottom, and left to right within a row.
    for (qsizetype i = 1; i < inDetail.size(); ++i) {
        // Global positions are compared because the controls have different parents. Two controls
        // count as one row only if their top edges are at exactly the same height, and then the
        // left one must come first.
        const QPoint a = inDetail.at(i - 1)->mapToGlobal(QPoint(0, 0));
        const QPoint b = inDetail.at(i)->mapToGlobal(QPoint(0, 0));
        // The five stops before the detail shift the index, so inDetail[i] is reached[5 + i] and
        // the message names the control that is out of order.
        QVERIFY2(a.y() < b.y() || (a.y() == b.y() && a.x() < b.x()), qPrintable(reached.at(5 + i)));
    }

    // In a narrow window the drawer buttons stand before the search field.
    screen_->resize(500, 700);
    QTRY_VERIFY(screen_->folderSplit()->isNarrow());
    auto* foldersDrawer = screen_->findChild<QToolButton*>("foldersDrawer");
    foldersDrawer->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), foldersDrawer);
    QTest::keyClick(foldersDrawer, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("itemsDrawer"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), search);
}

void VaultPanesTest::syncFromAnotherComputerRefreshesBothLists() {
    // Passes run only when the test asks, so the list is seen before and after one.
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    // Asks for one pass and returns the text of its notice. The spy is connected before the
    // request so that a quick answer is not missed. After a minute without a notice the
    // placeholder text comes back and shows up in the failed comparison.
    auto pass = [] {
        QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
        sync::SyncEngine::requestSync();
        return info.wait(60000) ? info.first().first().toString() : QStringLiteral("<no notice>");
    };
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    QCOMPARE(pass(), app::tr("sync_done"));

    // The second computer gets the vault, then adds an item to Work.
    QTemporaryDir other;
    // The new data folder starts without a vault file, so the pass run there has to fetch the
    // folder and its item from the service.
    useHome(other);
    QCOMPARE(pass(), app::tr("sync_done"));
    {
        // The folder is looked up by name in this vault; the test does not assume that its id is
        // the same number as on the first computer.
        const auto foldersThere = await(storage::FolderStore::listFolders());
        qint64 workThere = -1;
        for (const auto& f : foldersThere)
            if (f.name == "Work")
                workThere = f.id.value_or(-1);
        QVERIFY(workThere > 0);
        storage::ItemRecord item;
        item.name = "From afar";
        item.classId = workThere;
        await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    }
    // The engine has to be idle before another pass is asked for, so that the notice pass()
    // catches belongs to the pass it requested.
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QCOMPARE(pass(), app::tr("sync_done"));

    // Back on the first computer with Work shown; its next pass brings the item.
    useHome(*home_);
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    openScreen();
    // openScreen() is content with the two pseudo folders, so Work itself is waited for before the
    // click.
    QTRY_VERIFY(folderIdNamed("Work") > 0);
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail"}));
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QCOMPARE(pass(), app::tr("sync_done"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "From afar"}));
    QTRY_VERIFY(rowTexts(folders()).contains("Work  [2]"));

    // The search across folders, read before the pass, finds what the next pass brings.
    screen_->openSearchAll();
    // The popup deletes itself when it closes. A QPointer turns null at that moment, which gives
    // the test something to poll for.
    QPointer<SearchAllPopup> popup = screen_->searchAll();
    QTest::keyClicks(popup->field(), QStringLiteral("afar"));
    QTRY_COMPARE(rowTexts(popup->list()), QStringList({"From afar, Work"}));
    QTest::keyClick(popup->field(), Qt::Key_Escape);
    QTRY_VERIFY(!popup);
    QTemporaryDir third;
    useHome(third);
    QCOMPARE(pass(), app::tr("sync_done"));
    {
        // No folder is set, so the item is expected under "No Folder". Its title lacks "far" and
        // its login name has it, which the last search of this test makes use of.
        storage::ItemRecord item;
        item.name = "Later";
        item.loginName = "far@example.com";
        await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    }
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QCOMPARE(pass(), app::tr("sync_done"));
    useHome(*home_);
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QCOMPARE(pass(), app::tr("sync_done"));
    screen_->openSearchAll();
    popup = screen_->searchAll();
    QTest::keyClicks(popup->field(), QStringLiteral("far"));
    // "From afar" matches in its title and so comes before "Later", which matches only in its
    // login name. Finding "Later" at all shows that the index, already read for the first search,
    // took in what the later pass brought.
    QTRY_COMPARE(rowTexts(popup->list()), QStringList({"From afar, Work", "Later, far@example.com, No Folder"}));
}

// Ctrl+Shift+F, a few letters of a login name in another folder, Enter: that
// folder and item are shown, as clicks on them would. The index follows the
// vault's changes and goes with the open vault.
// The detail view's History button lists the version an edit left; Enter on
// the chosen one restores it, and the detail shows the old password.
void VaultPanesTest::historyBringsBackAnEarlierPasswordFromTheKeyboard() {
    const qint64 work = newFolder("Work");
    const qint64 mail = newItem("Mail", work);
    // This edit leaves behind the one version the dialog is expected to list. The earlier password
    // is kept so that the stored item can be compared with it after the restore.
    auto item = await(storage::ItemStore::getItem(mail));
    const QString old = item->password;
    item->password = "changed by mistake";
    await(storage::ItemStore::updateItem(*item));
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    QVERIFY(clickRow(items(), "Mail"));
    QWidget* page = screen_->detailPane()->topPage();
    QTRY_VERIFY(page->findChild<QPushButton*>("item_history"));
    auto* button = page->findChild<QPushButton*>("item_history");
    QCOMPARE(button->accessibleName(), app::tr("history"));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);

    QPointer<HistoryDialog> dialog;
    // The pointer is assigned inside the polled condition, so the search is repeated until the
    // dialog exists and its list has been filled.
    QTRY_VERIFY((dialog = screen_->window()->findChild<HistoryDialog*>()) && dialog->list()->count() == 1);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dialog->list()));
    const QString row = dialog->list()->item(0)->data(Qt::AccessibleTextRole).toString();
    QVERIFY2(row.contains(app::tr("history_cause_edited_here")) && row.contains(app::tr("password")),
             qPrintable(row));
    // Hidden until asked for.
    auto* shown = dialog->findChild<QLabel*>("historyValue_password");
    QCOMPARE(shown->text(), QString(old.size(), u'*'));
    QVERIFY(dialog->restoreButton()->isEnabled());
    QSignalSpy restored(dialog.data(), &HistoryDialog::restored);
    // Return is sent to the list itself, without going to the restore button. The restored signal
    // has to come exactly once, and the dialog then closes and deletes itself.
    QTest::keyClick(dialog->list(), Qt::Key_Return);
    QTRY_COMPARE(restored.size(), 1);
    QTRY_VERIFY(!dialog);
    QCOMPARE(await(storage::ItemStore::getItem(mail))->password, old);
    // Restoring records a version of its own, which stands at the head of the item's history.
    QCOMPARE(await(storage::ItemHistory::versions(mail)).first().cause, QStringLiteral("restored"));

    // The trash offers the items deleted elsewhere.
    auto* deleted = screen_->itemListPane()->findChild<QPushButton*>("deleted_elsewhere");
    // The button exists with a normal folder shown too but is hidden; selecting the trash brings
    // it out.
    QVERIFY(!deleted->isVisible());
    QVERIFY(clickRow(folders(), app::tr("trash")));
    QTRY_VERIFY(deleted->isVisible());
    QCOMPARE(deleted->accessibleName(), app::tr("deleted_elsewhere"));
}

void VaultPanesTest::searchAllFindsAnyFolderFromTheKeyboard() {
    const qint64 work = newFolder("Work");
    const qint64 home = newFolder("Home");
    const qint64 mail = newItem("Mail", work);
    // The title has an umlaut, and so has the login made from it. The search for "BANK@" below
    // must find it all the same, so the match has to ignore both case and accents.
    const qint64 bank = newItem(u"Bänk"_s, home);
    const qint64 shop = newItem("Shop", home);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail"}));
    QTest::keyClicks(screen_->findChild<QLineEdit*>("search"), "Ma");

    QTest::keyClick(items(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    QPointer<SearchAllPopup> popup = screen_->searchAll();
    QVERIFY(popup && popup->isVisible());
    QTRY_COMPARE(QApplication::focusWidget(), popup->field());
    QCOMPARE(popup->field()->text(), QStringLiteral("Ma")); // the bar's search, to type over
    QTest::keyClicks(popup->field(), "BANK@");
    QTRY_COMPARE(rowTexts(popup->list()), QStringList({u"Bänk, bänk@example.com, Home"_s}));
    QTest::keyClick(popup->field(), Qt::Key_Return);
    QTRY_VERIFY(!popup);
    // Choosing a result changes the folder as well as the item. The search bar must be emptied
    // with it: the "Ma" typed before would filter Bänk out of Home's list.
    QTRY_COMPARE(state().selectedFolder()->id, home);
    QCOMPARE(state().selectedItemId(), bank);
    QCOMPARE(screen_->findChild<QLineEdit*>("search")->text(), QString());
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    QTRY_COMPARE(rowTexts(items()), QStringList({u"Bänk"_s, "Shop"}));

    // Titles first, arrows walk the rows, the trash is left out, and changes show.
    storage::ItemRecord renamed = *await(storage::ItemStore::getItem(mail));
    renamed.name = "Mailbox";
    await(storage::ItemStore::updateItem(renamed));
    await(storage::ItemStore::trashItem(bank));
    screen_->openSearchAll();
    popup = screen_->searchAll();
    QTest::keyClicks(popup->field(), "m");
    // "m" occurs in the title of Mailbox, which puts it first; Shop has it only in its login name.
    // Bänk's login name has it as well, but that item is in the trash and must stay out.
    QTRY_COMPARE(rowTexts(popup->list()),
                 QStringList({"Mailbox, mail@example.com, Work", "Shop, shop@example.com, Home"}));
    // One press of Down leads from the first result to the second, so Return has to open Shop.
    QTest::keyClick(popup->field(), Qt::Key_Down);
    QTest::keyClick(popup->field(), Qt::Key_Return);
    QTRY_COMPARE(state().selectedItemId(), shop);
    QCOMPARE(state().selectedFolder()->id, home);
    screen_->openSearchAll();
    popup = screen_->searchAll();
    QTest::keyClicks(popup->field(), "zzz");
    QTRY_COMPARE(popup->findChild<QLabel*>("searchAllStatus")->text(), app::tr("search_all_none"));
    QTest::keyClick(popup->field(), Qt::Key_Escape);
    QTRY_VERIFY(!popup);
    QCOMPARE(state().selectedFolder()->id, home);

    // Locking leaves no decrypted text behind, even with the search open.
    QVERIFY(screen_->searchIndex()->holdsTexts());
    screen_->openSearchAll();
    popup = screen_->searchAll();
    QPointer<SearchAllIndex> index = screen_->searchIndex();
    app::AppEvents::instance().fireLockRequested();
    QTRY_VERIFY(!popup);
    // The texts must be gone by the time the popup has closed. The index object itself may last a
    // little longer, which the next check polls for.
    QVERIFY(!index || !index->holdsTexts());
    QTRY_VERIFY(!index);
    (void)screen_.release(); // without a host window the screen closes itself
}

// With the service down a pass fails: the corner notice carries the failure
// picture and a short translated text; the library's own words go to the log.
void VaultPanesTest::failedPassIsToldAsAFailure() {
    // The engine is told that the network is up, so the pass is really tried and fails on the
    // service, and is not held back as offline.
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    openScreen();
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QTest::qWait(2500); // the first pass's notice has gone
    test::pointClientAt(QStringLiteral("http://127.0.0.1:9/"), test::ServiceProcess::kSecret);
    // Both spies start after the first pass has ended, so what they record belongs to the failing
    // pass alone.
    QSignalSpy failed(&app::AppEvents::instance(), &app::AppEvents::FailureNotice);
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    sync::SyncEngine::requestSync();
    QVERIFY(failed.wait(30000));
    // The client is pointed back before the comparisons, because a failing one returns from the
    // test at once and would leave the wrong address to the tests that follow.
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    QCOMPARE(failed.first().first().toString(), app::tr("sync_failed"));
    QVERIFY(info.isEmpty());
    QTRY_VERIFY(test::noticeShown(app::NoticeKind::CornerFailure, app::tr("sync_failed")));
    for (const app::NoticeBox* n : app::visibleNotices())
        QVERIFY2(n->kind() != app::NoticeKind::Corner, "a failure is never shown with the tick");
}

// A token the service no longer takes (revoked, expired, or replaced by a newer
// sign-in) locks the vault with a notice instead of failing every pass; the
// next unlock signs in afresh.
void VaultPanesTest::sessionEndedByTheServiceLocks() {
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    openScreen();
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QPointer<VaultScreen> screen(screen_.get());
    // Notices live on the window, which outlasts the vault screen.
    QWidget window;
    window.resize(800, 600);
    window.show();
    app::setNoticeHost(&window);
    // Replaces the session token with one the service did not issue, so that the next pass is
    // refused while the service itself is up.
    app::SessionState::instance().sessionToken = QString(64, u'a');
    QSignalSpy locked(&app::AppEvents::instance(), &app::AppEvents::LockRequested);
    QSignalSpy failed(&app::AppEvents::instance(), &app::AppEvents::FailureNotice);
    sync::SyncEngine::requestSync();
    QVERIFY(locked.wait(30000));
    QTRY_VERIFY(!app::SessionState::instance().currentUser);
    QTRY_VERIFY(test::noticeShown(app::NoticeKind::Failure, app::tr("session_ended")));
    // The refusal must be reported as the end of the session only, without the general notice that
    // a sync has failed.
    QVERIFY(failed.isEmpty());
    // Without a host window the screen closes itself.
    QTRY_VERIFY(!screen);
    (void)screen_.release();
    // The vault and the remembered user stay for the unlock.
    QVERIFY(QFile::exists(storage::VaultDatabase::vaultFilePath(email_)));
    // Signs in with the same password as before, which shows that the lock did not harm the
    // account or its vault.
    QCOMPARE(await(service::AccountOps::signIn(email_, "correct horse", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    // The window is a local variable and is destroyed when the test returns, so the notices must
    // stop using it first.
    app::setNoticeHost(nullptr);
}

// Clear copies of a picture or voice note in the scratch folder go when the
// vault locks or signs out, and at start for what a killed program left.
void VaultPanesTest::scratchFilesGoWithTheOpenVault() {
    const auto leaveScratchFiles = [] {
        for (const QString& path :
             {storage::AttachmentFiles::tempImagePath(), storage::AttachmentFiles::tempAudioPath(),
              storage::AttachmentFiles::newAudioPath()})
            storage::AttachmentFiles::writeFileAtomically(path, QByteArrayLiteral("clear bytes"));
    };
    // Gives the names of the files left in the scratch folder, so a failed comparison shows which
    // one stayed behind.
    const auto scratchLeft = [] {
        return QDir(storage::AttachmentFiles::scratchFolder()).entryList(QDir::Files);
    };
    // The two events are held as pointers to member functions, so that locking and signing out go
    // through the same steps.
    for (const auto& event : {&app::AppEvents::fireLockRequested, &app::AppEvents::fireSignOutRequested}) {
        // The first round ends with the vault locked and no current user, so the second has to
        // sign in again before it can open a screen.
        if (!app::SessionState::instance().currentUser)
            QCOMPARE(await(service::AccountOps::signIn(email_, "correct horse", false)),
                     service::AccountOps::SignInOutcome::SignedIn);
        openScreen();
        leaveScratchFiles();
        QPointer<VaultScreen> screen(screen_.get());
        (app::AppEvents::instance().*event)();
        // The screen has deleted itself by the time this holds. The unique pointer must then let
        // go of it, or the next openScreen() would delete it a second time.
        QTRY_VERIFY(!screen);
        (void)screen_.release();
        QCOMPARE(scratchLeft(), QStringList());
    }
    leaveScratchFiles();
    // Plays the part of a program start that finds files from an earlier run. There is no polling,
    // so the folder must be empty when registerScreens() returns.
    ui::registerScreens();
    QCOMPARE(scratchLeft(), QStringList());
}

// Creates the QApplication and runs the private slots in the order they are declared. The class
// with Q_OBJECT is defined in a .cpp file, so the generated moc code has to be included after it.
QTEST_MAIN(VaultPanesTest)
#include "VaultPanesTest.moc"
