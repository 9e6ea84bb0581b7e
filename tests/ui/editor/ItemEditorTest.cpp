/*
 * Drives the item editor inside a real vault screen, against a running service and a vault in a
 * temporary home, and checks what ends up stored. One service process serves the whole run, while
 * init makes a new account and home for each test and data row. Tests prepare items through the
 * store, open the page with openNew or openEdit, act on controls found by object name, then read
 * rows and attachment files back. Storing and reading happen away from the window, so they connect
 * a spy before acting and wait for its event afterwards.
 */
#include "editor/ItemEditor.h"
#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/VaultFlow.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "Notices.h"
#include "PasswordStrength.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "StorageConstants.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "detail/DetailPane.h"
#include "editor/BlankCanvas.h"
#include "editor/GeneratorDialog.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/SearchAllPopup.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"
#include "widgets/AnimationOverlay.h"
#include "widgets/StrengthBar.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtConcurrent>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

using sorvel::test::clickRow;
using sorvel::test::rowTexts;
using namespace sorvel;
using namespace sorvel::ui;
using sorvel::passwords::PasswordStrength;
using namespace Qt::StringLiterals;
using sorvel::test::await;

namespace {

VaultViewState& state() {
    return VaultViewState::instance();
}

// The colour lets a test make pictures whose bytes differ from one another and from the white
// canvas.
QByteArray pngBytes(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A voice note as the recorder makes them (about 2.3 seconds); empty when
// GStreamer's tools or its AAC encoder are missing.
QByteArray m4aBytes(const QString& folder) {
    const QString path = folder + u"/note.m4a"_s;
    const QString tool = QStandardPaths::findExecutable(u"gst-launch-1.0"_s);
    if (tool.isEmpty())
        return {};
    QProcess gst;
    // Started without a shell, so the "!" between the elements needs no quoting. With the source's
    // usual 1024 samples a buffer at 44100 a second, 100 buffers last 102400 / 44100 = 2.32
    // seconds, which the editor's button later shows as 2s.
    gst.start(tool, {u"-q"_s, u"audiotestsrc"_s, u"num-buffers=100"_s, u"!"_s, u"audioconvert"_s, u"!"_s,
                     u"voaacenc"_s, u"!"_s, u"aacparse"_s, u"!"_s, u"mp4mux"_s, u"!"_s, u"filesink"_s,
                     u"location="_s + path});
    // A tool that is there but lacks an element ends with an error code. That counts the same as
    // no tool at all: empty bytes, and the voice checks are left out.
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0)
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Opens the drop-down and clicks the row-th entry, as a user picks from the list.
void pick(QComboBox* box, int row) {
    // Goes through the real list because a mouse pick takes another path through the box than
    // setCurrentIndex. The checks are macros that return from this function alone, so after a
    // failure the calling test carries on.
    box->showPopup();
    QAbstractItemView* list = box->view();
    QTRY_VERIFY(list->isVisible());
    const QModelIndex index = list->model()->index(row, 0);
    // An entry below the visible part would have its rectangle outside the viewport, and the click
    // would miss it.
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    // The list must be gone before the next step, or it would still catch the mouse and the keys
    // meant for the form.
    QTRY_VERIFY(!list->isVisible());
}

// The match is exact, so "Folder 1" does not find "Folder 10". Of entries with the same text the
// first is taken. A miss prints all entries, which shows whether the box was empty or just
// different.
void pick(QComboBox* box, const QString& text) {
    const int row = box->findText(text, Qt::MatchExactly);
    QVERIFY2(row >= 0, qPrintable(u"no entry "_s + text + u" in "_s + entries(box).join(u", ")));
    pick(box, row);
}

// Types into a box, then closes the suggestions that typing opened.
void type(QWidget* box, const QString& text) {
    // An empty text is allowed: it passes the ASCII test below and sends no keys, which is how the
    // data rows leave a box untouched.
    box->setFocus();
    // Key clicks carry only ASCII; anything else arrives as input-method text would.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 32 && c.unicode() < 128; });
    // Inserted in one go so that a line break in the text becomes a new line in the box.
    if (auto* lines = qobject_cast<QPlainTextEdit*>(box))
        lines->insertPlainText(text);
    else if (ascii)
        QTest::keyClicks(box, text);
    else if (auto* line = qobject_cast<QLineEdit*>(box))
        line->insert(text);
    // Closed directly: an Escape the completer passes on would leave the editor.
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->hide();
}

// Tells a file written in place from one that was replaced: a replacement made beside the old file
// has another inode. A file that can't be examined gives -1.
qint64 inode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : -1;
}

// The folder symbols the box shows: the one it draws for a current entry,
// and those at the start of its line.
int symbolsShown(QComboBox* box) {
    // Both places count, so a box that draws the chosen entry's icon and also keeps a symbol
    // action in its line gives 2, the doubled symbol the folder test looks for. Entries without an
    // icon and hidden actions add nothing.
    int shown = box->currentIndex() >= 0 && !box->itemIcon(box->currentIndex()).isNull() ? 1 : 0;
    for (QAction* action : box->lineEdit()->actions())
        if (action->isVisible() && !action->icon().isNull())
            ++shown;
    return shown;
}

// Searches all widgets, not just windows, so an overlay laid inside the screen is found as well.
// The path has to match because different animations use the same class.
QWidget* overlayShowing(const QString& path) {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* overlay = qobject_cast<AnimationOverlay*>(w);
            overlay && overlay->isVisible() && overlay->animationPath() == path)
            return overlay;
    return nullptr;
}

// Gives -99 for a name that is not in the list and for a folder without an id. With two folders of
// one name the first wins.
qint64 folderIdFor(const QString& name) {
    for (const auto& f : state().folders())
        if (f.name == name)
            return f.id.value_or(-99);
    return -99;
}

// Holds the database worker (which also reads and writes the attachment
// files), as a sync pass does, until the returned future is waited for.
QFuture<void> busyWorker(int ms) {
    // The pause runs on the very worker the storage code uses, so whatever is queued after it has
    // to wait for its end.
    return QtConcurrent::run(&storage::VaultDatabase::worker(), [ms] { QThread::msleep(ms); });
}

// Visibility is part of the test because an answered question may still exist until it is deleted,
// and must not pass for an open one.
QDialog* discardQuestion() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == u"discard_question" && w->isVisible())
            return qobject_cast<QDialog*>(w);
    return nullptr;
}

} // namespace

// Each test leaves through cleanup even after a failed check, so the tests don't depend on each
// other's order. What they share is the running service, the voice note and the folder that holds
// the homes.
class ItemEditorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void newItemTakesItsIconFromTheTitle_data();
    void newItemTakesItsIconFromTheTitle();
    void saveNeedsAFolderAndATitle_data();
    void saveNeedsAFolderAndATitle();
    void dropDownsOfferFoldersAndTitles();
    void chosenFolderIsShownOnceAndAnswersTheComplaint_data();
    void chosenFolderIsShownOnceAndAnswersTheComplaint();
    void iconBoxKeepsOneCharacter_data();
    void iconBoxKeepsOneCharacter();
    void movedItemGoesLastInItsNewFolder();
    void unchangedSaveRewritesFilesAndStampsTheItem();
    void deletedAttachmentsAreRemovedOnSave();
    void strengthFollowsTypingNotTheClearButton();
    void generatedPasswordGoesIntoTheField();
    void keyboardNeverLosesTypedWork();
    void newItemWithPictureAndVoiceReachesTheOtherComputer();
    void saveBeforeTheFilesAreReadKeepsThem();
    void replacedPictureGetsANewStamp();
    void everyWayOutOfTypedWorkAsks();
    void failedNewItemIsToldAndLeavesNoFiles();

