#include "VaultScreen.h"

#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "Icons.h"
#include "Notices.h"
#include "PageStack.h"
#include "SessionState.h"
#include "SorvelApp.h"
#include "StartPage.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "UpdateCheck.h"
#include "WelcomePage.h"
#include "account/AccountDialog.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcVault, "sorvel.ui")

QToolButton* toolbarButton(QWidget* parent, Symbol symbol, const QString& objectName) {
    auto* b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setIcon(symbolIcon(symbol, Qt::white, 20));
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; border-radius: 6px; }"
                                    "QToolButton:hover { background: rgba(255,255,255,0.16); }"));
    return b;
}

// A pane of fixed width with a thin separator on its right.
QWidget* sidePane(QWidget* parent, const QString& objectName, int width) {
    auto* pane = new QWidget(parent);
    pane->setObjectName(objectName);
    pane->setFixedWidth(width);
    pane->setAutoFillBackground(true);
    return pane;
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedWidth(1);
    line->setStyleSheet(QStringLiteral("background: rgba(0,0,0,0.55);"));
    return line;
}
} // namespace

VaultScreen::VaultScreen(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("VaultScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildToolbar());
    column->addWidget(buildBody(), 1);

    auto& events = app::AppEvents::instance();
    connect(&events, &app::AppEvents::ProgressNotice, this,
            [](const QString& t) { app::showProgressNotice(t); });
    connect(&events, &app::AppEvents::InfoNotice, this, [](const QString& t) { app::showCornerNotice(t); });
    connect(&events, &app::AppEvents::LockRequested, this, [this] {
        try {
            for (const QString& path :
                 {storage::AttachmentFiles::tempAudioPath(), storage::AttachmentFiles::tempImagePath()})
                if (QFile::exists(path))
                    QFile::remove(path);
        } catch (const std::exception& e) {
            // The lock goes on: the scratch folder could not even be found.
            qCWarning(lcVault) << "could not delete the scratch files:" << e.what();
        }
        app::SessionState::instance().currentUser.reset();
        close();
    });
    connect(&events, &app::AppEvents::SignOutRequested, this, &VaultScreen::close);

    syncTimer_.setInterval(kSyncIntervalMs);
    connect(&syncTimer_, &QTimer::timeout, this, [] { storage::SyncHooks::requestSync(); });
    syncTimer_.start();
    storage::SyncHooks::requestSync();
}

VaultScreen::~VaultScreen() = default;

QWidget* VaultScreen::buildToolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setFixedHeight(42);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#toolbar { background: #1A40CB; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(6);

    const auto& user = app::SessionState::instance().currentUser;
    // An "&" in the address is text, not a keyboard mnemonic.
    emailButton_ =
        new QPushButton(user ? QString(user->email).replace(u'&', QStringLiteral("&&")) : QString(), bar);
    emailButton_->setObjectName(QStringLiteral("emailButton"));
    emailButton_->setFlat(true);
    emailButton_->setCursor(Qt::PointingHandCursor);
    emailButton_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; font-size: 16px;"
                       " text-decoration: underline; border: none; padding: 4px 8px; }"));
    connect(emailButton_, &QPushButton::clicked, this, [this] { (new CurrentUserDialog(this))->present(); });
    row->addWidget(emailButton_);

    QToolButton* settings = toolbarButton(bar, Symbol::Settings, QStringLiteral("setting"));
    texts_.tooltip(settings, QString::fromLatin1(app::trKey("setting")));
    connect(settings, &QToolButton::clicked, this, &VaultScreen::openSettings);
    row->addWidget(settings);

    QToolButton* sync = toolbarButton(bar, Symbol::Sync, QStringLiteral("sync_vault"));
    texts_.tooltip(sync, QString::fromLatin1(app::trKey("sync_vault")));
    connect(sync, &QToolButton::clicked, this, [] { storage::SyncHooks::requestSync(); });
    row->addWidget(sync);

    row->addStretch(1);

    QToolButton* help = toolbarButton(bar, Symbol::Help, QStringLiteral("help"));
    texts_.tooltip(help, QString::fromLatin1(app::trKey("help")));
    connect(help, &QToolButton::clicked, this, &VaultScreen::openHelp);
    row->addWidget(help);
    return bar;
}

