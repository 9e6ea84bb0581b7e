// The folder dialogs, the colour chooser, the tile menus and the delete
// dialogs, driven through their widgets in the real vault screen against a
// real vault and a real service.

#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/VaultFlow.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SecurityPrefs.h"
#include "Notices.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "detail/DetailPane.h"
#include "folders/DeleteFolderDialog.h"
#include "folders/EditFolderDialog.h"
#include "folders/NewFolderDialog.h"
#include "guards/IdleLock.h"
#include "items/DeleteItemDialog.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/PaneActions.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"
#include "widgets/ColorChooser.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <memory>

using sorvel::test::clickRow;
using sorvel::test::rowTexts;
using namespace sorvel;
using namespace sorvel::ui;
using sorvel::test::await;

namespace {

// The view state is one instance for the whole process, so a test can read the selection here
// after a click without asking a widget for it.
VaultViewState& state() {
    return VaultViewState::instance();
}

// Matches on the start of the text because a folder's tile shows its item count after the name, as
// in "Work  [0]". The first match in model order wins, so folders in one test need names that
// don't begin with one another. If no row matches, the rows present are logged and an invalid
// index comes back.
QModelIndex rowStarting(QAbstractItemView* list, const QString& text) {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QModelIndex index = list->model()->index(r, 0);
        if (index.data(Qt::DisplayRole).toString().startsWith(text))
            return index;
    }
    qWarning() << "no row" << text << "in" << rowTexts(list);
    return {};
}

// Under the offscreen platform a window asks to be made active twice; both
// requests are let through before the test goes on, or the second would find
// the window already gone and make the program inactive for a moment, which
// closes every pop-up.
bool settledActive(QWidget* window) {
    if (!QTest::qWaitForWindowActive(window))
        return false;
    // The wait above ends as soon as the window is active; this delivers whatever is still queued,
    // the second request included.
    QCoreApplication::processEvents();
    return true;
}

// A right click on the row, or a click on its three-dot button; returns the
// menu that opened, if any.
QMenu* openMenu(QAbstractItemView* list, const QString& text, MenuKind kind) {
    const QModelIndex index = rowStarting(list, text);
    if (!index.isValid())
        return nullptr;
    // visualRect() answers in viewport coordinates, so the row must be scrolled into view first or
    // the click could land outside the visible list.
    list->scrollTo(index);
    const QRect tile = list->visualRect(index);
    // The kind picks the gesture, not the check: which entries the opened menu holds is for the
    // caller to compare.
    if (kind == MenuKind::Context) {
        const QPoint pos = tile.center();
        // The event is built by hand with the same point twice, once in viewport and once in
        // screen coordinates, and sent to the viewport, which is where an item view receives its
        // mouse input.
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, list->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(list->viewport(), &event);
    } else {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, tiles::menuButtonRect(tile).center());
    }
    // Both gestures are delivered synchronously, so a menu opened by the handler is already the
    // active pop-up when they return. A menu that ran its own event loop would hold the call until
    // it closed. With no pop-up, or one that isn't a QMenu, the cast gives null, which is how a
    // test sees that a row has no menu.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return menu && settledActive(menu) ? menu : nullptr;
}

// The labels in display order, so one comparison checks wording, order and number of entries.
QStringList entries(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << a->text();
    return out;
}

// Clicks the middle of the entry's rectangle instead of triggering the action, so the menu closes
// and acts as it does for a user. The label must match in full; if none does, the entries present
// are logged and false makes the caller's QVERIFY fail.
bool choose(QMenu* menu, const QString& label) {
    for (QAction* a : menu->actions())
        if (a->text() == label) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
            return true;
        }
    qWarning() << "no entry" << label << "in" << entries(menu);
    return false;
}

// The visible dialog of that kind, once the window system has made it active.
template <typename T> T* shown() {
    // Takes the first visible match, so a test should have one dialog of a type open at a time.
    // The tests also use the negated form inside QTRY_VERIFY to wait until a dialog has gone,
    // which works because hidden windows are skipped here.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return settledActive(t) ? t : nullptr;
    return nullptr;
}

// Looks the widget up by object name at any depth below the parent. A null parent gives null.
template <typename T> T* child(QWidget* parent, const char* name) {
    return parent ? parent->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The rows as stored, for what the stores do not hand out (status, NULL).
storage::QueryResult rows(const QString& sql, QVariantList args = {}) {
    // Both steps are asynchronous and waited for here, so a test reads as plain sequential code.
    // Inside QTRY_COMPARE the query runs afresh on each poll, which is how tests wait for a write
    // that finishes after its dialog has closed.
    auto db = await(storage::VaultDatabase::database());
    return await(db->query(sql, std::move(args)));
}

// First column of the first row. Without a row the result is an invalid QVariant, which reads as 0
// through toInt(), so a missing row can't be mistaken for one of the status values 1, 2 or 3 the
// tests expect.
QVariant cell(const QString& sql, QVariantList args = {}) {
    const auto result = rows(sql, std::move(args));
    return result.isEmpty() ? QVariant() : result.rows.first().first();
}

// A folder that can't be found gives an empty name, so a comparison with the expected name fails
// instead of dereferencing nothing.
QString folderName(qint64 id) {
    const auto folder = await(storage::FolderStore::getFolder(id));
    return folder ? folder->name : QString();
}

} // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around each test function and each
// of its data rows. Every run therefore starts with its own account and an empty data folder, and
// only the service process is shared. The data functions run after initTestCase(), so they can
// already use translated texts.
class FolderAndItemActionsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void colorChooserKeysAndResult_data();
    void colorChooserKeysAndResult();
    void dialogFrameResults_data();
    void dialogFrameResults();
    void idleLockClosesAnOpenDialog();
    void newFolderNameChecks_data();
    void newFolderNameChecks();
    void editFolderNameChecks_data();
    void editFolderNameChecks();
    void editFolderIconRule_data();
    void editFolderIconRule();
    void editFolderColourKeepsTypedName();
    void folderMenusAndMoves();
    void itemMenuVariants_data();
    void itemMenuVariants();
    void itemMovesViewAndEdit();
    void deleteFolderMovesItemsToNoFolder();
    void trashRestoreAndDeleteCompletely();
    void changesReachTheOtherComputer();

private:
    // Members are destroyed in reverse order, so the service declared first outlives the data
    // folder and the screen, and the folder outlives the screen.
    test::ServiceProcess service_;
    // Stays in place after cleanup() and is replaced in the next init(). The old directory is thus
    // removed only once the vault inside it has been released.
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<VaultScreen> screen_;
    QString email_;
    int serial_ = 0;

    void useHome(QTemporaryDir& home);
    qint64 newFolder(const QString& name);
    qint64 newItem(const QString& name, qint64 folderId, bool withFiles = false);
    void openScreen();
    TileListView* folders() { return screen_->folderPane()->list(); }
    TileListView* items() { return screen_->itemListPane()->list(); }
    // Gives back a loaded dialog, or null if the menu, its entry or the dialog didn't appear or
    // the loading took too long.
    EditFolderDialog* openEditDialog(const QString& folder);
};

