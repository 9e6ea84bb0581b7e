/*
 * Chooses a locale and answers text lookups from JSON files. platformLocale() parses what the
 * system reports, and resolveLocale() narrows it to a locale the program has texts for.
 * loadTranslations() then fills table_ from each folder in turn, later folders overriding earlier
 * ones. Both text() and translate() read that table but differ on a missing key: the first returns
 * the key itself, the second a null string.
 */
#include "Translations.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcTr, "sorvel.app")

// Deprecated ISO 639 codes and their current replacements, from the IANA
// language subtag registry. None of them becomes "zh".
QString canonicalLanguage(const QString& code) {
    static const QHash<QString, QString> replaced{
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    const QString lower = code.toLower();
    // The lower-cased code is also the default, so "IW" gives "he" and "JA" gives "ja".
    return replaced.value(lower, lower);
}
} // namespace

LocaleId LocaleId::parse(const QString& raw) {
    LocaleId id;
    // Drops the encoding and modifier of a POSIX name: "zh_CN.UTF-8@x" leaves "zh_CN". If nothing
    // remains, the language stays empty, which platformLocale() takes as no locale.
    QString name = raw.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QStringList parts = name.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return id;
    id.language = parts[0].toLower();
    for (int i = 1; i < parts.size(); ++i) {
        // The first fitting part wins and a script counts only before the country. "zh-hans-cn"
        // gives zh, Hans, CN, and "es-419" gives the country 419; parts that fit neither form are
        // ignored.
        const QString& p = parts[i];
        if (p.size() == 4 && id.script.isEmpty() && id.country.isEmpty())
            id.script = p.left(1).toUpper() + p.mid(1).toLower();
        else if (id.country.isEmpty() && (p.size() == 2 || (p.size() == 3 && p[0].isDigit())))
            id.country = p.toUpper();
    }
    return id;
}

QString LocaleId::name() const {
    QString n = language;
    if (!script.isEmpty())
        n += QLatin1Char('_') + script;
    if (!country.isEmpty())
        n += QLatin1Char('_') + country;
    return n;
}

const QList<LocaleId>& offeredLocales() {
    static const QList<LocaleId> locales{
        {QStringLiteral("en"), {}, QStringLiteral("US")},
        {QStringLiteral("ja"), {}, QStringLiteral("JP")},
        {QStringLiteral("zh"), {}, QStringLiteral("CN")},
    };
    return locales;
}

std::optional<LocaleId> platformLocale() {
    // uiLanguages keeps the platform's own spelling ("ja" stays "ja"), where
    // QLocale::name() would fill in a default country.
    const QStringList languages = QLocale::system().uiLanguages();
    const QString raw = languages.isEmpty() ? QLocale::system().name() : languages.first();
    const LocaleId id = LocaleId::parse(raw);
    // "C" and "POSIX" name no human language. parse() has lower-cased them and cut off any
    // encoding, so "C.UTF-8" is caught as well.
    if (id.language.isEmpty() || id.language == QLatin1String("c") || id.language == QLatin1String("posix"))
        return std::nullopt;
    return id;
}

LocaleId resolveLocale(const std::optional<LocaleId>& platform, const QList<LocaleId>& offered) {
    if (platform && offered.contains(*platform))
        return *platform;
    // This and the Chinese fallback below are fixed values, not looked up in the offered list; a
    // change to offeredLocales() has to be matched here.
    const LocaleId english{QStringLiteral("en"), {}, QStringLiteral("US")};
    if (!platform)
        return english;
    // Chinese of any region or script ends up here, so zh_TW resolves to zh_CN, while fr_FR falls
    // through to en_US.
    if (canonicalLanguage(platform->language) == QLatin1String("zh"))
        return LocaleId{QStringLiteral("zh"), {}, QStringLiteral("CN")};
    return english;
}

Translations& Translations::instance() {
    static auto* translations = new Translations;
    return *translations;
}

void Translations::loadTranslations(const LocaleId& locale) {
    // Emptied first so that no text of the previous locale survives, even for keys the new files
    // lack.
    table_.clear();
    for (QString folder : folders_) {
        if (folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        // The script takes no part in the file name: zh_Hans_CN would read zh_CN.json.
        const QString path = folder + QLatin1Char('/') + locale.language + QLatin1Char('_') + locale.country +
                             QStringLiteral(".json");
        QFile file(path);
        QByteArray text;
        if (file.open(QIODevice::ReadOnly))
            text = file.readAll();
        else
            qCWarning(lcTr) << "cannot read" << path << file.errorString();
        qCDebug(lcTr).noquote() << "Loaded " + path;
        // An unreadable file arrives as empty text, which loadJson() rejects, so entries from
        // earlier folders stay and the loop goes on.
        loadJson(text);
    }
}

void Translations::loadJson(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Catches text that does not parse as well as valid JSON with another top level, such as an
    // array.
    if (!doc.isObject()) {
        qCWarning(lcTr).noquote() << "locale file is not a JSON object:" << error.errorString();
        return;
    }
    const QJsonObject object = doc.object();
    // QJsonObject iterates in key order, not file order; later folders still
    // replace earlier ones, which is what the order matters for.
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Keys are unique within a QJsonObject, so this reports a key that an earlier load already
        // put in the table; the insert below then replaces its text.
        if (table_.contains(it.key()))
            qCWarning(lcTr).noquote() << "Duplicated Key: \"" + it.key() + "\"";
        // Values that are not strings are turned into text rather than skipped. Numbers get
        // QString::number()'s default six significant digits: 1.50 becomes "1.5" and 1234567
        // becomes "1.23457e+06".
        const QJsonValue v = it.value();
        QString value;
        if (v.isString())
            value = v.toString();
        else if (v.isDouble())
            value = QString::number(v.toDouble());
        else if (v.isBool())
            value = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (v.isNull())
            value = QStringLiteral("null");
        else if (v.isArray())
            value = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
        else
            value = QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        table_.insert(it.key(), value);
    }
}

QString Translations::text(const QString& key) const {
    const auto it = table_.constFind(key);
    // A missing translation shows up on screen as its key, not as a blank.
    return it == table_.constEnd() ? key : *it;
}

QString Translations::translate(const char* context, const char* sourceText, const char*, int) const {
    // Only our own context answers: the toolkit asks with its own contexts for
    // texts that may happen to equal one of our keys ("Image"). Anything else
    // falls through to the toolkit's translators and finally to the source text.
    if (!context || qstrcmp(context, CONTEXT) != 0)
        return {};
    const auto it = table_.constFind(QString::fromUtf8(sourceText));
    // Null, not merely empty: Qt goes on to the next translator only for a null string. Returning
    // the key, as text() does, would end the search.
    return it == table_.constEnd() ? QString() : *it;
}

QString tr(const QString& key) {
    return Translations::instance().text(key);
}

} // namespace sorvel::app
