#include "CliRunner.h"

#include "CsvExport.h"
#include "FieldCipher.h"
#include "PasswordStrength.h"
#include "SecurityPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "Translations.h"

#include <QJsonObject>

namespace sorvel::cli {

QCoro::Task<int> Runner::exportCsv() {
    co_await openVault();
    progress(QStringLiteral("Exporting..."));
    int leftOut = 0;
    const QString path = co_await storage::CsvExport::exportAllItems(inv_.value("--output"), &leftOut);
    if (leftOut > 0)
        warn(QStringLiteral("warning: %1 items could not be decrypted with this master password and are not in the "
                            "file")
                 .arg(leftOut));
    if (inv_.global.json)
        printJson(QJsonObject{{"path", path}});
    else
        printLine(path);
    co_return EXIT_OK;
}

int Runner::strength() {
    const std::optional<QString> line = nextStdinLine();
    if (!line)
        throw CliExit{EXIT_USAGE, QStringLiteral("no password on standard input")};
    const double estimate = passwords::PasswordStrength::estimate(*line);
    const quint32 argb = passwords::PasswordStrength::display(estimate).argb;
    const QString color = argb == passwords::PasswordStrength::GREEN    ? QStringLiteral("green")
                          : argb == passwords::PasswordStrength::YELLOW ? QStringLiteral("yellow")
                                                                        : QStringLiteral("red");
    if (inv_.global.json)
        printJson(QJsonObject{{"estimate", estimate}, {"color", color}});
    else
        printLine(QString::number(estimate, 'f', 6) + u' ' + color);
    return EXIT_OK;
}

QCoro::Task<int> Runner::setting() {
    static const QStringList readable{"DefaultColor",       "PasswordHint",    "Version",     "Rule",
                                      "Conflict",           "IsLocalPassword", "IsFastLogin", "AutoDestruct",
                                      "AutoDestruct_Times", "LastBackupTime"};
    const QString name = arg(0);
    if (app::SecurityPrefs::names().contains(name)) {
        // This computer's guards: kept outside the vault, but changed only by its owner.
        co_await openVault();
        if (command() == u"setting get") {
            const QString value = app::SecurityPrefs::get(name).value_or(QString());
            if (inv_.global.json)
                printJson(QJsonObject{{"name", name}, {"value", value}});
            else
                printLine(value);
            co_return EXIT_OK;
        }
        if (const auto error = app::SecurityPrefs::set(name, arg(1)))
            throw CliExit{EXIT_USAGE, *error};
        co_return EXIT_OK;
    }
    // The master password's digest stays inside the vault.
    if (!readable.contains(name))
        throw CliExit{EXIT_USAGE, QStringLiteral("no setting %1").arg(name)};
    co_await openVault();
    const QString email = app::SessionState::instance().currentUser->email;
    if (command() == u"setting get") {
        std::optional<QString> value = co_await storage::SettingStore::getSetting(name);
        if (value && name == u"PasswordHint")
            value = value->isEmpty() ? QString() : storage::FieldCipher::decryptText(*value, email);
        if (inv_.global.json)
            printJson(QJsonObject{{"name", name}, {"value", value ? QJsonValue(*value) : QJsonValue()}});
        else
            printLine(value.value_or(QString()));
        co_return EXIT_OK;
    }
    if (name != u"DefaultColor")
        throw CliExit{EXIT_FAILED, QStringLiteral("%1 cannot be changed here").arg(name)};
    co_await storage::SettingStore::setSetting(name, validColor(arg(1)));
    co_return EXIT_OK;
}

} // namespace sorvel::cli