private:
    test::ServiceProcess service_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<VaultScreen> screen_;
    // Holds the generated voice note. Like base_, it is made with the object, before init points
    // TMPDIR at a test's own home.
    QTemporaryDir fixtures_;
    QTemporaryDir base_;
    // Empty when no voice note could be made. Tests then leave out their voice checks, and the one
    // that is mainly about sending attachments is skipped.
    QByteArray voice_;
    int serial_ = 0;

    void useHome(QTemporaryDir& home);
    qint64 newFolder(const QString& name);
    // Returns the id of the stored row, or -1 after recording a failure when no ItemAdded arrives.
    qint64 newItem(storage::ItemRecord item, std::optional<QByteArray> image = std::nullopt,
                   std::optional<QByteArray> audio = std::nullopt);
    qint64 newItem(const QString& name, qint64 folderId);
    void openScreen();
    ItemEditor* editor();
    ItemEditor* openNew();
    ItemEditor* openEdit(qint64 id);
    // A missing control is named in the output, since most callers use the pointer directly. The
    // check that a new item has no "icon_row" expects null, so its warning is normal.
    template <typename T> T* field(const char* name) {
        ItemEditor* page = editor();
        T* found = page ? page->findChild<T*>(QLatin1String(name)) : nullptr;
        if (!found)
            qWarning() << "no field" << name;
        return found;
    }
    QComboBox* folderBox() { return field<QComboBox>("folder_box"); }
    QComboBox* titleBox() { return field<QComboBox>("title_box"); }
    // The name of the page on show. The tests tell "item_null", "item_new", "item_edit" and
    // "item_detail" apart by it.
    QString page() const { return screen_->detailPane()->currentPage(); }
    void clickSave() { QTest::mouseClick(field<QPushButton>("save"), Qt::LeftButton); }
};

// The thread mode has to be set before SQLite starts up, so it comes ahead of any sign-in. The
// language is fixed because data rows hold English texts such as "No Folder". The voice note is
// made once and then compared byte for byte wherever it is stored.
void ItemEditorTest::initTestCase() {
    QCoreApplication::setApplicationName(u"Sorvel"_s);
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
    voice_ = m4aBytes(fixtures_.path());
    if (voice_.isEmpty())
        qWarning("gst-launch-1.0 with voaacenc is missing: the voice-note checks are skipped");
}

void ItemEditorTest::init() {
    // Each home beside the others, not inside the last one (TMPDIR points
    // there), which would take the new one with it when it goes.
    home_.reset();
    // QTemporaryDir replaces the six X with characters that make the name unique. The explicit
    // path keeps the new folder out of the one TMPDIR still names.
    home_ = std::make_unique<QTemporaryDir>(base_.path() + u"/home-XXXXXX"_s);
    const QString email = u"editor%1@example.com"_s.arg(++serial_);
    QVERIFY(await(service::AccountOps::createAccount(email, "Editor-Master-5", "")));
    // Set before signing in, so that paths worked out from these variables from then on lead into
    // this test's home.
    qputenv("XDG_DATA_HOME", home_->path().toUtf8());
    qputenv("TMPDIR", home_->path().toUtf8());
    QCOMPARE(await(service::AccountOps::signIn(email, "Editor-Master-5", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::SyncHooks::clear(); // no background passes unless a test asks for one
}

// Goes from the outside in: open dialogs, then the screen with its editor, then the deletions
// still queued, and the vault last. Releasing it earlier would take it from under widgets that may
// still be using it.
void ItemEditorTest::cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w) && w->isVisible())
            w->close();
    screen_.reset();
    QTest::qWait(0);
    QVERIFY(test::releaseVault());
}

void ItemEditorTest::useHome(QTemporaryDir& home) {
    test::useDataFolder(home.path());
}

qint64 ItemEditorTest::newFolder(const QString& name) {
    return test::createFolderNamed(name);
}

// The spy is connected before the item is created, and wait() relies on the event arriving after
// the await has ended, since it does not count one that is already recorded.
qint64 ItemEditorTest::newItem(storage::ItemRecord item, std::optional<QByteArray> image,
                               std::optional<QByteArray> audio) {
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    await(storage::ItemStore::createItem(item, image, audio));
    // QVERIFY contains a plain return, which does not compile in a function that returns a number.
    // The lambda takes that return, and the last line turns a missing event into -1.
    [&] {
        QVERIFY(added.wait());
    }();
    return added.isEmpty() ? -1 : added.first().first().toLongLong();
}

qint64 ItemEditorTest::newItem(const QString& name, qint64 folderId) {
    storage::ItemRecord item;
    item.name = name;
    item.classId = folderId;
    return newItem(item);
}

// The width of 1200 is part of the tests: dropDownsOfferFoldersAndTitles works out the width of
// the boxes from it. The window has to be active for focus and key presses to reach the form, and
// the wait for two rows makes sure that the folders have been read.
void ItemEditorTest::openScreen() {
    screen_ = std::make_unique<VaultScreen>();
    screen_->resize(1200, 800);
    screen_->show();
    QApplication::setActiveWindow(screen_.get());
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    app::setNoticeHost(screen_.get());
    QTRY_VERIFY(screen_->folderPane()->list()->model()->rowCount() >= 2);
}

ItemEditor* ItemEditorTest::editor() {
    return qobject_cast<ItemEditor*>(screen_->detailPane()->topPage());
}

// The page for a new item opens within the click, so the editor can be returned without waiting.
ItemEditor* ItemEditorTest::openNew() {
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    return editor();
}

// Null when no edit page is up after five seconds. An edit page that is already open meets the
// wait at once, so it has to be left first if another item is wanted.
ItemEditor* ItemEditorTest::openEdit(qint64 id) {
    app::AppEvents::instance().fireEditItemRequested(id);
    if (!QTest::qWaitFor([&] { return page() == u"item_edit"; }, 5000))
        return nullptr;
    return editor();
}

// The icon is the title's first character in upper case: "mail box" gives "M". The emoji takes two
// UTF-16 units, so code that took just the first unit would store half a character.
void ItemEditorTest::newItemTakesItsIconFromTheTitle_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("icon");
    QTest::newRow("one letter") << u"x"_s << u"Work"_s << u"X"_s;
    QTest::newRow("word") << u"mail box"_s << u"Work"_s << u"M"_s;
    // The store keeps a character outside the BMP whole, never half a pair.
    QTest::newRow("emoji first") << u"😀 Fun"_s << u"Work"_s << u"😀"_s;
    QTest::newRow("no folder") << u"loose"_s << u"No Folder"_s << u"L"_s;
}