void FolderAndItemActionsTest::initTestCase() {
    // QStandardPaths builds application data locations from this name, so it is set before
    // anything asks for a path.
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    // SQLite accepts a threading mode only before it is initialised, so this has to come ahead of
    // the first connection. In this mode a connection may move between threads but must not be
    // used by two at once.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    // Fixes the language to English, which the literal texts compared below depend on, such as
    // "Trash  [1]" and "The folder already exists."
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
}

// A QVERIFY or QCOMPARE that fails here makes Qt Test skip the test function for that run, so the
// tests can take a signed-in account for granted.
void FolderAndItemActionsTest::init() {
    home_ = std::make_unique<QTemporaryDir>();
    email_ = QStringLiteral("actions%1@example.com").arg(++serial_);
    QVERIFY(await(service::AccountOps::createAccount(email_, "correct horse", "")));
    // Set before signing in, so that the data folder looked up from there on lies in the temporary
    // directory and not in the home of whoever runs the tests.
    qputenv("XDG_DATA_HOME", home_->path().toUtf8());
    QCOMPARE(await(service::AccountOps::signIn(email_, "correct horse", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::SyncHooks::clear(); // passes only when a test asks for one
}

// Also runs after a failed test, which may have stopped with a dialog or menu still open. Those
// are closed first, then the screen is destroyed, and only then is the vault released, so no pane
// is left to read from it.
void FolderAndItemActionsTest::cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w) || qobject_cast<QMenu*>(w))
            w->close();
    screen_.reset();
    QVERIFY(test::releaseVault());
}

// Moves the running program to another data folder while the account stays the same, which lets
// one process play two computers in turn.
void FolderAndItemActionsTest::useHome(QTemporaryDir& home) {
    test::useDataFolder(home.path());
}

qint64 FolderAndItemActionsTest::newFolder(const QString& name) {
    return test::createFolderNamed(name);
}

qint64 FolderAndItemActionsTest::newItem(const QString& name, qint64 folderId, bool withFiles) {
    // The new id is read from the ItemAdded signal, so the spy has to listen before the item is
    // created; the signal may arrive while createItem() is still being awaited.
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    storage::ItemRecord item;
    item.name = name;
    item.classId = folderId;
    std::optional<QByteArray> image, audio;
    // The contents are arbitrary bytes. The tests look at whether the files exist, not at what is
    // in them.
    if (withFiles) {
        image = QByteArray("not really a picture");
        audio = QByteArray("not really a voice");
    }
    await(storage::ItemStore::createItem(item, image, audio));
    // QVERIFY expands to a plain return, which wouldn't compile in a function that returns a
    // number; the lambda gives it a void function to leave. A failure is still recorded, and the
    // helper then returns -1.
    [&] {
        // wait() notices only signals emitted after it starts, so the count is checked first for
        // one that has already come. The same pairing is used wherever a signal may arrive early.
        QVERIFY(added.count() > 0 || added.wait());
    }();
    return added.isEmpty() ? -1 : added.first().first().toLongLong();
}

// Called after a test has created its folders and items, so the panes load them on opening. The
// fixed size keeps the tile positions, on which the clicks depend, the same from run to run.
void FolderAndItemActionsTest::openScreen() {
    screen_ = std::make_unique<VaultScreen>();
    screen_->resize(1200, 800);
    screen_->show();
    app::setNoticeHost(screen_.get());
    QVERIFY(settledActive(screen_.get()));
    // Two rows are the pseudo-folders, Trash and No Folder. Stored folders may still be on their
    // way, so tests wait for their own total, for example 3 with one folder of their own.
    QTRY_VERIFY(folders()->model()->rowCount() >= 2);
}

EditFolderDialog* FolderAndItemActionsTest::openEditDialog(const QString& folder) {
    QMenu* menu = openMenu(folders(), folder, MenuKind::Popup);
    if (!menu || !choose(menu, app::tr("edit")))
        return nullptr;
    auto* dialog = shown<EditFolderDialog>();
    // The dialog fetches the folder's values after it has opened, and the callers read and change
    // its fields at once. A null dialog skips the wait and is returned as null.
    if (dialog && !QTest::qWaitFor([&] { return dialog->isLoaded(); }))
        return nullptr;
    return dialog;
}

// --- Colour chooser ----------------------------------------------------------

void FolderAndItemActionsTest::colorChooserKeysAndResult_data() {
    // The grid has the colour families side by side and the shades from light to dark going down,
    // so Left and Right change the family and Up and Down the shade.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("ending"); // a key, or the name of the button pressed
    QTest::addColumn<QString>("result");
    const QList<int> none;
    // The start colour, blue 400, is a swatch: the cursor starts on it.
    QTest::newRow("right is the next family") << "#42A5F5" << QList<int>{Qt::Key_Right} << "enter"
                                              << "#29B6F6";
    QTest::newRow("down is a darker shade") << "#42A5F5" << QList<int>{Qt::Key_Down} << "enter"
                                            << "#2196F3";
    // From #42A5F5, Up reaches the next lighter blue, and Left then moves to the neighbouring
    // family at that same shade, #7986CB. The shade is kept when the family changes.
    QTest::newRow("up then left") << "#42A5F5" << QList<int>{Qt::Key_Up, Qt::Key_Left} << "select"
                                  << "#7986CB";
    // #FFEBEE is the top left swatch: neither key moves the cursor, and it doesn't wrap round to
    // the other side.
    QTest::newRow("stops at the edge") << "#FFEBEE" << QList<int>{Qt::Key_Left, Qt::Key_Up} << "enter"
                                       << "#FFEBEE";
    QTest::newRow("escape keeps the start") << "#42A5F5" << QList<int>{Qt::Key_Right} << "escape"
                                            << "#42A5F5";
    QTest::newRow("cancel keeps the start") << "#42A5F5" << QList<int>{Qt::Key_Down} << "cancel"
                                            << "#42A5F5";
    QTest::newRow("close keeps the start") << "#42A5F5" << QList<int>{Qt::Key_Down} << "closeControl"
                                           << "#42A5F5";
    // Confirming without moving hands back the start colour itself and not the nearest swatch.
    QTest::newRow("a colour of no swatch, confirmed untouched") << "#123456" << none << "enter"
                                                                << "#123456";
}

void FolderAndItemActionsTest::colorChooserKeysAndResult() {
    QFETCH(QString, start);
    QFETCH(QList<int>, keys);
    QFETCH(QString, ending);
    QFETCH(QString, result);
    QWidget host;
    host.resize(400, 300);
    host.show();
    // A list and not a single colour, so that a second call of the callback would show. The
    // cancelling rows expect an answer too: the colour the chooser was opened with.
    QList<QColor> answers;
    // choose() returns while the chooser is still open; the answer comes later through the
    // callback.
    ColorChooser::choose(&host, QColor(start), [&](const QColor& c) { answers << c; });
    auto* chooser = shown<ColorChooser>();
    QVERIFY(chooser);
    QCOMPARE(child<QLabel>(chooser, "title")->text(), app::tr("select_color"));
    QWidget* grid = child<QWidget>(chooser, "swatches");
    QVERIFY(grid && !grid->accessibleName().isEmpty());
    // A screen reader hears the colour under the cursor by name, not only as a number.
    if (start == "#42A5F5")
        QCOMPARE(grid->accessibleDescription(), QStringLiteral("Blue, shade 5 of 10 (#42A5F5)"));
    else if (start == "#123456")
        QCOMPARE(grid->accessibleDescription(), QStringLiteral("#123456"));
    // The keys go straight to the grid, so the result doesn't depend on which widget has the focus
    // after opening.
    for (int key : keys)
        QTest::keyClick(grid, Qt::Key(key));
    // Return and Escape are sent as keys; any other ending is the object name of a button to
    // click.
    if (ending == "enter")
        QTest::keyClick(grid, Qt::Key_Return);
    else if (ending == "escape")
        QTest::keyClick(grid, Qt::Key_Escape);
    else
        QTest::mouseClick(child<QPushButton>(chooser, qPrintable(ending)), Qt::LeftButton);
    QTRY_COMPARE(answers.size(), 1);
    // QColor::name() writes lower-case hex, while the expected values are in upper case.
    QCOMPARE(answers.first().name().toUpper(), result);
    // Checked without waiting: once the answer has been given, the chooser must already be off the
    // screen.
    QVERIFY(!shown<ColorChooser>());
}

