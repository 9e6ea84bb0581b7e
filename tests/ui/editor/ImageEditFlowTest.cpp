// The picture of an item from the editor's "new" and "edit" through the
// drawing dialog to the stored file, against a real vault and service.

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
#include "SessionState.h"
#include "SyncEngine.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "detail/DetailPane.h"
#include "editor/AnnotationCanvas.h"
#include "editor/AnnotationEditor.h"
#include "editor/AttachmentDialogs.h"
#include "editor/BlankCanvas.h"
#include "editor/ImageEditDialog.h"
#include "editor/ItemEditor.h"
#include "vault/FolderPane.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <memory>

using namespace sorvel;
using namespace sorvel::ui;
using namespace Qt::StringLiterals;
using sorvel::test::await;

namespace {

QByteArray whitePng(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A file that can't be opened gives an empty array, so a missing picture shows up as a failed
// comparison in the test that asked for it.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bounds instead of one exact value, so that the pen's own shade and the blending at its edge
// still pass. White (255, 255, 255) fails on green and blue, so an undrawn canvas is not taken for
// a marked one.
bool isRed(QRgb c) {
    return qRed(c) > 200 && qGreen(c) < 100 && qBlue(c) < 100;
}

// The point the test draws through on every picture, as a fraction of its size.
constexpr qreal kMarkX = 0.5;
constexpr qreal kMarkY = 0.3;

// Decodes the bytes and looks at the one pixel that drawRedMark draws through: (200, 90) in a 400
// x 300 picture. The null check comes first because bytes that are no PNG give an image without
// pixels to read.
bool marked(const QByteArray& png) {
    const QImage image = QImage::fromData(png, "PNG");
    return !image.isNull() && isRed(image.pixel(int(image.width() * kMarkX), int(image.height() * kMarkY)));
}

} // namespace

// One service process serves the whole class, while init signs in a new account for each test
// function and data row. The helpers go from openScreen through openEdit or "new_item" to
// openDialog, drawRedMark and saveItem. QVERIFY inside a helper returns from that helper alone:
// the failure is recorded, but the calling test runs on.
class ImageEditFlowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void newThenDismissKeepsTheWhiteCanvas_data();
    void newThenDismissKeepsTheWhiteCanvas();
    void savedDrawingIsStoredWithTheItem();
    void photoFromAnotherComputerSurvivesEdits();
    void saveWithoutAPictureStillAnnouncesIt();

private:
    test::ServiceProcess service_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<VaultScreen> screen_;
    // Raised before use, so the first account gets number 1. The accounts share one running
    // service, where a repeated address would meet the account of an earlier test.
    int serial_ = 0;

    void useHome(QTemporaryDir& home);
    QString syncPass();
    qint64 newFolder(const QString& name);
    void openScreen();
    // Null when the top page is something other than an editor. It is looked up on each call
    // because saving or leaving replaces the page, which would make a kept pointer stale.
    ItemEditor* editor() { return qobject_cast<ItemEditor*>(screen_->detailPane()->topPage()); }
    bool openEdit(qint64 id);
    // Finds a control by its object name. Null means either that no editor is open or that it has
    // no such child of type T.
    template <typename T> T* field(const char* name) {
        ItemEditor* page = editor();
        return page ? page->findChild<T*>(QLatin1String(name)) : nullptr;
    }
    ImageEditDialog* openDialog(const char* button);
    void drawRedMark(ImageEditDialog* dialog);
    void saveItem();
};

// sqlite3_config has an effect only before SQLite is initialised, so it stands ahead of anything
// that opens a database. The language is fixed because drawRedMark finds the pen's colour by its
// English text.
void ImageEditFlowTest::initTestCase() {
    QCoreApplication::setApplicationName(u"Sorvel"_s);
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    QVERIFY(service_.start());
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
}