void ItemEditorTest::newItemTakesItsIconFromTheTitle() {
    QFETCH(QString, title);
    QFETCH(QString, folder);
    QFETCH(QString, icon);
    const qint64 work = newFolder(u"Work"_s);
    // Written before the screen opens. The item never has a colour chosen for it, so finding this
    // value in the row shows that the setting was used.
    await(storage::SettingStore::setSetting(u"DefaultColor"_s, u"66BB6A"_s));
    openScreen();
    QVERIFY(openNew());
    QCOMPARE(field<QLabel>("editor_title")->text(), app::tr("new_item"));
    QVERIFY(!field<QWidget>("icon_row")); // edit mode only
    // Picking by the text "No Folder" works like any other entry; what differs is the id expected
    // in the row further down.
    pick(folderBox(), folder);
    type(titleBox()->lineEdit(), title);
    type(field<QLineEdit>("login_box"), u"ann"_s);
    type(field<QLineEdit>("password_box"), u"Zq7#j3V@x"_s);
    type(field<QLineEdit>("link_box"), u"example.com"_s);
    type(field<QPlainTextEdit>("other2_box"), u"line one\nline two"_s);

    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    clickSave();
    // The page closes at once; the item is stored after.
    QCOMPARE(page(), u"item_null"_s);
    QVERIFY(overlayShowing(u":/resource/lottie/a_LockFiles.json"_s));
    QVERIFY(added.wait());
    const qint64 id = added.first().first().toLongLong();

    const auto item = await(storage::ItemStore::getItem(id));
    QVERIFY(item);
    QCOMPARE(item->name, title);
    QCOMPARE(item->icon, icon);
    QCOMPARE(item->classId, folder == u"Work" ? work : storage::NO_FOLDER_ID);
    QCOMPARE(item->loginName, u"ann"_s);
    QCOMPARE(item->password, u"Zq7#j3V@x"_s);
    QCOMPARE(item->url, u"example.com"_s);
    // This field was left alone; the box that was filled is the next one. A mix-up of the two
    // would show here.
    QCOMPARE(item->other1, QString());
    QCOMPARE(item->other2, u"line one\nline two"_s);
    QCOMPARE(item->color, u"66BB6A"_s);
    // The three attachment flags are summed, so one check covers picture, voice note and photo.
    QCOMPARE(item->isImage + item->isAudio + item->isPhoto, 0);
    // Shown selected with its detail.
    QTRY_COMPARE(state().selectedItemId(), id);
    QTRY_COMPARE(page(), u"item_detail"_s);
}

// The error columns hold translation keys, and an empty one means that the line must be hidden and
// blank. An empty "storedIn" means that the save must be refused; otherwise it names the folder
// whose id the row must carry.
void ItemEditorTest::saveNeedsAFolderAndATitle_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("folderError");
    QTest::addColumn<QString>("titleError");
    QTest::addColumn<QString>("storedIn");
    QTest::newRow("nothing") << ""
                             << ""
                             << "folder_name_null"
                             << ""
                             << "";
    // The folder is checked first; the title's line stays quiet until then.
    QTest::newRow("no folder, title") << ""
                                      << "T"
                                      << "folder_name_null"
                                      << ""
                                      << "";
    QTest::newRow("folder, no title") << "Work"
                                      << ""
                                      << ""
                                      << "title_null"
                                      << "";
    QTest::newRow("unknown name") << "Nowhere"
                                  << "T"
                                  << "folder_not_found"
                                  << ""
                                  << "";
    // Names are compared with their case, so "work" does not stand for "Work".
    QTest::newRow("name in other case") << "work"
                                        << "T"
                                        << "folder_not_found"
                                        << ""
                                        << "";
    // Two folders have this name, so the text can't decide between them and the save is refused
    // instead of taking one of them.
    QTest::newRow("name of two folders") << "Twin"
                                         << "T"
                                         << "folder_not_found"
                                         << ""
                                         << "";
    // A name that is typed and not picked is accepted as long as it fits exactly one folder.
    QTest::newRow("typed name of one folder") << "Work"
                                              << "T"
                                              << ""
                                              << ""
                                              << "Work";
    QTest::newRow("typed no-folder name") << "No Folder"
                                          << "T"
                                          << ""
                                          << ""
                                          << "No Folder";
}

void ItemEditorTest::saveNeedsAFolderAndATitle() {
    QFETCH(QString, folder);
    QFETCH(QString, title);
    QFETCH(QString, folderError);
    QFETCH(QString, titleError);
    QFETCH(QString, storedIn);
    // Maps the names in the data rows to ids. "No Folder" is no row of its own in the store but
    // has a fixed id, so it is entered by hand.
    QHash<QString, qint64> ids{{u"No Folder"_s, storage::NO_FOLDER_ID}};
    ids.insert(u"Work"_s, newFolder(u"Work"_s));
    newFolder(u"Twin"_s);
    newFolder(u"Twin"_s);
    openScreen();
    QVERIFY(openNew());
    type(folderBox()->lineEdit(), folder);
    type(titleBox()->lineEdit(), title);
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    clickSave();

    auto* folderLine = field<QLabel>("folder_error");
    auto* titleLine = field<QLabel>("title_error");
    // A refused save keeps the page open with its complaint. After a pause in which a mistaken
    // store could still finish, both the event count and the list of items must be empty.
    if (storedIn.isEmpty()) {
        QCOMPARE(page(), u"item_new"_s);
        QCOMPARE(folderLine->isVisible(), !folderError.isEmpty());
        QCOMPARE(folderLine->text(), folderError.isEmpty() ? QString() : app::tr(folderError));
        QCOMPARE(titleLine->isVisible(), !titleError.isEmpty());
        QCOMPARE(titleLine->text(), titleError.isEmpty() ? QString() : app::tr(titleError));
        QTest::qWait(100);
        QCOMPARE(added.count(), 0);
        QVERIFY(await(storage::ItemStore::listAllItems()).isEmpty());
        return;
    }
    // An accepted save closes the page within the click, and the row follows later.
    QCOMPARE(page(), u"item_null"_s);
    QVERIFY(added.wait());
    QCOMPARE(await(storage::ItemStore::getItem(added.first().first().toLongLong()))->classId,
             ids.value(storedIn));
}

void ItemEditorTest::chosenFolderIsShownOnceAndAnswersTheComplaint_data() {
    QTest::addColumn<bool>("edit");
    QTest::newRow("new item") << false;
    QTest::newRow("item moved to another folder") << true;
}

// The same steps run on a new item and on an existing one in "Work", because the box starts empty
// in one case and with a folder in the other. Clearing the line and saving brings up the complaint
// that the pick must then answer.
void ItemEditorTest::chosenFolderIsShownOnceAndAnswersTheComplaint() {
    QFETCH(bool, edit);
    const qint64 work = newFolder(u"Work"_s);
    newFolder(u"Home"_s);
    const qint64 mail = newItem(u"Mail"_s, work);
    openScreen();
    QVERIFY(edit ? openEdit(mail) : openNew());
    folderBox()->lineEdit()->clear();
    clickSave();
    auto* complaint = field<QLabel>("folder_error");
    QVERIFY(complaint->isVisible());
    QCOMPARE(complaint->text(), app::tr("folder_name_null"));

    pick(folderBox(), u"Home"_s);
    // The complaint goes as soon as a folder is picked, without a second save. The symbol count
    // guards against the icon being drawn both by the box and by its line.
    QVERIFY(!complaint->isVisible());
    QCOMPARE(folderBox()->currentText(), u"Home"_s);
    QCOMPARE(symbolsShown(folderBox()), 1);
}