// --- The frame ---------------------------------------------------------------

void FolderAndItemActionsTest::dialogFrameResults_data() {
    // The expected number is what QDialog::finished carries. It tells a caller whether the user
    // declined with a button or merely dismissed the dialog.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("close button: Cancel") << "closeControl" << int(QDialog::Rejected);
    QTest::newRow("cancel button: Cancel") << "cancel" << int(QDialog::Rejected);
    QTest::newRow("escape: no result") << "escape" << DialogFrame::NoResult;
    QTest::newRow("click outside: no result") << "outside" << DialogFrame::NoResult;
}

// Left alone with a folder dialog open and a name typed, the vault locks: the dialog goes
// without saving, and the screen with it.
void FolderAndItemActionsTest::idleLockClosesAnOpenDialog() {
    openScreen();
    // The idle lock reads its time from this variable through the clock set below, so the test can
    // let minutes pass without waiting for them.
    qint64 now = 0;
    ui::IdleLock& idle = ui::IdleLock::instance();
    idle.setClock([&now] { return now; });
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_folder"), Qt::LeftButton);
    // Dialog and screen are held through QPointer, which turns null on destruction. That shows
    // they were really deleted and not merely hidden.
    QPointer<NewFolderDialog> dialog = shown<NewFolderDialog>();
    QVERIFY(dialog);
    QTest::keyClicks(child<QLineEdit>(dialog, "folderName"), "Never saved");
    QPointer<VaultScreen> screen(screen_.get());
    // Moves the time on by exactly the configured limit in milliseconds: a limit of 5 minutes
    // would give 5 * 60 * 1000 = 300000. Reaching the limit has to be enough to lock; it need not
    // be exceeded.
    now += qint64(app::SecurityPrefs::idleLockMinutes()) * 60 * 1000;
    // Runs the check directly instead of waiting for it to come round.
    idle.check();
    QTRY_VERIFY(!dialog);
    // Locking destroys the screen from outside the unique_ptr. The pointer is therefore given up
    // right after this, or cleanup() would delete the same screen again.
    QTRY_VERIFY(!screen);
    (void)screen_.release();
    // No row of any status, so nothing was saved on the way out. It also shows that the
    // pseudo-folders aren't rows of this table.
    QCOMPARE(rows("select * from PassClass").size(), 0);
    // The lock outlives this function, and its clock refers to the local variable above. The
    // replacement refers to nothing local and stands still, so no time passes for the lock in the
    // tests that follow.
    idle.setClock([] { return qint64(0); });
}

void FolderAndItemActionsTest::dialogFrameResults() {
    QFETCH(QString, how);
    QFETCH(int, result);
    openScreen();
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_folder"), Qt::LeftButton);
    auto* dialog = shown<NewFolderDialog>();
    QVERIFY(dialog);
    // A window of its own for screen readers, never a pop-up they cannot see.
    QCOMPARE(dialog->windowType(), Qt::Dialog);
    QCOMPARE(QAccessible::queryAccessibleInterface(dialog)->role(), QAccessible::Dialog);
    QCOMPARE(child<QPushButton>(dialog, "closeControl")->toolTip(), app::tr("close"));
    // Attached before the dialog is ended, as finished may be emitted while the key or click is
    // still being handled.
    QSignalSpy finished(dialog, &QDialog::finished);
    // Escape goes to the name field, where a user would be typing, and has to find its way from
    // there to the dialog.
    if (how == "escape")
        QTest::keyClick(child<QLineEdit>(dialog, "folderName"), Qt::Key_Escape);
    else if (how == "outside")
        // The click closes the dialog and goes no further: no editor opens.
        QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    else
        QTest::mouseClick(child<QPushButton>(dialog, qPrintable(how)), Qt::LeftButton);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toInt(), result);
    QTRY_VERIFY(!shown<NewFolderDialog>());
    QCOMPARE(rows("select * from PassClass").size(), 0);
    // The page shown when no item is open. After the outside click this proves that "new_item"
    // didn't act on it.
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_null"));
}

// --- New folder --------------------------------------------------------------

void FolderAndItemActionsTest::newFolderNameChecks_data() {
    // Names are compared character by character: case and blanks count, nothing is trimmed, and
    // the two pseudo-folders' names are taken even though no stored folder has them.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("error"); // empty: created
    // 303 characters with a distinct ending, so that a name cut short in the field or in storage
    // would no longer compare equal.
    const QString longName = QString(300, u'x') + QStringLiteral("end");
    QTest::newRow("empty") << "" << app::tr("folder_name_null");
    QTest::newRow("blanks only are a name") << "   "
                                            << "";
    QTest::newRow("existing name") << "Work" << app::tr("folder_exists");
    QTest::newRow("differs only in case") << "work"
                                          << "";
    QTest::newRow("the trash's name") << app::tr("trash") << app::tr("folder_exists");
    QTest::newRow("no folder's name") << app::tr("no_folder") << app::tr("folder_exists");
    QTest::newRow("a trailing blank makes another name") << "Work "
                                                         << "";
    QTest::newRow("very long") << longName << "";
    QTest::newRow("starts with an emoji") << QStringLiteral("\U0001F511 keys") << "";
}