void ImageEditFlowTest::init() {
    home_ = std::make_unique<QTemporaryDir>();
    const QString email = u"picture%1@example.com"_s.arg(++serial_);
    QVERIFY(await(service::AccountOps::createAccount(email, "Picture-Master-5", "")));
    qputenv("XDG_DATA_HOME", home_->path().toUtf8());
    qputenv("TMPDIR", home_->path().toUtf8());
    QCOMPARE(await(service::AccountOps::signIn(email, "Picture-Master-5", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::SyncHooks::clear(); // no background passes unless a test asks for one
    // The flag lives in an object that outlasts the tests. A true left by a saved drawing would
    // fail the later tests that expect a dismissed or empty dialog to leave it false.
    app::SessionState::instance().imageChanged = false;
}

// The order matters: dialogs close while the editor that owns them still exists, then the screen
// goes, then one turn of the event loop runs deferred deletions, and the vault is released last,
// when no widget is left to use it.
void ImageEditFlowTest::cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w) && w->isVisible())
            w->close();
    screen_.reset();
    QTest::qWait(0);
    QVERIFY(test::releaseVault());
}

void ImageEditFlowTest::useHome(QTemporaryDir& home) {
    test::useDataFolder(home.path());
}

// Runs one sync pass and returns the text of its notice. The two failures come back as texts in
// angle brackets, so a caller's QCOMPARE with the expected text also prints what went wrong.
QString ImageEditFlowTest::syncPass() {
    // A pass already under way has to end first, or its notice would be taken for that of the pass
    // requested here.
    if (!QTest::qWaitFor([] { return !sync::SyncEngine::isRunning(); }, 30000))
        return u"<still running>"_s;
    // The spy has to be connected before the request. wait() counts just the notices that arrive
    // while it runs, so this relies on the notice coming through the event loop after requestSync
    // has returned.
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    sync::SyncEngine::requestSync();
    return info.wait(60000) ? info.first().first().toString() : u"<no notice>"_s;
}

qint64 ImageEditFlowTest::newFolder(const QString& name) {
    return test::createFolderNamed(name);
}

void ImageEditFlowTest::openScreen() {
    screen_ = std::make_unique<VaultScreen>();
    screen_->resize(1400, 960);
    screen_->show();
    QApplication::setActiveWindow(screen_.get());
    QVERIFY(QTest::qWaitForWindowActive(screen_.get()));
    app::setNoticeHost(screen_.get());
    // The folder list is filled after the screen is shown. Two rows are expected even without
    // folders of one's own: photoFromAnotherComputerSurvivesEdits makes none and passes here too.
    QTRY_VERIFY(screen_->folderPane()->list()->model()->rowCount() >= 2);
}

// The request is answered later, hence the wait of up to five seconds. It is met at once if an
// edit page is already open, so a caller that edits twice must first see the earlier page close.
bool ImageEditFlowTest::openEdit(qint64 id) {
    app::AppEvents::instance().fireEditItemRequested(id);
    return QTest::qWaitFor([&] { return screen_->detailPane()->currentPage() == u"item_edit"; }, 5000);
}

// Clicks the named button and hands back the dialog once its picture is on show. A missing or
// hidden button, no dialog, a window that is not exposed and a picture not ready in ten seconds
// all give null, so callers need a single check.
ImageEditDialog* ImageEditFlowTest::openDialog(const char* button) {
    auto* control = field<QPushButton>(button);
    if (!control || !control->isVisible())
        return nullptr;
    QTest::mouseClick(control, Qt::LeftButton);
    // Found straight after the click, which works because the dialog is a child of the editor and
    // opening it does not block until it closes.
    auto* dialog = editor()->findChild<ImageEditDialog*>();
    if (!dialog || !QTest::qWaitForWindowExposed(dialog))
        return nullptr;
    // The picture is read away from the window and shown when it is ready.
    if (!QTest::qWaitFor([dialog] { return dialog->isPictureShown(); }, 10000))
        return nullptr;
    return dialog;
}

