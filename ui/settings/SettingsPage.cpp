/*
 * Builds the settings screen: a column of clickable rows on the left and a stack on the right that
 * shows a picture, the password health report or the import preview. Signals from those two views
 * bring the picture back or select an item in the vault and ask to leave the page. The page also
 * subscribes to application events and turns them into notices, a sync request and the export
 * dialog. Storage work runs in coroutines that nobody waits for, so code after a suspension can't
 * assume the page still exists. Two flags decide which default colour wins when the stored one
 * arrives late.
 */
#include "SettingsPage.h"

#include "AppEvents.h"
#include "AppLog.h"
#include "CsvExport.h"
#include "ExportDoneDialog.h"
#include "HealthView.h"
#include "Icons.h"
#include "ImportView.h"
#include "Notices.h"
#include "SecuritySettings.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "UpgradeDialog.h"
#include "WelcomePage.h"
#include "vault/VaultViewState.h"
#include "widgets/ColorChooser.h"
#include "widgets/ColorText.h"
#include "widgets/SplitLayout.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcSettings, "sorvel.ui")

// A row of the settings list: the whole row is one button (the title is its
// text, for the screen reader too), with room for a control at its end.
QPushButton* settingRow(QWidget* parent, const QString& objectName, QHBoxLayout** trailing) {
    // The caption stays empty here; the caller sets it, so that it can be set again when the
    // language changes.
    auto* row = new QPushButton(parent);
    row->setObjectName(objectName);
    row->setFlat(true);
    row->setCursor(Qt::PointingHandCursor);
    row->setMinimumHeight(52);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding-left: 16px; border: none;"
                                      " font-size: 15px; }"
                                      "QPushButton:hover { background: rgba(128,128,128,0.12); }"));
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(16, 0, 12, 0);
    // The stretch takes up the free width, so whatever the caller adds to trailing ends up at the
    // right edge, over the button's own left-aligned text.
    box->addStretch(1);
    *trailing = box;
    return row;
}
} // namespace