void FolderAndItemActionsTest::newFolderNameChecks() {
    QFETCH(QString, typed);
    QFETCH(QString, error);
    newFolder("Work");
    openScreen();
    // Trash, No Folder and Work. Waiting for Work makes sure the existing name is known before the
    // duplicate rows are tried.
    QTRY_COMPARE(folders()->model()->rowCount(), 3);
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_folder"), Qt::LeftButton);
    auto* dialog = shown<NewFolderDialog>();
    QVERIFY(dialog);
    QCOMPARE(child<QLabel>(dialog, "title")->text(), app::tr("new_folder"));
    auto* field = child<QLineEdit>(dialog, "folderName");
    QCOMPARE(field->placeholderText(), app::tr("folder_name"));
    QVERIFY(!field->accessibleName().isEmpty());
    // Inserted at the cursor as typing would be, so the field's own checks apply to it.
    field->insert(typed);
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::FolderAdded);
    QTest::mouseClick(child<QPushButton>(dialog, "create"), Qt::LeftButton);

    // A refused name is answered before the click returns: dialog and error are checked at once,
    // without polling.
    if (!error.isEmpty()) {
        QVERIFY(dialog->isVisible());
        QCOMPARE(child<QLabel>(dialog, "error")->text(), error);
        QVERIFY(child<QLabel>(dialog, "error")->isVisible());
        // Gives a folder wrongly created in the background time to show up before its absence is
        // checked. The one row left is Work.
        QTest::qWait(50);
        QCOMPARE(added.count(), 0);
        QCOMPARE(rows("select * from PassClass").size(), 1);
        // Fixing the name clears the error and creates the folder.
        field->setText(QStringLiteral("Fixed"));
        QTest::mouseClick(child<QPushButton>(dialog, "create"), Qt::LeftButton);
        QTRY_VERIFY(!shown<NewFolderDialog>());
        typed = QStringLiteral("Fixed");
    } else {
        QTRY_VERIFY(!shown<NewFolderDialog>());
    }
    QVERIFY(added.count() > 0 || added.wait());
    const qint64 id = added.first().first().toLongLong();
    QCOMPARE(folderName(id), typed);
    // Traced for some rows: "work" gets the icon "W", three blanks get one blank, and the key
    // emoji is kept as two UTF-16 units, since taking one would store half a character. The name
    // can't be empty here, because the refused rows were changed to "Fixed".
    const auto row =
        rows("select PassClassIcon, PassClassColor, Status from PassClass where PassClassID = ?", {id});
    // The first character, upper-cased (both halves of an emoji).
    QCOMPARE(row.rows.first().at(0).toString(), typed.left(typed.at(0).isHighSurrogate() ? 2 : 1).toUpper());
    QCOMPARE(row.rows.first().at(1).toString(), QStringLiteral("42A5F5")); // the setting, as stored
    // Status 1 marks a live row. Later tests find 2 for an item in the trash and 3 for something
    // deleted.
    QCOMPARE(row.rows.first().at(2).toInt(), 1);
    // The pane selects the new folder.
    QTRY_VERIFY(state().selectedFolder() && state().selectedFolder()->id == id);
}

// --- Edit folder -------------------------------------------------------------

void FolderAndItemActionsTest::editFolderNameChecks_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << ""
                           << "error folder";
    // Saving under the unchanged name must pass, so the check for duplicates has to leave out the
    // folder being edited.
    QTest::newRow("its own name") << "Work"
                                  << "";
    QTest::newRow("another folder's name") << "Home"
                                           << "The folder already exists.";
    QTest::newRow("the trash's name") << app::tr("trash") << "The folder already exists.";
    QTest::newRow("no folder's name") << app::tr("no_folder") << "The folder already exists.";
    QTest::newRow("differs only in case") << "HOME"
                                          << "";
    QTest::newRow("blanks only") << "  "
                                 << "";
}

void FolderAndItemActionsTest::editFolderNameChecks() {
    QFETCH(QString, typed);
    QFETCH(QString, error);
    const qint64 work = newFolder("Work");
    newFolder("Home");
    openScreen();
    QTRY_COMPARE(folders()->model()->rowCount(), 4);
    auto* dialog = openEditDialog("Work");
    QVERIFY(dialog);
    auto* field = child<QLineEdit>(dialog, "folderName");
    QCOMPARE(field->text(), QStringLiteral("Work"));
    // Remembered to show that a refused save doesn't write to the row at all, not even to its time
    // of last change.
    const QVariant stampBefore =
        cell("select PassClassLastUpdate from PassClass where PassClassID = ?", {work});
    field->setText(typed);
    QSignalSpy changed(&app::AppEvents::instance(), &app::AppEvents::FoldersChanged);
    QTest::mouseClick(child<QPushButton>(dialog, "save"), Qt::LeftButton);
    if (!error.isEmpty()) {
        QVERIFY(dialog->isVisible());
        QCOMPARE(child<QLabel>(dialog, "error")->text(), error);
        QTest::qWait(50);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(folderName(work), QStringLiteral("Work"));
        QCOMPARE(cell("select PassClassLastUpdate from PassClass where PassClassID = ?", {work}),
                 stampBefore);
        return;
    }
    QTRY_VERIFY(!shown<EditFolderDialog>());
    QVERIFY(changed.count() > 0 || changed.wait());
    QCOMPARE(folderName(work), typed);
    // The tile's text is the name, two blanks and the number of items, here none.
    QTRY_VERIFY(rowTexts(folders()).contains(typed + QStringLiteral("  [0]")));
}

void FolderAndItemActionsTest::editFolderIconRule_data() {
    // The field holds one character at a time. A letter gives way to whatever comes next, while an
    // emoji stays until it is removed.
    QTest::addColumn<QStringList>("typed"); // each entered in turn, as typing or pasting does
    QTest::addColumn<QString>("kept");
    const QString key = QStringLiteral("\U0001F511");
    const QString cat = QStringLiteral("\U0001F408");
    QTest::newRow("one letter") << QStringList{"a"} << "a";
    QTest::newRow("a second letter replaces the first") << QStringList{"a", "b"} << "b";
    QTest::newRow("an emoji after a letter replaces it") << QStringList{"a", key} << key;
    QTest::newRow("a letter after an emoji is dropped") << QStringList{key, "a"} << key;
    QTest::newRow("an emoji after an emoji is dropped") << QStringList{key, cat} << key;
    // A pasted word goes through the rule letter by letter, each replacing the one before: "Hello"
    // ends as "o". With two emoji the first stays, so the second is dropped.
    QTest::newRow("a pasted word leaves its last letter") << QStringList{"Hello"} << "o";
    QTest::newRow("a pasted pair of emoji leaves the first") << QStringList{key + cat} << key;
    QTest::newRow("a CJK character replaces a letter")
        << QStringList{"W", QStringLiteral("猫")} << QStringLiteral("猫");
    QTest::newRow("empty") << QStringList{} << "";
}

void FolderAndItemActionsTest::editFolderIconRule() {
    QFETCH(QStringList, typed);
    QFETCH(QString, kept);
    const qint64 work = newFolder("Work");
    openScreen();
    QTRY_COMPARE(folders()->model()->rowCount(), 3);
    auto* dialog = openEditDialog("Work");
    QVERIFY(dialog);
    auto* icon = child<QLineEdit>(dialog, "folderIcon");
    QCOMPARE(icon->text(), QStringLiteral("W"));
    // The folder starts with the icon made from its name, "W". It is removed so that each row
    // begins from an empty field; the "empty" row then saves it that way.
    icon->clear();
    // One insert per entry, so the field applies its rule between them, as it would between two
    // keystrokes.
    for (const QString& text : typed)
        icon->insert(text);
    QCOMPARE(icon->text(), kept);
    QTest::mouseClick(child<QPushButton>(dialog, "save"), Qt::LeftButton);
    QTRY_VERIFY(!shown<EditFolderDialog>());
    // An empty icon is stored as an empty text, not as NULL.
    QTRY_COMPARE(cell("select PassClassIcon from PassClass where PassClassID = ?", {work}).toString(), kept);
    // The comparison above can't tell the two apart, because a NULL also reads as an empty text.
    QVERIFY(!cell("select PassClassIcon from PassClass where PassClassID = ?", {work}).isNull());
    QCOMPARE(folderName(work), QStringLiteral("Work"));
}

