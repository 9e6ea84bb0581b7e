/*
 * Exercises the settings page and the CSV export, import and password report behind it, against a
 * real vault store. Each test signs in to an account of its own, fills it through folderNamed()
 * and item(), then clicks the page's widgets or calls the export directly, and compares stored
 * rows, file bytes and notices. Store calls return futures that await() resolves, while page
 * reactions arrive later through the event loop, which is why they are polled with QTRY macros or
 * spies. The export folder, the view state, the notice host and the language are shared by the
 * whole process, so tests reset what they touch or rely on init() to do it.
 */
#include "../../storage/TestSupport.h"
#include "AppEvents.h"
#include "CsvExport.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "Notices.h"
#include "SettingStore.h"
#include "StorageConstants.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "settings/ExportDoneDialog.h"
#include "settings/HealthView.h"
#include "settings/ImportView.h"
#include "settings/SettingsPage.h"
#include "vault/VaultViewState.h"
#include "widgets/ColorChooser.h"
#include "widgets/ColorText.h"
#include "widgets/SplitLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFuture>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtConcurrent>

#include <sys/stat.h>

using namespace sorvel;
using namespace sorvel::ui;
using sorvel::storage::CsvExport;
using sorvel::storage::test::await;

namespace {

// Catches the request to show the export folder instead of starting a file browser.
class FolderOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    // QDesktopServices calls the handler by its method name, so this has to stay invokable and
    // take a single QUrl.
    Q_INVOKABLE void open(const QUrl& url) { opened << url; }
};

// Creates the folder, then finds its id by listing the folders and taking the first one with that
// name, so names should be unique within a test. A colour, when given, is written by a second
// update. Returns -1 if the folder is not listed.
qint64 folderNamed(const QString& name, const QString& color = {}) {
    storage::FolderRecord folder;
    folder.name = name;
    await(storage::FolderStore::createFolder(folder));
    for (auto f : await(storage::FolderStore::listFolders())) {
        if (f.name != name)
            continue;
        if (!color.isEmpty()) {
            f.color = color;
            await(storage::FolderStore::updateFolder(f));
        }
        return *f.id;
    }
    return -1;
}

qint64 item(qint64 folderId, const QString& title, const QString& login, const QString& password,
            const QString& other1 = {}) {
    storage::ItemRecord record;
    record.classId = folderId;
    record.name = title;
    record.loginName = login;
    record.password = password;
    record.url = QStringLiteral("https://example.com/") + login;
    record.other1 = other1;
    await(storage::ItemStore::createItem(record, std::nullopt, std::nullopt));
    const auto all = await(storage::ItemStore::listAllItems());
    for (const auto& i : all)
        if (i.name == title)
            return *i.id;
    return -1;
}

// A file that cannot be opened yields a marker text instead of empty bytes, so it cannot pass for
// an empty file.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The folder exports are expected in. init() deletes it with everything inside before each test,
// so nothing worth keeping may be placed there.
QString documentsExports() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Sorvel");
}

} // namespace

class SettingsExportTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    void init();
    void cleanup();
    void csvBytesOfAVault_data();
    void csvBytesOfAVault();
    void fieldsAreQuotedWhereNeeded_data();
    void fieldsAreQuotedWhereNeeded();
    void emptyVaultGivesTheHeaderAlone();
    void exportFileIsPrivateAndReplacedWithinASecond();
    void failedExportLeavesNothingAndSaysSo();
    void exportFromThePageShowsTheDialog();
    void healthReportShowsWhatToFixAndLeadsToIt();
    void importPreviewsThenWritesOnce();
    void pathIsCutAtThreeLines();
    void defaultColorShownAsStored_data();
    void defaultColorShownAsStored();
    void dismissedChooserRewritesTheColor();
    void chooserBeforeTheStoredColourIsRead();
    void syncRowStartsAPass();
    void narrowWindowPutsTheListInADrawer();

private:
    // Registered as the handler for file URLs from initTestCase() to cleanupTestCase(), so it has
    // to live as long as the test object.
    FolderOpener opener_;
    int serial_ = 0;
};

void SettingsExportTest::initTestCase() {
    storage::test::initStorageTests();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener_, "open");
}