// A thick red line through the mark, drawn with the mouse as the user would.
void ImageEditFlowTest::drawRedMark(ImageEditDialog* dialog) {
    // The menu entries are triggered without opening the menu. A text that matches no entry
    // changes nothing and leaves the pen as it was.
    auto* colours = dialog->findChild<QPushButton*>(u"annotation_color"_s);
    for (QAction* action : colours->menu()->actions())
        if (action->text() == u"Red")
            action->trigger();
    auto* sizes = dialog->findChild<QPushButton*>(u"annotation_size"_s);
    for (QAction* action : sizes->menu()->actions())
        if (action->text() == u"8")
            action->trigger();
    // The ends are worked out in picture coordinates and then mapped to the widget, so the line
    // meets the mark at any zoom. In a 400 x 300 picture it runs from (120, 90) to (280, 90),
    // through (200, 90). Rounding to whole widget points shifts it slightly, which the thick pen
    // absorbs.
    AnnotationCanvas* canvas = dialog->editor()->canvas();
    const QSizeF size = canvas->picture().size();
    const QPointF from(size.width() * (kMarkX - 0.2), size.height() * kMarkY);
    const QPointF to(size.width() * (kMarkX + 0.2), size.height() * kMarkY);
    QTest::mousePress(canvas, Qt::LeftButton, {}, canvas->toWidget(from).toPoint());
    QTest::mouseMove(canvas, canvas->toWidget(to).toPoint());
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, canvas->toWidget(to).toPoint());
    // Press, move and release must add up to one shape; none would mean that the canvas missed the
    // mouse.
    QCOMPARE(canvas->shapes().size(), 1);
}

// Returns before the item is stored, so callers connect their spy on ItemAdded or ItemUpdated
// first and wait on it afterwards.
void ImageEditFlowTest::saveItem() {
    QTest::mouseClick(field<QPushButton>("save"), Qt::LeftButton);
}

// Each row names the button that dismisses the dialog. QtTest runs init and cleanup around every
// row, so both start with a new account.
void ImageEditFlowTest::newThenDismissKeepsTheWhiteCanvas_data() {
    QTest::addColumn<QString>("dismiss");
    QTest::newRow("cancel") << u"cancel"_s;
    QTest::newRow("close") << u"closeControl"_s;
}

void ImageEditFlowTest::newThenDismissKeepsTheWhiteCanvas() {
    QFETCH(QString, dismiss);
    newFolder(u"Work"_s);
    openScreen();
    QTest::mouseClick(screen_->findChild<QPushButton*>("new_item"), Qt::LeftButton);
    QVERIFY(editor());
    auto* folders = field<QComboBox>("folder_box");
    folders->setCurrentIndex(folders->findText(u"Work"_s));
    field<QComboBox>("title_box")->lineEdit()->setText(u"Whiteboard"_s);

    ImageEditDialog* dialog = openDialog("image_new");
    QVERIFY(dialog);
    // The test screen (800 x 600) is lower than the dialog would be: it stays
    // wholly on it, title and "save" included, with the picture area as wide
    // as ever and as high as there is room for.
    const QRect area = dialog->screen()->availableGeometry();
    // Guards the premise: on a high screen the checks below would pass without the dialog having
    // had to shrink.
    QVERIFY(area.height() < 900);
    QVERIFY(area.contains(dialog->frameGeometry()));
    auto* save = dialog->findChild<QPushButton*>(u"save"_s);
    // The button's own position is relative to its parent, so its corner is mapped to the screen
    // before it is compared with the screen's area.
    QVERIFY(area.contains(QRect(save->mapToGlobal(QPoint(0, 0)), save->size())));
    QCOMPARE(dialog->editor()->width(), 600);
    QCOMPARE(dialog->editor()->canvas()->picture().size(), QSize(1080, 1920));
    drawRedMark(dialog);
    QSignalSpy edited(&app::AppEvents::instance(), &app::AppEvents::ImageEdited);
    QTest::mouseClick(dialog->findChild<QPushButton*>(dismiss), Qt::LeftButton);
    QTRY_VERIFY(!editor()->findChild<ImageEditDialog*>());
    // Leaves a late ImageEdited time to arrive; without the pause the spy could be empty merely
    // because the event had not been delivered.
    QTest::qWait(20);
    QVERIFY(edited.isEmpty());
    QVERIFY(!app::SessionState::instance().imageChanged);
    // "new" has put the white canvas in the scratch file, and dismissing drops the red line but
    // not that canvas. The bytes are compared whole, so a file encoded again with other bytes
    // would fail as well.
    QCOMPARE(readFile(storage::AttachmentFiles::tempImagePath()), blankCanvas());
    QVERIFY(field<QLabel>("image_picture")->isVisible());

    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    saveItem();
    QVERIFY(added.wait());
    const auto item = await(storage::ItemStore::getItem(added.first().first().toLongLong()));
    QCOMPARE(item->isImage, 1);
    // The picture was stored although no drawing was saved: a new item takes what the scratch file
    // holds and does not depend on this flag.
    QVERIFY(!app::SessionState::instance().imageChanged);
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, *item->guid)),
             std::optional(blankCanvas()));
}