void FolderAndItemActionsTest::editFolderColourKeepsTypedName() {
    const qint64 work = newFolder("Work");
    openScreen();
    QTRY_COMPARE(folders()->model()->rowCount(), 3);
    auto* dialog = openEditDialog("Work");
    QVERIFY(dialog);
    QCOMPARE(dialog->color(), QColor(0x42A5F5));
    auto* field = child<QLineEdit>(dialog, "folderName");
    field->setText(QStringLiteral("Office"));

    // A cancelled chooser leaves the colour; the edit dialog stays open under it.
    QTest::mouseClick(child<QPushButton>(dialog, "colorSquare"), Qt::LeftButton);
    auto* chooser = shown<ColorChooser>();
    QVERIFY(chooser);
    // Moves the cursor to another swatch first, so that cancelling has something to discard.
    QTest::keyClick(child<QWidget>(chooser, "swatches"), Qt::Key_Down);
    QTest::mouseClick(child<QPushButton>(chooser, "cancel"), Qt::LeftButton);
    QTRY_VERIFY(!shown<ColorChooser>());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->color(), QColor(0x42A5F5));

    // A picked colour is shown; the typed name and icon stay.
    QTest::mouseClick(child<QPushButton>(dialog, "colorSquare"), Qt::LeftButton);
    chooser = shown<ColorChooser>();
    QVERIFY(chooser);
    QWidget* grid = child<QWidget>(chooser, "swatches");
    QTest::mouseClick(grid, Qt::LeftButton); // the swatch under the point, then the keys
    QTest::keyClick(grid, Qt::Key_Home);     // no meaning: ignored
    QTest::mouseClick(child<QPushButton>(chooser, "cancel"), Qt::LeftButton);
    QTRY_VERIFY(!shown<ColorChooser>());
    // Opened again after a cancelled pick, the chooser must start from the dialog's colour. Right
    // from #42A5F5 then gives #29B6F6; had the discarded click been kept, the result would be
    // another colour.
    QTest::mouseClick(child<QPushButton>(dialog, "colorSquare"), Qt::LeftButton);
    chooser = shown<ColorChooser>();
    QTest::keyClick(child<QWidget>(chooser, "swatches"), Qt::Key_Right);
    QTest::keyClick(child<QWidget>(chooser, "swatches"), Qt::Key_Return);
    QTRY_VERIFY(!shown<ColorChooser>());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->color(), QColor(0x29B6F6));
    QCOMPARE(field->text(), QStringLiteral("Office"));
    QCOMPARE(child<QLineEdit>(dialog, "folderIcon")->text(), QStringLiteral("W"));

    QTest::mouseClick(child<QPushButton>(dialog, "save"), Qt::LeftButton);
    QTRY_VERIFY(!shown<EditFolderDialog>());
    // The dialog closes before the row is necessarily written, so the stored name is polled.
    QTRY_COMPARE(folderName(work), QStringLiteral("Office"));
    // Six digits, no "#", no alpha.
    QCOMPARE(cell("select PassClassColor from PassClass where PassClassID = ?", {work}).toString(),
             QStringLiteral("29B6F6"));
}

// --- Folder menus ------------------------------------------------------------

void FolderAndItemActionsTest::folderMenusAndMoves() {
    newFolder("Alpha");
    newFolder("Beta");
    newFolder("Gamma");
    openScreen();
    // mid(2) leaves out the two pseudo-folders, which head the list. Folders follow in the order
    // they were created.
    QTRY_COMPARE(rowTexts(folders()).mid(2), QStringList({"Alpha  [0]", "Beta  [0]", "Gamma  [0]"}));

    // The pseudo-folders have no menus.
    QVERIFY(!openMenu(folders(), app::tr("trash"), MenuKind::Context));
    QVERIFY(!openMenu(folders(), app::tr("no_folder"), MenuKind::Context));

    QMenu* context = openMenu(folders(), "Beta", MenuKind::Context);
    QVERIFY(context);
    QCOMPARE(entries(context), QStringList({"Edit", "Delete", "Up", "Down"}));
    // Four entries of 40 pixels make 160, and the menu adds 14 around them. The item menus below
    // follow the same sum: 3 * 40 + 14 = 134 and 5 * 40 + 14 = 214.
    QCOMPARE(context->size(), QSize(120, 174));
    for (QAction* a : context->actions())
        QCOMPARE(context->actionGeometry(a).height(), 40);
    // Closed before the next one is opened, as an open pop-up would catch the click meant for the
    // list.
    context->close();

    QMenu* popup = openMenu(folders(), "Beta", MenuKind::Popup);
    QVERIFY(popup);
    QCOMPARE(entries(popup),
             QStringList({app::tr("edit"), app::tr("delete"), app::tr("move_up"), app::tr("move_down")}));
    for (QAction* a : popup->actions()) {
        QCOMPARE(popup->actionGeometry(a).height(), 48);
        QVERIFY(!a->icon().isNull());
    }
    QVERIFY(choose(popup, app::tr("move_up")));
    QTRY_COMPARE(rowTexts(folders()).mid(2), QStringList({"Beta  [0]", "Alpha  [0]", "Gamma  [0]"}));
    QCOMPARE(rows("select PassClassName from PassClass order by PassClassOrder").size(), 3);
    // Reads the position from the store, so that the saved order is checked and not just the one
    // on screen. -1 stands for a folder that is missing or has no order.
    auto orderOf = [](const QString& name) {
        for (const auto& f : await(storage::FolderStore::listFolders()))
            if (f.name == name)
                return f.order.value_or(-1);
        return qint64(-1);
    };
    // The first real folder sits at 3. After the move the stored orders are Beta 3, Alpha 4 and
    // Gamma 5.
    QCOMPARE(orderOf("Beta"), 3);
    QCOMPARE(orderOf("Alpha"), 4);

    // The first real folder moved up stays first, behind the pseudo-folders.
    QVERIFY(choose(openMenu(folders(), "Beta", MenuKind::Context), "Up"));
    // The list already looks as expected, so the comparison below would pass at once. The pause
    // gives a wrong move time to appear.
    QTest::qWait(100);
    QTRY_COMPARE(rowTexts(folders()).mid(2), QStringList({"Beta  [0]", "Alpha  [0]", "Gamma  [0]"}));
    QCOMPARE(orderOf("Beta"), 3);

    // Down on the last one changes nothing but still refreshes the list.
    QSignalSpy changed(&app::AppEvents::instance(), &app::AppEvents::FoldersChanged);
    QVERIFY(choose(openMenu(folders(), "Gamma", MenuKind::Context), "Down"));
    // The notice comes after the click has returned, so waiting is enough here; the spy was
    // attached beforehand.
    QVERIFY(changed.wait());
    QCOMPARE(rowTexts(folders()).mid(2), QStringList({"Beta  [0]", "Alpha  [0]", "Gamma  [0]"}));
    QCOMPARE(orderOf("Gamma"), 5);

    QVERIFY(choose(openMenu(folders(), "Alpha", MenuKind::Context), "Down"));
    QTRY_COMPARE(rowTexts(folders()).mid(2), QStringList({"Beta  [0]", "Gamma  [0]", "Alpha  [0]"}));

    // Edit and delete open their dialogs for that folder.
    QVERIFY(choose(openMenu(folders(), "Gamma", MenuKind::Context), "Edit"));
    auto* edit = shown<EditFolderDialog>();
    QVERIFY(edit);
    QTRY_COMPARE(child<QLineEdit>(edit, "folderName")->text(), QStringLiteral("Gamma"));
    QTest::mouseClick(child<QPushButton>(edit, "cancel"), Qt::LeftButton);
    QTRY_VERIFY(!shown<EditFolderDialog>());
    QVERIFY(choose(openMenu(folders(), "Gamma", MenuKind::Popup), app::tr("delete")));
    auto* remove = shown<DeleteFolderDialog>();
    QVERIFY(remove);
    QTRY_VERIFY(remove->isLoaded());
    QCOMPARE(child<QLabel>(remove, "name")->text(), QStringLiteral(" Gamma   "));
    QTest::mouseClick(child<QPushButton>(remove, "cancel"), Qt::LeftButton);
    QTRY_VERIFY(!shown<DeleteFolderDialog>());
    // Two pseudo-folders and three real ones, so cancelling has deleted nothing.
    QCOMPARE(rowTexts(folders()).size(), 5);
}

