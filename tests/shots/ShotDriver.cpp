// Pictures of the vault screens in the real window, for people to look at.
// Seeds an account through the service from a second data folder, as another
// computer would, then signs in here, opens the vault screen in the program's
// own window and saves one PNG per scene.
//
// Usage: sorvel_shots OUT_DIR TAG [laptop]   (service from SORVEL_SERVICE_URL
// and SORVEL_SIGNING_SECRET; language from LANG; SORVEL_APPEARANCE=dark|light).
// With "laptop", on a screen of 1366 x 768: the window as the program fits it
// there, an item with long texts, the editor and the picture dialog.

#include "AccountOps.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "PageStack.h"
#include "Screens.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SorvelApp.h"
#include "StateContainer.h"
#include "SyncEngine.h"
#include "VaultDatabase.h"
#include "StorageConstants.h"
#include "SyncStore.h"
#include "TimeStamp.h"
#include "detail/DetailPane.h"
#include "detail/HistoryDialog.h"
#include "editor/AnnotationCanvas.h"
#include "editor/AnnotationEditor.h"
#include "editor/AudioRecordDialog.h"
#include "editor/GeneratorDialog.h"
#include "editor/ImageEditDialog.h"
#include "folders/DeleteFolderDialog.h"
#include "folders/EditFolderDialog.h"
#include "items/DeleteItemDialog.h"
#include "settings/HealthView.h"
#include "settings/UpgradeDialog.h"
#include "NoticeRelay.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/SearchAllPopup.h"
#include "vault/ShortcutsDialog.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"
#include "widgets/ColorChooser.h"
#include "widgets/SplitLayout.h"

#include "../support/AwaitTask.h"
#include "../support/ClientSetup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QListWidget>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <string_view>

using namespace sorvel;
using sorvel::test::await;

namespace {

// seed() and main() sign in with the same pair from two data folders, which makes them two
// computers of one account.
const QString kEmail = QStringLiteral("ann@example.com");
const QString kPassword = QStringLiteral("Correct-Horse-9");

struct SeedItem {
    const char* folder; // empty: no folder
    const char* title;
    const char* login;
    bool trashed = false;
};

// The titles serve as keys: seed() finds the items to trash by title, and the scenes find rows by
// how a title starts. A title has to stay unique, and a rename has to be followed in the scenes,
// as for Calendar and Old intranet.
const SeedItem kItems[] = {
    {"Work", "Mail", "ann@work.example.com"},
    {"Work", "Calendar", "ann.lee"},
    {"Work", "Build server", "deploy"},
    {"Work", "Expense reports with a title long enough to be cut short", "ann.lee@finance.example.com"},
    {"Work", "VPN", "alee"},
    {"Personal", "Bank", "ann.lee.1984"},
    {"Personal", "Bakery club", "annie"},
    {"Personal", "Music", "annlee"},
    {"Family", "Router", "admin"},
    {"", "Library card", "0042-1337"},
    {"Work", "Old intranet", "ann", true},
    {"Personal", "Forum from 2009", "ann_l", true},
};

// Runs one sync pass and returns the text of the first info notice after the request, whatever it
// is about. After a minute without one the placeholder comes back, which the comparison in seed()
// takes as a failure. The spy is connected before the request, so that it listens from the start.
QString pass() {
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    sync::SyncEngine::requestSync();
    return info.wait(60000) ? info.first().first().toString() : QStringLiteral("<no notice>");
}

// Moves the program to another data folder. The vault is closed and the worker's jobs are waited
// for before the variable changes, since a job still running would otherwise straddle two folders.
// On Linux Qt reads XDG_DATA_HOME each time it is asked for the data location, so a vault opened
// later lands in the new folder.
void useDataFolder(const QString& path) {
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    qputenv("XDG_DATA_HOME", QFile::encodeName(path));
}

// The other computer: makes the account's folders and items and uploads them.
bool seed(const QString& otherData) {
    // Comes before the first account call, so that nothing of the other computer is written into
    // this program's own folder. The switch stays in force after the return; main() has to switch
    // back.
    useDataFolder(otherData);
    // One seeding per account: a later run (the other appearance) finds it made.
    const bool created =
        await(service::AccountOps::createAccount(kEmail, kPassword, QStringLiteral("horse")));
    // Signing in happens whether or not the account was just made. A false from createAccount()
    // alone does not tell an existing account from a failed call, but a service that cannot be
    // reached cannot sign anyone in, and the run ends here.
    if (await(service::AccountOps::signIn(kEmail, kPassword, true)) !=
        service::AccountOps::SignInOutcome::SignedIn)
        return false;
    if (!created)
        return true;
    const struct {
        const char* name;
        const char* color;
    } folders[] = {{"Work", "42A5F5"}, {"Personal", "66BB6A"}, {"Family", "FFA726"}, {"Archive", ""}};
    for (const auto& f : folders) {
        storage::FolderRecord folder;
        folder.name = QString::fromUtf8(f.name);
        await(storage::FolderStore::createFolder(folder));
    }
    // The ids come from reading the folders back by name, since the loop above drops what
    // createFolder() returns. A folder without an id would be entered as 0, the value that items
    // outside any folder get below.
    QHash<QString, qint64> ids;
    for (auto folder : await(storage::FolderStore::listFolders())) {
        ids.insert(folder.name, folder.id.value_or(0));
        for (const auto& f : folders)
            if (folder.name == QString::fromUtf8(f.name) && *f.color) {
                // Reached only where the first character of the colour is not the terminating
                // zero, so Work, Personal and Family are updated and Archive is left as it was
                // made.
                folder.color = QString::fromUtf8(f.color);
                await(storage::FolderStore::updateFolder(folder));
            }
    }
    int n = 0;
    for (const SeedItem& s : kItems) {
        storage::ItemRecord item;
        // An empty folder text gives 0 straight away, as for Library card. QHash::value() also
        // gives 0 for a name it does not hold, so a misspelt folder puts the item outside the
        // folders instead of failing.
        item.classId = *s.folder ? ids.value(QString::fromUtf8(s.folder)) : 0;
        item.name = QString::fromUtf8(s.title);
        item.loginName = QString::fromUtf8(s.login);
        // Numbered so that no two sample items share a password: Mail gets pw-1-Example!, and the
        // twelfth row, Forum from 2009, gets pw-12-Example!.
        item.password = QStringLiteral("pw-%1-Example!").arg(++n);
        await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    }
    for (const auto& item : await(storage::ItemStore::listAllItems()))
        for (const SeedItem& s : kItems)
            if (s.trashed && item.name == QString::fromUtf8(s.title))
                await(storage::ItemStore::trashItem(*item.id));
    // The upload pass, then every item with its colour from a few palettes.
    QTest::qWait(200);
    // The changes above may have set off a pass of their own, which the short wait gives time to
    // start. It has to end first, or pass() could take its notice for that of the pass it asks
    // for.
    while (sync::SyncEngine::isRunning())
        QTest::qWait(50);
    return pass() == app::tr("sync_done");
}

// Takes the export folder instead of starting a file browser on the virtual display.
class FileBrowserStandIn : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls this by its name, "open", through the meta-object, so the class needs
    // Q_OBJECT, the method Q_INVOKABLE and the file the moc include at its end. Renaming it means
    // changing the setUrlHandler() call too.
    Q_INVOKABLE void open(const QUrl& url) {
        std::printf("export folder %s\n", qPrintable(url.toLocalFile()));
    }
};

