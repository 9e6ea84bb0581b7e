/*
 * Opens the client's pages, dialogs and menus one at a time and checks that controls have an
 * accessible name and that visible buttons do not share one. Each data row starts with a fresh
 * account, home directory, folder and item made by init, then opens the vault screen with that
 * item shown, and only then the widget under test. The helpers walk the accessibility tree from
 * that widget and return descriptions of offending controls, which become the failure message. The
 * local service process is started once and shared by the rows.
 */
#include "../../support/AwaitTask.h"
#include "../../support/ClientSetup.h"
#include "../../support/ServiceProcess.h"
#include "../../support/VaultFlow.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "Notices.h"
#include "SessionState.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "account/AccountDialog.h"
#include "account/SignInPage.h"
#include "account/UpdateDialog.h"
#include "detail/DetailPane.h"
#include "editor/AudioRecordDialog.h"
#include "editor/ImageEditDialog.h"
#include "folders/DeleteFolderDialog.h"
#include "folders/EditFolderDialog.h"
#include "folders/FolderMenu.h"
#include "folders/NewFolderDialog.h"
#include "items/DeleteItemDialog.h"
#include "items/ItemMenu.h"
#include "settings/ExportDoneDialog.h"
#include "settings/SettingsPage.h"
#include "vault/FolderPane.h"
#include "vault/ItemListPane.h"
#include "vault/ShortcutsDialog.h"
#include "vault/TileList.h"
#include "vault/VaultScreen.h"
#include "vault/VaultViewState.h"
#include "widgets/ColorChooser.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <functional>
#include <memory>

using namespace sorvel;
using namespace sorvel::ui;
using sorvel::test::await;
using sorvel::test::clickRow;

namespace {

VaultViewState& state() {
    return VaultViewState::instance();
}

// Decides which nodes must have a name. Roles that are listed count at once, even for a disabled
// widget; other roles, such as plain text, fall through to the focus check below.
bool interactive(QAccessibleInterface* iface) {
    switch (iface->role()) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::MenuItem:
    case QAccessible::PageTab:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::Link:
    case QAccessible::ProgressBar:
    case QAccessible::Dialog:
    case QAccessible::PopupMenu:
        return true;
    default:
        break;
    }
    // A widget of our own that takes the keyboard is a control whatever role it says.
    auto* widget = qobject_cast<QWidget*>(iface->object());
    // Nodes without a QObject, such as rows of a list, give a null widget and end here as not
    // interactive. Scroll bars are left out even if they accept focus.
    return widget && widget->focusPolicy() != Qt::NoFocus && widget->isEnabled() &&
           iface->role() != QAccessible::ScrollBar;
}

// Every control under root that a screen reader could only call by its kind.
// Controls out of sight within shown (a toolkit's hidden corner button) are
// left out; hidden panels are walked each from its own top.
void collectUnnamed(QAccessibleInterface* iface, QWidget* shownIn, QStringList& out, int depth = 0) {
    // The null test covers objects without an accessible interface, and the depth limit of 40 ends
    // the walk should a tree be very deep or loop back on itself.
    if (!iface || depth > 40)
        return;
    // Returning here drops the whole subtree. The top of the walk is exempt, because a hidden
    // panel is passed as its own shownIn and would otherwise be skipped at once.
    if (auto* widget = qobject_cast<QWidget*>(iface->object());
        widget && widget != shownIn && !widget->isVisibleTo(shownIn))
        return;
    // Trimming makes a name of blanks count as missing.
    if (interactive(iface) && iface->text(QAccessible::Name).trimmed().isEmpty()) {
        QObject* object = iface->object();
        // Gives entries such as "QPushButton#save (role 2b)", with the role in hexadecimal. Nodes
        // without a QObject are reported as "row".
        QString where = object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("row");
        if (object && !object->objectName().isEmpty())
            where += u'#' + object->objectName();
        out << QStringLiteral("%1 (role %2)").arg(where).arg(int(iface->role()), 0, 16);
    }
    for (int i = 0; i < iface->childCount(); ++i)
        collectUnnamed(iface->child(i), shownIn, out, depth + 1);
}