void ImageEditFlowTest::savedDrawingIsStoredWithTheItem() {
    storage::ItemRecord record;
    record.name = u"Floor plan"_s;
    record.classId = newFolder(u"Home"_s);
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    await(storage::ItemStore::createItem(record, whitePng(400, 300), std::nullopt));
    QVERIFY(added.wait());
    const qint64 id = added.first().first().toLongLong();
    const auto before = await(storage::ItemStore::getItem(id));

    openScreen();
    QVERIFY(openEdit(id));
    QTRY_VERIFY(field<QLabel>("image_picture")->isVisible());
    ImageEditDialog* dialog = openDialog("image_edit");
    QVERIFY(dialog);
    QCOMPARE(dialog->editor()->canvas()->picture().size(), QSize(400, 300));
    drawRedMark(dialog);
    QSignalSpy edited(&app::AppEvents::instance(), &app::AppEvents::ImageEdited);
    QTest::mouseClick(dialog->findChild<QPushButton*>(u"save"_s), Qt::LeftButton);
    QVERIFY(edited.wait());
    // A dialog that has saved may still exist while it waits to be deleted, so being hidden is
    // accepted as well as being gone.
    QVERIFY(!editor()->findChild<ImageEditDialog*>() ||
            !editor()->findChild<ImageEditDialog*>()->isVisible());
    QVERIFY(app::SessionState::instance().imageChanged);
    // Read before the item is saved, while the scratch file is still there, and kept as the exact
    // bytes the vault must hold at the end.
    const QByteArray drawn = readFile(storage::AttachmentFiles::tempImagePath());
    QVERIFY(marked(drawn));
    // The drawing is exported at the size of the picture, not at the size at which the canvas
    // showed it.
    QCOMPARE(QImage::fromData(drawn).size(), QSize(400, 300));

    QTest::qWait(5); // so that the new stamp differs
    QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
    saveItem();
    QVERIFY(updated.wait());
    const auto after = await(storage::ItemStore::getItem(id));
    QCOMPARE(after->isImage, 1);
    QVERIFY(*after->imageTime > *before->imageTime);
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, *after->guid)),
             std::optional(drawn));
}