void SettingsExportTest::init() {
    // The Japanese row of csvBytesOfAVault() leaves its language loaded, and other tests compare
    // English texts.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    storage::test::signIn(QStringLiteral("export%1@example.com").arg(++serial_), QStringLiteral("pw"));
    // This call handles the folder and the next one a plain file of the same name; whichever does
    // not apply fails without harm.
    QDir(documentsExports()).removeRecursively();
    QFile::remove(documentsExports()); // what the failure test put in the folder's place
    opener_.opened.clear();
}

void SettingsExportTest::cleanup() {
    storage::test::signOut();
    // Drops the sync hooks so that those of one test are not called during the next.
    storage::SyncHooks::clear();
}

void SettingsExportTest::fieldsAreQuotedWhereNeeded_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "plain" << "plain";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("comma") << "a,b" << "\"a,b\"";
    // One quote becomes four characters: the enclosing pair, and the quote itself doubled. A field
    // is enclosed when it holds a comma, a quote or a line end, and stays as it is otherwise, even
    // when empty.
    QTest::newRow("quote alone") << "\"" << "\"\"\"\"";
    QTest::newRow("quotes at both ends") << "\"x\"" << "\"\"\"x\"\"\"";
    QTest::newRow("quotes side by side") << "a\"\"b" << "\"a\"\"\"\"b\"";
    QTest::newRow("line ends") << "a\rb\nc" << "\"a\rb\nc\"";
}

void SettingsExportTest::fieldsAreQuotedWhereNeeded() {
    QFETCH(QString, value);
    QFETCH(QString, field);
    QCOMPARE(CsvExport::csvField(value), field);
}

// Expected texts are bytes because the file is compared byte for byte, which checks the UTF-8
// encoding too. Besides the header, two words in the rows follow the language: the status of a
// trashed item and the name shown for items without a folder.
void SettingsExportTest::csvBytesOfAVault_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("trash");
    QTest::addColumn<QByteArray>("noFolder");
    QTest::newRow("English") << "en"
                             << QByteArray("Folder Icon,Folder Color,Folder Name,Icon,Color,Title,Username,"
                                           "Password,URL,Note 1,Note 2,Note 3,Status")
                             << QByteArray("Trash") << QByteArray("No Folder");
    QTest::newRow("Japanese") << "ja"
                              << QByteArray(
                                     "フォルダーのアイコン,フォルダーの色,フォルダー名,アイコン,色,タイトル,"
                                     "ユーザー名,パスワード,URL,メモ 1,メモ 2,メモ 3,状態")
                              << QByteArray("ゴミ箱") << QByteArray("フォルダーなし");
}