// Clicks the first row whose text starts with prefix and tells whether there was one. Any text
// starts with the empty text, so an empty prefix picks row 0, which the scenes use for the trash.
// Nothing scrolls here: the row has to be in view for the click to reach it.
bool clickRow(ui::TileListView* list, const QString& prefix) {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QModelIndex index = list->model()->index(r, 0);
        if (!index.data(Qt::DisplayRole).toString().startsWith(prefix))
            continue;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
        return true;
    }
    // A missing row is only reported. The callers ignore the result and go on, so the next picture
    // shows the state before.
    std::fprintf(stderr, "no row %s\n", qPrintable(prefix));
    return false;
}

// Opens a row's menu as a person would: a right click, or the three-dot button.
QMenu* openRowMenu(ui::TileListView* list, const QString& prefix, bool context) {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
        const QModelIndex index = list->model()->index(r, 0);
        if (!index.data(Qt::DisplayRole).toString().startsWith(prefix))
            continue;
        const QRect tile = list->visualRect(index);
        if (context) {
            // QTest's mouse events go straight to the widget and bring no context menu event with
            // them, so the event is built by hand, with its position both in the viewport and on
            // the screen.
            const QPoint pos = tile.center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, pos, list->viewport()->mapToGlobal(pos));
            QApplication::sendEvent(list->viewport(), &event);
        } else {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, ui::tiles::menuButtonRect(tile).center());
        }
        // By now the menu should be open and the active popup. The cast gives null when nothing
        // opened or the popup is not a menu; chooseEntry() accepts that.
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    }
    std::fprintf(stderr, "no row %s\n", qPrintable(prefix));
    return nullptr;
}

// Entries go by position, counted from 0 over all actions, separators included, so the language of
// their texts does not matter. A null menu or a position past the end does nothing. The click
// lands on the entry's rectangle, so the menu must still be open when this is called.
void chooseEntry(QMenu* menu, int entry) {
    if (menu && entry < menu->actions().size())
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(entry)).center());
}

// Gives the first visible top-level window of type T, or null. The check for visibility passes
// over dialogs that were closed but not yet deleted.
template <typename T> T* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// Buttons are found by object name, not by text, which depends on the language. A null dialog or
// an unknown name is passed over in silence, so the result of shownDialog() can be handed in
// unchecked.
void press(QWidget* dialog, const char* button) {
    if (auto* b = dialog ? dialog->findChild<QPushButton*>(QString::fromLatin1(button)) : nullptr)
        QTest::mouseClick(b, Qt::LeftButton);
}

// Waits with the event loop running, so timers, animations and repaints get their turn; a plain
// sleep would freeze the window and the picture would show the old state.
void settle(int ms = 400) {
    QTest::qWait(ms);
}

// Picks an entry of one of the annotation editor's menus.
void pickAnnotation(QWidget* dialog, const char* button, const QString& entry) {
    // Triggers the action without opening the menu. The entry has to equal the action's text in
    // full; where none does, the earlier choice stays and the next shape is drawn with it.
    if (auto* b = dialog->findChild<QPushButton*>(QString::fromLatin1(button)); b && b->menu())
        for (QAction* action : b->menu()->actions())
            if (action->text() == entry)
                action->trigger();
}

// A few shapes of every kind, drawn with the mouse over the picture.
void drawSampleAnnotations(ui::ImageEditDialog* dialog) {
    ui::AnnotationCanvas* canvas = dialog->editor()->canvas();
    // Presses at the first point, moves through the rest and releases at the last. toWidget()
    // turns each point into the canvas's own coordinates, so the numbers below do not depend on
    // how large the canvas is shown. The list must not be empty, as front() and back() need an
    // element.
    auto drag = [canvas](QList<QPointF> points) {
        QTest::mousePress(canvas, Qt::LeftButton, {}, canvas->toWidget(points.front()).toPoint());
        for (const QPointF& p : points.mid(1))
            QTest::mouseMove(canvas, canvas->toWidget(p).toPoint());
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, canvas->toWidget(points.back()).toPoint());
    };
    // The choices stay in the editor until the next call, so each use() covers the drags that
    // follow it. The size is passed as text because it is matched against a menu entry.
    auto use = [dialog](const char* tool, const char* colour, const char* size) {
        pickAnnotation(dialog, "annotation_mode", QString::fromLatin1(tool));
        pickAnnotation(dialog, "annotation_color", QString::fromLatin1(colour));
        pickAnnotation(dialog, "annotation_size", QString::fromLatin1(size));
    };
    use("Line", "Red", "2");
    drag({{60, 40}, {360, 40}});
    use("Line", "Blue", "6");
    drag({{60, 75}, {360, 95}});
    use("Rectangle", "Blue", "4");
    drag({{60, 130}, {360, 270}});
    use("Rectangle", "Green", "2");
    drag({{100, 160}, {200, 240}});
    use("Circle", "Green", "4");
    drag({{640, 170}, {720, 170}});
    use("Circle", "Black", "1");
    drag({{640, 170}, {680, 170}});
    use("Drawing", "Purple", "4");
    // A wave of 61 points: x runs from 60 to 360 in steps of 5, and y swings by 30 around 340. The
    // sine's argument runs from 0 to 10, about one and a half periods; dividing by 6.0 and not by
    // 6 keeps it from jumping in whole steps.
    QList<QPointF> wave;
    for (int i = 0; i <= 60; ++i)
        wave << QPointF(60 + 5 * i, 340 + 30 * std::sin(i / 6.0));
    drag(wave);
    use("Drawing", "Red", "8");
    drag({{480, 300}, {500, 330}, {540, 340}, {580, 320}});
    use("Arrow", "Orange", "4");
    drag({{440, 520}, {820, 380}});
    use("Arrow", "Black", "2");
    drag({{840, 470}, {620, 470}});
    use("Arrow", "Red", "2");
    drag({{300, 560}, {300, 420}});
    use("Dash line", "Black", "2");
    drag({{60, 420}, {260, 420}});
    use("Dash line", "Blue", "6");
    drag({{60, 470}, {260, 560}});
    use("Text", "Red", "2");
    QTest::mouseClick(canvas, Qt::LeftButton, {}, canvas->toWidget({430, 30}).toPoint());
    // The click should open a text box on the canvas; textBox() is null when it did not, and the
    // text is then left out. Return finishes this one, while the second text below is finished
    // with its button, so both ways are used.
    if (QLineEdit* box = canvas->textBox()) {
        QTest::keyClicks(box, QStringLiteral("Router login page"));
        QTest::keyClick(box, Qt::Key_Return);
    }
    use("Text", "Black", "6");
    QTest::mouseClick(canvas, Qt::LeftButton, {}, canvas->toWidget({430, 230}).toPoint());
    if (QLineEdit* box = canvas->textBox()) {
        QTest::keyClicks(box, QStringLiteral("Reset: hold 10 s"));
        QTest::mouseClick(canvas->findChild<QPushButton*>(QStringLiteral("annotation_text_done")),
                          Qt::LeftButton);
    }
    // No shape follows: this puts the text tool away and fixes what the pictures of the dialog
    // show as chosen.
    use("Line", "Green", "2");
}