// Widgets the accessible tree leaves out while hidden: walked one by one.
QStringList unnamedControls(QWidget* root) {
    // First walks what can be seen from root, then the panels hidden inside it. Root must be shown
    // by now, since a direct child's parent is root itself and is tested for visibility too.
    QStringList out;
    collectUnnamed(QAccessible::queryAccessibleInterface(root), root, out);
    // Panels waiting their turn (the other steps of the sign-in page).
    const QList<QWidget*> hidden = root->findChildren<QWidget*>();
    // Starts only at the top of a hidden branch: if panel A is hidden and holds panel B, B's
    // parent is not visible and B is no starting point. Hidden widgets without child widgets are
    // passed over.
    for (QWidget* w : hidden)
        if (!w->isVisibleTo(root) && w->parentWidget() && w->parentWidget()->isVisibleTo(root) &&
            !w->findChildren<QWidget*>().isEmpty())
            collectUnnamed(QAccessible::queryAccessibleInterface(w), w, out);
    // Unnamed controls of the same class, role and object name merge into one entry, so the list
    // tells kinds of offenders, not their number.
    out.removeDuplicates();
    return out;
}

// Visible buttons that share a name: a screen reader could not tell them apart.
QStringList buttonsNamedAlike(QWidget* root) {
    // The first button with a name is only remembered; each later one is reported with its object
    // name. With three buttons named alike, the second and third appear in the result.
    QStringList seen, twice;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        // Buttons in hidden panels do not clash with visible ones, and check boxes are exempt from
        // the comparison.
        if (!b->isVisibleTo(root) || qobject_cast<QCheckBox*>(b))
            continue;
        const QString name = QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
        if (seen.contains(name))
            twice << name + u'#' + b->objectName();
        seen << name;
    }
    twice.removeDuplicates();
    return twice;
}

template <typename T> T* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// Writes a small one-colour PNG for the picture dialog to open. The fill is needed because a new
// QImage starts with undefined pixels.
QString writePicture(const QString& folder) {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString path = folder + QStringLiteral("/picture.png");
    picture.save(path);
    return path;
}

} // namespace

class AccessibleNamesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyControlHasAName_data();
    void everyControlHasAName();

private:
    test::ServiceProcess service_;
    // Holds the home directories of the rows. It is declared before home_, so it is destroyed
    // after it.
    QTemporaryDir base_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<VaultScreen> screen_;
    // Both ids are set by init for each row and are used to open the dialogs that work on an
    // existing folder or item.
    qint64 folderId_ = -1;
    qint64 itemId_ = -1;
    // Counts up per row to give each account its own address, as the service keeps running between
    // rows.
    int serial_ = 0;

    void openScreenWithShownItem();
};

void AccessibleNamesTest::initTestCase() {
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    // SQLite accepts this setting only before it is initialised, so it comes ahead of anything
    // that opens a database. In this mode a connection must not be used by two threads at once.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    QVERIFY(service_.start());
    // Needs the running service, whose address and secret the client takes over for the calls in
    // init.
    test::pointClientAt(service_.url(), test::ServiceProcess::kSecret);
}

