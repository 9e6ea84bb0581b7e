/*
 * Builds the main window and keeps it in step with the platform's locale, light or dark look and
 * screen size. The constructor sets the style, palette and texts before it builds the page stack
 * with StartPage at the bottom. Later changes arrive through changeEvent(), which passes them to
 * applyPlatformLocale() and applyAppearance(), and through the screen signals connected in
 * showEvent(), which run fitToScreen(). The palette and the translators belong to the whole
 * application, so changes here reach every widget.
 */
#include "SorvelApp.h"

#include "AppEvents.h"
#include "Notices.h"
#include "PageStack.h"
#include "ScreenFit.h"
#include "StartPage.h"

#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace sorvel::app {

const QList<LocaleId>& SorvelApp::offeredLocales() {
    // The qualified name picks the free function; a plain call would find this member again and
    // recurse without end.
    return app::offeredLocales();
}

std::optional<LocaleId> SorvelApp::platformLocale() {
    return app::platformLocale();
}

// Builds the whole palette for one look from fixed greys and the seed colour. In both branches the
// Disabled entries must come last, because setColor() without a group sets the role for all groups
// and would overwrite them.
QPalette SorvelApp::themePalette(bool dark) {
    const QColor seed = QColor::fromRgba(kSeedColor);
    QPalette p;
    if (!dark) {
        const QColor window(0xF4, 0xF5, 0xFA), base(Qt::white), text(0x1B, 0x1B, 0x21);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, QColor(0xEC, 0xEE, 0xF8));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(0xE9, 0xEC, 0xF8));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::Highlight, seed);
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::Link, seed);
        p.setColor(QPalette::PlaceholderText, QColor(0x76, 0x77, 0x80));
        p.setColor(QPalette::ToolTipBase, QColor(0x30, 0x31, 0x38));
        p.setColor(QPalette::ToolTipText, Qt::white);
        p.setColor(QPalette::Mid, QColor(0xC5, 0xC8, 0xD6));
        p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA0, 0xA2, 0xAC));
        p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA2, 0xAC));
        p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xA0, 0xA2, 0xAC));
    } else {
        const QColor window(0x1A, 0x1B, 0x21), base(0x12, 0x13, 0x18), text(0xE4, 0xE5, 0xEE);
        // lighter() multiplies the brightness: the seed's 203 times 1.9 goes past 255, and Qt
        // takes the excess off the saturation, which leaves a paler blue for links on the dark
        // base.
        const QColor accent = seed.lighter(190);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, QColor(0x22, 0x24, 0x2C));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(0x2A, 0x2D, 0x3A));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::Highlight, seed.lighter(130));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::Link, accent);
        p.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x90, 0x9A));
        p.setColor(QPalette::ToolTipBase, QColor(0xE4, 0xE5, 0xEE));
        p.setColor(QPalette::ToolTipText, QColor(0x1A, 0x1B, 0x21));
        p.setColor(QPalette::Mid, QColor(0x44, 0x46, 0x52));
        p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6A, 0x6C, 0x76));
        p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6A, 0x6C, 0x76));
        p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6A, 0x6C, 0x76));
    }
    return p;
}

SorvelApp::SorvelApp(QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(QStringLiteral("Sorvel"));
    // The window is not visible yet, so only the minimum size is set here; showEvent() fits the
    // window itself.
    fitToScreen();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    applyAppearance(platformPrefersDark());

    Translations::instance().setFolders({QStringLiteral(":/resource/locale")});
    // Comes before the pages are built, since WelcomePage fetches its button text in its
    // constructor.
    applyPlatformLocale(platformLocale());

    // Prints service errors to the debug output; StartPage subscribes on its own to log and show
    // them.
    AppEvents::instance().subscribe(&AppEvents::ServiceError, this, [](int, const QString& text) {
        qDebug().noquote() << text + QStringLiteral("----");
    });

    navigator_ = new PageStack(this);
    startPage_ = new StartPage(navigator_);
    navigator_->push(startPage_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigator_);
    // Notices become children of this window and not of a page, so they outlive a page change.
    setNoticeHost(this);
}

SorvelApp::~SorvelApp() {
    // The host is cleared only if it is still this window, so that a host set later by another
    // window is kept.
    if (noticeHost() == this)
        setNoticeHost(nullptr);
    // The Translations instance outlives the window, so it has to be taken out of the application
    // by hand.
    QCoreApplication::removeTranslator(&Translations::instance());
}