// The order of the steps matters: the rows must exist before the text binding copies their
// pointers, and the drawer button can join the bar only after the split layout, which needs both
// sides, has been built.
SettingsPage::SettingsPage(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("SettingsPage"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("settingsBar"));
    bar->setFixedHeight(48);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 12, 0);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("back"));
    back->setIcon(symbolIcon(Symbol::Back, palette().color(QPalette::WindowText), 22));
    back->setIconSize(QSize(22, 22));
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QToolButton::clicked, this, &SettingsPage::backRequested);
    barRow->addWidget(back);
    auto* title = new QLabel(bar);
    title->setObjectName(QStringLiteral("settingsTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    title->setFont(titleFont);
    texts_.text(title, QStringLiteral("setting"));
    barRow->addWidget(title, 1);

    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("settingsList"));
    list->setAutoFillBackground(true);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setSpacing(0);

    // Each settingRow call overwrites this pointer, so a row's end control has to be added before
    // the next row is made.
    QHBoxLayout* trailing = nullptr;
    auto* sync = settingRow(list, QStringLiteral("sync_vault"), &trailing);
    // Only fires the event; the SyncRequested subscription further down makes the actual request,
    // so a sync asked for elsewhere through the same event takes the same path.
    connect(sync, &QPushButton::clicked, this, [] { app::AppEvents::instance().fireSyncRequested(); });
    rows->addWidget(sync);

    auto* color = settingRow(list, QStringLiteral("default_color"), &trailing);
    paletteButton_ = new QToolButton(color);
    paletteButton_->setObjectName(QStringLiteral("defaultColorButton"));
    paletteButton_->setFixedSize(32, 32);
    paletteButton_->setAutoRaise(true);
    paletteButton_->setCursor(Qt::PointingHandCursor);
    connect(paletteButton_, &QToolButton::clicked, this, &SettingsPage::chooseDefaultColor);
    trailing->addWidget(paletteButton_);
    rows->addWidget(color);

    auto* exportRow = settingRow(list, QStringLiteral("export_text_data"), &trailing);
    connect(exportRow, &QPushButton::clicked, this, &SettingsPage::startExport);
    rows->addWidget(exportRow);

    auto* importRow = settingRow(list, QStringLiteral("import_items"), &trailing);
    connect(importRow, &QPushButton::clicked, this, &SettingsPage::chooseImportFile);
    rows->addWidget(importRow);

    auto* healthRow = settingRow(list, QStringLiteral("password_health"), &trailing);
    connect(healthRow, &QPushButton::clicked, this, &SettingsPage::showHealth);
    rows->addWidget(healthRow);

    // The account's protection: the original one offers the upgrade. Its state goes on a second
    // line: beside the title there is no room in the list's width, in any language.
    auto* protection = settingRow(list, QStringLiteral("account_protection"), &trailing);
    // Replaces the 52 pixels set by settingRow, to fit the second line.
    protection->setMinimumHeight(64);
    // Reads the session anew at each call, so it serves for the first text, a language change and
    // a finished upgrade alike. With nobody signed in, hardened is false and the row reads as the
    // original protection.
    const auto showProtection = [protection] {
        const auto& user = app::SessionState::instance().currentUser;
        const bool hardened = user && user->hardened;
        const QString state = hardened ? app::tr("protection_hardened")
                                       : app::tr("protection_original") + QStringLiteral(" · ") +
                                             app::tr("protection_upgrade");
        protection->setText(app::tr("account_protection") + u'\n' + state);
        // The spoken name puts the state after a colon instead of a line break and leaves out the
        // upgrade offer.
        protection->setAccessibleName(app::tr("account_protection") + QStringLiteral(": ") +
                                      app::tr(hardened ? "protection_hardened" : "protection_original"));
        protection->setCursor(hardened ? Qt::ArrowCursor : Qt::PointingHandCursor);
    };
    connect(protection, &QPushButton::clicked, this, [this, showProtection] {
        const auto& user = app::SessionState::instance().currentUser;
        // Judged at the click, not when the row was last painted: without a user, or once the
        // account is hardened, the row does nothing.
        if (!user || user->hardened)
            return;
        auto* dialog = new UpgradeDialog(this);
        // The row isn't told of session changes by itself, so the dialog's signal is what turns
        // its text to the hardened state.
        connect(dialog, &UpgradeDialog::upgraded, this, showProtection);
        dialog->present();
    });
    rows->addWidget(protection);

    auto* version = settingRow(list, QStringLiteral("version"), &trailing);
    auto* number = new QLabel(QStringLiteral("1.0"), version);
    number->setObjectName(QStringLiteral("versionNumber"));
    QFont numberFont = number->font();
    numberFont.setPixelSize(15);
    number->setFont(numberFont);
    trailing->addWidget(number);
    rows->addWidget(version);
    rows->addWidget(new SecuritySettings(list));
    rows->addStretch(1);

    // The captures are copies because the function outlives the constructor's local variables; a
    // reference to one of them would dangle at the next language change.
    texts_.custom([=, this] {
        // Object names double as translation keys here: the row named "sync_vault" shows the text
        // of that key, so renaming a row changes its caption too. The protection row is left out
        // because its text has two parts.
        for (QPushButton* row : {sync, color, exportRow, importRow, healthRow, version})
            row->setText(app::tr(row->objectName()));
        showProtection();
        paletteButton_->setAccessibleName(app::tr(QStringLiteral("default_color")));
        paletteButton_->setToolTip(app::tr(QStringLiteral("select_color")));
        back->setAccessibleName(app::tr(QStringLiteral("close")));
        // The number is written out both here and in the label at the row's end; the two have to
        // change together.
        version->setAccessibleName(app::tr(QStringLiteral("version")) + QStringLiteral(" 1.0"));
    });

    auto* placeholder = new QWidget;
    placeholder->setObjectName(QStringLiteral("settingsPlaceholder"));
    auto* placeholderColumn = new QVBoxLayout(placeholder);
    auto* picture = new QLabel(placeholder);
    picture->setPixmap(
        app::pictureAtWidth(QStringLiteral(":/resource/images/img_empty.png"), 200, devicePixelRatioF()));
    picture->setAlignment(Qt::AlignCenter);
    placeholderColumn->addStretch(1);
    placeholderColumn->addWidget(picture, 0, Qt::AlignHCenter);
    // Between two equal stretches these 80 pixels below the picture lift it about 40 above the
    // middle.
    placeholderColumn->addSpacing(80);
    placeholderColumn->addStretch(1);

    // The right side shows the picture until a report is asked for.
    right_ = new QStackedWidget;
    right_->addWidget(placeholder);
    health_ = new HealthView(right_);
    right_->addWidget(health_);
    import_ = new ImportView(right_);
    right_->addWidget(import_);
    // Both a completed import and one that was left end here, back at the picture.
    connect(import_, &ImportView::finished, this, [this, placeholder] { right_->setCurrentWidget(placeholder); });
    connect(health_, &HealthView::itemChosen, this, [this](qint64 folderId, qint64 itemId) {
        auto& state = VaultViewState::instance();
        // The signal carries just an id while the selection takes a whole folder record, so the
        // record is looked up first. If no folder has that id, the selection stays as it was and
        // the page stays open.
        for (const storage::FolderRecord& folder : state.folders()) {
            if (folder.id == folderId) {
                state.setSelectedFolder(folder);
                state.setSelectedItemId(itemId);
                emit backRequested();
                return;
            }
        }
    });
    split_ = new SplitLayout(list, 240, right_, this);
    QToolButton* drawer = split_->drawerButton();
    drawer->setObjectName(QStringLiteral("settingsDrawer"));
    texts_.custom([drawer] { drawer->setAccessibleName(app::tr(QStringLiteral("setting"))); });
    // The bar already holds the back button at 0 and the title at 1, so the drawer button lands
    // between them.
    barRow->insertWidget(1, drawer);
    column->addWidget(bar);
    column->addWidget(split_, 1);

    auto& events = app::AppEvents::instance();
    events.subscribe(&app::AppEvents::ProgressNotice, this,
                     [](const QString& t) { app::showProgressNotice(t); });
    events.subscribe(&app::AppEvents::InfoNotice, this, [](const QString& t) { app::showCornerNotice(t); });
    events.subscribe(&app::AppEvents::FailureNotice, this,
                     [](const QString& t) { app::showCornerFailureNotice(t); });
    events.subscribe(&app::AppEvents::SyncRequested, this, [] { storage::SyncHooks::requestSync(); });
    // The dialog depends on this event and not on startExport, which itself only opens the folder.
    events.subscribe(&app::AppEvents::ExportFinished, this,
                     [this](const QString& path) { (new ExportDoneDialog(path, this))->present(); });

    // Shows the initial colour at once; readDefaultColor paints again if it finds a stored one.
    paintPaletteButton();
    // The page is passed as a parameter because parameters are kept in the coroutine's frame,
    // whereas captures would go with the temporary lambda. The catch is needed since the task is
    // dropped and nobody else would see the exception.
    [](SettingsPage* page) -> QCoro::Task<void> {
        try {
            co_await page->readDefaultColor();
        } catch (const std::exception& e) {
            qCWarning(lcSettings) << "reading the default colour failed:" << e.what();
        }
    }(this);
}