// Covers what the two boxes offer, how they size and how typing narrows them, and then saves with
// an entry chosen from each, so that the choice is also followed into the row.
void ItemEditorTest::dropDownsOfferFoldersAndTitles() {
    const qint64 work = newFolder(u"Work"_s);
    for (int i = 1; i <= 20; ++i)
        newFolder(u"Folder %1"_s.arg(i));
    newItem(u"Mail"_s, work);
    newItem(u"Bank"_s, work);
    newItem(u"Mail"_s, work);
    const qint64 old = newItem(u"Old forum"_s, work);
    // Moved to the trash and not removed, so its title must still be offered further down.
    await(storage::ItemStore::trashItem(old));
    openScreen();
    QVERIFY(openNew());

    // Never the trash; the no-folder entry first, then the folders in list order.
    QComboBox* folders = folderBox();
    // "No Folder", "Work" and the 20 numbered folders make 22.
    QCOMPARE(folders->count(), 22);
    QCOMPARE(folders->itemText(0), app::tr("no_folder"));
    QCOMPARE(folders->itemText(1), u"Work"_s);
    QVERIFY(!entries(folders).contains(app::tr("trash")));
    // The boxes take what the screen leaves: 1200 - 830 = 370 here and 570 once it is 1400 wide,
    // so they grow with the window.
    QCOMPARE(folders->width(), 1200 - 830);
    folders->showPopup();
    QTRY_VERIFY(folders->view()->isVisible());
    // With 22 entries the list could grow far longer; it has to stay within 300 and scroll
    // instead.
    QVERIFY(folders->view()->window()->height() <= 300);
    folders->hidePopup();
    screen_->resize(1400, 800);
    QTRY_COMPARE(folders->width(), 1400 - 830);
    QCOMPARE(titleBox()->width(), 1400 - 830);

    // Typing narrows the list to the entries containing the text.
    QTest::keyClicks(folders->lineEdit(), u"older 1"_s);
    QAbstractItemView* matches = folders->completer()->popup();
    QTRY_VERIFY(matches->isVisible());
    QCOMPARE(matches->model()->rowCount(), 11); // "Folder 1" and "Folder 10" to "Folder 19"
    // Down marks the first match and Return takes it. The keys go to the popup, which is where a
    // user's keys would arrive while it is open.
    QTest::keyClick(matches, Qt::Key_Down);
    QTest::keyClick(matches, Qt::Key_Return);
    QTRY_VERIFY(!matches->isVisible());
    QCOMPARE(folders->currentText(), u"Folder 1"_s);

    // Titles of live and trashed items in list order, repeats kept.
    QTRY_COMPARE(entries(titleBox()), QStringList({u"Mail"_s, u"Bank"_s, u"Mail"_s, u"Old forum"_s}));
    QCOMPARE(titleBox()->currentText(), QString());
    pick(titleBox(), u"Bank"_s);
    QCOMPARE(titleBox()->currentText(), u"Bank"_s);
    clickSave();
    // Ids grow with each new row and the old item was the last one made, so a selected id above it
    // must be the item just saved.
    QTRY_VERIFY(state().selectedItemId() > old);
    const auto item = await(storage::ItemStore::getItem(state().selectedItemId()));
    QCOMPARE(item->name, u"Bank"_s);
    QCOMPARE(item->classId, folderIdFor(u"Folder 1"_s));
}

// The box keeps the last character put in, so "A" followed by "b" leaves "b" and a pasted "Hello"
// leaves "o". The emoji at the start is the exception: it stays, and what follows it is dropped.
void ItemEditorTest::iconBoxKeepsOneCharacter_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("pasted");
    QTest::addColumn<QString>("kept");
    QTest::newRow("first letter") << ""
                                  << "q" << false << "q";
    QTest::newRow("second letter typed") << "A"
                                         << "b" << false << "b";
    QTest::newRow("word pasted") << ""
                                 << "Hello" << true << "o";
    QTest::newRow("emoji pasted into empty box") << ""
                                                 << "😀" << true << "😀";
    QTest::newRow("emoji pasted after a letter") << "A"
                                                 << "😀" << true << "😀";
    // A leading surrogate pair is kept whole, whatever follows it.
    QTest::newRow("letter after an emoji") << "😀"
                                           << "b" << false << "😀";
    QTest::newRow("two emoji pasted") << ""
                                      << "😀🎉" << true << "😀";
}

void ItemEditorTest::iconBoxKeepsOneCharacter() {
    QFETCH(QString, start);
    QFETCH(QString, input);
    QFETCH(bool, pasted);
    QFETCH(QString, kept);
    const qint64 mail = newItem(u"Mail"_s, newFolder(u"Work"_s));
    openScreen();
    QVERIFY(openEdit(mail));
    QCOMPARE(field<QLabel>("editor_title")->text(), app::tr("edit"));
    auto* box = field<QLineEdit>("icon_box");
    QCOMPARE(box->text(), u"M"_s); // as stored
    box->setText(start);
    // The cursor goes to the end, so the input lands after what is there, which is also what
    // joining the two texts below assumes.
    box->end(false);
    // insert delivers the whole text as one change, as pasting does, while key clicks give one
    // change per character. The rule has to hold either way.
    if (pasted)
        box->insert(input);
    else
        QTest::keyClicks(box, input);
    QCOMPARE(box->text(), kept);
    // The same rule applied directly to the joined text must agree with what the box did.
    QCOMPARE(ItemEditor::keepOneCharacter(start + input), kept);

    // What the box keeps is what is stored.
    QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
    clickSave();
    QVERIFY(updated.wait());
    QCOMPARE(await(storage::ItemStore::getItem(mail))->icon, kept);
}

// Takes the first of two items out of "Home" and puts it in "Work", which already has two. The
// lists are read back in the store's order, so both the new last place and the remaining item are
// checked.
void ItemEditorTest::movedItemGoesLastInItsNewFolder() {
    const qint64 work = newFolder(u"Work"_s);
    const qint64 home = newFolder(u"Home"_s);
    newItem(u"Mail"_s, work);
    newItem(u"Bank"_s, work);
    const qint64 router = newItem(u"Router"_s, home);
    newItem(u"Garden"_s, home);
    openScreen();
    // The item's old folder is the one on show, so the move takes the row out of the list the user
    // is looking at, and it must stay selected all the same.
    QVERIFY(clickRow(screen_->folderPane()->list(), u"Home"_s));
    QVERIFY(openEdit(router));
    QCOMPARE(folderBox()->currentText(), u"Home"_s);
    pick(folderBox(), u"Work"_s);
    clickSave();
    // The edit is stored before the page closes; then the item's detail again.
    QTRY_COMPARE(page(), u"item_detail"_s);
    QVERIFY(overlayShowing(u":/resource/lottie/a_done.json"_s));
    QCOMPARE(state().selectedItemId(), router);
    QStringList inWork;
    for (const auto& item : await(storage::ItemStore::listItems(work)))
        inWork << item.name;
    QCOMPARE(inWork, QStringList({u"Mail"_s, u"Bank"_s, u"Router"_s}));
    QStringList inHome;
    for (const auto& item : await(storage::ItemStore::listItems(home)))
        inHome << item.name;
    QCOMPARE(inHome, QStringList({u"Garden"_s}));
}

