/*
 * Checks which offered locale a platform locale leads to, that the locale files have a text for
 * the keys found in the sources, and how Translations looks texts up. The key check reads the
 * source tree named by SORVEL_SOURCE_DIR and the locale files built in as Qt resources. The lookup
 * tests share one Translations instance, so each loads what it asserts on, and a changed folder
 * list is put back at the end.
 */
#include "Translations.h"
#include "Translations.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace sorvel::app;

class LocaleTest : public QObject {
    Q_OBJECT
private slots:
    void resolvesPlatformLocale_data();
    void resolvesPlatformLocale();
    void everyKeyTheCodeUsesIsInEveryLocaleFile();
    void lookupRules();
    void answersOnlyItsOwnContext();
    void notAnObjectGivesEmptyTable();
};

void LocaleTest::resolvesPlatformLocale_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ja_JP") << "ja_JP.UTF-8"
                           << "ja_JP";
    // Japanese is matched only as ja_JP: the bare language and the form with a script both fall to
    // en_US. The zh rows, by contrast, all lead to zh_CN, whatever their script or country.
    QTest::newRow("ja alone") << "ja"
                              << "en_US";
    QTest::newRow("ja_Hani_JP") << "ja_Hani_JP"
                                << "en_US";
    QTest::newRow("zh_TW") << "zh_TW"
                           << "zh_CN";
    // Hyphens separate the parts here, where the other rows use underscores.
    QTest::newRow("zh_Hant_HK") << "zh-Hant-HK"
                                << "zh_CN";
    QTest::newRow("zh") << "zh"
                        << "zh_CN";
    QTest::newRow("zh_CN") << "zh_CN.UTF-8"
                           << "zh_CN";
    QTest::newRow("fr_FR") << "fr_FR"
                           << "en_US";
    QTest::newRow("de") << "de"
                        << "en_US";
    QTest::newRow("en_GB") << "en_GB"
                           << "en_US";
    QTest::newRow("iw") << "iw_IL"
                        << "en_US";
    QTest::newRow("none") << ""
                          << "en_US";
}

void LocaleTest::resolvesPlatformLocale() {
    QFETCH(QString, platform);
    QFETCH(QString, expected);
    // Stays empty for the "none" row, so that resolveLocale is tested with no platform locale at
    // all and not with the result of parsing an empty text.
    std::optional<LocaleId> id;
    if (!platform.isEmpty())
        id = LocaleId::parse(platform);
    QCOMPARE(resolveLocale(id, offeredLocales()).name(), expected);
}

// Scans the sources for the keys the program looks up, so that a key added to
// the code without its texts fails here.
void LocaleTest::everyKeyTheCodeUsesIsInEveryLocaleFile() {
    const QString root = qEnvironmentVariable("SORVEL_SOURCE_DIR");
    QVERIFY2(!root.isEmpty(), "SORVEL_SOURCE_DIR is not set");
    // Finds calls whose sole argument is a string literal: tr("new_folder") gives new_folder,
    // while a key held in a variable is not seen. The leading \b keeps out functions whose names
    // merely end in tr.
    const QRegularExpression lookup(QStringLiteral(R"re(\b(?:tr|trKey)\(\s*"([A-Za-z0-9_]+)"\s*\))re"));
    QSet<QString> used;
    for (const QString folder : {"app", "storage", "service", "sync", "ui"}) {
        QDirIterator it(root + QLatin1Char('/') + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            for (const auto& m : lookup.globalMatch(text))
                used.insert(m.captured(1));
        }
    }
    // A wrong root folder would find no sources, and the loops below would then pass without
    // checking anything. A key known to be in use rules that out.
    QVERIFY(used.contains(QStringLiteral("start_using")));
    for (const QString locale : {"en_US", "ja_JP", "zh_CN"}) {
        QFile file(QStringLiteral(":/resource/locale/%1.json").arg(locale));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(locale));
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        // Invalid JSON ends up as an empty object, so a damaged file is reported here by its
        // locale and not as one lacking key.
        QVERIFY2(!object.isEmpty(), qPrintable(locale));
        for (const QString& key : std::as_const(used))
            QVERIFY2(object.value(key).isString() && !object.value(key).toString().isEmpty(),
                     qPrintable(locale + QStringLiteral(" lacks ") + key));
        // Looks at all texts in the file, also those whose key the scan did not find.
        for (auto it = object.begin(); it != object.end(); ++it)
            QVERIFY2(!it.value().toString().contains(QStringLiteral("%s")), qPrintable(it.key()));
    }
}

void LocaleTest::lookupRules() {
    Translations& t = Translations::instance();
    t.loadTranslations({QStringLiteral("ja"), {}, QStringLiteral("JP")});
    QVERIFY(t.size() > 50);
    // A key without a text comes back as itself, so a different result proves that the table has
    // one.
    QVERIFY(t.text(QStringLiteral("new_folder")) != QStringLiteral("new_folder"));
    // No fallback to another locale: a key the table lacks shows as itself.
    QCOMPARE(sorvel::app::tr("no_such_key_anywhere"), QStringLiteral("no_such_key_anywhere"));
    // Non-string members are used in their text form; later files replace.
    t.loadJson(R"({"n": 3, "b": true, "new_folder": "X"})");
    QCOMPARE(sorvel::app::tr("n"), QStringLiteral("3"));
    QCOMPARE(sorvel::app::tr("b"), QStringLiteral("true"));
    // loadJson adds to the table already loaded: this text came from the ja_JP file until the new
    // value replaced it.
    QCOMPARE(sorvel::app::tr("new_folder"), QStringLiteral("X"));
}

void LocaleTest::answersOnlyItsOwnContext() {
    Translations& t = Translations::instance();
    t.loadJson(R"({"Image": "Our picture"})");
    QCOMPARE(t.translate(Translations::CONTEXT, "Image"), QStringLiteral("Our picture"));
    // Qt asks an installed translator for its own texts too, under its own contexts. A null result
    // tells it that there is no translation; answering here would put the program's wording into
    // Qt's dialogs.
    for (const char* context : {"QPlatformTheme", "QFileDialog", "", static_cast<const char*>(nullptr)})
        QVERIFY2(t.translate(context, "Image").isNull(), context ? context : "no context");
}

void LocaleTest::notAnObjectGivesEmptyTable() {
    Translations& t = Translations::instance();
    t.setFolders({QStringLiteral(":/no/such/folder/")});
    t.loadTranslations({QStringLiteral("en"), {}, QStringLiteral("US")});
    // The texts loaded by earlier tests are gone too: loading a locale empties the table first,
    // even when no file is found.
    QCOMPARE(t.size(), 0);
    QCOMPARE(sorvel::app::tr("cancel"), QStringLiteral("cancel"));
    t.loadJson("[1, 2");
    QCOMPARE(t.size(), 0);
    // The instance is shared, so tests that run after this one need the real folder again.
    t.setFolders({QStringLiteral(":/resource/locale")});
}

QTEST_GUILESS_MAIN(LocaleTest)
#include "LocaleTest.moc"