SettingsPage::~SettingsPage() = default;

// Fetches the stored colour and shows it, unless the user has been quicker. If the read throws,
// colorRead_ stays false and the colour on show still counts as a placeholder.
QCoro::Task<void> SettingsPage::readDefaultColor() {
    QPointer<SettingsPage> self(this);
    const auto stored = co_await storage::SettingStore::getSetting(QStringLiteral("DefaultColor"));
    // The page may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self)
        co_return;
    // Set even when nothing is stored: from then on there is no unknown value to protect, and
    // closing the chooser unchanged may write its colour.
    colorRead_ = true;
    // A colour chosen while the read was under way is newer than what it read.
    if (!stored || colorChosen_)
        co_return;
    // The stored text is expected without its leading "#", which is put back for the parser.
    defaultColor_ = parseColorText(QStringLiteral("#") + *stored);
    paintPaletteButton();
}

void SettingsPage::paintPaletteButton() {
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels and drawn in logical ones: at a ratio of 2 it has 48 by
    // 48 pixels, yet the drawing below still works in 24 by 24.
    QPixmap swatch(QSize(24, 24) * ratio);
    swatch.setDevicePixelRatio(ratio);
    swatch.fill(Qt::transparent);
    QPainter p(&swatch);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.setBrush(defaultColor_);
    // The one-pixel inset leaves room for the outline, which straddles the edge from 0.5 to 23.5
    // and would otherwise be cut off.
    p.drawEllipse(QRectF(1, 1, 22, 22));
    // Ends painting before the icon takes the pixmap; the painter would otherwise stay active on
    // it until the function returns.
    p.end();
    paletteButton_->setIcon(QIcon(swatch));
    paletteButton_->setIconSize(QSize(24, 24));
    paletteButton_->setProperty("color", defaultColor_);
}