// --- Item menus --------------------------------------------------------------

void FolderAndItemActionsTest::itemMenuVariants_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("context");
    QTest::addColumn<int>("height");
    QTest::addColumn<QStringList>("popup");
    // Up and Down appear only inside a real folder. In the trash, Restore takes the place of Edit,
    // and in neither of these two places can items be moved.
    QTest::newRow("in a folder") << "Work" << QStringList{"View", "Edit", "Delete", "Up", "Down"} << 214
                                 << QStringList{app::tr("edit"), app::tr("delete"), app::tr("move_up"),
                                                app::tr("move_down")};
    QTest::newRow("without a folder") << app::tr("no_folder") << QStringList{"View", "Edit", "Delete"} << 134
                                      << QStringList{app::tr("edit"), app::tr("delete")};
    QTest::newRow("in the trash") << app::tr("trash") << QStringList{"View", "Restore", "Delete"} << 134
                                  << QStringList{app::tr("restore"), app::tr("delete")};
}

void FolderAndItemActionsTest::itemMenuVariants() {
    QFETCH(QString, where);
    QFETCH(QStringList, context);
    QFETCH(int, height);
    QFETCH(QStringList, popup);
    // One item for each place: Mail in the folder, Loose without one and Old in the trash.
    // Whichever place a row opens, its list has exactly one tile.
    const qint64 work = newFolder("Work");
    newItem("Mail", work);
    newItem("Loose", storage::NO_FOLDER_ID);
    await(storage::ItemStore::trashItem(newItem("Old", work)));
    openScreen();
    QVERIFY(clickRow(folders(), where));
    QTRY_COMPARE(items()->model()->rowCount(), 1);
    const QString title = rowTexts(items()).first();

    QMenu* menu = openMenu(items(), title, MenuKind::Context);
    QVERIFY(menu);
    QCOMPARE(entries(menu), context);
    QCOMPARE(menu->size(), QSize(120, height));
    menu->close();
    menu = openMenu(items(), title, MenuKind::Popup);
    QVERIFY(menu);
    QCOMPARE(entries(menu), popup);
    for (QAction* a : menu->actions())
        QCOMPARE(menu->actionGeometry(a).height(), 48);
    menu->close();
}

void FolderAndItemActionsTest::itemMovesViewAndEdit() {
    const qint64 work = newFolder("Work");
    const qint64 mail = newItem("Mail", work);
    newItem("Bank", work);
    newItem("Shop", work);
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank", "Shop"}));
    // The stored positions of the items in Work, sorted. They must stay 1, 2, 3 after each move,
    // without a gap or a number used twice.
    auto orders = [work] {
        QStringList out;
        for (const auto& row :
             rows("select PassItemName, PassItemOrder from PassItem where PassItemClassID = ? "
                  "order by PassItemOrder",
                  {work})
                 .rows)
            out << row.at(1).toString();
        return out;
    };
    QCOMPARE(orders(), QStringList({"1", "2", "3"}));

    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Context), "Up"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Bank", "Mail", "Shop"}));
    // Bank and Mail have changed places, so Mail went from 1 to 2.
    QCOMPARE(await(storage::ItemStore::getItem(mail))->order, 2);

    // Up on the first item: nothing at all happens.
    QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Popup), app::tr("move_up")));
    // Nothing is expected, so there is nothing to wait for; the pause lets an unwanted signal
    // arrive before the count is checked.
    QTest::qWait(100);
    QCOMPARE(updated.count(), 0);
    // Down on the last: the order stays, the lists still refresh.
    QVERIFY(choose(openMenu(items(), "Shop", MenuKind::Popup), app::tr("move_down")));
    QVERIFY(updated.wait());
    QCOMPARE(rowTexts(items()), QStringList({"Bank", "Mail", "Shop"}));
    QCOMPARE(orders(), QStringList({"1", "2", "3"}));
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Popup), app::tr("move_down")));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank", "Shop"}));

    // View shows the detail and selects the item.
    QVERIFY(choose(openMenu(items(), "Shop", MenuKind::Context), "View"));
    QCOMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
    // The id is taken from the tile itself, as this test didn't keep the one newItem() returned
    // for Shop.
    QCOMPARE(state().selectedItemId(), rowStarting(items(), "Shop").data(tiles::IdRole).toLongLong());

    // Edit from either menu opens the edit page for the item and selects it.
    for (MenuKind kind : {MenuKind::Context, MenuKind::Popup}) {
        // Selects a different item first, so that Mail can become the selected one only through
        // the menu.
        QVERIFY(clickRow(items(), "Shop"));
        // Made anew for each menu, so the first signal recorded belongs to this pass.
        QSignalSpy edit(&app::AppEvents::instance(), &app::AppEvents::EditItemRequested);
        QVERIFY(
            choose(openMenu(items(), "Mail", kind), kind == MenuKind::Context ? "Edit" : app::tr("edit")));
        QVERIFY(edit.count() > 0 || edit.wait());
        QCOMPARE(edit.first().first().toLongLong(), mail);
        QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_edit"));
        QCOMPARE(state().selectedItemId(), mail);
        // The page can be showing before the item behind it has been loaded, hence a wait of its
        // own.
        QTRY_VERIFY(state().editedItem() && state().editedItem()->id == mail);
    }
}

// --- Deleting ----------------------------------------------------------------