// A save without changes is still a full save: it stamps the row, writes the picture file again,
// fills in the empty colour and clears out a stray file. What must not move is the picture's time,
// because a new one would make its unchanged bytes look new.
void ItemEditorTest::unchangedSaveRewritesFilesAndStampsTheItem() {
    storage::ItemRecord record;
    record.name = u"Scan"_s;
    record.classId = newFolder(u"Work"_s);
    record.password = u"zqxjvkwm"_s;
    const QByteArray picture = pngBytes(40, 30, Qt::darkCyan);
    const qint64 id = newItem(record, picture);
    {
        auto stored = await(storage::ItemStore::getItem(id));
        QVERIFY(stored && stored->guid);
        stored->color = QString();
        await(storage::ItemStore::updateItem(*stored));
    }
    const auto before = await(storage::ItemStore::getItem(id));
    QCOMPARE(before->color, QString());
    const QString imagePath = storage::AttachmentFiles::imageFilePath(*before->guid);
    const QString audioPath = storage::AttachmentFiles::audioFilePath(*before->guid);
    // A voice-note file the row does not claim: the save removes it.
    {
        QFile stray(audioPath);
        QVERIFY(stray.open(QIODevice::WriteOnly));
        stray.write("left over");
    }
    // Taken before the save and compared afterwards, since the bytes are the same and could not
    // show that the file was written again.
    const qint64 imageInode = inode(imagePath);

    openScreen();
    QVERIFY(openEdit(id));
    // Waits until the stored picture has been read, so that this is the ordinary save;
    // saveBeforeTheFilesAreReadKeepsThem covers the early one.
    QTRY_VERIFY(field<QLabel>("image_picture")->isVisible());
    // The stray voice file exists, but the row does not claim one, so the editor offers nothing to
    // play.
    QVERIFY(!field<QWidget>("audio_play")->isVisible());
    QCOMPARE(field<StrengthBar>("strength_bar")->strength(), PasswordStrength::estimate(u"zqxjvkwm"_s));
    // Filling the form from the row, including the default colour shown for the empty one, must
    // not count as a change, or leaving an untouched item would ask a question.
    QVERIFY(!editor()->hasChanges());
    QTest::qWait(5); // so that the new stamp differs
    QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
    clickSave();
    QVERIFY(updated.wait());

    const auto after = await(storage::ItemStore::getItem(id));
    QVERIFY(*after->lastUpdate > *before->lastUpdate);
    // The empty colour was shown as the default red and is stored so.
    QCOMPARE(after->color, u"F44336"_s);
    QCOMPARE(after->icon, before->icon);
    // The folder was not changed, so the item keeps its place; a move would put it last.
    QCOMPARE(after->order, before->order);
    QCOMPARE(after->isImage, 1);
    QCOMPARE(after->imageTime, before->imageTime); // no dialog saved, no new stamp
    QVERIFY(inode(imagePath) != imageInode);       // written anew
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, *before->guid)),
             std::optional(picture));
    QVERIFY(!QFile::exists(audioPath));
}

// The delete buttons change the form at once, but the vault's own files are checked only after the
// save, which is what removes them. Voice checks run where a voice note could be made; the picture
// checks run regardless.
void ItemEditorTest::deletedAttachmentsAreRemovedOnSave() {
    storage::ItemRecord record;
    record.name = u"Scan"_s;
    record.classId = newFolder(u"Work"_s);
    const bool withVoice = !voice_.isEmpty();
    const qint64 id =
        newItem(record, pngBytes(40, 30, Qt::darkCyan), withVoice ? std::optional(voice_) : std::nullopt);
    const auto before = await(storage::ItemStore::getItem(id));
    openScreen();
    QVERIFY(openEdit(id));
    QTRY_VERIFY(field<QLabel>("image_picture")->isVisible());
    QVERIFY(!field<QWidget>("image_new")->isVisible());
    QTest::mouseClick(field<QPushButton>("image_delete"), Qt::LeftButton);
    QVERIFY(!field<QLabel>("image_picture")->isVisible());
    QVERIFY(field<QWidget>("image_new")->isVisible());
    // Opening the item puts its voice note in a scratch file for playing. Deleting removes that
    // copy straight away, before the item is saved.
    const QString tempAudio = storage::AttachmentFiles::tempAudioPath();
    if (withVoice) {
        QTRY_VERIFY(field<QWidget>("audio_play")->isVisible());
        QVERIFY(QFile::exists(tempAudio));
        QTest::mouseClick(field<QPushButton>("audio_delete"), Qt::LeftButton);
        QVERIFY(!field<QWidget>("audio_play")->isVisible());
        QVERIFY(field<QWidget>("audio_new")->isVisible());
        QVERIFY(!QFile::exists(tempAudio));
    }
    // Removing an attachment counts as a change although no text was typed.
    QVERIFY(editor()->hasChanges());
    QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
    clickSave();
    QVERIFY(updated.wait());

    const auto after = await(storage::ItemStore::getItem(id));
    QCOMPARE(after->isImage, 0);
    QVERIFY(!QFile::exists(storage::AttachmentFiles::imageFilePath(*before->guid)));
    // No dialog saved anything, so the attachment times stay.
    QCOMPARE(after->imageTime, before->imageTime);
    QCOMPARE(after->audioTime, before->audioTime);
    if (withVoice) {
        QCOMPARE(after->isAudio, 0);
        QVERIFY(!QFile::exists(storage::AttachmentFiles::audioFilePath(*before->guid)));
    }
}

// The bar follows each typed or removed character. The clear button is different: it empties the
// field, and the bar keeps the value of the last typed text.
void ItemEditorTest::strengthFollowsTypingNotTheClearButton() {
    openScreen();
    QVERIFY(openNew());
    auto* password = field<QLineEdit>("password_box");
    auto* bar = field<StrengthBar>("strength_bar");
    QCOMPARE(bar->strength(), 0.0);
    QTest::keyClicks(password, u"Zq7#j3V@x"_s);
    const double typed = PasswordStrength::estimate(u"Zq7#j3V@x"_s);
    // Makes sure the example is a strong one, so that the comparison below can't pass with a bar
    // stuck near zero.
    QVERIFY(typed > 0.7);
    QCOMPARE(bar->strength(), typed);
    QTest::keyClick(password, Qt::Key_Backspace);
    QCOMPARE(bar->strength(), PasswordStrength::estimate(u"Zq7#j3V@"_s));

    auto* clear = password->findChild<QAction*>(u"password_box_clear"_s);
    QVERIFY(clear && clear->isVisible());
    QVERIFY(!clear->text().isEmpty());
    clear->trigger();
    QCOMPARE(password->text(), QString());
    QVERIFY(!clear->isVisible());
    // Compared with the text before clearing: "Zq7#j3V@", which is the example without the "x"
    // that Backspace took.
    QCOMPARE(bar->strength(), PasswordStrength::estimate(u"Zq7#j3V@"_s));
}

