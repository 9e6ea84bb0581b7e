/*
 * Drives the item detail page against a test vault: records go in through the stores, the
 * selection state tells the page what to load, and widgets are looked up by object name.
 * initTestCase() fills the vault once and keeps the ids the tests share. open() builds a new page
 * for an item, while select() changes the selection under the page already open. Loads are
 * asynchronous, so both wait for the load before a test reads labels. Tests share the vault, the
 * window and the clipboard, so what one of them changes can reach those after it.
 */
#include "detail/ItemDetailView.h"
#include "../../storage/TestSupport.h"
#include "../../support/AwaitTask.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "Notices.h"
#include "OneTimeCode.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "detail/DetailPages.h"
#include "detail/OpenableLink.h"
#include "vault/VaultViewState.h"
#include "widgets/ElidedLabel.h"
#include "widgets/StrengthBar.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMediaPlayer>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace sorvel;
using namespace sorvel::ui;
using namespace Qt::StringLiterals;
using sorvel::test::await;

namespace {

// Stands in for the desktop's handler of a URL scheme and notes what it was
// asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by name through the meta-object, so it must stay a slot that
    // takes one QUrl.
    void open(const QUrl& url) { opened << url; }
};

QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x42, 0xA5, 0xF5));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A buffer has no file suffix to tell the format from, so the format is named.
    image.save(&buffer, "PNG");
    return bytes;
}

// An AAC voice note of the given length in tenths of a second, as the
// recorder makes them; empty when GStreamer's tools are missing.
QByteArray m4aBytes(const QString& folder, int tenths) {
    // The length is part of the name, so notes of different lengths do not overwrite each other.
    const QString path = folder + u"/note-%1.m4a"_s.arg(tenths);
    const QString tool = QStandardPaths::findExecutable(u"gst-launch-1.0"_s);
    if (tool.isEmpty())
        return {};
    QProcess gst;
    // At 44100 samples a second, a buffer of 4410 samples lasts a tenth of a second, so the number
    // of buffers is the length in tenths: 127 buffers give 12.7 seconds.
    gst.start(tool, {u"-q"_s, u"audiotestsrc"_s, u"num-buffers=%1"_s.arg(tenths), u"samplesperbuffer=4410"_s,
                     u"!"_s, u"audioconvert"_s, u"!"_s, u"voaacenc"_s, u"!"_s, u"aacparse"_s, u"!"_s,
                     u"mp4mux"_s, u"!"_s, u"filesink"_s, u"location="_s + path});
    // A tool that cannot start or hangs fails the wait, and a missing encoder element shows in the
    // exit code. Both end in empty bytes, which initTestCase() turns into skipped checks.
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0)
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives null when no descendant has both the name and the type. A check that a widget is absent
// therefore has to ask for the type the page would use, or for QWidget, which fits them all; with
// a wrong type it would pass without proving anything.
template <typename T> T* child(QWidget* view, const QString& name) {
    return view->findChild<T*>(name);
}

// A label that is not there yields a text such as "<missing value_link>", so the comparison fails
// with the name in its message instead of dereferencing null.
QString labelText(QWidget* view, const QString& name) {
    auto* label = child<QLabel>(view, name);
    return label ? label->text() : u"<missing %1>"_s.arg(name);
}

// Sees only notices on screen at the moment of the call; with none it returns an empty string,
// which no expected notice equals.
QString lastNotice() {
    const QList<app::NoticeBox*> notices = app::visibleNotices();
    return notices.isEmpty() ? QString() : notices.last()->text();
}

} // namespace

class ItemDetailViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void openableLinks_data();
    void openableLinks();
    void showsEveryFieldOfAFullItem();
    void passwordIsHiddenUntilAsked();
    void emptyFieldsOfferNoButtons();
    void copyPutsTheValueOnTheClipboard_data();
    void copyPutsTheValueOnTheClipboard();
    void trashedItemOffersRestore();
    void itemWithoutFolder();
    void linkOpensOnlyWhatABrowserHandles();
    void playingToTheEndTurnsBackToPlay();
    void selectingAnotherItemStopsThePlayer();
    void laterSelectionWins();
    void syncedChangeIsShown();
    void longValuesStayInsideThePane();
    void deletedOrUnreadableItemShowsTheEmptyPicture();
    void keyInANoteShowsTheCurrentCode();

