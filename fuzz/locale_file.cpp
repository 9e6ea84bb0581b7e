// One locale file as Translations loads it: any bytes, valid JSON or not, give a table (perhaps
// empty) and a message, never a crash. The same bytes are also read as a platform locale name.
#include "Translations.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

using sorvel::app::LocaleId;
using sorvel::app::Translations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        // The loader reports bad files on the debug console; a million reports would only slow the run.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        Translations::instance().setFolders({});
        return true;
    }();
    (void)quiet;
    const QByteArray json(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size));
    auto& translations = Translations::instance();
    // With no folders, loading a locale only empties the table.
    translations.loadTranslations(LocaleId{});
    translations.loadJson(json);
    translations.loadJson(json); // every key now a duplicate
    (void)translations.text(QStringLiteral("cancel"));
    (void)translations.translate(Translations::CONTEXT, "cancel");
    const LocaleId id = LocaleId::parse(QString::fromUtf8(json));
    (void)sorvel::app::resolveLocale(id, sorvel::app::offeredLocales());
    (void)id.name();
    return 0;
}