// Goes through the generator twice, once dropping the result and once using it, to show that just
// the second way touches the field.
void ItemEditorTest::generatedPasswordGoesIntoTheField() {
    openScreen();
    QVERIFY(openNew());
    auto* password = field<QLineEdit>("password_box");
    auto* bar = field<StrengthBar>("strength_bar");
    // Looks for the dialog again on each call, because the second click opens another one. Both
    // returns must have the same type for the lambda to compile, which is why the null is cast.
    const auto generator = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<GeneratorDialog*>(w); d && d->isVisible())
                return d;
        return static_cast<GeneratorDialog*>(nullptr);
    };
    auto* open = field<QPushButton>("generate_password");
    QVERIFY(!open->accessibleName().isEmpty());

    // Escape drops what was made.
    QTest::mouseClick(open, Qt::LeftButton);
    QTRY_VERIFY(generator());
    QCOMPARE(generator()->preview().size(), 20);
    // The key press goes to the widget with the focus, so the dialog has to be the active window
    // first. Otherwise Escape would reach the editor and leave it.
    QTRY_COMPARE(QApplication::activeWindow(), generator());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!generator());
    QCOMPARE(password->text(), QString());
    QCOMPARE(editor()->findChild<QPushButton*>(u"generate_password"_s), open); // the editor stays

    // Words, then "use": the field and its strength bar take the passphrase.
    QTest::mouseClick(open, Qt::LeftButton);
    QTRY_VERIFY(generator());
    GeneratorDialog* dialog = generator();
    const QString first = dialog->preview();
    dialog->findChild<QPushButton*>(u"regenerate"_s)->click();
    QVERIFY(dialog->preview() != first);
    dialog->findChild<QRadioButton*>(u"mode_words"_s)->click();
    dialog->findChild<QSpinBox*>(u"word_count"_s)->setValue(6);
    const QString phrase = dialog->preview();
    // Six words are joined by five hyphens; more are accepted because a word may contain one
    // itself.
    QVERIFY2(phrase.count(u'-') >= 5, qPrintable(phrase));
    dialog->findChild<QPushButton*>(u"use_password"_s)->click();
    QTRY_VERIFY(!generator());
    QCOMPARE(password->text(), phrase);
    // Taking over a generated password updates the bar, unlike the clear button, which leaves it
    // alone.
    QCOMPARE(bar->strength(), PasswordStrength::estimate(phrase));
    QVERIFY(editor()->hasChanges());
}

// One form is walked through the ways a keyboard can leave or save it. The steps build on each
// other: the text typed after the Tab walk is what Escape asks about, what Ctrl+S tries to save
// and what "discard" finally drops.
void ItemEditorTest::keyboardNeverLosesTypedWork() {
    newFolder(u"Work"_s);
    openScreen();

    // Nothing changed: Escape leaves at once.
    QVERIFY(openNew());
    QTest::keyClick(folderBox()->lineEdit(), Qt::Key_Escape);
    QCOMPARE(page(), u"item_null"_s);
    QVERIFY(!discardQuestion());

    // Tab walks the form top to bottom.
    QVERIFY(openNew());
    QTRY_COMPARE(QApplication::focusWidget(), folderBox());
    // The twelve stops in the order Tab must reach them, after the folder box that has the focus
    // first. The notes box is among them, so Tab has to move on from it instead of typing a tab. A
    // control added to the form needs its place here.
    const QList<QWidget*> order{titleBox(),
                                field<QWidget>("login_box"),
                                field<QWidget>("password_box"),
                                field<QWidget>("generate_password"),
                                field<QWidget>("link_box"),
                                field<QWidget>("other1_box"),
                                field<QWidget>("other2_box"),
                                field<QWidget>("other3_box"),
                                field<QWidget>("audio_new"),
                                field<QWidget>("image_new"),
                                field<QWidget>("save"),
                                field<QWidget>("cancel")};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }

    // Enter in a one-line field stores nothing.
    type(titleBox()->lineEdit(), u"Draft"_s);
    // Return in a one-line field often means "accept" in a dialog. Here it must neither save nor
    // close the page nor change the text.
    QTest::keyClick(titleBox()->lineEdit(), Qt::Key_Return);
    type(field<QLineEdit>("login_box"), u"ann"_s);
    QTest::keyClick(field<QLineEdit>("login_box"), Qt::Key_Return);
    QCOMPARE(page(), u"item_new"_s);
    QCOMPARE(titleBox()->currentText(), u"Draft"_s);

    // Escape after typing asks; keeping the work keeps the page as it was.
    QTest::keyClick(field<QLineEdit>("login_box"), Qt::Key_Escape);
    QDialog* question = discardQuestion();
    // The question is there when the key press returns and does not block, so the test can go on
    // and answer it.
    QVERIFY(question);
    QVERIFY(!question->findChild<QPushButton*>(u"keep_editing"_s)->accessibleName().isEmpty());
    QTest::mouseClick(question->findChild<QPushButton*>(u"keep_editing"_s), Qt::LeftButton);
    QTRY_VERIFY(!discardQuestion());
    QCOMPARE(page(), u"item_new"_s);
    QCOMPARE(field<QLineEdit>("login_box")->text(), u"ann"_s);

    // Ctrl+S saves as the button does: first the missing folder is named.
    QTest::keyClick(field<QLineEdit>("login_box"), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(field<QLabel>("folder_error")->text(), app::tr("folder_name_null"));
    QCOMPARE(page(), u"item_new"_s);

    // Discarding leaves without storing.
    QTest::keyClick(field<QLineEdit>("login_box"), Qt::Key_Escape);
    QVERIFY(discardQuestion());
    QTest::mouseClick(discardQuestion()->findChild<QPushButton*>(u"discard"_s), Qt::LeftButton);
    QCOMPARE(page(), u"item_null"_s);

    QVERIFY(openNew());
    pick(folderBox(), u"Work"_s);
    type(titleBox()->lineEdit(), u"Kept"_s);
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    QTest::keyClick(titleBox()->lineEdit(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(page(), u"item_null"_s);
    QVERIFY(added.wait());
    const auto stored = await(storage::ItemStore::listAllItems());
    // Exactly one row also proves that the form discarded above stored nothing.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().name, u"Kept"_s);
}

// Takes a picture and a voice note from a new item over the service to a second home of the same
// account, and compares the bytes there with those attached here.
void ItemEditorTest::newItemWithPictureAndVoiceReachesTheOtherComputer() {
    if (voice_.isEmpty())
        QSKIP("no AAC voice note can be made here");
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    // Runs one pass and returns its notice or a text in angle brackets. It does not wait for a
    // pass already running, so the caller has to.
    auto pass = [] {
        QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
        sync::SyncEngine::requestSync();
        return info.wait(60000) ? info.first().first().toString() : u"<no notice>"_s;
    };
    newFolder(u"Work"_s);
    openScreen();
    QVERIFY(openNew());
    pick(folderBox(), u"Work"_s);
    type(titleBox()->lineEdit(), u"Parking"_s);

    // "new" attaches the white canvas and hands it to the drawing dialog.
    const QString tempImage = storage::AttachmentFiles::tempImagePath();
    QTest::mouseClick(field<QPushButton>("image_new"), Qt::LeftButton);
    QVERIFY(field<QLabel>("image_picture")->isVisible());
    QFile canvas(tempImage);
    // The canvas is in the scratch file as soon as the click returns, before anything has been
    // drawn in the dialog.
    QVERIFY(canvas.open(QIODevice::ReadOnly));
    QCOMPARE(canvas.readAll(), blankCanvas());
    canvas.close();
    QCOMPARE(QImage::fromData(blankCanvas()).size(), QSize(1080, 1920));

    // What the dialogs leave behind when they save.
    const QByteArray drawn = pngBytes(64, 48, Qt::darkGreen);
    // File first, then the flag, then the event: whoever reads the file in answer to the event
    // must find the new bytes. The same order is kept for the voice note below.
    storage::AttachmentFiles::writeFileAtomically(tempImage, drawn);
    app::SessionState::instance().imageChanged = true;
    app::AppEvents::instance().fireImageEdited();
    storage::AttachmentFiles::writeFileAtomically(storage::AttachmentFiles::tempAudioPath(), voice_);
    app::SessionState::instance().audioChanged = true;
    app::AppEvents::instance().fireAudioSaved();
    auto* play = field<QPushButton>("audio_play");
    QTRY_VERIFY(play->isVisible());
    // The length of 2.3 seconds is shown in whole seconds. The label is retried because the length
    // is known only after the note has been loaded.
    QTRY_COMPARE(play->text(), u" Play (2s)"_s);
    QVERIFY(field<QWidget>("audio_delete")->isVisible());
    // The 64-wide drawing is scaled to a width of 300. The size is taken independent of the
    // device, so the check holds on a screen with a higher pixel ratio.
    QTRY_COMPARE(field<QLabel>("image_picture")->pixmap().deviceIndependentSize().width(), 300.0);

    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    clickSave();
    QVERIFY(added.wait());
    // Closing the page removes the scratch picture.
    QTRY_VERIFY(!QFile::exists(tempImage));
    const auto item = await(storage::ItemStore::getItem(added.first().first().toLongLong()));
    QCOMPARE(item->isImage, 1);
    QCOMPARE(item->isAudio, 1);
    const QString guid = *item->guid;
    // A pass still under way would send its own notice, and pass() would mistake it for the answer
    // to its request.
    QTRY_VERIFY(!sync::SyncEngine::isRunning());
    QCOMPARE(pass(), app::tr("sync_done"));

    QTemporaryDir other;
    useHome(other);
    QCOMPARE(pass(), app::tr("sync_done"));
    // The list is searched by guid because the row's id may be another one in this vault, and the
    // whole record is then read with the id found here.
    std::optional<storage::ItemRecord> there;
    for (const auto& candidate : await(storage::ItemStore::listAllItems()))
        if (candidate.guid == guid)
            there = await(storage::ItemStore::getItem(*candidate.id));
    QVERIFY(there);
    QCOMPARE(there->name, u"Parking"_s);
    QCOMPARE(there->isImage, 1);
    QCOMPARE(there->isAudio, 1);
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, guid)),
             std::optional(drawn));
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Audio, guid)),
             std::optional(voice_));
    // Switches back before the second folder is deleted at the end of the function, so that
    // cleanup releases the vault of home_.
    useHome(*home_);
}