// Runs before each data row, not just once. The order matters: the account must exist before
// signing in, and the folder must exist before the item that refers to it.
void AccessibleNamesTest::init() {
    // Dropping the old directory removes its files before the next one is made under base_.
    home_.reset();
    home_ = std::make_unique<QTemporaryDir>(base_.path() + QStringLiteral("/home-XXXXXX"));
    const QString email = QStringLiteral("names%1@example.com").arg(++serial_);
    QVERIFY(await(service::AccountOps::createAccount(email, "correct horse", "")));
    // Both variables point into this row's home before signing in, so paths taken from them
    // afterwards do not reach the user's own data or another row's.
    qputenv("XDG_DATA_HOME", home_->path().toUtf8());
    qputenv("TMPDIR", home_->path().toUtf8());
    QCOMPARE(await(service::AccountOps::signIn(email, "correct horse", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    storage::SyncHooks::clear();
    folderId_ = test::createFolderNamed(QStringLiteral("Work"));
    // The spy must exist before createItem runs, or a signal sent while awaiting it would be
    // missed.
    QSignalSpy added(&app::AppEvents::instance(), &app::AppEvents::ItemAdded);
    storage::ItemRecord item;
    item.name = QStringLiteral("Mail");
    item.classId = folderId_;
    item.loginName = QStringLiteral("ann@example.com");
    item.password = QStringLiteral("Tr0ub4dor&3");
    item.url = QStringLiteral("https://mail.example.com");
    await(storage::ItemStore::createItem(item, std::nullopt, std::nullopt));
    // The signal may already have arrived during the await; waiting for another would then time
    // out, so the count is looked at first.
    QVERIFY(added.count() || added.wait());
    itemId_ = added.first().first().toLongLong();
}

// Closes leftover dialogs and menus before the screen that is parent to many of them is destroyed.
// The vault is released last, once the screen no longer shows it.
void AccessibleNamesTest::cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w != screen_.get())
            w->close();
    screen_.reset();
    QVERIFY(test::releaseVault());
}

// Brings the screen to a known state: folder Work selected, item Mail shown in the detail pane.
// The lists fill while the event loop runs, so each click waits for the rows it needs.
void AccessibleNamesTest::openScreenWithShownItem() {
    screen_ = std::make_unique<VaultScreen>();
    screen_->resize(1200, 800);
    screen_->show();
    app::setNoticeHost(screen_.get());
    QTRY_VERIFY(screen_->folderPane()->list()->model()->rowCount() >= 3);
    QVERIFY(clickRow(screen_->folderPane()->list(), QStringLiteral("Work")));
    // Waits for the one item of Work; clicking earlier could meet a list that has not been filled
    // yet.
    QTRY_COMPARE(screen_->itemListPane()->list()->model()->rowCount(), 1);
    QVERIFY(clickRow(screen_->itemListPane()->list(), QStringLiteral("Mail")));
    QTRY_COMPARE(screen_->detailPane()->currentPage(), QStringLiteral("item_detail"));
}

// Each text doubles as the key of the open map in the test, so a new screen needs an entry in both
// places; a row without one makes open.at throw.
void AccessibleNamesTest::everyControlHasAName_data() {
    QTest::addColumn<QString>("screen");
    for (const char* screen : {"sign-in and lock pages", "vault screen with a shown item", "new item editor",
                               "item editor", "settings page", "account dialog", "sign-out dialog",
                               "new folder dialog", "edit folder dialog", "colour chooser", "delete folder dialog",
                               "delete item dialog", "recording dialog", "picture dialog", "export done dialog",
                               "update dialog", "keyboard shortcuts", "folder menu", "item menu"})
        QTest::newRow(screen) << QString::fromLatin1(screen);
}

// A screen reader names each control by its accessible name; one without
// would be read out as "button" or "password text" alone.
void AccessibleNamesTest::everyControlHasAName() {
    QFETCH(QString, screen);
    openScreenWithShownItem();
    QWidget* parent = screen_.get();
    // Relies on the click on Work above, as value() needs a selected folder. The menus take whole
    // records, while the dialogs take only ids.
    const storage::FolderRecord folder = state().selectedFolder().value();
    storage::ItemRecord item;
    for (const auto& i : state().items())
        if (i.id == itemId_)
            item = i;
    // Maps each row to a function rather than a widget, so only the one under test is built. What
    // it returns is the root of the walk.
    const std::map<QString, std::function<QWidget*()>> open = {
        {"sign-in and lock pages",
         [&]() -> QWidget* {
             auto* page = new SignInPage(parent);
             page->setAttribute(Qt::WA_DeleteOnClose);
             return page;
         }},
        {"vault screen with a shown item", [&]() -> QWidget* { return screen_.get(); }},
        {"new item editor",
         [&]() -> QWidget* {
             // The editor opens inside the vault screen, so the whole screen is returned and its
             // other panes are checked along with it.
             screen_->detailPane()->showNewItem();
             return screen_.get();
         }},
        {"item editor",
         [&]() -> QWidget* {
             screen_->detailPane()->openEditorFor();
             return screen_.get();
         }},
        {"settings page",
         [&]() -> QWidget* {
             // Has no parent, so the screen's destruction would not free it; it is deleted when
             // cleanup closes it.
             auto* page = new SettingsPage;
             page->setAttribute(Qt::WA_DeleteOnClose);
             page->show();
             return page;
         }},
        {"account dialog", [&]() -> QWidget* { return new CurrentUserDialog(parent); }},
        {"sign-out dialog", [&]() -> QWidget* { return new SignOutDialog(parent); }},
        {"new folder dialog", [&]() -> QWidget* { return new NewFolderDialog(parent); }},
        {"edit folder dialog", [&]() -> QWidget* { return new EditFolderDialog(folderId_, parent); }},
        {"colour chooser", [&]() -> QWidget* { return new ColorChooser(QColor(Qt::red), parent); }},
        {"delete folder dialog", [&]() -> QWidget* { return new DeleteFolderDialog(folderId_, parent); }},
        {"delete item dialog", [&]() -> QWidget* { return new DeleteItemDialog(itemId_, parent); }},
        {"recording dialog", [&]() -> QWidget* { return new AudioRecordDialog(parent); }},
        {"picture dialog", [&]() -> QWidget* { return new ImageEditDialog(writePicture(home_->path()), parent); }},
        {"export done dialog",
         [&]() -> QWidget* { return new ExportDoneDialog(home_->path() + QStringLiteral("/export.csv"), parent); }},
        {"update dialog",
         [&]() -> QWidget* {
             app::VersionInfo info;
             info.version = QStringLiteral("9.9.9");
             info.upgradeUrl = QStringLiteral("https://example.com/get");
             return new UpdateDialog(info, parent);
         }},
        {"keyboard shortcuts", [&]() -> QWidget* { return new ShortcutsDialog(parent); }},
        {"folder menu",
         [&]() -> QWidget* { return FolderMenu::open(folder, MenuKind::Popup, parent->mapToGlobal(QPoint(100, 100)), parent); }},
        {"item menu",
         [&]() -> QWidget* { return ItemMenu::open(item, MenuKind::Popup, parent->mapToGlobal(QPoint(300, 100)), parent); }},
    };
    QWidget* root = open.at(screen)();
    QVERIFY(root);
    // Dialog frames are opened through present(); other widgets are shown only if their function
    // has not already done so, as the menus and the settings page have.
    if (auto* dialog = qobject_cast<DialogFrame*>(root))
        dialog->present();
    else if (!root->isVisible())
        root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    // Gives the event loop a little more time after the window is exposed, so that work queued on
    // showing can finish before the tree is read.
    QTest::qWait(50);
    // The window itself needs a name too. A failure here ends the test before the check below, so
    // the message already carries the unnamed controls.
    if (qobject_cast<QDialog*>(root) || qobject_cast<QMenu*>(root))
        QVERIFY2(!QAccessible::queryAccessibleInterface(root)->text(QAccessible::Name).isEmpty(),
                 qPrintable(QStringLiteral("a window without a name; ") + unnamedControls(root).join(u';')));
    const QStringList unnamed = unnamedControls(root);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
    const QStringList twice = buttonsNamedAlike(root);
    QVERIFY2(twice.isEmpty(), qPrintable(twice.join(QStringLiteral("; "))));
}

// Widgets need a full QApplication, which this main creates.
QTEST_MAIN(AccessibleNamesTest)
#include "AccessibleNamesTest.moc"