void SettingsExportTest::csvBytesOfAVault() {
    QFETCH(QString, language);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, trash);
    QFETCH(QByteArray, noFolder);
    app::Translations::instance().loadTranslations(language == "ja" ? app::LocaleId{"ja", {}, "JP"}
                                                                    : app::LocaleId{"en", {}, "US"});

    const qint64 work = folderNamed("Work", "FFF44336");
    const qint64 gone = folderNamed("Gone");
    item(storage::NO_FOLDER_ID, "Loose", "loose", "plain");
    item(work, "Comma", "c", "pa,ss");
    item(work, "Say \"hi\"", "q", "x");
    item(work, "Lines", "l", "y", "first\r\nsecond\nthird");
    // The first character of this title lies outside the 16-bit range and takes two QChars. The
    // icon column must hold it whole, where cutting after one QChar would give half a character.
    const qint64 old = item(work, "𝄞 Clef", "clef", "z");
    const qint64 hidden = item(gone, "Hidden", "h", "never");
    await(storage::ItemStore::trashItem(old));
    await(storage::FolderStore::deleteFolder(gone));
    // A row still naming the deleted folder, as one arriving from another
    // computer can: left out of the export.
    {
        auto db = await(storage::VaultDatabase::database());
        await(db->execute("update PassItem set PassItemClassID = ? where PassItemID = ?", {gone, hidden}));
    }
    // Lists read once, so that orders are settled as the screens would see them.
    await(storage::FolderStore::listFolders());
    for (qint64 id : {storage::NO_FOLDER_ID, work})
        await(storage::ItemStore::listItems(id));

    // The spies are attached before the export starts, since a signal emitted earlier than its spy
    // is lost.
    QSignalSpy progress(&app::AppEvents::instance(), &app::AppEvents::ProgressNotice);
    QSignalSpy finished(&app::AppEvents::instance(), &app::AppEvents::ExportFinished);
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    const QString path = await(CsvExport::exportAllItems());
    // The last announcement may come after the future has finished, so it is waited for; the other
    // two are then read from their spies.
    QTRY_COMPARE(info.count(), 1);

    // Each row has 13 fields. For "Loose" the two leading commas are the empty folder icon and
    // colour, and the four after the address leave three notes and the status empty. Icons are the
    // first character of the folder name or title. Line ends inside a note are kept as stored,
    // while rows are joined with a carriage return and line feed. The last row ends with the trash
    // word and no line end.
    const QByteArray expected =
        header + "\r\n" + ",," + noFolder + ",L,42A5F5,Loose,loose,plain,https://example.com/loose,,,,\r\n" +
        "W,FFF44336,Work,C,42A5F5,Comma,c,\"pa,ss\",https://example.com/c,,,,\r\n" +
        "W,FFF44336,Work,S,42A5F5,\"Say \"\"hi\"\"\",q,x,https://example.com/q,,,,\r\n" +
        "W,FFF44336,Work,L,42A5F5,Lines,l,y,https://example.com/l,\"first\r\nsecond\nthird\",,,\r\n" +
        "W,FFF44336,Work,𝄞,42A5F5,𝄞 Clef,clef,z,https://example.com/clef,,,," + trash;
    QCOMPARE(readAll(path), expected);
    // The name is a date and time down to the second, so two exports within one second get the
    // same path.
    QVERIFY(QFileInfo(path).fileName().contains(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.csv$")));
    QCOMPARE(QFileInfo(path).absolutePath(), documentsExports());
    // The three announcements in order.
    QCOMPARE(progress.first().first().toString(), QStringLiteral("Export all items..."));
    QCOMPARE(finished.first().first().toString(), path);
    QCOMPARE(info.first().first().toString(), QStringLiteral("Export completed."));
}

void SettingsExportTest::emptyVaultGivesTheHeaderAlone() {
    const QByteArray text = readAll(await(CsvExport::exportAllItems()));
    // No line end follows the header, because line ends stand between rows and not after them.
    QCOMPARE(text,
             QByteArray("Folder Icon,Folder Color,Folder Name,Icon,Color,Title,Username,Password,URL,Note 1,"
                        "Note 2,Note 3,Status"));
}

void SettingsExportTest::exportFileIsPrivateAndReplacedWithinASecond() {
    item(storage::NO_FOLDER_ID, "First", "a", "1");
    QString first, second;
    // Two exports within one second share the name; retry if a second boundary fell between them.
    for (int attempt = 0; attempt < 5 && (first.isEmpty() || first != second); ++attempt) {
        // Empties the folder on every attempt; otherwise files left by an attempt that crossed a
        // second boundary would spoil the count of one below.
        QDir(documentsExports()).removeRecursively();
        first = await(CsvExport::exportAllItems());
        // Added on the first attempt only, so that a retry does not store the item again.
        if (attempt == 0)
            item(storage::NO_FOLDER_ID, "Second", "b", "2");
        second = await(CsvExport::exportAllItems());
    }
    QCOMPARE(first, second);
    // Hidden files are counted as well, so a temporary file left behind would show up.
    QCOMPARE(QDir(documentsExports()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QVERIFY(readAll(second).contains("Second"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(second).constData(), &st), 0);
    // The mask drops the file type bits from the mode, leaving the permissions: read and write for
    // the owner, nothing for group and others.
    QCOMPARE(st.st_mode & 0777, 0600u);
}

void SettingsExportTest::failedExportLeavesNothingAndSaysSo() {
    item(storage::NO_FOLDER_ID, "Secret", "a", "hunter2");
    // A file where the export folder belongs: the folder cannot be made (even for root).
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir().mkpath(documents);
    QFile blocker(documentsExports());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QWidget host;
    host.resize(1200, 800);
    host.show();
    // The host is a local widget held by the notice code through a pointer, so it is taken back at
    // the end of the test before the widget is destroyed.
    app::setNoticeHost(&host);
    SettingsPage page;
    page.show();
    QSignalSpy finished(&app::AppEvents::instance(), &app::AppEvents::ExportFinished);
    QTest::mouseClick(page.findChild<QPushButton*>("export_text_data"), Qt::LeftButton);
    // The progress notice may be the first visible one for a while, so the kind is polled until
    // the failure takes its place.
    QTRY_VERIFY(!app::visibleNotices().isEmpty() &&
                app::visibleNotices().first()->kind() == app::NoticeKind::Failure);
    QCOMPARE(app::visibleNotices().first()->text(), app::tr("export_failed"));
    // Gives a late success signal time to arrive before its absence is checked.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!page.findChild<ExportDoneDialog*>());
    // The blocking file must be the only entry in the documents folder, so no partial export may
    // lie beside it either.
    QCOMPARE(QDir(documents).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{"Sorvel"});
    QVERIFY(QFileInfo(documentsExports()).isFile());
    app::setNoticeHost(nullptr);
}

void SettingsExportTest::healthReportShowsWhatToFixAndLeadsToIt() {
    const qint64 work = folderNamed("Work");
    // The four passwords cover the cases: one weak, one strong but used by two items, and one
    // strong and unique. "Bank" is therefore counted as checked but gets no row.
    item(storage::NO_FOLDER_ID, "Router", "admin", "zqxjvk");
    const qint64 shop = item(work, "Shop", "ann", "Same-Strong-Pass-42!");
    item(storage::NO_FOLDER_ID, "Mail", "ann", "Same-Strong-Pass-42!");
    item(work, "Bank", "ann", "Zq7#j3V@x!Lm9$kP");
    auto& state = VaultViewState::instance();
    // The view state is filled by hand, since no vault screen is there to load the folders. The
    // selection made from the report is read back from it below and reset at the end for later
    // tests.
    state.setFolders(await(storage::FolderStore::listFolders()));

    SettingsPage page;
    page.resize(1200, 800);
    page.show();
    QSignalSpy refreshed(page.health(), &HealthView::refreshed);
    QSignalSpy back(&page, &SettingsPage::backRequested);
    QTest::mouseClick(page.findChild<QPushButton*>("password_health"), Qt::LeftButton);
    QVERIFY(refreshed.wait());
    QVERIFY(page.health()->isVisible());
    QTreeWidget* tree = page.health()->tree();
    QStringList rows;
    // The iterator goes through parents before their children, so headings, groups and items come
    // out in the order seen on screen. The number in the reuse heading counts groups of equal
    // passwords, not items: one group of two gives (1).
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        rows << (*it)->text(0);
    QCOMPARE(rows, (QStringList{"Weak password (1)", "Router · admin", "Used by more than one item (1)",
                                "The same password in 2 items", "Mail · ann", "Shop · ann"}));
    QVERIFY(page.findChild<QLabel*>("healthSummary")->text().startsWith("4 items checked"));

    // Choosing a row selects its folder and the item, and leaves the settings.
    QTreeWidgetItem* shopRow = tree->findItems("Shop · ann", Qt::MatchExactly | Qt::MatchRecursive).first();
    tree->setCurrentItem(shopRow);
    QTest::keyClick(tree, Qt::Key_Return);
    // A double click on another row after it does not close the page twice.
    QTreeWidgetItem* mailRow = tree->findItems("Mail · ann", Qt::MatchExactly | Qt::MatchRecursive).first();
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(mailRow).center());
    // Return on "Shop" already left the page, so the double click on "Mail" must neither ask again
    // nor move the selection, which the next two checks read.
    QCOMPARE(back.size(), 1);
    QCOMPARE(state.selectedFolder()->id, work);
    QCOMPARE(state.selectedItemId(), shop);
    state.setSelectedFolder(std::nullopt);
    state.setFolders({});
}

// A file of unknown columns: the preview guesses them, names what it skips
// and the duplicates, and the import writes nothing until asked, then all.
void SettingsExportTest::importPreviewsThenWritesOnce() {
    const qint64 work = folderNamed("Work");
    // Same title, login and address as the "Mail" row of the CSV file below, but another password.
    item(work, "Mail", "ann", "x");
    QTemporaryDir dir;
    const QString bad = dir.filePath("bad.csv");
    const QString good = dir.filePath("logins.csv");
    // The bad file holds two bytes that are not valid UTF-8. The good one has a quoted note
    // running over two lines, a row matching the stored item, and a row of empty fields.
    for (const auto& [path, bytes] : {std::pair{bad, QByteArray("Name,Password\r\nBank,\xff\xfe\r\n")},
                                      std::pair{good, QByteArray("Name,Email,Pass,Website,Category,Comments\r\n"
                                                                 "Bank,ann@example.com,pw1,bank.example,Finance,\"two\r\nlines\"\r\n"
                                                                 "Mail,ann,other,https://example.com/ann,Work,\r\n"
                                                                 ",,,,,\r\n")}}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }
    storage::test::SyncRecorder recorder;
    SettingsPage page;
    page.resize(1200, 800);
    page.show();
    ImportView* view = page.importView();
    QSignalSpy previewed(view, &ImportView::previewed);
    // Opens the import dialog from the page, enters the path and waits for exactly one preview.
    // The spy is cleared afterwards, so later waits count from zero.
    const auto pick = [&](const QString& path) {
        QTest::mouseClick(page.findChild<QPushButton*>("import_items"), Qt::LeftButton);
        // Looks for a visible dialog, because one from an earlier pick may still be a child of the
        // page.
        const auto shown = [&]() -> QFileDialog* {
            for (auto* d : page.findChildren<QFileDialog*>("importFileDialog"))
                if (d->isVisible())
                    return d;
            return nullptr;
        };
        QTRY_VERIFY(shown());
        QFileDialog* chooser = shown();
        // Typed into the dialog's name field, as a user may.
        auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(previewed.size(), 1);
        previewed.clear();
    };
    const auto treeRows = [&] {
        QStringList rows;
        for (QTreeWidgetItemIterator it(view->rows()); *it; ++it)
            rows << (*it)->text(0);
        return rows;
    };

    pick(bad);
    QVERIFY(view->isVisible());
    QVERIFY2(view->findChild<QLabel*>("importSummary")->text().startsWith("This file cannot be imported:"),
             qPrintable(view->findChild<QLabel*>("importSummary")->text()));
    // A file that could not be read must leave no way to start the import.
    QVERIFY(!view->importButton()->isEnabled());

    pick(good);
    QCOMPARE(view->columnBox(storage::ImportField::Title)->currentText(), QStringLiteral("Column 1: Name"));
    QCOMPARE(view->columnBox(storage::ImportField::Folder)->currentText(), QStringLiteral("Column 5: Category"));
    // Only "Bank" counts as new: "Mail" is a duplicate and the empty row is skipped. "Work" exists
    // already, so "Finance" is the one folder to create.
    QCOMPARE(view->findChild<QLabel*>("importSummary")->text(),
             QStringLiteral("1 items to add.\n1 new folders: Finance"));
    QCOMPARE(treeRows(), (QStringList{"Rows skipped (1)", "Line 5: empty",
                                      "Duplicates, skipped unless chosen (1)",
                                      "Line 4: Mail (already in the vault)"}));
    QVERIFY(view->findChild<QLabel*>("importWarning")->isVisible());
    QCOMPARE(await(storage::ItemStore::listAllItems()).size(), 1); // nothing written yet
    QCOMPARE(recorder.syncRequests, 0);

    // Ticking the box runs the preview again, and the count goes from one item to two.
    view->duplicatesBox()->click();
    QTRY_COMPARE(previewed.size(), 1);
    QCOMPARE(view->importButton()->text(), QStringLiteral("Import 2 items"));
    QSignalSpy finished(view, &ImportView::finished);
    QTest::mouseClick(view->importButton(), Qt::LeftButton);
    QTRY_COMPARE(finished.size(), 1);
    QStringList stored;
    for (const auto& i : await(storage::ItemStore::listAllItems(storage::ItemRecord::Texts::All)))
        stored << i.name + u'/' + i.loginName + u'/' + i.password + u'/' + i.url + u'/' + i.other1;
    // Sorted so that the comparison does not depend on the order of the store. Both "Mail" items
    // are expected, since a chosen duplicate is added beside the stored one and does not replace
    // it.
    stored.sort();
    QCOMPARE(stored, (QStringList{"Bank/ann@example.com/pw1/bank.example/two\r\nlines",
                                  "Mail/ann/other/https://example.com/ann/", "Mail/ann/x/https://example.com/ann/"}));
    // One request for the whole import, although two items and a folder were written.
    QTRY_COMPARE(recorder.syncRequests, 1);
    QVERIFY(!view->isVisible());
}

void SettingsExportTest::exportFromThePageShowsTheDialog() {
    item(storage::NO_FOLDER_ID, "Only", "a", "1");
    QWidget host;
    host.resize(1200, 800);
    host.show();
    app::setNoticeHost(&host);
    SettingsPage page;
    page.show();
    QTest::mouseClick(page.findChild<QPushButton*>("export_text_data"), Qt::LeftButton);
    QTRY_VERIFY(page.findChild<ExportDoneDialog*>());
    auto* dialog = page.findChild<ExportDoneDialog*>();
    // The full path is taken from the accessible name, as the visible text may be cut to fit.
    const QString path = dialog->findChild<QLabel*>("path")->accessibleName();
    QVERIFY(QFile::exists(path));
    // The page hands the folder to the file browser.
    QCOMPARE(opener_.opened, QList<QUrl>{QUrl::fromLocalFile(documentsExports())});
    QTest::mouseClick(dialog->findChild<QToolButton*>("copyPath"), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), path);
    QTRY_COMPARE(app::visibleNotices().first()->text(), QStringLiteral("File path copied."));
    QTest::mouseClick(dialog->findChild<QPushButton*>("close"), Qt::LeftButton);
    // The dialog has to be gone from the page's children, not merely hidden.
    QTRY_VERIFY(!page.findChild<ExportDoneDialog*>());
    app::setNoticeHost(nullptr);
}

void SettingsExportTest::pathIsCutAtThreeLines() {
    const QFont font = QApplication::font();
    // 359 characters, far more than three lines of 200 pixels hold, and with runs of 40 and 300
    // letters that offer no natural place to break.
    const QString longPath = QStringLiteral("/home/someone/") + QString(40, u'x') + QStringLiteral("/") +
                             QString(300, u'y') + QStringLiteral(".csv");
    const QStringList lines = ExportDoneDialog::elideToLines(longPath, font, 200, 3).split(u'\n');
    QCOMPARE(lines.size(), 3);
    // U+2026 is the ellipsis that shows something was cut. The short path below must come back
    // unchanged, with neither an ellipsis nor a line break.
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
    const QString shortPath = QStringLiteral("/tmp/a.csv");
    QCOMPARE(ExportDoneDialog::elideToLines(shortPath, font, 200, 3), shortPath);
}

void SettingsExportTest::defaultColorShownAsStored_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QRgb>("shown");
    // Six digits are red, green and blue and get full opacity, so 42A5F5 becomes FF42A5F5. Eight
    // digits bring their own alpha in front. Text of another length, such as "123", gives a fully
    // transparent colour.
    QTest::newRow("six digits") << "42A5F5" << QRgb(0xFF42A5F5);
    QTest::newRow("eight digits") << "FFF44336" << QRgb(0xFFF44336);
    QTest::newRow("bad length") << "123" << QRgb(0x00000000);
}

