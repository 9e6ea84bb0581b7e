#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QTranslator>

namespace sorvel::app {

// A locale as the platform names it, kept as written: "ja" stays without a
// country, unlike QLocale which would fill one in.
struct LocaleId {
    QString language;
    QString script;
    QString country;

    static LocaleId parse(const QString& name); // "ja_JP.UTF-8", "zh-Hant-HK", "ja_Hani_JP"
    QString name() const;                       // "ja_JP"
    bool operator==(const LocaleId&) const = default;
};

// Picks one of the offered locales for the platform locale: an exact match
// wins; any Chinese falls back to zh_CN; everything else to en_US.
LocaleId resolveLocale(const std::optional<LocaleId>& platform, const QList<LocaleId>& offered);
// The languages the program ships texts for.
const QList<LocaleId>& offeredLocales();
// The platform's preferred language, or none for the C and POSIX locales.
std::optional<LocaleId> platformLocale();

// The key -> text table of one locale, loaded from JSON resources. Installed
// as a translator so that widgets get a LanguageChange event when it reloads.
class Translations : public QTranslator {
    Q_OBJECT
public:
    static Translations& instance();

    void setFolders(const QStringList& folders) { folders_ = folders; }
    void loadTranslations(const LocaleId& locale);
    // Loads one JSON text into the table, as loadTranslations does per file.
    void loadJson(const QByteArray& json);

    QString text(const QString& key) const;
    bool contains(const QString& key) const { return table_.contains(key); }
    int size() const { return int(table_.size()); }

    // The translation context of our keys; requests of other contexts get no answer.
    static constexpr const char* CONTEXT = "sorvel";
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return table_.isEmpty(); }

private:
    Translations() = default;
    QStringList folders_{QStringLiteral(":/resource/locale")};
    QHash<QString, QString> table_;
};

// Marks a literal as a translation key that is looked up later (for example
// again after a language change), so that the key checks can find it.
constexpr const char* trKey(const char* key) {
    return key;
}

// The text of a translation key in the current locale, or the key itself.
QString tr(const QString& key);
inline QString tr(const char* key) {
    return tr(QString::fromUtf8(key));
}

} // namespace sorvel::app