// Swaps Qt's own translations for those of the locale: "de" loads qtbase_de, while "zh" has to
// become zh_CN to match the name of Qt's file. A set that does not load is skipped, and its texts
// stay in Qt's source language. The application keeps only pointers to installed translators, so
// toolkitTranslators_ must own them while they are in use.
void SorvelApp::loadToolkitTranslations(const LocaleId& locale) {
    for (auto& t : toolkitTranslators_)
        QCoreApplication::removeTranslator(t.get());
    toolkitTranslators_.clear();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QString suffix = locale.language == QLatin1String("zh") ? QStringLiteral("zh_CN") : locale.language;
    // The toolkit's own texts for its standard controls and dialogs, and for
    // its media controls.
    for (const char* set : {"qtbase_", "qtmultimedia_"}) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(QString::fromLatin1(set) + suffix, folder)) {
            QCoreApplication::installTranslator(translator.get());
            toolkitTranslators_.push_back(std::move(translator));
        }
    }
}

void SorvelApp::applyPlatformLocale(const std::optional<LocaleId>& platform) {
    const LocaleId resolved = resolveLocale(platform, offeredLocales());
    // localeLoaded_ forces the first load even if the resolved locale equals the
    // default-constructed locale_.
    if (localeLoaded_ && resolved == locale_)
        return;
    locale_ = resolved;
    localeLoaded_ = true;
    QLocale::setDefault(QLocale(resolved.name()));
    loadToolkitTranslations(resolved);
    // Reinstalling sends LanguageChange to every widget, which makes the
    // pages fetch their texts again.
    QCoreApplication::removeTranslator(&Translations::instance());
    Translations::instance().loadTranslations(resolved);
    // Qt searches the translator installed last first, so the program's own texts take precedence
    // over the toolkit's.
    QCoreApplication::installTranslator(&Translations::instance());
}

bool SorvelApp::platformPrefersDark() const {
    // Exactly "dark" or "light" decides the look, whatever the platform says; with other values,
    // such as "Dark", or none, the platform's palette is read.
    const QByteArray forced = qgetenv("SORVEL_APPEARANCE");
    if (forced == "dark")
        return true;
    if (forced == "light")
        return false;
    // Our own palette hides the platform's; a default-constructed palette
    // brings the platform's back for a moment so that we can read it.
    const QPalette ours = QApplication::palette();
    QApplication::setPalette(QPalette());
    // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
    const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
    QApplication::setPalette(ours);
    return dark;
}

void SorvelApp::applyAppearance(bool dark) {
    dark_ = dark;
    // Setting the palette can itself bring a ThemeChange; the flag makes changeEvent() ignore
    // those that arrive during the call.
    applyingTheme_ = true;
    QApplication::setPalette(themePalette(dark));
    applyingTheme_ = false;
}

void SorvelApp::fitToScreen() {
    // 1200 x 800 is larger than a 1366 x 768 laptop leaves: the window must
    // still fit there, with its title bar on the screen.
    const QSize room = roomForContent(this);
    // Lowered before the resize below, which could not go under the old minimum. Without a known
    // room the full minimum stays.
    setMinimumSize(room.isEmpty() ? kMinimumSize : kMinimumSize.boundedTo(room));
    if (!isVisible() || isMaximized() || isFullScreen())
        return;
    const QRect frame = frameGeometry();
    const QRect fitted = fitInto(frame, availableArea(this));
    if (fitted == frame)
        return;
    // resize() takes the content size, but the fitted size includes the frame, so the frame is
    // taken off: with a 30 pixel title bar, a frame cut to 728 high leaves 698 for the content.
    // move() places the frame, so its corner needs no correction.
    resize(fitted.size() - (frame.size() - size()));
    move(fitted.topLeft());
}

void SorvelApp::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitToScreen();
    // The window system tells the frame's size a moment after the window shows.
    QTimer::singleShot(0, this, &SorvelApp::fitToScreen);
    // The flag keeps later shows from connecting again; Qt::UniqueConnection cannot do that for a
    // lambda. It does work for the member slot below, so going back to an earlier screen adds no
    // second connection.
    if (!followingScreen_ && windowHandle()) {
        followingScreen_ = true;
        const auto follow = [this](QScreen* screen) {
            if (screen)
                connect(screen, &QScreen::availableGeometryChanged, this, &SorvelApp::fitToScreen,
                        Qt::UniqueConnection);
            fitToScreen();
        };
        connect(windowHandle(), &QWindow::screenChanged, this, follow);
        follow(windowHandle()->screen());
    }
}

void SorvelApp::changeEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::LocaleChange:
        applyPlatformLocale(platformLocale());
        break;
    case QEvent::ThemeChange:
        if (!applyingTheme_) {
            const bool dark = platformPrefersDark();
            // Skips the work when the look is the same, for instance when SORVEL_APPEARANCE fixes
            // it.
            if (dark != dark_)
                applyAppearance(dark);
        }
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

} // namespace sorvel::app