void SettingsExportTest::defaultColorShownAsStored() {
    QFETCH(QString, stored);
    QFETCH(QRgb, shown);
    // Stored before the page is built, because the page reads it once on its own; the read ends
    // later, hence the polling.
    await(storage::SettingStore::setSetting("DefaultColor", stored));
    SettingsPage page;
    QTRY_COMPARE(page.defaultColor().rgba(), shown);
    QCOMPARE(page.findChild<QToolButton*>("defaultColorButton")->property("color").value<QColor>().rgba(),
             shown);
}

void SettingsExportTest::dismissedChooserRewritesTheColor() {
    storage::test::await(storage::SettingStore::setSetting("DefaultColor", "66BB6A"));
    // Reads the stored row directly: index 0 is the value, index 1 the time of its last update.
    auto stamp = [] {
        auto db = await(storage::VaultDatabase::database());
        return await(db->query(
                         "select SettingValue, LastUpdate from Setting where SettingName = 'DefaultColor'"))
            .rows.first();
    };
    const QVariantList before = stamp();
    SettingsPage page;
    page.show();
    QTRY_COMPARE(page.defaultColor().rgba(), QRgb(0xFF66BB6A));
    // Lets the clock move on, so that a rewrite gets an update time different from the first.
    QTest::qWait(20);
    QTest::mouseClick(page.findChild<QToolButton*>("defaultColorButton"), Qt::LeftButton);
    ColorChooser* chooser = nullptr;
    // The assignment inside the condition repeats the lookup at each poll until the chooser exists
    // and is visible.
    QTRY_VERIFY((chooser = page.findChild<ColorChooser*>()) && chooser->isVisible());
    QTest::keyClick(chooser, Qt::Key_Escape);
    // Closing with Escape writes the same colour again: the update time changes while the text
    // keeps its six digits and does not turn into FF66BB6A.
    QTRY_VERIFY(stamp().at(1) != before.at(1));
    QCOMPARE(stamp().at(0).toString(), QStringLiteral("66BB6A"));
    QCOMPARE(page.defaultColor().rgba(), QRgb(0xFF66BB6A));
}