// A picture to attach: a few shapes on a pale ground.
QByteArray samplePicture() {
    QImage image(900, 600, QImage::Format_RGB32);
    image.fill(QColor(0xE3, 0xF2, 0xFD));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x4C, 0xAF, 0x50), 12));
    painter.drawRect(120, 110, 360, 260);
    painter.setPen(QPen(QColor(0xF4, 0x43, 0x36), 12));
    painter.drawEllipse(QPoint(620, 330), 150, 150);
    // Ends the painting before the image is read for saving; a QImage should not be read while a
    // painter is active on it.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A short voice note, or none where GStreamer's AAC encoder is missing.
std::optional<QByteArray> sampleVoiceNote(const QString& folder) {
    // An empty path means the tool is not on the PATH. Each failure in this function gives
    // nullopt, and the item is then made without a voice note instead of stopping the run.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (tool.isEmpty())
        return std::nullopt;
    const QString path = folder + QStringLiteral("/note.m4a");
    QProcess gst;
    // The arguments go to the program without a shell, so "!" needs no quoting. num-buffers makes
    // the test tone end; without an end mp4mux could not finish the file, and the tool would run
    // until the wait below gives up.
    gst.start(tool, QStringList{"-q", "audiotestsrc", "num-buffers=300", "!", "audioconvert", "!", "voaacenc",
                                "!", "aacparse", "!", "mp4mux", "!", "filesink", "location=" + path});
    // The wait also gives false when the tool did not start or took over a minute; in the latter
    // case the QProcess destructor kills it on return.
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Whole-screen pictures on a laptop-sized screen: everything the program
// shows must lie on it, dialogs included.
void laptopScenes(app::SorvelApp& window, ui::VaultScreen* screen, const QString& out, const QString& tag) {
    // Takes the whole primary screen, not the window, so a dialog reaching past an edge shows as
    // cut off. A picture that cannot be written is reported and the run goes on.
    auto screenShot = [&](const char* scene) {
        settle();
        const QString file = QStringLiteral("%1/%2-%3.png").arg(out, tag, QString::fromLatin1(scene));
        if (!QGuiApplication::primaryScreen()->grabWindow(0).save(file))
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    };
    // As large as a window may be there; the program keeps it on the screen.
    window.resize(1366, 768);
    window.move(0, 0);
    settle(3500); // the corner notice slides away
    auto* folders = screen->folderPane()->list();
    auto* items = screen->itemListPane()->list();
    clickRow(folders, QStringLiteral("Work"));
    settle();
    clickRow(items, QStringLiteral("Calendar"));
    screenShot("laptop-vault");
    storage::ItemRecord item;
    for (const auto& folder : ui::VaultViewState::instance().folders())
        if (folder.name == QStringLiteral("Work"))
            item.classId = folder.id.value_or(0);
    item.name = QStringLiteral("Quarterly planning board of the regional operations team (shared with the "
                               "auditors until the end of the year)");
    item.loginName = QStringLiteral("ann.lee.operations.planning.regional@long-company-name.example.com");
    item.password = QString(QStringLiteral("Xk9#mP2$vL7!qR4&wN8*")).repeated(10);
    item.url = QStringLiteral("https://planning.operations.example.com/boards/regional/2024/quarterly/"
                              "overview?view=all&team=operations");
    item.other1 = QStringLiteral("A note long enough to need more than one line in the detail view, with "
                                 "words that go on and on past the edge of the pane.");
    // Connected before createItem(), because the signal carries the new item's id as its first
    // argument and the scenes below need it. The result of the wait is not looked at;
    // added.isEmpty() is asked where the id is used.
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    added.wait(10000);
    settle();
    clickRow(items, item.name);
    screenShot("laptop-detail-long");
    if (!added.isEmpty()) {
        // Changing the password leaves the long one behind as an earlier version, so the history
        // has something to list.
        auto stored = await(storage::ItemStore::getItem(added.first().first().toLongLong()));
        stored->password = QStringLiteral("an earlier password");
        await(storage::ItemStore::updateItem(*stored));
        settle();
        if (auto* history = screen->detailPane()->topPage()->findChild<QPushButton*>(QStringLiteral("item_history"))) {
            QTest::mouseClick(history, Qt::LeftButton);
            settle(800);
            screenShot("laptop-history");
            if (auto* dialog = screen->window()->findChild<ui::HistoryDialog*>())
                QTest::keyClick(dialog->list(), Qt::Key_Escape);
            settle(300);
        }
    }
    QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("search_all")), Qt::LeftButton);
    if (auto* popup = screen->searchAll()) {
        QTest::keyClicks(popup->field(), QStringLiteral("a"));
        settle(800);
        screenShot("laptop-search-all");
        QTest::keyClick(popup->field(), Qt::Key_Escape);
        settle(200);
    }
    // Without the id there is no editor to open, and the trash and upgrade scenes further down are
    // left out as well.
    if (added.isEmpty())
        return;
    app::AppEvents::instance().fireEditItemRequested(added.first().first().toLongLong());
    settle(1000);
    // Read after the wait, when the editor is the top page. The pointer is used until "cancel"
    // below closes that page, and not after.
    QWidget* editorPage = screen->detailPane()->topPage();
    screenShot("laptop-editor");
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("image_new")), Qt::LeftButton);
    if (auto* dialog = editorPage->findChild<ui::ImageEditDialog*>()) {
        QSignalSpy shown(dialog, &ui::ImageEditDialog::pictureShown);
        // The picture may be up before the spy is connected, and its signal would then never be
        // heard; so the state is asked first and the signal awaited only if needed. On a timeout
        // the dialog is still photographed, without the shapes.
        if (dialog->isPictureShown() || shown.wait(10000)) {
            settle();
            drawSampleAnnotations(dialog);
        }
        screenShot("laptop-image-dialog");
        press(dialog, "cancel");
        settle();
    }
    // The voice note whose copy fails: the take stays and a failure notice says so.
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("audio_new")), Qt::LeftButton);
    if (auto* dialog = editorPage->findChild<ui::AudioRecordDialog*>()) {
        auto* record = dialog->findChild<QPushButton*>(QStringLiteral("audio_record"));
        QTest::mouseClick(record, Qt::LeftButton);
        // 20 tenths are two seconds of recording. The limit of 20 seconds leaves room for a slow
        // start; if no sound comes in by then, the scene of the failed save is skipped.
        if (QTest::qWaitFor([&] { return dialog->state().tenths >= 20; }, 20000)) {
            QTest::mouseClick(record, Qt::LeftButton);
            if (QTest::qWaitFor([&] { return dialog->state().saveEnabled; }, 10000)) {
                // A folder where the copy should go makes the copy fail.
                const QString kept = storage::AttachmentFiles::tempAudioPath();
                // mkpath() cannot make a folder where a file of that name stands, so the file goes
                // first. The folder is removed again after the picture, or it would be in the way
                // of later copies to this path.
                QFile::remove(kept);
                QDir().mkpath(kept);
                press(dialog, "save");
                screenShot("laptop-audio-save-failed");
                QDir(kept).removeRecursively();
            }
        }
        press(dialog, "cancel");
        settle();
    }
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
    settle();

    // Deleting an item in the trash for good: "cancel" is the highlighted default.
    QTest::mouseClick(folders->viewport(), Qt::LeftButton, {},
                      folders->visualRect(folders->model()->index(0, 0)).center()); // the trash
    settle();
    // Old intranet is in the trash since seed(). Position 2 of its context menu opens the delete
    // dialog, which is then cancelled, so the item stays.
    chooseEntry(openRowMenu(items, QStringLiteral("Old intranet"), true), 2);
    screenShot("laptop-delete-completely");
    press(shownDialog<ui::DeleteItemDialog>(), "cancel");
    settle(200);

    // The upgrade's dialog, its long explanation on the small screen.
    QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("setting")), Qt::LeftButton);
    settle(500);
    // Searched from the window, because the settings page lies on the navigator, not inside the
    // vault screen. The pop() at the end returns to the vault.
    if (auto* protection = window.findChild<QPushButton*>(QStringLiteral("account_protection"))) {
        QTest::mouseClick(protection, Qt::LeftButton);
        settle(600);
        screenShot("laptop-upgrade");
        if (auto* dialog = window.findChild<ui::UpgradeDialog*>())
            press(dialog, "cancel");
        settle(200);
    }
    window.navigator()->pop();
    settle();
}

} // namespace