// Save pressed while a busy worker still reads the stored picture and voice
// note: unread is not removed, so both stay, on this computer and for the others.
void ItemEditorTest::saveBeforeTheFilesAreReadKeepsThem() {
    storage::ItemRecord record;
    record.name = u"Scan"_s;
    record.classId = newFolder(u"Work"_s);
    const QByteArray picture = pngBytes(400, 300, Qt::darkCyan);
    const bool withVoice = !voice_.isEmpty();
    const qint64 id = newItem(record, picture, withVoice ? std::optional(voice_) : std::nullopt);
    const auto before = await(storage::ItemStore::getItem(id));
    openScreen();

    // The worker turns busy right after the item is read for the editor and
    // before the editor asks for its files.
    QFuture<void> busy;
    // The slot runs inside the signal, so the pause is queued on the worker before the editor can
    // queue its own reads behind it. The check on the item passes over a signal that reports no
    // item being edited.
    auto hold = connect(&state(), &VaultViewState::editedItemChanged, this, [&] {
        if (state().editedItem())
            busy = busyWorker(800);
    });
    QVERIFY(openEdit(id));
    // The slot writes to a local variable and would start another pause if the signal came again
    // during the save.
    disconnect(hold);
    // Proves the situation the test is about: the worker is still held, so the files can't have
    // been read. If the page took longer than the 800 ms to open, this fails instead of passing
    // without meaning.
    QVERIFY(busy.isStarted() && !busy.isFinished());
    QVERIFY(!field<QLabel>("image_picture")->isVisible());
    QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
    clickSave();
    // The save has to wait its turn behind the held worker, so it gets more time than the default.
    QVERIFY(updated.wait(10000));

    const auto after = await(storage::ItemStore::getItem(id));
    QCOMPARE(after->isImage, 1);
    // The picture was kept and not replaced, so its time has to stay; a new one would announce
    // bytes that never changed.
    QCOMPARE(after->imageTime, before->imageTime);
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, *before->guid)),
             std::optional(picture));
    if (withVoice) {
        QCOMPARE(after->isAudio, 1);
        QCOMPARE(after->audioTime, before->audioTime);
        QCOMPARE(
            await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Audio, *before->guid)),
            std::optional(voice_));
    }
}

// Bytes that differ from those read get a new stamp however they came, so that
// the other computers fetch them: a new canvas whose drawing was dismissed, on
// an item without a picture, or after removing the picture it had.
void ItemEditorTest::replacedPictureGetsANewStamp() {
    const qint64 work = newFolder(u"Work"_s);
    storage::ItemRecord bare;
    bare.name = u"Bare"_s;
    bare.classId = work;
    storage::ItemRecord pictured = bare;
    pictured.name = u"Pictured"_s;
    const qint64 bareId = newItem(bare);
    const qint64 picturedId = newItem(pictured, pngBytes(40, 30, Qt::darkCyan));
    openScreen();
    for (const qint64 id : {bareId, picturedId}) {
        const auto before = await(storage::ItemStore::getItem(id));
        QVERIFY(openEdit(id));
        if (id == picturedId) {
            QTRY_VERIFY(field<QLabel>("image_picture")->isVisible());
            QTest::mouseClick(field<QPushButton>("image_delete"), Qt::LeftButton);
        }
        QTest::mouseClick(field<QPushButton>("image_new"), Qt::LeftButton);
        // The drawing dialog is dismissed: the white canvas stays attached.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
                dialog->reject();
        QTest::qWait(5); // so that the new stamp differs
        QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
        clickSave();
        QVERIFY(updated.wait());
        const auto after = await(storage::ItemStore::getItem(id));
        QCOMPARE(after->isImage, 1);
        QVERIFY2(*after->imageTime > *before->imageTime, qPrintable(after->name));
        QCOMPARE(
            await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, *after->guid)),
            std::optional(blankCanvas()));
        // The next round opens another item, and openEdit would be content with this edit page if
        // it were still up.
        QTRY_COMPARE(page(), u"item_detail"_s);
    }
}