// The chooser opened while a busy worker still reads the stored colour: closed
// unchanged, it must not write its placeholder over the stored value; a colour
// picked must not be painted over by the read that ends after it.
void SettingsExportTest::chooserBeforeTheStoredColourIsRead() {
    await(storage::SettingStore::setSetting("DefaultColor", "66BB6A"));
    const auto stored = [] {
        return await(storage::SettingStore::getSetting("DefaultColor")).value_or(QString());
    };
    for (const bool pick : {false, true}) {
        // Occupies the database worker for 600 ms before the page is built, so the page's own read
        // has to queue behind it.
        QFuture<void> busy =
            QtConcurrent::run(&storage::VaultDatabase::worker(), [] { QThread::msleep(600); });
        SettingsPage page;
        page.show();
        QTest::mouseClick(page.findChild<QToolButton*>("defaultColorButton"), Qt::LeftButton);
        ColorChooser* chooser = nullptr;
        QTRY_VERIFY((chooser = page.findChild<ColorChooser*>()) && chooser->isVisible());
        // Proves that the chooser was open before the read could run; on a machine too slow for
        // this the test fails here instead of passing for the wrong reason.
        QVERIFY(!busy.isFinished());
        if (pick) {
            QWidget* swatches = chooser->findChild<QWidget*>(QStringLiteral("swatches"));
            QVERIFY(swatches);
            // Moves two swatches on and accepts; the check further down makes sure this led to a
            // colour other than the stored one.
            QTest::keyClick(swatches, Qt::Key_Right);
            QTest::keyClick(swatches, Qt::Key_Right);
            QTest::keyClick(swatches, Qt::Key_Return);
        } else {
            QTest::keyClick(chooser, Qt::Key_Escape);
        }
        QTRY_VERIFY(!chooser->isVisible());
        // Remembered while the worker may still be busy, to be compared once the late read has
        // ended.
        const QColor chosen = page.defaultColor();
        if (pick)
            QVERIFY(chosen.rgba() != 0xFF66BB6A);
        busy.waitForFinished();
        // The read runs only after the worker is free and its result comes back through the event
        // loop, so both get time to happen.
        QTest::qWait(300);
        if (pick) {
            QCOMPARE(page.defaultColor(), chosen);
            // The picked colour must be both on the page and in the store, where it is written in
            // the form colorToText() gives.
            QCOMPARE(stored(), colorToText(chosen));
            QVERIFY(stored() != QStringLiteral("66BB6A"));
            await(storage::SettingStore::setSetting("DefaultColor", "66BB6A"));
        } else {
            // Closed without a choice, the chooser leaves the store alone and the page still takes
            // on the stored colour once it is read.
            QCOMPARE(stored(), QStringLiteral("66BB6A"));
            QTRY_COMPARE(page.defaultColor().rgba(), QRgb(0xFF66BB6A));
        }
    }
}