void SettingsPage::chooseDefaultColor() {
    QPointer<SettingsPage> self(this);
    const QColor opened = defaultColor_;
    // The callback holds a guarded pointer, since the page may be gone by the time the chooser
    // reports.
    ColorChooser::choose(this, defaultColor_, [self, opened](const QColor& chosen) {
        if (!self)
            return;
        // Closed unchanged before the stored colour was read: the chooser
        // showed the placeholder, which must not replace the stored value.
        if (!self->colorRead_ && chosen == opened)
            return;
        // Makes a read that is still under way discard its result. For example, if red is picked
        // before the stored blue arrives, readDefaultColor finds this flag set and red stays.
        self->colorChosen_ = true;
        self->defaultColor_ = chosen;
        self->paintPaletteButton();
        // Written at every close of the chooser, a cancel included.
        [](QString text) -> QCoro::Task<void> {
            // The text is a by-value parameter, so the write can finish without the page. A failed
            // write is only logged, and the button keeps the new colour.
            try {
                co_await storage::SettingStore::setSetting(QStringLiteral("DefaultColor"), text);
            } catch (const std::exception& e) {
                qCWarning(lcSettings) << "writing the default colour failed:" << e.what();
            }
        }(colorToText(chosen));
    });
}

void SettingsPage::showHealth() {
    right_->setCurrentWidget(health_);
    split_->closeDrawer();
    // Runs at each click, so the report is read afresh; the returned task is not awaited.
    health_->refresh();
}

void SettingsPage::chooseImportFile() {
    // Qt's own dialog, a window of this program: the file is only read, never copied.
    auto* dialog = new QFileDialog(this, app::tr(QStringLiteral("import_choose_file")),
                                   QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                                   app::tr(QStringLiteral("import_file_filter")));
    dialog->setObjectName(QStringLiteral("importFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // The dialog is made anew for each import and frees itself on closing, whether a file was
    // picked or not.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        right_->setCurrentWidget(import_);
        split_->closeDrawer();
        import_->showFile(path);
    });
    // Returns at once; the choice arrives later through fileSelected, and a cancelled dialog
    // leaves the right side as it was.
    dialog->open();
}

void SettingsPage::startExport() {
    // Runs on its own; a failure is told rather than leaving the progress notice up.
    []() -> QCoro::Task<void> {
        // Nothing in this coroutine refers to the page, so an export goes on even if the page is
        // closed meanwhile.
        try {
            const QString path = co_await storage::CsvExport::exportAllItems();
            // Opens the folder and not the file: for /home/u/out.csv that is /home/u.
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        } catch (const std::exception& e) {
            qCWarning(lcSettings) << "export failed:" << e.what();
            app::AppLog::writeLog(QStringLiteral("Export"), QString::fromUtf8(e.what()));
            app::showFailureNotice(app::tr(QStringLiteral("export_failed")));
        }
    }();
}

void SettingsPage::changeEvent(QEvent* event) {
    // Runs the registered text bindings again, which is how the captions and accessible names set
    // in the constructor follow a change of language while the page is open.
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