QWidget* VaultScreen::buildBody() {
    auto* body = new QWidget(this);
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(sidePane(body, QStringLiteral("FolderPane"), 240));
    row->addWidget(separator(body));

    auto* right = new QWidget(body);
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->setSpacing(0);
    auto* searchBar = new QWidget(right);
    searchBar->setObjectName(QStringLiteral("searchBar"));
    searchBar->setFixedHeight(42);
    auto* searchRow = new QHBoxLayout(searchBar);
    searchRow->setContentsMargins(12, 5, 12, 5);
    auto* search = new QLineEdit(searchBar);
    search->setObjectName(QStringLiteral("search"));
    search->setFixedSize(500, 32);
    search->addAction(symbolIcon(Symbol::Search, palette().color(QPalette::PlaceholderText), 16),
                      QLineEdit::LeadingPosition);
    search->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 4px; }"));
    texts_.placeholder(search, QString::fromLatin1(app::trKey("search_vault")));
    searchRow->addWidget(search);
    searchRow->addStretch(1);
    rightColumn->addWidget(searchBar);

    auto* panes = new QWidget(right);
    auto* paneRow = new QHBoxLayout(panes);
    paneRow->setContentsMargins(0, 0, 0, 0);
    paneRow->setSpacing(0);
    paneRow->addWidget(sidePane(panes, QStringLiteral("ItemListPane"), 280));
    paneRow->addWidget(separator(panes));
    auto* detail = new QWidget(panes);
    detail->setObjectName(QStringLiteral("DetailPane"));
    auto* detailColumn = new QVBoxLayout(detail);
    auto* empty = new QLabel(detail);
    empty->setObjectName(QStringLiteral("item_null"));
    empty->setPixmap(
        app::pictureAtWidth(QStringLiteral(":/resource/images/img_empty.png"), 200, devicePixelRatioF()));
    empty->setAlignment(Qt::AlignCenter);
    detailColumn->addStretch(1);
    detailColumn->addWidget(empty, 0, Qt::AlignHCenter);
    detailColumn->addSpacing(80);
    detailColumn->addStretch(1);
    paneRow->addWidget(detail, 1);
    rightColumn->addWidget(panes, 1);
    row->addWidget(right, 1);
    return body;
}

void VaultScreen::openSettings() {
    auto* app = qobject_cast<app::SorvelApp*>(window());
    if (!app)
        return;
    // Stand-in page until the settings screen exists.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("SettingsPage"));
    auto* column = new QVBoxLayout(page);
    auto* back = new QToolButton(page);
    back->setIcon(symbolIcon(Symbol::Back, palette().color(QPalette::WindowText), 20));
    back->setText(app::tr("setting"));
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, app, [app] { app->navigator()->pop(); });
    column->addWidget(back, 0, Qt::AlignLeft);
    column->addStretch(1);
    app->navigator()->push(page);
}

void VaultScreen::openHelp() {
    const auto& info = app::SessionState::instance().updateInfo;
    if (!info || !info->helpUrl || !service::UpdateCheck::isWebUrl(*info->helpUrl))
        return;
    QDesktopServices::openUrl(QUrl(*info->helpUrl));
}

void VaultScreen::close() {
    if (closing_)
        return;
    closing_ = true;
    syncTimer_.stop();
    disconnect(&app::AppEvents::instance(), nullptr, this, nullptr);
    // A pass still running reports to nobody now; its notice must not linger
    // over the sign-in page.
    app::dismissProgressNotice();
    if (auto* app = qobject_cast<app::SorvelApp*>(window())) {
        // Pops this screen and anything above it, uncovering the sign-in page.
        app->navigator()->popUntil(app->startPage());
    } else {
        hide();
        deleteLater();
    }
}

void VaultScreen::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