private:
    qint64 addItem(storage::ItemRecord item, std::optional<QByteArray> image = std::nullopt,
                   std::optional<QByteArray> audio = std::nullopt);
    // A fresh detail page as the pane builds it, showing the item.
    ItemDetailView* open(qint64 itemId);
    // Changes the selection under the page already in view_, which must exist. False means that no
    // load ended within ten seconds.
    bool select(qint64 itemId);

    QTemporaryDir scratch_;
    QWidget window_;
    // The page is a child of window_. The pointer turns null when the page is deleted, so the
    // delete in open() has no effect after cleanup() has already removed the page.
    QPointer<ItemDetailView> view_;
    // Ids are assigned by the database; -1 stands until initTestCase() has stored the record and
    // found it again.
    qint64 workFolder_ = -1;
    qint64 full_ = -1;
    qint64 plain_ = -1;
    qint64 empty_ = -1;
    qint64 trashed_ = -1;
    qint64 loose_ = -1;
    qint64 shortNote_ = -1;
    // False when either voice note could not be made; the tests that need one then skip.
    bool haveAudio_ = false;
};

// A failed check in here keeps Qt Test from running any of the test functions, so they can rely on
// the folder being there.
void ItemDetailViewTest::initTestCase() {
    storage::test::initStorageTests();
    app::Translations::instance().loadTranslations({u"en"_s, {}, u"US"_s});
    storage::test::signIn(u"detail@example.com"_s, u"Detail-Master-7"_s);
    window_.resize(900, 800);
    window_.show();
    // Notices need a host window to appear in; lastNotice() reads them back.
    app::setNoticeHost(&window_);

    storage::FolderRecord work;
    work.name = u"Work"_s;
    work.color = u"42A5F5"_s;
    await(storage::FolderStore::createFolder(work));
    // The new folder's id is looked up by name in the list, so the name has to be unique in the
    // test vault.
    for (const auto& f : await(storage::FolderStore::listFolders()))
        if (f.name == u"Work")
            workFolder_ = f.id.value_or(-1);
    QVERIFY(workFolder_ > 0);

    // Both lengths lie past the half second, which tells rounding down from rounding to nearest:
    // 12.7 must read 12 and not 13, 1.5 must read 1 and not 2. The second is also short enough to
    // play to its end.
    const QByteArray longNote = m4aBytes(scratch_.path(), 127);
    const QByteArray shortNote = m4aBytes(scratch_.path(), 15);
    haveAudio_ = !longNote.isEmpty() && !shortNote.isEmpty();
    if (!haveAudio_)
        qWarning("gst-launch-1.0 with voaacenc is missing: the voice-note checks are skipped");

    storage::ItemRecord full;
    full.classId = workFolder_;
    full.name = u"Mail <b>account</b>"_s;
    full.loginName = u"ann@example.com"_s;
    full.password = u"Zq7#j3V@"_s;
    full.url = u"https://mail.example.com/login"_s;
    // other1 stays unset while the two after it are filled, so a test can see that a missing note
    // leaves no row and does not hide the later ones.
    full.other2 = u"Second note"_s;
    full.other3 = u"Third note"_s;
    // std::nullopt stores the item without a voice note, so the rest of the page can still be
    // tested when the audio tools are missing.
    full_ = addItem(full, pngBytes(600, 400), haveAudio_ ? std::optional(longNote) : std::nullopt);

    storage::ItemRecord plain;
    plain.classId = workFolder_;
    plain.name = u"Bank"_s;
    plain.loginName = u"ann"_s;
    plain.password = u"zqxjvkwm"_s;
    plain_ = addItem(plain);

    storage::ItemRecord empty;
    empty.classId = workFolder_;
    empty.name = u"Only a title"_s;
    empty_ = addItem(empty);

    storage::ItemRecord trashed;
    trashed.classId = workFolder_;
    trashed.name = u"Old forum"_s;
    trashed_ = addItem(trashed);
    // The item has to be stored before it can be moved to the trash, since trashItem() works on
    // its id.
    await(storage::ItemStore::trashItem(trashed_));

    storage::ItemRecord loose;
    loose.classId = 0;
    loose.name = u"Loose"_s;
    // A link that openableLink() refuses; the page still shows a button for it, which
    // linkOpensOnlyWhatABrowserHandles() presses.
    loose.url = u"file:///etc/passwd"_s;
    loose_ = addItem(loose);

    storage::ItemRecord note;
    note.classId = workFolder_;
    note.name = u"Short note"_s;
    shortNote_ = addItem(note, std::nullopt, haveAudio_ ? std::optional(shortNote) : std::nullopt);
}

// Runs after each test and each data row, also after a failed one. The page goes first, so that no
// page is left to react when the selection is cleared.
void ItemDetailViewTest::cleanup() {
    delete view_;
    VaultViewState::instance().setSelectedItemId(-1);
}

// Stores an item and returns the id it was given, or -1 if it is not in the list afterwards. The
// lookup takes the first item with the same name, so two items in the vault with one name could
// yield the wrong id.
qint64 ItemDetailViewTest::addItem(storage::ItemRecord item, std::optional<QByteArray> image,
                                   std::optional<QByteArray> audio) {
    // Copied before the item is moved into createItem(), as the lookup still needs it.
    const QString name = item.name;
    await(storage::ItemStore::createItem(std::move(item), std::move(image), std::move(audio)));
    for (const auto& stored : await(storage::ItemStore::listAllItems()))
        if (stored.name == name)
            return stored.id.value_or(-1);
    return -1;
}