void ImageEditFlowTest::photoFromAnotherComputerSurvivesEdits() {
    // Makes the engine count as online whatever the network of the test machine is like, so that
    // the passes below really run.
    sync::SyncEngine::setReachability(std::make_shared<test::AlwaysOnline>());
    const QByteArray photo = whitePng(64, 48);

    // The other computer holds an item with a picture and a photo.
    QTemporaryDir other;
    useHome(other);
    storage::ItemRecord record;
    record.name = u"Receipt"_s;
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    await(storage::ItemStore::createItem(record, whitePng(320, 240), std::nullopt));
    QVERIFY(added.wait());
    auto there = await(storage::ItemStore::getItem(added.first().first().toLongLong()));
    const QString guid = *there->guid;
    // createItem takes a picture and a voice note but no photo, so the photo's file is written
    // first and the row then gets its flag and time by an update.
    await(storage::AttachmentFiles::writeAttachment(storage::AttachmentKind::Photo, guid, photo));
    there->isPhoto = 1;
    there->photoTime = QDateTime::currentDateTimeUtc();
    await(storage::ItemStore::updateItem(*there));
    QCOMPARE(syncPass(), app::tr("sync_done"));

    useHome(*home_);
    QCOMPARE(syncPass(), app::tr("sync_done"));
    std::optional<qint64> id;
    // Row ids belong to one vault and may differ between the two computers. The guid is what they
    // share, so the item is looked up by it here.
    for (const auto& candidate : await(storage::ItemStore::listAllItems()))
        if (candidate.guid == guid)
            id = candidate.id;
    QVERIFY(id);
    // Reads the row anew on each call, so the checks see what is stored now and not a copy from
    // before the save.
    auto here = [&] {
        return await(storage::ItemStore::getItem(*id));
    };
    QCOMPARE(here()->isPhoto, 1);

    openScreen();
    // Two edits: one drawing on the picture, one deleting it.
    for (const char* step : {"draw", "delete"}) {
        QVERIFY(openEdit(*id));
        QTRY_VERIFY(field<QLabel>("image_picture")->isVisible());
        // A string_view on one side makes this compare characters; two plain char pointers would
        // compare addresses.
        if (step == std::string_view("draw")) {
            ImageEditDialog* dialog = openDialog("image_edit");
            QVERIFY(dialog);
            drawRedMark(dialog);
            QSignalSpy edited(&app::AppEvents::instance(), &app::AppEvents::ImageEdited);
            QTest::mouseClick(dialog->findChild<QPushButton*>(u"save"_s), Qt::LeftButton);
            QVERIFY(edited.wait());
        } else {
            QTest::mouseClick(field<QPushButton>("image_delete"), Qt::LeftButton);
        }
        QSignalSpy updated(&app::AppEvents::instance(), &app::AppEvents::ItemUpdated);
        saveItem();
        QVERIFY(updated.wait());
        QCOMPARE(here()->isPhoto, 1);
        QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Photo, guid)),
                 std::optional(photo));
        if (step == std::string_view("draw")) {
            const auto image =
                await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image, guid));
            QVERIFY(image);
            QVERIFY2(marked(*image), qPrintable(u"%1 bytes, %2 x %3"_s.arg(image->size())
                                                    .arg(QImage::fromData(*image).width())
                                                    .arg(QImage::fromData(*image).height())));
        } else {
            QCOMPARE(here()->isImage, 0);
        }
        // The edit page has to be gone before the next round, or openEdit would take the old one
        // for the page it asked for.
        QTRY_COMPARE(screen_->detailPane()->currentPage(), u"item_detail"_s);
    }
    screen_.reset();
    QCOMPARE(syncPass(), app::tr("sync_done"));

    // And the other computer still has the photo after taking the edits.
    useHome(other);
    QCOMPARE(syncPass(), app::tr("sync_done"));
    // The id kept from this vault's own record is used, not the one found on the first computer.
    there = await(storage::ItemStore::getItem(*there->id));
    QCOMPARE(there->isPhoto, 1);
    QCOMPARE(there->isImage, 0);
    QCOMPARE(await(storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Photo, guid)),
             std::optional(photo));
    // Back to the home that cleanup works with, before the other folder is deleted at the end of
    // this function.
    useHome(*home_);
}

// Opens the dialog on a plain host widget instead of the vault screen, which shows that saving
// reports itself even when there is nothing to export. Code that waits for ImageEdited is
// therefore not left hanging.
void ImageEditFlowTest::saveWithoutAPictureStillAnnouncesIt() {
    // A scratch file that is no picture: nothing to export, the file stays.
    const QString path = storage::AttachmentFiles::tempImagePath();
    storage::AttachmentFiles::writeFileAtomically(path, "not a picture");
    QWidget host;
    host.resize(700, 500);
    host.show();
    openImageEditor(&host, path);
    auto* dialog = host.findChild<ImageEditDialog*>();
    QVERIFY(dialog);
    // Becomes true once reading has ended, even if it gave no picture, which is why the null
    // picture is checked separately.
    QTRY_VERIFY(dialog->isPictureShown());
    QVERIFY(dialog->editor()->canvas()->picture().isNull());
    QSignalSpy edited(&app::AppEvents::instance(), &app::AppEvents::ImageEdited);
    QTest::mouseClick(dialog->findChild<QPushButton*>(u"save"_s), Qt::LeftButton);
    QVERIFY(edited.wait());
    QCOMPARE(readFile(path), QByteArray("not a picture"));
    QVERIFY(!app::SessionState::instance().imageChanged);
}

QTEST_MAIN(ImageEditFlowTest)
#include "ImageEditFlowTest.moc"