void FolderAndItemActionsTest::deleteFolderMovesItemsToNoFolder() {
    const qint64 work = newFolder("Work");
    const qint64 mail = newItem("Mail", work);
    // Put in the trash while Work still exists, to see what deleting the folder does to items that
    // are already there.
    const qint64 old = newItem("Old", work);
    await(storage::ItemStore::trashItem(old));
    // A name far too long for the tile or the dialog: both cut it short.
    const QString longName = QStringLiteral("Long ") + QString(200, u'n');
    const qint64 longId = newFolder(longName);
    openScreen();
    QTRY_COMPARE(folders()->model()->rowCount(), 4);

    QVERIFY(choose(openMenu(folders(), "Long", MenuKind::Context), "Delete"));
    auto* dialog = shown<DeleteFolderDialog>();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isLoaded());
    auto* name = child<QLabel>(dialog, "name");
    // 0x2026 is the ellipsis. The label is shortened for the eye, while a screen reader still gets
    // the full name.
    QVERIFY(name->text().contains(QChar(0x2026)));
    QVERIFY(dialog->width() <= dialog->maximumWidth());
    QCOMPARE(name->accessibleName(), longName);
    QTest::mouseClick(child<QPushButton>(dialog, "cancel"), Qt::LeftButton);
    QTRY_VERIFY(!shown<DeleteFolderDialog>());
    QCOMPARE(cell("select Status from PassClass where PassClassID = ?", {longId}).toInt(), 1);

    // Work is selected before it is deleted, so the selection has to move somewhere else
    // afterwards.
    QVERIFY(clickRow(folders(), "Work"));
    QVERIFY(choose(openMenu(folders(), "Work", MenuKind::Popup), app::tr("delete")));
    dialog = shown<DeleteFolderDialog>();
    QVERIFY(dialog);
    QCOMPARE(child<QLabel>(dialog, "title")->text(), app::tr("delete_folder"));
    QTRY_VERIFY(dialog->isLoaded());
    QCOMPARE(child<QLabel>(dialog, "question")->text(), app::tr("delete_folder_title"));
    QCOMPARE(child<QPushButton>(dialog, "confirm")->text(), app::tr("confirm"));
    QTest::mouseClick(child<QPushButton>(dialog, "confirm"), Qt::LeftButton);
    QTRY_VERIFY(!shown<DeleteFolderDialog>());

    // Deleting keeps the row and marks it with 3, so the deletion can be passed on to other
    // computers.
    QTRY_COMPARE(cell("select Status from PassClass where PassClassID = ?", {work}).toInt(), 3);
    QTRY_COMPARE(rowTexts(folders()).mid(0, 2), QStringList({"Trash  [1]", "No Folder  [1]"}));
    QVERIFY(!rowTexts(folders()).join(',').contains("Work"));
    // Its items went to "no folder", which is selected in its place.
    QTRY_VERIFY(state().selectedFolder() && state().selectedFolder()->id == storage::NO_FOLDER_ID);
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail"}));
    // Read from the table because both items have to be seen with folder and status together. Both
    // lose their folder, stored as 0, and each keeps its status. Mail was created first, so it
    // comes first by id.
    const auto moved = rows("select PassItemID, PassItemClassID, Status from PassItem order by PassItemID");
    QCOMPARE(moved.size(), 2);
    QCOMPARE(moved.rows.at(0), QVariantList({mail, 0, 1}));
    QCOMPARE(moved.rows.at(1), QVariantList({old, 0, 2})); // still in the trash
}

void FolderAndItemActionsTest::trashRestoreAndDeleteCompletely() {
    const qint64 work = newFolder("Work");
    const qint64 mail = newItem("Mail", work, true);
    const qint64 bank = newItem("Bank", work);
    // Attachment files are found through the item's guid, so both paths are worked out now, while
    // the item is live, and used until the end of the test.
    const QString guid = *await(storage::ItemStore::getItem(mail))->guid;
    const QString image = storage::AttachmentFiles::imageFilePath(guid);
    const QString audio = storage::AttachmentFiles::audioFilePath(guid);
    QVERIFY(QFile::exists(image) && QFile::exists(audio));
    openScreen();
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(items()->model()->rowCount(), 2);

    // From the detail's delete button: to the trash, the files kept.
    QVERIFY(clickRow(items(), "Mail"));
    QPushButton* deleteButton = nullptr;
    // The button exists only once the detail page for the item has been built, so the lookup
    // itself is repeated until it succeeds.
    QTRY_VERIFY((deleteButton = screen_->detailPane()->findChild<QPushButton*>("delete_item")));
    QTest::mouseClick(deleteButton, Qt::LeftButton);
    auto* dialog = shown<DeleteItemDialog>();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isLoaded());
    QCOMPARE(child<QLabel>(dialog, "title")->text(), app::tr("delete_item"));
    QCOMPARE(child<QLabel>(dialog, "question")->text(), app::tr("delete_title"));
    QTest::mouseClick(child<QPushButton>(dialog, "confirm"), Qt::LeftButton);
    QTRY_VERIFY(!shown<DeleteItemDialog>());
    QTRY_COMPARE(cell("select Status from PassItem where PassItemID = ?", {mail}).toInt(), 2);
    QVERIFY(QFile::exists(image) && QFile::exists(audio));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Bank"}));
    QTRY_COMPARE(rowTexts(folders()).first(), QStringLiteral("Trash  [1]"));
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_null"));

    // Bank too, from its menu; then restored from the trash's menu, into Work.
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Popup), app::tr("delete")));
    dialog = shown<DeleteItemDialog>();
    QTRY_VERIFY(dialog && dialog->isLoaded());
    QTest::mouseClick(child<QPushButton>(dialog, "confirm"), Qt::LeftButton);
    QTRY_COMPARE(cell("select Status from PassItem where PassItemID = ?", {bank}).toInt(), 2);
    QVERIFY(clickRow(folders(), "Trash"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank"}));
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Context), "Restore"));
    QTRY_COMPARE(cell("select Status from PassItem where PassItemID = ?", {bank}).toInt(), 1);
    // An item in the trash keeps its folder's id, which is how restoring finds the way back to
    // Work.
    QCOMPARE(cell("select PassItemClassID from PassItem where PassItemID = ?", {bank}).toLongLong(), work);
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail"}));

    // From the trash, delete means for good: files gone, listed nowhere.
    QVERIFY(choose(openMenu(items(), "Mail", MenuKind::Context), "Delete"));
    dialog = shown<DeleteItemDialog>();
    QTRY_VERIFY(dialog && dialog->isLoaded());
    QCOMPARE(child<QLabel>(dialog, "question")->text(), app::tr("completely_delete_title"));
    // Enter takes the way back, not the one that cannot be undone.
    QTest::keyClick(dialog, Qt::Key_Return);
    QTRY_VERIFY(!shown<DeleteItemDialog>());
    // The status is 2 already, so the comparison below would pass at once; the pause lets a
    // deletion started by mistake come through.
    QTest::qWait(100);
    QCOMPARE(cell("select Status from PassItem where PassItemID = ?", {mail}).toInt(), 2);
    QVERIFY(choose(openMenu(items(), "Mail", MenuKind::Context), "Delete"));
    dialog = shown<DeleteItemDialog>();
    QTRY_VERIFY(dialog && dialog->isLoaded());
    QTest::mouseClick(child<QPushButton>(dialog, "confirm"), Qt::LeftButton);
    // Even a complete deletion leaves the row, with status 3 and its attachment flags cleared,
    // while the files are removed from the disk.
    QTRY_COMPARE(cell("select Status from PassItem where PassItemID = ?", {mail}).toInt(), 3);
    const auto row = rows("select PassItemIsImage, PassItemIsAudio, PassItemIsPhoto from PassItem "
                          "where PassItemID = ?",
                          {mail});
    QCOMPARE(row.rows.first(), QVariantList({0, 0, 0}));
    QTRY_VERIFY(!QFile::exists(image) && !QFile::exists(audio));
    QTRY_COMPARE(items()->model()->rowCount(), 0);
    QTRY_COMPARE(rowTexts(folders()).mid(0, 3), QStringList({"Trash  [0]", "No Folder  [0]", "Work  [1]"}));

    // An item restored after its folder was deleted comes back without a folder.
    QVERIFY(clickRow(folders(), "Work"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Bank"}));
    // Done through the stores directly, as the dialogs have been covered above. Bank goes to the
    // trash first and loses its folder while it lies there.
    await(storage::ItemStore::trashItem(bank));
    await(storage::FolderStore::deleteFolder(work));
    // Both changes have reached the panes before the trash is opened; otherwise the
    // list could still show Bank as a live item of Work, with a live item's menu.
    QTRY_COMPARE(rowTexts(folders()).mid(0, 2), QStringList({"Trash  [1]", "No Folder  [0]"}));
    QVERIFY(clickRow(folders(), "Trash"));
    QTRY_VERIFY(state().selectedFolder() && state().selectedFolder()->id == storage::TRASH_FOLDER_ID);
    QTRY_COMPARE(rowTexts(items()), QStringList({"Bank"}));
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Popup), app::tr("restore")));
    QTRY_COMPARE(cell("select Status from PassItem where PassItemID = ?", {bank}).toInt(), 1);
    QTRY_COMPARE(rowTexts(folders()).mid(0, 2), QStringList({"Trash  [0]", "No Folder  [1]"}));
}