void SettingsExportTest::syncRowStartsAPass() {
    storage::test::SyncRecorder recorder;
    SettingsPage page;
    page.show();
    QTest::mouseClick(page.findChild<QPushButton*>("sync_vault"), Qt::LeftButton);
    QTRY_COMPARE(recorder.syncRequests, 1);
}

void SettingsExportTest::narrowWindowPutsTheListInADrawer() {
    SettingsPage page;
    page.resize(1200, 800);
    page.show();
    // The layout settles after the resize is handled, so it is polled; 1200 pixels keep the list
    // beside the content and 500 fold it away.
    QTRY_VERIFY(!page.split()->isNarrow());
    QVERIFY(page.findChild<QWidget*>("settingsList")->isVisible());
    page.resize(500, 700);
    QTRY_VERIFY(page.split()->isNarrow());
    QVERIFY(!page.findChild<QWidget*>("settingsList")->isVisible());
    QTest::mouseClick(page.findChild<QToolButton*>("settingsDrawer"), Qt::LeftButton);
    // In the narrow layout the list is hidden until this button brings it in.
    QTRY_VERIFY(page.findChild<QWidget*>("settingsList")->isVisible());
}

// The moc output covers both classes declared here, FolderOpener in the unnamed namespace
// included, so it must be compiled as part of this file.
QTEST_MAIN(SettingsExportTest)
#include "SettingsExportTest.moc"