ItemDetailView* ItemDetailViewTest::open(qint64 itemId) {
    // create() gets no item id, so the page takes it from this state; it has to be set before the
    // page is built.
    VaultViewState::instance().setSelectedItemId(itemId);
    delete view_;
    QWidget* page = DetailPages::create(u"item_detail"_s, {}, &window_);
    // Null if the name leads to another kind of page; the caller then gets nullptr and fails its
    // first check.
    view_ = qobject_cast<ItemDetailView*>(page);
    if (!view_)
        return nullptr;
    QSignalSpy loaded(view_.data(), &ItemDetailView::loadFinished);
    view_->resize(window_.size());
    view_->show();
    // The reads may all be done before the spy is connected.
    const auto shown = [&] {
        // Comparing the id as well keeps an empty page or another item from passing as loaded.
        return view_->shownItem() && view_->shownItem()->id == itemId;
    };
    if (!shown() && !loaded.wait(10000))
        return nullptr;
    return view_;
}

// The spy is connected before the selection changes, so a load that ends during the call is
// already counted. wait() reports only signals that arrive after it starts, hence the look at the
// count first.
bool ItemDetailViewTest::select(qint64 itemId) {
    QSignalSpy loaded(view_.data(), &ItemDetailView::loadFinished);
    VaultViewState::instance().setSelectedItemId(itemId);
    return !loaded.isEmpty() || loaded.wait(10000);
}

// An empty second column means the link must be refused. The accepted rows also fix the form it
// takes: blanks are trimmed, a missing scheme becomes https, and scheme and host come out in lower
// case.
void ItemDetailViewTest::openableLinks_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("opened");
    QTest::newRow("https") << u"https://example.com/login?next=1"_s << u"https://example.com/login?next=1"_s;
    QTest::newRow("scheme in capitals") << u"HTTP://Example.com/"_s << u"http://example.com/"_s;
    QTest::newRow("host and path") << u"example.com/login"_s << u"https://example.com/login"_s;
    // Dots are allowed in a scheme, so the part before the colon could be read as one; it has to
    // be taken as a host with a port.
    QTest::newRow("host and port") << u"intranet.example.com:8443/x"_s
                                   << u"https://intranet.example.com:8443/x"_s;
    QTest::newRow("blanks around") << u"  https://example.com  "_s << u"https://example.com"_s;
    QTest::newRow("mail") << u"mailto:ann@example.com"_s << u"mailto:ann@example.com"_s;
    QTest::newRow("ftp") << u"ftp://files.example.com/a.zip"_s << u"ftp://files.example.com/a.zip"_s;
    QTest::newRow("local file") << u"file:///etc/passwd"_s << QString();
    QTest::newRow("bare path") << u"/usr/bin/env"_s << QString();
    QTest::newRow("script") << u"javascript:alert(1)"_s << QString();
    QTest::newRow("other program") << u"ssh://host.example.com"_s << QString();
    // The drive letter reads like a scheme of one letter, and must not turn the path into
    // something to open.
    QTest::newRow("drive path") << u"C:\\Windows\\notepad.exe"_s << QString();
    QTest::newRow("web scheme without host") << u"https:///etc/passwd"_s << QString();
    QTest::newRow("words") << u"my bank"_s << QString();
    QTest::newRow("empty") << QString() << QString();
}

void ItemDetailViewTest::openableLinks() {
    QFETCH(QString, link);
    QFETCH(QString, opened);
    const std::optional<QUrl> url = openableLink(link);
    // A refused link is turned into an empty string, so both outcomes fit in one comparison.
    QCOMPARE(url ? url->toString() : QString(), opened);
}