int main(int argc, char** argv) {
    // The exit code is 2 for missing arguments and 1 when SQLite, the seeding or the sign-in
    // fails. A scene that does not come up or a picture that cannot be written does not change it:
    // the run still ends in 0.
    if (argc < 3) {
        std::fprintf(stderr, "usage: sorvel_shots OUT_DIR TAG\n");
        return 2;
    }
    // Qt builds the application's data path from this name, so it is set before anything asks for
    // that path.
    QApplication::setApplicationName(QStringLiteral("Sorvel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication application(argc, argv);
    // sqlite3_config() is refused once the library is initialized, so this pair keeps its order
    // and comes before the first database is opened. In multi-thread mode SQLite does not guard a
    // single connection, which must not be used by two threads at once.
    if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK)
        return 1;
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString tag = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    service::SessionPrefs::setCredentialStoreEnabled(false);
    app::StateContainer::instance();
    ui::registerScreens();

    app::SorvelApp window;
    window.resize(1280, 860);
    window.show();
    settle();

    QTemporaryDir other;
    // Read before seed(), which overwrites the variable. Where it was not set this is empty, and
    // an empty XDG_DATA_HOME counts as unset, so the default folder is used again.
    const QByteArray ownData = qgetenv("XDG_DATA_HOME");
    if (!seed(other.path())) {
        std::fprintf(stderr, "seeding the account failed\n");
        return 1;
    }
    // Closes the other computer's vault and goes back to this one's folder before signing in, so
    // the seeded items arrive here through the service.
    useDataFolder(QString::fromLocal8Bit(ownData));
    if (await(service::AccountOps::signIn(kEmail, kPassword, true)) !=
        service::AccountOps::SignInOutcome::SignedIn)
        return 1;
    // Connected before the screen is made and pushed, so that a pass starting with it is not
    // missed.
    QSignalSpy synced(&app::AppEvents::instance(), &app::AppEvents::SyncApplied);
    auto* screen = new ui::VaultScreen;
    window.navigator()->push(screen);
    // window.grab() paints the window and its child widgets. Menus, drop-down lists and dialogs
    // that are windows of their own are not in it; the scenes with those use menuShot() or
    // screenShot().
    auto shot = [&](const char* scene) {
        settle();
        const QString file = QStringLiteral("%1/%2-%3.png").arg(out, tag, QString::fromLatin1(scene));
        if (!window.grab().save(file))
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    };
    // Waits for the first pass to bring the seeded folders and items. After 30 seconds the scenes
    // start regardless, and clickRow() then reports the rows it misses.
    synced.wait(30000);
    if (argc > 3 && QByteArray(argv[3]) == "laptop") {
        laptopScenes(window, screen, out, tag);
        storage::VaultDatabase::closeVault();
        storage::VaultDatabase::worker().waitForDone();
        return 0;
    }
    shot("vault-notice");
    settle(3500); // the corner notice slides away
    auto* folders = screen->folderPane()->list();
    auto* items = screen->itemListPane()->list();

    clickRow(folders, QStringLiteral("Work"));
    settle();
    clickRow(items, QStringLiteral("Calendar"));
    shot("vault-folder");

    // The focus mark from the keyboard: on a plain folder row beside the
    // selected one, and on the selected item row. Lists show focus only in
    // the active window, which the virtual display has no manager to give.
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        std::fprintf(stderr, "the window did not become active\n");
    // The reason tells the list that the focus came from the keyboard and not from a click.
    // Key_Down then moves on by one row, away from Work.
    folders->setFocus(Qt::TabFocusReason);
    QTest::keyClick(folders, Qt::Key_Down);
    shot("focus-folder-list");
    items->setFocus(Qt::TabFocusReason);
    shot("focus-item-list");

    auto* search = screen->findChild<QLineEdit*>(QStringLiteral("search"));
    // The filter is typed before the folder is chosen and has to hold across that change: of Bank,
    // Bakery club and Music in Personal, "Ba" fits the first two. It is cleared afterwards, since
    // the scenes that follow look for rows it would hide.
    QTest::keyClicks(search, QStringLiteral("Ba"));
    clickRow(folders, QStringLiteral("Personal"));
    shot("vault-search");
    search->clear();

    clickRow(folders, QStringLiteral("Trash").left(0)); // the first row is the trash in every language
    shot("vault-trash");

    // The folder and item menus and dialogs. Menus and dialogs are windows of
    // their own: these pictures are of the whole screen.
    auto menuShot = [&](const char* scene) {
        settle();
        const QString file = QStringLiteral("%1/%2-%3.png").arg(out, tag, QString::fromLatin1(scene));
        // Cut to the window's own 1280 x 860 from the screen's corner, so the picture fits only
        // while the window stands at (0, 0) in that size.
        const QPixmap screenPicture = QGuiApplication::primaryScreen()->grabWindow(0).copy(0, 0, 1280, 860);
        if (!screenPicture.save(file))
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    };
    // Escape goes to whichever popup is active; with none open this is just a wait. A popup left
    // open would catch the clicks meant for the next scene.
    auto closePopup = [] {
        if (QWidget* popup = QApplication::activePopupWidget())
            QTest::keyClick(popup, Qt::Key_Escape);
        settle(200);
    };

    // The search across every folder: a part of login names found in three folders.
    QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("search_all")), Qt::LeftButton);
    if (auto* popup = screen->searchAll()) {
        QTest::keyClicks(popup->field(), QStringLiteral("lee"));
        settle(800);
        menuShot("search-all");
        popup->field()->setText(QStringLiteral("zzz"));
        menuShot("search-all-none");
        QTest::keyClick(popup->field(), Qt::Key_Escape);
        settle(200);
    }
    clickRow(folders, QStringLiteral("Work"));
    openRowMenu(folders, QStringLiteral("Work"), false);
    menuShot("menu-folder-popup");
    closePopup();
    openRowMenu(folders, QStringLiteral("Work"), true);
    menuShot("menu-folder-context");
    closePopup();

    QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("new_folder")), Qt::LeftButton);
    settle(200);
    press(QApplication::activeWindow(), "create");
    menuShot("dialog-new-folder-error");
    press(QApplication::activeWindow(), "cancel");
    settle(200);

    chooseEntry(openRowMenu(folders, QStringLiteral("Work"), false), 0);
    settle();
    if (auto* edit = shownDialog<ui::EditFolderDialog>()) {
        edit->findChild<QLineEdit*>(QStringLiteral("folderName"))->clear();
        press(edit, "save");
        menuShot("dialog-edit-folder-error");
        // The trash's own name, in the running language, is a name already taken, so the second
        // error differs from that of the empty field.
        edit->findChild<QLineEdit*>(QStringLiteral("folderName"))->setText(app::tr("trash"));
        press(edit, "save");
        menuShot("dialog-edit-folder-exists");
        press(edit, "colorSquare");
        settle();
        if (auto* chooser = shownDialog<ui::ColorChooser>()) {
            QTest::keyClick(chooser->findChild<QWidget*>(QStringLiteral("swatches")), Qt::Key_Right);
            menuShot("color-chooser");
            press(chooser, "cancel");
        }
        settle(200);
        press(edit, "cancel");
    }
    settle(200);
    chooseEntry(openRowMenu(folders, QStringLiteral("Work"), true), 1);
    menuShot("dialog-delete-folder");
    // Cancelled because Work is still needed: later scenes click it, type it into the editor and
    // put items into it.
    press(shownDialog<ui::DeleteFolderDialog>(), "cancel");
    settle(200);

    QTest::mouseClick(folders->viewport(), Qt::LeftButton, {},
                      folders->visualRect(folders->model()->index(0, 0)).center()); // the trash
    settle();
    openRowMenu(items, QStringLiteral("Old intranet"), false);
    menuShot("menu-trash-item-popup");
    closePopup();
    // The pointer is kept because this menu serves twice: it is photographed open, and then its
    // entry at position 2 is clicked.
    QMenu* trashMenu = openRowMenu(items, QStringLiteral("Old intranet"), true);
    menuShot("menu-trash-item-context");
    chooseEntry(trashMenu, 2);
    menuShot("dialog-delete-item");
    press(shownDialog<ui::DeleteItemDialog>(), "cancel");
    settle(200);

    // The list of keyboard shortcuts, opened with F1 as a keyboard user would.
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        std::fprintf(stderr, "the window did not become active\n");
    items->setFocus(Qt::TabFocusReason);
    QTest::keyClick(items, Qt::Key_F1);
    menuShot("dialog-shortcuts");
    if (auto* keysDialog = shownDialog<ui::ShortcutsDialog>())
        QTest::keyClick(keysDialog, Qt::Key_Escape);
    settle(200);

    // The item editor: a new item saved too early, then a full item with its
    // drop-downs open. The drop-down lists are windows of their own, so these
    // pictures come from the screen.
    auto screenShot = [&](const char* scene) {
        settle();
        const QString file = QStringLiteral("%1/%2-%3.png").arg(out, tag, QString::fromLatin1(scene));
        // Cuts out the window at its real position, unlike menuShot(), so it also fits when the
        // window is not in the corner. A popup reaching past the window's edge is cut off there.
        if (!window.screen()
                 ->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                 .save(file))
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    };
    clickRow(folders, QStringLiteral("Work"));
    settle();
    QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("new_item")), Qt::LeftButton);
    settle();
    QWidget* editorPage = screen->detailPane()->topPage();
    // Saving with nothing filled in stops at the folder. Once the folder is given, the same button
    // stops at the title, so the two errors come in two pictures.
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("save")), Qt::LeftButton);
    shot("editor-new-folder-error");
    auto* folderBox = editorPage->findChild<QComboBox*>(QStringLiteral("folder_box"));
    folderBox->setFocus();
    QTest::keyClicks(folderBox->lineEdit(), QStringLiteral("Work"));
    // Typing can open a completion list, and an open popup would swallow the click on "save"; it
    // is hidden first.
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->hide();
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("save")), Qt::LeftButton);
    shot("editor-new-title-error");
    // The password generator over the editor: a window of its own, so from the screen.
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("generate_password")), Qt::LeftButton);
    if (auto* generator = shownDialog<ui::GeneratorDialog>()) {
        screenShot("editor-generator");
        if (auto* words = generator->findChild<QRadioButton*>(QStringLiteral("mode_words")))
            words->click();
        screenShot("editor-generator-words");
        // Takes the generated password over into the editor. The editor is then cancelled, so
        // nothing is stored; editorPage and folderBox must not be used after that and are read
        // again for the next item.
        press(generator, "use_password");
        settle(200);
        shot("editor-generated");
    }
    QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
    settle();

    storage::ItemRecord full;
    for (const auto& folder : ui::VaultViewState::instance().folders())
        if (folder.name == QStringLiteral("Work"))
            full.classId = folder.id.value_or(0);
    full.name = QStringLiteral("Home router");
    full.loginName = QStringLiteral("admin");
    full.password = QStringLiteral("Tr0ub4dor&3-router");
    full.url = QStringLiteral("http://192.168.1.1");
    full.other1 = QStringLiteral("Wi-Fi: ann-home-5G");
    full.other2 = QStringLiteral("Guest network on weekends only");
    // The third note mixes plain lines with an otpauth address, from whose key the detail view
    // makes the one-time code. With period=30 the code changes every 30 seconds, so that picture
    // differs from run to run.
    full.other3 = QStringLiteral("Bought 2021\nWarranty until 2024\n"
                                 "otpauth://totp/Router:ann?secret=JBFHX9CSUMMI2IFV&period=30");
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    await(storage::ItemStore::createItem(full, samplePicture(), sampleVoiceNote(other.path())));
    if (added.wait(10000)) {
        settle();
        app::AppEvents::instance().fireEditItemRequested(added.first().first().toLongLong());
        settle(1000);
        editorPage = screen->detailPane()->topPage();
        shot("editor-edit");
        folderBox = editorPage->findChild<QComboBox*>(QStringLiteral("folder_box"));
        folderBox->showPopup();
        screenShot("editor-edit-folders");
        folderBox->hidePopup();
        auto* titleBox = editorPage->findChild<QComboBox*>(QStringLiteral("title_box"));
        titleBox->showPopup();
        screenShot("editor-edit-titles");
        titleBox->hidePopup();
        if (auto* scroll = editorPage->findChild<QScrollArea*>(QStringLiteral("editor_scroll")))
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        shot("editor-edit-attachments");

        // The picture dialog with shapes of every kind, then its tool and
        // colour menus open. Menus are windows of their own: from the screen.
        QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("image_edit")), Qt::LeftButton);
        if (auto* dialog = editorPage->findChild<ui::ImageEditDialog*>()) {
            QSignalSpy shown(dialog, &ui::ImageEditDialog::pictureShown);
            if (dialog->isPictureShown() || shown.wait(10000)) {
                settle();
                drawSampleAnnotations(dialog);
                auto dialogShot = [&](const char* scene) {
                    settle();
                    const QString file =
                        QStringLiteral("%1/%2-%3.png").arg(out, tag, QString::fromLatin1(scene));
                    // Four pixels of margin, but 220 on the right, which leaves room for the menus
                    // opened below.
                    const QRect area = dialog->frameGeometry().adjusted(-4, -4, 220, 4);
                    if (!dialog->screen()
                             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .save(file))
                        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                };
                dialogShot("image-dialog");
                for (const char* menuName : {"annotation_mode", "annotation_color", "annotation_size"}) {
                    auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(menuName));
                    // popup() returns at once, while exec() would hold up the run until the menu
                    // closed. (0, height) is just under the button's left corner, so the menu
                    // opens right below it.
                    button->menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
                    // The std::string_view makes this a comparison of texts; two const char
                    // pointers would be compared by address.
                    dialogShot(menuName == std::string_view("annotation_mode")    ? "image-dialog-mode-menu"
                               : menuName == std::string_view("annotation_color") ? "image-dialog-color-menu"
                                                                                  : "image-dialog-size-menu");
                    button->menu()->hide();
                }
                QSignalSpy edited(&app::AppEvents::instance(), &app::AppEvents::ImageEdited);
                press(dialog, "save");
                edited.wait(10000);
                shot("editor-edit-picture-drawn");
            }
        }

        // The recording dialog before, during and after a take, from the
        // virtual microphone scripts/screenshots starts.
        QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("audio_edit")), Qt::LeftButton);
        if (auto* dialog = editorPage->findChild<ui::AudioRecordDialog*>()) {
            auto dialogShot = [&](const char* scene) {
                settle();
                const QString file = QStringLiteral("%1/%2-%3.png").arg(out, tag, QString::fromLatin1(scene));
                const QRect area = dialog->frameGeometry().adjusted(-40, -40, 40, 40);
                if (!dialog->screen()
                         ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                         .save(file))
                    std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            };
            dialogShot("audio-dialog");
            auto* record = dialog->findChild<QPushButton*>(QStringLiteral("audio_record"));
            QTest::mouseClick(record, Qt::LeftButton);
            // 75 tenths are seven and a half seconds of recording. The same button starts and
            // stops the take, and saving becomes possible some time after the stop, hence the
            // second wait.
            if (QTest::qWaitFor([&] { return dialog->state().tenths >= 75; }, 20000)) {
                dialogShot("audio-dialog-recording");
                QTest::mouseClick(record, Qt::LeftButton);
                if (QTest::qWaitFor([&] { return dialog->state().saveEnabled; }, 10000))
                    dialogShot("audio-dialog-recorded");
            } else {
                std::fprintf(stderr, "no take: is there a microphone?\n");
            }
            press(dialog, "cancel");
            settle();
        }
        QTest::mouseClick(editorPage->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
        settle();
        // Its detail, with the one-time code of the key in its third note.
        clickRow(items, QStringLiteral("Home router"));
        settle(1000);
        if (auto* scroll = screen->detailPane()->topPage()->findChild<QScrollArea*>())
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
        shot("detail-code");
    }

    // An item whose values are far longer than the pane: they wrap, the names
    // in the header end in "…", and every button stays in sight.
    {
        storage::ItemRecord longItem;
        longItem.classId = full.classId;
        longItem.name = QStringLiteral("A title long enough to be cut short in the header of the detail ") +
                        QString(60, u'x');
        longItem.loginName =
            QStringLiteral("ann.lee.with.a.very.long.login.name@accounts.example.com") + QString(60, u'y');
        // Runs of one letter have no place to break, so they must wrap inside the word: 200
        // letters here, 160 in the address and 150 in the note.
        longItem.password = QString(200, u'p');
        longItem.url = QStringLiteral("https://example.com/") + QString(160, u'u');
        longItem.other1 = QStringLiteral("A note with words, then one very long word: ") + QString(150, u'n');
        QSignalSpy longAdded(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
        await(storage::ItemStore::createItem(longItem, std::nullopt, std::nullopt));
        if (longAdded.wait(10000)) {
            settle();
            screen->itemListPane()->selectItem(longAdded.first().first().toLongLong());
            settle(800);
            if (auto* toggle = screen->detailPane()->topPage()->findChild<QToolButton*>(
                    QStringLiteral("toggle_password")))
                QTest::mouseClick(toggle, Qt::LeftButton);
            shot("detail-long");
            // Its history, after two edits: the versions and the chosen one's long values.
            const qint64 longId = longAdded.first().first().toLongLong();
            for (const char* password : {"second password", "third password"}) {
                // Read afresh in each round, so the second edit builds on the first: the name ends
                // in "(edited) (edited)", and each update leaves an earlier version behind.
                auto stored = await(storage::ItemStore::getItem(longId));
                stored->password = QString::fromLatin1(password);
                stored->name += QStringLiteral(" (edited)");
                await(storage::ItemStore::updateItem(*stored));
            }
            app::AppEvents::instance().fireItemUpdated();
            settle(800);
            if (auto* history = screen->detailPane()->topPage()->findChild<QPushButton*>(QStringLiteral("item_history"))) {
                QTest::mouseClick(history, Qt::LeftButton);
                settle(800);
                menuShot("history");
                if (auto* dialog = screen->window()->findChild<ui::HistoryDialog*>()) {
                    dialog->list()->setCurrentRow(1);
                    menuShot("history-older");
                    QTest::keyClick(dialog->list(), Qt::Key_Escape);
                }
                settle(300);
            }
            // Deleted on another computer: the trash lists it for restoring.
            const storage::QueryResult row = await(await(storage::VaultDatabase::database())
                                                       ->query(QStringLiteral(
                                                                   "select PassItemGUID, PassItemName, "
                                                                   "PassItemLoginName, PassItemPassword, "
                                                                   "PassItemURL, PassItemOther1 from PassItem "
                                                                   "where PassItemID = ?"),
                                                               {longId}));
            // Built like a row that a sync pass brings. at(0) to at(5) follow the order of the
            // columns in the select, so the two have to change together. The values are passed on
            // as the table holds them, and the guid ties the row to the stored item.
            storage::SyncItemRow gone;
            gone.guid = row.rows.first().at(0).toString();
            gone.name = row.rows.first().at(1);
            gone.loginName = row.rows.first().at(2);
            gone.password = row.rows.first().at(3);
            gone.url = row.rows.first().at(4);
            gone.other1 = row.rows.first().at(5);
            gone.status = storage::STATUS_DELETED;
            gone.lastUpdate = storage::TimeStamp::now();
            await(storage::SyncStore::upsertItems({gone}));
            // The row went straight into the store, so the screens are told in the way a finished
            // pass tells them.
            app::AppEvents::instance().fireSyncApplied();
            clickRow(screen->folderPane()->list(), QStringLiteral("Trash").left(0));
            settle(500);
            if (auto* deleted = screen->itemListPane()->findChild<QPushButton*>(QStringLiteral("deleted_elsewhere"))) {
                shot("vault-trash-deleted-elsewhere");
                QTest::mouseClick(deleted, Qt::LeftButton);
                settle(800);
                menuShot("deleted-elsewhere");
                if (auto* dialog = screen->window()->findChild<ui::DeletedElsewhereDialog*>())
                    QTest::keyClick(dialog->list(), Qt::Key_Escape);
                settle(300);
            }
        }
    }

    // A pass that cannot reach the service: the corner notice tells a failure.
    {
        // Kept for putting the service back below: the upgrade, and the pass that gets its token
        // refused, need it again.
        const QByteArray serviceUrl = qgetenv("SORVEL_SERVICE_URL");
        const QByteArray secret = qgetenv("SORVEL_SIGNING_SECRET");
        test::pointClientAt(QStringLiteral("http://127.0.0.1:9/"), secret);
        QSignalSpy failed(&app::AppEvents::instance(), &app::AppEvents::FailureNotice);
        // A pass still under way has to end first, so that the request below starts a new one with
        // the address that is not the service's.
        while (sync::SyncEngine::isRunning())
            settle(100);
        sync::SyncEngine::requestSync();
        if (failed.wait(30000)) {
            settle(300);
            shot("notice-sync-failed");
        }
        test::pointClientAt(QString::fromUtf8(serviceUrl), secret);
        settle(3000);
    }

    // A narrow window (the program's own minimum forbids it; this shows the drawer layout).
    window.setMinimumSize(0, 0);
    // Takes effect only because the minimum was lifted before; a widget is not resized below its
    // minimum.
    window.resize(560, 860);
    settle();
    shot("vault-narrow");
    QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("foldersDrawer")), Qt::LeftButton);
    shot("vault-narrow-folders");
    clickRow(folders, QStringLiteral("Work"));
    shot("vault-narrow-items");

    // The settings page, wide and narrow, and the export's dialog.
    window.resize(1280, 860);
    settle();
    QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("setting")), Qt::LeftButton);
    shot("settings");
    // The upgrade to hardened protection: what it does, a wrong password, then done. The scenes
    // after it show a hardened account.
    if (auto* protection = window.findChild<QPushButton*>(QStringLiteral("account_protection"))) {
        QTest::mouseClick(protection, Qt::LeftButton);
        settle(600);
        menuShot("settings-upgrade");
        if (auto* dialog = window.findChild<ui::UpgradeDialog*>()) {
            if (auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("upgradePassword"))) {
                // Return sends the wrong password, and the dialog stays open with the error. The
                // field is cleared before the right one is typed, which would otherwise be
                // appended.
                QTest::keyClicks(password, QStringLiteral("not my password"));
                QTest::keyClick(password, Qt::Key_Return);
                menuShot("settings-upgrade-wrong");
                password->clear();
                QTest::keyClicks(password, kPassword);
                QTest::keyClick(password, Qt::Key_Return);
                // Kept short to catch the upgrade at work: with the 400 ms that menuShot() waits
                // itself, the picture is taken about 550 ms after Return.
                settle(150);
                menuShot("settings-upgrade-running");
                // The dialog goes when the upgrade is done. 300 rounds of 100 ms give it about 30
                // seconds, and the loop ends early once the dialog is gone.
                for (int i = 0; i < 300 && window.findChild<ui::UpgradeDialog*>(); ++i)
                    settle(100);
            }
        }
        shot("settings-hardened");
    }
    // Two items sharing a weak password, for the health report to find.
    for (const char* title : {"Garage door", "Old tablet"}) {
        storage::ItemRecord weak;
        weak.name = QString::fromUtf8(title);
        weak.loginName = QStringLiteral("ann");
        weak.password = QStringLiteral("summer");
        await(storage::ItemStore::createItem(weak, std::nullopt, std::nullopt));
    }
    if (auto* health = window.findChild<ui::HealthView*>()) {
        // Connected before the click that opens the report, so that its signal is not missed.
        QSignalSpy refreshed(health, &ui::HealthView::refreshed);
        QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("password_health")), Qt::LeftButton);
        refreshed.wait(10000);
        shot("settings-health");
    }
    // The import preview of a file with columns of its own: what each holds,
    // a row skipped, a duplicate of an item of the vault.
    {
        QTemporaryDir csvDir;
        const QString csv = csvDir.filePath(QStringLiteral("passwords-export.csv"));
        QFile file(csv);
        if (file.open(QIODevice::WriteOnly)) {
            // Mail with its login matches the first sample item, which makes it the duplicate; the
            // row of commas alone is the one skipped. The last row has a long title and folder
            // name to show how the preview copes with them.
            file.write("Name,Email,Pass,Website,Category,Comments\r\n"
                       "Dentist,ann.lee@example.com,Tooth-42!,dentist.example,Health,\r\n"
                       "Gym,annlee,Lift-Heavy-7,gym.example,Health,Locker 12\r\n"
                       "Mail,ann@work.example.com,x,,Work,\r\n"
                       ",,,,,\r\n"
                       "Quarterly planning board of the regional operations team,ann,p,,Work with a folder name long "
                       "enough to wrap,\r\n");
            file.close();
        }
        QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("import_items")), Qt::LeftButton);
        settle(800);
        // Choosers that are hidden are passed over, as more than one may exist under this name.
        // fileNameEdit is the name Qt gives the field in its own file dialog; a chooser of the
        // desktop would have no such child.
        for (auto* chooser : window.findChildren<QFileDialog*>(QStringLiteral("importFileDialog"))) {
            if (!chooser->isVisible())
                continue;
            if (auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                name->setText(csv);
                QTest::keyClick(name, Qt::Key_Return);
            }
        }
        settle(1500);
        shot("settings-import");
        if (auto* cancel = window.findChild<QPushButton*>(QStringLiteral("importCancel")))
            QTest::mouseClick(cancel, Qt::LeftButton);
    }
    window.resize(560, 860);
    settle();
    if (auto* drawer = window.findChild<QToolButton*>(QStringLiteral("settingsDrawer")))
        QTest::mouseClick(drawer, Qt::LeftButton);
    shot("settings-narrow");
    window.resize(1280, 860);
    settle();
    FileBrowserStandIn noBrowser;
    // noBrowser has to live until unsetUrlHandler() below. Until then a file address that is
    // opened through QDesktopServices ends up in its open().
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &noBrowser, "open");
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("export_text_data")), Qt::LeftButton);
    settle(1500);
    if (QWidget* dialog = QApplication::activeModalWidget()) {
        const QString file = QStringLiteral("%1/%2-export-dialog.png").arg(out, tag);
        QScreen* screenOfWindow = window.screen();
        screenOfWindow->grabWindow(0, window.x(), window.y(), window.width(), window.height()).save(file);
        dialog->close();
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    // The service no longer takes the session's token: the vault locks and says why.
    window.navigator()->pop(); // the settings page
    settle();
    // 64 letters take the place of the real token, so the service refuses the next request. This
    // comes last because nothing that needs the session works from here on.
    app::SessionState::instance().sessionToken = QString(64, u'a');
    QSignalSpy locked(&app::AppEvents::instance(), &app::AppEvents::LockRequested);
    // A pass begun earlier may still carry the real token, so it ends before the new one is asked
    // for.
    while (sync::SyncEngine::isRunning())
        settle(100);
    sync::SyncEngine::requestSync();
    if (locked.wait(30000)) {
        settle(500);
        shot("session-ended-lock");
        // The same lock after an upgrade on another computer says so.
        app::showFailureNotice(app::tr("protection_changed"));
        settle(500);
        shot("protection-changed-lock");
    }

    // The same order as in useDataFolder(): the vault is closed, then the worker finishes its jobs
    // while the application object still exists.
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    return 0;
}

#include "ShotDriver.moc"
