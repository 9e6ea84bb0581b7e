#pragma once

#include "Translations.h"

#include <QPalette>
#include <QTranslator>
#include <QWidget>

#include <memory>
#include <vector>

namespace sorvel::app {

class PageStack;
class StartPage;

// The application window: title, themes, locale choice and translations, and
// the root page stack whose home is StartPage.
class SorvelApp : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kSeedColor = 0xFF1A40CB;
    // The smallest window the three panes are laid out for; smaller only
    // where the screen has no room for it.
    static constexpr QSize kMinimumSize{1200, 800};
    static const QList<LocaleId>& offeredLocales();
    static QPalette themePalette(bool dark);
    // The platform locale as the platform names it, or none.
    static std::optional<LocaleId> platformLocale();

    explicit SorvelApp(QWidget* parent = nullptr);
    ~SorvelApp() override;

    PageStack* navigator() const { return navigator_; }
    StartPage* startPage() const { return startPage_; }
    LocaleId currentLocale() const { return locale_; }
    bool isDark() const { return dark_; }

    // Resolves the locale again; reloads the texts only when it changed.
    void applyPlatformLocale(const std::optional<LocaleId>& platform);
    void applyAppearance(bool dark);

    // Keeps the minimum size, and a shown window, within the screen's room.
    void fitToScreen();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void loadToolkitTranslations(const LocaleId& locale);
    bool platformPrefersDark() const;

    PageStack* navigator_ = nullptr;
    StartPage* startPage_ = nullptr;
    LocaleId locale_;
    bool localeLoaded_ = false;
    bool dark_ = false;
    bool applyingTheme_ = false;
    bool followingScreen_ = false;
    std::vector<std::unique_ptr<QTranslator>> toolkitTranslators_;
};

} // namespace sorvel::app