void ItemDetailViewTest::showsEveryFieldOfAFullItem() {
    ItemDetailView* view = open(full_);
    QVERIFY(view);
    // Markup in a title is shown as typed.
    QCOMPARE(labelText(view, u"header_title"_s), u" Mail <b>account</b>"_s);
    QCOMPARE(labelText(view, u"header_folder"_s), u" Work  /  "_s);
    QVERIFY(!child<QLabel>(view, u"trash_marker"_s));
    QCOMPARE(child<QLabel>(view, u"header_title"_s)->textFormat(), Qt::PlainText);
    QCOMPARE(labelText(view, u"value_login_name"_s), u"ann@example.com"_s);
    QCOMPARE(labelText(view, u"value_link"_s), u"https://mail.example.com/login"_s);
    QVERIFY(child<QToolButton>(view, u"open_link"_s));

    // Only the notes that are there, each under the same label.
    QVERIFY(!child<QWidget>(view, u"row_other1"_s));
    QCOMPARE(labelText(view, u"value_other2"_s), u"Second note"_s);
    QCOMPARE(labelText(view, u"value_other3"_s), u"Third note"_s);
    QCOMPARE(labelText(view, u"label_other2"_s), app::tr("other"));
    QCOMPARE(labelText(view, u"label_other3"_s), app::tr("other"));

    auto* bar = child<StrengthBar>(view, u"strength_bar"_s);
    QVERIFY(bar);
    // The width is a fraction, so it is compared with a tolerance.
    QVERIFY(qAbs(bar->filledWidth() - 138.0) < 0.01); // 0.6900 of 200
    QCOMPARE(bar->fillColor(), QColor(0xFF, 0xEB, 0x3B));

    auto* image = child<QLabel>(view, u"item_image"_s);
    QVERIFY(image);
    const QPixmap picture = image->pixmap();
    // A pixmap counts device pixels, so its size is divided by the pixel ratio to get the size on
    // the page. The 600 by 400 picture has to appear as 300 by 200; at a ratio of 2 the pixmap
    // itself would be 600 wide.
    QCOMPARE(qRound(picture.width() / picture.devicePixelRatio()), 300);
    QCOMPARE(qRound(picture.height() / picture.devicePixelRatio()), 200);

    QVERIFY(child<QPushButton>(view, u"edit_item"_s));
    QVERIFY(child<QPushButton>(view, u"delete_item"_s));
    QVERIFY(!child<QPushButton>(view, u"restore_item"_s));
    QSignalSpy edit(&app::AppEvents::instance(), &app::AppEvents::EditItemRequested);
    QTest::mouseClick(child<QPushButton>(view, u"edit_item"_s), Qt::LeftButton);
    // wait() succeeds only on a signal that arrives after it starts, so the event has to come from
    // the event loop later than the click itself.
    QVERIFY(edit.wait());
    QCOMPARE(edit.at(0).at(0).toLongLong(), full_);

    // The skip comes last so that the checks above run without the fixture too. The button's text
    // is polled, as the length may become known after the load has ended.
    if (!haveAudio_)
        QSKIP("no voice-note fixture");
    // 12.7 seconds reads 12s: whole seconds, rounded down.
    QTRY_COMPARE(child<QPushButton>(view, u"play_audio"_s)->text(), u" Play (12s)"_s);
}