// --- Two computers -----------------------------------------------------------

void FolderAndItemActionsTest::changesReachTheOtherComputer() {
    // Replaces the check for a connection, so that syncing doesn't depend on the network of the
    // machine running the tests.
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    // Runs one sync and returns the text of its notice. It first lets a pass already under way
    // finish, or that one's notice could be taken for its own. The two texts in angle brackets
    // stand for a timeout and make a failed comparison say what went wrong.
    auto pass = [] {
        if (!QTest::qWaitFor([] { return !sync::SyncEngine::isRunning(); }, 60000))
            return QStringLiteral("<still running>");
        QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
        sync::SyncEngine::requestSync();
        return info.wait(60000) ? info.first().first().toString() : QStringLiteral("<no notice>");
    };
    const qint64 work = newFolder("Work");
    newFolder("Home");
    newFolder("Spare");
    newItem("Mail", work);
    newItem("Bank", work);
    newItem("Shop", work);
    QCOMPARE(pass(), app::tr("sync_done"));

    // An empty data folder for the same account plays the second computer. Its first pass fetches
    // the starting state, so the later one has to bring changes and not a whole vault.
    QTemporaryDir other;
    useHome(other);
    QCOMPARE(pass(), app::tr("sync_done"));
    useHome(*home_);

    // On the first computer, through the menus and dialogs.
    openScreen();
    QTRY_COMPARE(folders()->model()->rowCount(), 5);
    auto* edit = openEditDialog("Work");
    QVERIFY(edit);
    child<QLineEdit>(edit, "folderName")->setText(QStringLiteral("Office"));
    QTest::mouseClick(child<QPushButton>(edit, "colorSquare"), Qt::LeftButton);
    QVERIFY(shown<ColorChooser>());
    // Down from the default #42A5F5 picks #2196F3, the colour looked for on the second computer.
    QTest::keyClick(child<QWidget>(shown<ColorChooser>(), "swatches"), Qt::Key_Down);
    QTest::keyClick(child<QWidget>(shown<ColorChooser>(), "swatches"), Qt::Key_Return);
    QTest::mouseClick(child<QPushButton>(edit, "save"), Qt::LeftButton);
    QTRY_VERIFY(rowTexts(folders()).contains("Office  [3]"));

    QVERIFY(clickRow(folders(), "Office"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank", "Shop"}));
    QVERIFY(choose(openMenu(items(), "Shop", MenuKind::Context), "Up"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Shop", "Bank"}));

    QVERIFY(choose(openMenu(items(), "Mail", MenuKind::Popup), app::tr("delete")));
    QTRY_VERIFY(shown<DeleteItemDialog>() && shown<DeleteItemDialog>()->isLoaded());
    QTest::mouseClick(child<QPushButton>(shown<DeleteItemDialog>(), "confirm"), Qt::LeftButton);
    QTRY_COMPARE(rowTexts(items()), QStringList({"Shop", "Bank"}));
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Popup), app::tr("delete")));
    QTRY_VERIFY(shown<DeleteItemDialog>() && shown<DeleteItemDialog>()->isLoaded());
    QTest::mouseClick(child<QPushButton>(shown<DeleteItemDialog>(), "confirm"), Qt::LeftButton);
    QVERIFY(clickRow(folders(), "Trash"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail", "Bank"}));
    QVERIFY(choose(openMenu(items(), "Bank", MenuKind::Context), "Restore"));
    QTRY_COMPARE(rowTexts(items()), QStringList({"Mail"}));

    QVERIFY(choose(openMenu(folders(), "Spare", MenuKind::Context), "Delete"));
    QTRY_VERIFY(shown<DeleteFolderDialog>() && shown<DeleteFolderDialog>()->isLoaded());
    QTest::mouseClick(child<QPushButton>(shown<DeleteFolderDialog>(), "confirm"), Qt::LeftButton);
    // Three items less Mail, which stays in the trash, makes 2; Bank was restored and counts
    // again.
    QTRY_COMPARE(rowTexts(folders()).mid(2), QStringList({"Office  [2]", "Home  [0]"}));
    // The screen goes before the data folder is switched, so its panes don't outlast the vault
    // they were showing.
    screen_.reset();
    QCOMPARE(pass(), app::tr("sync_done"));

    // The second computer sees all of it after one pass.
    useHome(other);
    QCOMPARE(pass(), app::tr("sync_done"));
    const auto there = await(storage::FolderStore::listFolders());
    QStringList names;
    qint64 office = -1;
    for (const auto& f : there) {
        names << f.name;
        if (f.name == "Office") {
            office = f.id.value_or(-1);
            QCOMPARE(f.color.value_or(QString()), QStringLiteral("2196F3"));
        }
    }
    // The store lists the pseudo-folders first as well, so they are skipped here too.
    QCOMPARE(names.mid(2), QStringList({"Office", "Home"}));
    // Spare arrives as a row with status 3, so the deletion itself was passed on.
    QCOMPARE(cell("select count(*) from PassClass where Status = 3").toInt(), 1);
    QStringList titles;
    for (const auto& item : await(storage::ItemStore::listItems(office)))
        titles << item.name;
    // The new order came across with the items: Shop was moved above Bank.
    QCOMPARE(titles, QStringList({"Shop", "Bank"}));
    QStringList trashed;
    for (const auto& item : await(storage::ItemStore::listItems(storage::TRASH_FOLDER_ID)))
        trashed << item.name;
    QCOMPARE(trashed, QStringList({"Mail"}));
    // Switches back before the local directory is removed at the end of this function, so the
    // vault cleanup() releases is the one in home_.
    useHome(*home_);
}

// Supplies main() with a QApplication, which the widgets need. The class is declared in a source
// file, so the generated meta-object code has to be included below it.
QTEST_MAIN(FolderAndItemActionsTest)
#include "FolderAndItemActionsTest.moc"