// Typed work is never dropped without asking: another item's row, "new item",
// another item's "edit"; and a save that ends meanwhile only highlights its row.
void ItemEditorTest::everyWayOutOfTypedWorkAsks() {
    const qint64 work = newFolder(u"Work"_s);
    const qint64 mail = newItem(u"Mail"_s, work);
    const qint64 bank = newItem(u"Bank"_s, work);
    openScreen();
    QVERIFY(test::clickRow(screen_->folderPane()->list(), u"Work"_s));
    QTRY_COMPARE(rowTexts(screen_->itemListPane()->list()), QStringList({u"Mail"_s, u"Bank"_s}));

    // The name is printed when a check fails, so the output says which way out it was.
    // "destination" is the page that must be up once the user agrees to discard.
    struct WayOut {
        const char* name;
        std::function<void()> leave;
        QString destination;
    };
    // The order matters at the end: the last way leaves the editor open on "Bank", which the code
    // after the loop expects. The ones before it end on a page other than "item_edit", so that
    // openEdit(mail) really waits for its own page. A failed check inside a lambda ends just that
    // lambda.
    const QList<WayOut> waysOut{
        {"another row", [&] { QVERIFY(test::clickRow(screen_->itemListPane()->list(), u"Bank"_s)); },
         u"item_detail"_s},
        {"new item", [&] { QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton); },
         u"item_new"_s},
        {"search of every folder",
         [&] {
             screen_->openSearchAll();
             SearchAllPopup* popup = screen_->searchAll();
             QTest::keyClicks(popup->field(), u"bank"_s);
             QTRY_COMPARE(popup->list()->model()->rowCount(), 1);
             QTest::keyClick(popup->field(), Qt::Key_Return);
         },
         u"item_detail"_s},
        {"edit of another item", [&] { app::AppEvents::instance().fireEditItemRequested(bank); },
         u"item_edit"_s},
    };
    for (const WayOut& way : waysOut) {
        QVERIFY(openEdit(mail));
        type(field<QLineEdit>("login_box"), u"typed"_s);
        way.leave();
        // Retried because some ways ask only after the event loop has run, and the failure message
        // carries the name of the way.
        QTRY_VERIFY2(discardQuestion(), way.name);
        QTest::mouseClick(discardQuestion()->findChild<QPushButton*>(u"keep_editing"_s), Qt::LeftButton);
        QTRY_VERIFY(!discardQuestion());
        // Gives a switch that was merely put off time to happen, so that staying on the page is
        // not judged too early.
        QTest::qWait(50);
        // The page name alone would not do: for the last way the wrong page is called "item_edit"
        // too, so the item being edited is compared as well.
        QVERIFY2(page() == u"item_edit" && state().editedItem()->id == mail, way.name);
        QCOMPARE(field<QLineEdit>("login_box")->text(), u"typed"_s);
        QCOMPARE(state().selectedItemId(), mail);
        // Agreeing to discard goes where the user asked.
        way.leave();
        QTRY_VERIFY(discardQuestion());
        QTest::mouseClick(discardQuestion()->findChild<QPushButton*>(u"discard"_s), Qt::LeftButton);
        QTRY_COMPARE(page(), way.destination);
        // The typed login name must not have reached the row, neither by the question nor by
        // discarding.
        QCOMPARE(await(storage::ItemStore::getItem(mail))->loginName, QString());
    }
    // Source and destination of the last way have the same page name, so the change shows only in
    // the id of the edited item.
    QTRY_COMPARE(state().editedItem()->id, bank);

    // A new item saved a moment ago lands while the next one is being typed.
    QVERIFY(!editor()->hasChanges());
    QTest::mouseClick(field<QPushButton>("cancel"), Qt::LeftButton);
    QTRY_COMPARE(page(), u"item_null"_s);
    QVERIFY(openNew());
    type(titleBox()->lineEdit(), u"Half typed"_s);
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    storage::ItemRecord earlier;
    earlier.name = u"Saved before"_s;
    earlier.classId = work;
    // Created through the store and not through the form, which brings an ItemAdded while another
    // new item is half typed.
    await(storage::ItemStore::createItem(earlier, std::nullopt, std::nullopt));
    QVERIFY(added.wait());
    const qint64 savedId = added.first().first().toLongLong();
    // The selection and the list follow the new row, but the page must stay on the form with its
    // text; opening the detail as usual would drop the work.
    QTRY_COMPARE(state().selectedItemId(), savedId);
    QTRY_VERIFY(rowTexts(screen_->itemListPane()->list()).contains(u"Saved before"_s));
    QCOMPARE(page(), u"item_new"_s);
    QCOMPARE(titleBox()->currentText(), u"Half typed"_s);
}

// A store that refuses the new row: the page has closed, so a notice names
// the title; no attachment file stays behind without a row.
void ItemEditorTest::failedNewItemIsToldAndLeavesNoFiles() {
    newFolder(u"Work"_s);
    openScreen();
    auto db = await(storage::VaultDatabase::database());
    // Makes SQLite abort each insert into the table, so creating the item fails at the row itself,
    // after the form has already accepted the save.
    await(db->execute(u"create trigger refuse_items before insert on PassItem "
                      "begin select raise(abort, 'refused for the test'); end"_s));
    const QString userFolder = storage::AttachmentFiles::userFolder();
    // The list of files before the attempt. Comparing names afterwards finds a leftover file
    // whatever it is called.
    const QStringList filesBefore = QDir(userFolder).entryList(QDir::Files);

    QVERIFY(openNew());
    pick(folderBox(), u"Work"_s);
    type(titleBox()->lineEdit(), u"Garage door"_s);
    // Attaches the white canvas, so there is a picture that could be left behind without a row.
    QTest::mouseClick(field<QPushButton>("image_new"), Qt::LeftButton);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
            dialog->reject();
    clickSave();
    QCOMPARE(page(), u"item_null"_s);
    // The notice text has a "{0}" for the title, which is the one hint left to the user once the
    // form has closed.
    const QString expected = app::tr("new_item_save_failed").replace(u"{0}"_s, u"Garage door"_s);
    QTRY_VERIFY(test::noticeShown(app::NoticeKind::Failure, expected));
    // Lets a file written or removed late settle before the folder is compared.
    QTest::qWait(100);
    QCOMPARE(QDir(userFolder).entryList(QDir::Files), filesBefore);
    QVERIFY(await(storage::ItemStore::listAllItems()).isEmpty());
    // Takes the refusal out again, so the vault is in its normal state when cleanup releases it.
    await(db->execute(u"drop trigger refuse_items"_s));
}

// Supplies a main function that creates the application object and runs the private slots. The moc
// file is included here because a class with Q_OBJECT that is defined in a source file needs its
// generated code in the same unit.
QTEST_MAIN(ItemEditorTest)
#include "ItemEditorTest.moc"