void ItemDetailViewTest::passwordIsHiddenUntilAsked() {
    ItemDetailView* view = open(full_);
    QVERIFY(view);
    auto* toggle = child<QToolButton>(view, u"toggle_password"_s);
    QVERIFY(toggle);
    // One asterisk for each of the eight characters, so the mask shows the length but not the
    // text.
    QCOMPARE(labelText(view, u"value_password"_s), u"********"_s);
    QCOMPARE(toggle->toolTip(), app::tr("display_password"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    QCOMPARE(labelText(view, u"value_password"_s), u"Zq7#j3V@"_s);
    QCOMPARE(toggle->toolTip(), app::tr("hide_password"));
    QCOMPARE(toggle->accessibleName(), app::tr("hide_password"));

    // Another item hides it again, counting UTF-16 code units.
    storage::ItemRecord clef;
    clef.classId = workFolder_;
    clef.name = u"Clef"_s;
    // One code unit for the letter and two for the surrogate pair of U+1D11E make three asterisks,
    // although a reader sees two characters.
    clef.password = u"a\U0001D11E"_s;
    const qint64 clefId = addItem(clef);
    // The password is in clear at this point, so the asterisks afterwards prove that a new
    // selection resets the toggle.
    QVERIFY(select(clefId));
    QCOMPARE(labelText(view, u"value_password"_s), u"***"_s);
    // The guid is read as an argument, thus before the deletion starts. Removing the item keeps
    // this test from leaving an extra record in the shared vault.
    await(
        storage::ItemStore::deleteItemCompletely(clefId, *await(storage::ItemStore::getItem(clefId))->guid));
}

// Two rules meet here: the login name and link rows stay when empty but lose their buttons,
// whereas notes, voice note and image lose the whole row.
void ItemDetailViewTest::emptyFieldsOfferNoButtons() {
    ItemDetailView* view = open(empty_);
    QVERIFY(view);
    QCOMPARE(labelText(view, u"value_password"_s), QString());
    QVERIFY(child<QWidget>(view, u"row_login_name"_s));
    QVERIFY(child<QWidget>(view, u"row_link"_s));
    for (const QString& name :
         {u"copy_login_name"_s, u"toggle_password"_s, u"copy_password"_s, u"open_link"_s, u"copy_link"_s})
        QVERIFY2(!child<QToolButton>(view, name), qPrintable(name));
    // The title is the one value this item has, so its copy button stays.
    QVERIFY(child<QToolButton>(view, u"copy_title"_s));
    QCOMPARE(child<StrengthBar>(view, u"strength_bar"_s)->filledWidth(), 0.0);
    for (const QString& name :
         {u"row_other1"_s, u"row_other2"_s, u"row_other3"_s, u"row_audio"_s, u"row_image"_s})
        QVERIFY2(!child<QWidget>(view, name), qPrintable(name));
}

// labelKey names the translation that starts the notice, and secret tells whether the copy must
// carry the hint for clipboard managers.
void ItemDetailViewTest::copyPutsTheValueOnTheClipboard_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("labelKey");
    QTest::addColumn<bool>("secret");
    QTest::newRow("title") << u"copy_title"_s << u"Mail <b>account</b>"_s << u"title"_s << false;
    QTest::newRow("login name") << u"copy_login_name"_s << u"ann@example.com"_s << u"login_name"_s << false;
    QTest::newRow("password") << u"copy_password"_s << u"Zq7#j3V@"_s << u"password"_s << true;
    QTest::newRow("link") << u"copy_link"_s << u"https://mail.example.com/login"_s << u"link"_s << false;
}

void ItemDetailViewTest::copyPutsTheValueOnTheClipboard() {
    QFETCH(QString, button);
    QFETCH(QString, value);
    QFETCH(QString, labelKey);
    QFETCH(bool, secret);
    ItemDetailView* view = open(full_);
    QVERIFY(view);
    // Without this, a value left by an earlier copy could pass for the one copied now.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(child<QToolButton>(view, button), Qt::LeftButton);
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    QVERIFY(copied);
    QCOMPARE(copied->text(), value);
    // The hidden password is copied in clear, marked for clipboard managers.
    QCOMPARE(copied->data(u"x-kde-passwordManagerHint"_s), secret ? QByteArray("secret") : QByteArray());
    QCOMPARE(lastNotice(), app::tr(labelKey) + app::tr("copied"));
}

void ItemDetailViewTest::trashedItemOffersRestore() {
    ItemDetailView* view = open(trashed_);
    QVERIFY(view);
    QCOMPARE(labelText(view, u"trash_marker"_s), u" "_s + app::tr("trash") + u"  -  "_s);
    QVERIFY(child<QLabel>(view, u"trash_symbol"_s));
    QVERIFY(!child<QPushButton>(view, u"edit_item"_s));
    QVERIFY(child<QPushButton>(view, u"delete_item"_s));
    auto* restore = child<QPushButton>(view, u"restore_item"_s);
    QVERIFY(restore);
    // Connected before the click, so the event that follows cannot be missed.
    QSignalSpy changed(&app::AppEvents::instance(), &app::AppEvents::ItemStatusChanged);
    QTest::mouseClick(restore, Qt::LeftButton);
    QVERIFY(changed.wait());
    QCOMPARE(changed.at(0).at(0).toLongLong(), trashed_);
    // Reads the stored record and not the page, so the restore is proved in the database; 1 is the
    // status of an item out of the trash.
    QCOMPARE(await(storage::ItemStore::getItem(trashed_))->status, 1);
    // Puts the shared item back in the trash, the state initTestCase() gave it.
    await(storage::ItemStore::trashItem(trashed_));
}

void ItemDetailViewTest::itemWithoutFolder() {
    ItemDetailView* view = open(loose_);
    QVERIFY(view);
    // The item was stored with classId 0, which matches no folder; the header then shows a
    // translated text in the folder's place.
    QCOMPARE(labelText(view, u"header_folder"_s), u" "_s + app::tr("no_folder") + u"  /  "_s);
    QCOMPARE(labelText(view, u"header_title"_s), u" Loose"_s);
}

void ItemDetailViewTest::linkOpensOnlyWhatABrowserHandles() {
    UrlCatcher catcher;
    // The file scheme is caught as well, so a link that should have been refused would be noted
    // here and not handed to a program on the desktop.
    for (const char* scheme : {"file", "https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
    // Declared after the catcher, so it runs before the catcher is destroyed and no handler is
    // left pointing at a dead object. It also runs when a failed check returns early.
    const auto unregister = qScopeGuard([] {
        for (const char* scheme : {"file", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    });

    ItemDetailView* view = open(loose_);
    QVERIFY(view);
    QTest::mouseClick(child<QToolButton>(view, u"open_link"_s), Qt::LeftButton);
    QCOMPARE(catcher.opened, QList<QUrl>());
    QCOMPARE(lastNotice(), u"Can't open url."_s);

    // open() deletes the page that view points to, so from here on only view_ may be used.
    QVERIFY(open(full_));
    QTest::mouseClick(child<QToolButton>(view_, u"open_link"_s), Qt::LeftButton);
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl(u"https://mail.example.com/login"_s)});
}

// The button is fetched once and kept, so the test also requires the page to change its text in
// place and not build a new button. The length stays at 1s while playing, as the 1.5 seconds are
// rounded down.
void ItemDetailViewTest::playingToTheEndTurnsBackToPlay() {
    if (!haveAudio_)
        QSKIP("no voice-note fixture");
    ItemDetailView* view = open(shortNote_);
    QVERIFY(view);
    auto* play = child<QPushButton>(view, u"play_audio"_s);
    QVERIFY(play);
    QTRY_COMPARE(play->text(), u" Play (1s)"_s);
    QTest::mouseClick(play, Qt::LeftButton);
    QTRY_COMPARE(play->text(), u" Stop (1s)"_s);
    // Playback takes real time and may start slowly, so the wait is longer than the five seconds
    // QTRY_COMPARE allows by default.
    QTRY_COMPARE_WITH_TIMEOUT(play->text(), u" Play (1s)"_s, 15000);
}

void ItemDetailViewTest::selectingAnotherItemStopsThePlayer() {
    if (!haveAudio_)
        QSKIP("no voice-note fixture");
    ItemDetailView* view = open(full_);
    QVERIFY(view);
    auto* play = child<QPushButton>(view, u"play_audio"_s);
    QVERIFY(play);
    QTest::mouseClick(play, Qt::LeftButton);
    // Waits until the player has really started; otherwise the stopped state checked later would
    // prove nothing.
    QTRY_VERIFY(play->text().startsWith(u" Stop"_s));

    QVERIFY(select(plain_));
    QCOMPARE(labelText(view, u"header_title"_s), u" Bank"_s);
    // The item now selected has no voice note, so the button goes with its row, and play must not
    // be used after this point.
    QVERIFY(!child<QPushButton>(view, u"play_audio"_s));
    // The old player is gone; the one left plays nothing.
    const QList<QMediaPlayer*> players = view->findChildren<QMediaPlayer*>();
    QCOMPARE(players.size(), 1);
    QCOMPARE(players.first()->playbackState(), QMediaPlayer::StoppedState);
    QVERIFY(players.first()->source().isEmpty());
    // Nothing to play any more: the scratch copy is gone too.
    QVERIFY(!QFile::exists(storage::AttachmentFiles::tempAudioPath()));
}

// The item with attachments needs more reads than the plain one, so its load
// ends last; it must not overwrite the plain item selected after it.
void ItemDetailViewTest::laterSelectionWins() {
    // Starting from the item with only a title means that neither the expected texts nor the
    // picture can be left over from the page's first load.
    ItemDetailView* view = open(empty_);
    QVERIFY(view);
    QSignalSpy loaded(view, &ItemDetailView::loadFinished);
    // No event loop runs between the two calls, so the second selection is made before the first
    // load can deliver its results.
    VaultViewState::instance().setSelectedItemId(full_);
    VaultViewState::instance().setSelectedItemId(plain_);
    // Both loads must have ended before the labels are read, or the slower one could still
    // overwrite them unnoticed. An overtaken load therefore has to emit loadFinished too.
    QTRY_COMPARE(loaded.size(), 2);
    QCOMPARE(labelText(view, u"header_title"_s), u" Bank"_s);
    QCOMPARE(labelText(view, u"value_login_name"_s), u"ann"_s);
    QVERIFY(!child<QLabel>(view, u"item_image"_s));
    QVERIFY(!child<QPushButton>(view, u"play_audio"_s));
    QVERIFY(!QFile::exists(storage::AttachmentFiles::tempAudioPath()));
}

void ItemDetailViewTest::keyInANoteShowsTheCurrentCode() {
    const QString uri = u"otpauth://totp/Shop:ann?secret=MZXW6YTBOI&digits=6&period=30"_s;
    storage::ItemRecord item;
    item.classId = workFolder_;
    item.name = u"Shop"_s;
    item.other1 = u"Recovery codes in the safe"_s;
    // The key follows other text and sits in the third note, behind one without a key, so the page
    // has to search inside the notes.
    item.other3 = u"2FA: "_s + uri;
    const qint64 id = addItem(item);
    ItemDetailView* view = open(id);
    QVERIFY(view);
    const auto key = passwords::OneTimeCode::parseUri(uri);
    QVERIFY(key);
    // Blanks are taken out, so the comparison holds however the page groups the digits.
    const auto shownCode = [&] { return labelText(view, u"value_one_time_code"_s).remove(u' '); };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The page worked out its code a little earlier than now. If a period of 30 seconds ended in
    // between, say drawn at second 59 and checked at second 60, the shown code belongs to the
    // previous second, so both are accepted.
    QVERIFY2(shownCode() == passwords::OneTimeCode::codeAt(*key, now) ||
                 shownCode() == passwords::OneTimeCode::codeAt(*key, now - 1),
             qPrintable(shownCode()));
    // Accepts 1 to 30 and not 0, since at the end of a period the next code begins with 30 seconds
    // left. The word boundaries keep a number such as 31 from matching by its first digit.
    QVERIFY(labelText(view, u"one_time_code_left"_s).contains(QRegularExpression(u"\\b([1-9]|[12][0-9]|30)\\b"_s)));
    // The note still shows as written, and the code is copied whole.
    QCOMPARE(labelText(view, u"value_other3"_s), item.other3);
    child<QToolButton>(view, u"copy_one_time_code"_s)->click();
    // Six characters match digits=6 in the key, so no blank from the label's grouping was copied.
    QCOMPARE(QGuiApplication::clipboard()->text().size(), 6);
    // The countdown moves with the clock.
    const QString left = labelText(view, u"one_time_code_left"_s);
    // The countdown goes by seconds, so 2.5 seconds leave room for at least one step.
    QTRY_VERIFY_WITH_TIMEOUT(labelText(view, u"one_time_code_left"_s) != left, 2500);

    // A malformed key shows the note and no code.
    storage::ItemRecord broken = *await(storage::ItemStore::getItem(id));
    // The hyphen is not in the base32 alphabet, so this secret cannot be decoded.
    broken.other3 = u"otpauth://totp/Shop?secret=not-base32&digits=12"_s;
    await(storage::ItemStore::updateItem(broken));
    // A new page for the same id; the old one is deleted, so view has to be assigned again.
    view = open(id);
    QVERIFY(view);
    QVERIFY(!child<QWidget>(view, u"row_one_time_code"_s));
    QCOMPARE(labelText(view, u"value_other3"_s), broken.other3);
}

// Leaves the shared item with a new login name. laterSelectionWins() expects the old one, so it
// has to stay declared before this test, as Qt Test runs the slots in the order of their
// declaration.
void ItemDetailViewTest::syncedChangeIsShown() {
    ItemDetailView* view = open(plain_);
    QVERIFY(view);
    storage::ItemRecord changed = *await(storage::ItemStore::getItem(plain_));
    changed.loginName = u"ann.b"_s;
    changed.password = u"Zq7#j3V@9"_s;
    await(storage::ItemStore::updateItem(changed));

    // A pass that changed other items leaves the view alone: the pass naming
    // this item, delivered after it, gives the only load.
    QSignalSpy loaded(view, &ItemDetailView::loadFinished);
    app::AppEvents::instance().fireItemsSynced({u"00000000-0000-4000-8000-000000000000"_s});
    app::AppEvents::instance().fireItemsSynced({*changed.guid});
    QTRY_COMPARE(labelText(view, u"value_login_name"_s), u"ann.b"_s);
    // The changed label shows that one load has ended; the extra time lets a second, unwanted one
    // show up in the count.
    QTest::qWait(50);
    QCOMPARE(loaded.size(), 1);
    // The new password has nine characters, one more than before, so the mask and the bar's colour
    // both show that it was read again.
    QCOMPARE(labelText(view, u"value_password"_s), u"*********"_s);
    QCOMPARE(child<StrengthBar>(view, u"strength_bar"_s)->fillColor(), QColor(0x4C, 0xAF, 0x50));
}

// A 200-character password, a long title and a long folder name: values wrap
// inside the pane, the header's names end in "…" with the whole text in their
// tooltip, and every button stays within reach.
void ItemDetailViewTest::longValuesStayInsideThePane() {
    storage::FolderRecord longFolder;
    longFolder.name = QString(80, u'F');
    await(storage::FolderStore::createFolder(longFolder));
    qint64 folderId = -1;
    for (const auto& f : await(storage::FolderStore::listFolders()))
        if (f.name == longFolder.name)
            folderId = f.id.value_or(-1);
    storage::ItemRecord item;
    item.classId = folderId;
    item.name = u"A title that goes on "_s + QString(120, u't');
    item.loginName = QString(150, u'l');
    item.password = QString(200, u'p');
    item.url = u"https://example.com/"_s + QString(180, u'u');
    item.other1 = u"words "_s.repeated(40) + QString(150, u'n');
    const qint64 id = addItem(item);
    // Has to come before open(), which gives the page the size of the window.
    window_.resize(520, 700);
    ItemDetailView* view = open(id);
    QVERIFY(view);
    // Lets the event loop run, so that wrapping and layout settle before positions are measured.
    QTest::qWait(50);
    QCOMPARE(view->width(), 520);
    auto* scroll = child<QScrollArea>(view, u"detail_scroll"_s);
    QVERIFY(scroll);
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    const QRect pane = view->rect();
    for (const char* name : {"copy_title", "copy_login_name", "toggle_password", "copy_password", "open_link",
                             "copy_link", "copy_other1", "edit_item", "delete_item"}) {
        // Looked up as QWidget because the names cover both tool buttons and push buttons.
        auto* button = child<QWidget>(view, QString::fromLatin1(name));
        QVERIFY2(button, name);
        // The position is mapped to the page because a button may sit several widgets deep. Only
        // left and right are compared: content below the visible part can be scrolled to.
        const QRect shown(button->mapTo(view, QPoint(0, 0)), button->size());
        QVERIFY2(pane.left() <= shown.left() && shown.right() <= pane.right(), name);
    }
    for (const char* name :
         {"value_title", "value_login_name", "value_password", "value_link", "value_other1"}) {
        auto* value = child<QLabel>(view, QString::fromLatin1(name));
        // The mapped point is one past the label's last pixel, while QRect::right() is the last
        // pixel itself, hence the 1: in a pane 520 wide, right() is 519 and an edge at 520 still
        // fits.
        QVERIFY2(value->mapTo(view, QPoint(value->width(), 0)).x() <= pane.right() + 1, name);
        QVERIFY2(value->height() > value->fontMetrics().height(), name); // wrapped, not cut
    }
    QCOMPARE(labelText(view, u"value_password"_s), QString(200, u'*'));
    auto* title = child<ElidedLabel>(view, u"header_title"_s);
    QVERIFY(title && title->isElided());
    // The tooltip keeps the blank that the header puts before the title.
    QCOMPARE(title->toolTip(), u" "_s + item.name);
    auto* folder = child<ElidedLabel>(view, u"header_folder"_s);
    QVERIFY(folder && folder->isElided());
    // Gives the shared window back its size from initTestCase(), which open() passes on to the
    // next page.
    window_.resize(900, 800);
}

// An item deleted on another computer (a pass leaves it with status 3), and
// a load that fails half-way, leave the empty picture, never the item before
// with actions that work on another.
void ItemDetailViewTest::deletedOrUnreadableItemShowsTheEmptyPicture() {
    storage::ItemRecord doomed;
    doomed.classId = workFolder_;
    doomed.name = u"Doomed"_s;
    const qint64 id = addItem(doomed);
    ItemDetailView* view = open(id);
    QVERIFY(view);
    auto db = await(storage::VaultDatabase::database());
    // Written straight to the table to set up the state a pass leaves behind. The row itself
    // remains, so getItem() below can still read its guid.
    await(db->execute(u"update PassItem set Status = 3 where PassItemID = ?"_s, {id}));
    const QString guid = *await(storage::ItemStore::getItem(id))->guid;
    QSignalSpy loaded(view, &ItemDetailView::loadFinished);
    app::AppEvents::instance().fireItemsSynced({guid});
    // The event names the item on show, so the page has to load it again, and this load must end
    // without an item.
    QVERIFY(loaded.wait());
    QVERIFY(!view->shownItem());
    QVERIFY(child<QLabel>(view, u"detail_empty"_s));
    QVERIFY(!child<QWidget>(view, u"edit_item"_s));

    // No usable scratch folder while another item loads.
    QVERIFY(select(plain_));
    const QByteArray tmp = qgetenv("TMPDIR");
    QTemporaryFile blocker;
    // Opened while TMPDIR still has its old value, since the temporary file is itself created in
    // that folder.
    QVERIFY(blocker.open());
    // A path below a regular file can be neither opened nor created as a folder, whatever rights
    // the test runs with.
    qputenv("TMPDIR", blocker.fileName().toUtf8() + "/below-a-file");
    // Kept in a variable and checked later: a failed QVERIFY here would return at once and leave
    // the broken TMPDIR to the tests that follow.
    const bool loadedEmpty = select(empty_);
    // A null array means that the variable was not set, which differs from set but empty, so it is
    // removed again in that case.
    if (tmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmp);
    QVERIFY(loadedEmpty);
    QTRY_VERIFY(view->shownItem());
    QCOMPARE(view->shownItem()->id, empty_);
    QSignalSpy edit(&app::AppEvents::instance(), &app::AppEvents::EditItemRequested);
    // The id in the event shows which item the button works on: it has to be the one selected
    // last, not the one shown before it.
    QTest::mouseClick(child<QPushButton>(view, u"edit_item"_s), Qt::LeftButton);
    QVERIFY(edit.wait());
    QCOMPARE(edit.first().first().toLongLong(), empty_);
}

// The classes with Q_OBJECT are defined in this source file, so their meta-object code has to be
// included at its end, after the definitions.
QTEST_MAIN(ItemDetailViewTest)
#include "ItemDetailViewTest.moc"
