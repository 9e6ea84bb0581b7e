/*
 * Exports the vault, rates a password, audits the stored ones, generates new ones and reads or
 * changes settings. Whatever needs vault data awaits openVault() before it touches storage; rating
 * and generating run without it. The global json flag switches the output from text to one JSON
 * value, except for a generated password. Bad input and failures leave as a thrown CliExit with
 * its code, so a normal return is EXIT_OK.
 */
#include "CliRunner.h"

#include "CliTerminal.h"
#include "CsvExport.h"
#include "FieldCipher.h"
#include "PasswordGenerator.h"
#include "PasswordHealth.h"
#include "PasswordStrength.h"
#include "SecurityPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "Translations.h"

#include <QJsonArray>
#include <QJsonObject>

namespace sorvel::cli {

QCoro::Task<int> Runner::exportCsv() {
    co_await openVault();
    progress(QStringLiteral("Exporting..."));
    // Lives in the coroutine frame, so the pointer handed to the exporter stays valid while this
    // coroutine is suspended.
    int leftOut = 0;
    const QString path = co_await storage::CsvExport::exportAllItems(inv_.value("--output"), &leftOut);
    // Items left out do not fail the export: the path is still printed and the code stays EXIT_OK,
    // so this warning is what tells the user that the file is incomplete.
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
    // Only a missing line is refused; an empty one is still a value and gets rated.
    const std::optional<QString> line = nextStdinLine();
    if (!line)
        throw CliExit{EXIT_USAGE, QStringLiteral("no password on standard input")};
    const double estimate = passwords::PasswordStrength::estimate(*line);
    // The colour follows display(), which keeps the thresholds in PasswordStrength. Whatever is
    // neither GREEN nor YELLOW is reported as red, so a further colour added there needs a branch
    // here.
    const quint32 argb = passwords::PasswordStrength::display(estimate).argb;
    const QString color = argb == passwords::PasswordStrength::GREEN    ? QStringLiteral("green")
                          : argb == passwords::PasswordStrength::YELLOW ? QStringLiteral("yellow")
                                                                        : QStringLiteral("red");
    // JSON carries the estimate as a number, the text form with six decimals: 0.5 prints as
    // 0.500000.
    if (inv_.global.json)
        printJson(QJsonObject{{"estimate", estimate}, {"color", color}});
    else
        printLine(QString::number(estimate, 'f', 6) + u' ' + color);
    return EXIT_OK;
}

QCoro::Task<int> Runner::health() {
    co_await openVault();
    const storage::HealthReport report = co_await storage::PasswordHealth::check();
    const auto entryJson = [](const storage::HealthEntry& e) {
        return QJsonObject{{"id", e.id}, {"folderId", e.folderId}, {"title", e.title}, {"login", e.loginName}};
    };
    const auto listJson = [&](const QList<storage::HealthEntry>& entries) {
        QJsonArray list;
        for (const auto& e : entries)
            list.append(entryJson(e));
        return list;
    };
    // The names serve as JSON keys and as text headings, so renaming one changes what scripts
    // read. The pointers refer into report, which must outlive this array. Reused passwords stay
    // out because they are a list of groups, not a flat list.
    const std::pair<const char*, const QList<storage::HealthEntry>*> sections[] = {
        {"empty", &report.empty}, {"common", &report.common}, {"weak", &report.weak}, {"old", &report.old}};
    // JSON holds every section, even an empty one, and gives the unreadable count as a field; the
    // text form below skips empty sections and warns instead.
    if (inv_.global.json) {
        QJsonObject out{{"checked", report.checked}, {"unreadable", report.unreadable}};
        for (const auto& [name, entries] : sections)
            out.insert(QLatin1String(name), listJson(*entries));
        QJsonArray groups;
        for (const auto& group : report.reused)
            groups.append(listJson(group));
        out.insert(QStringLiteral("reused"), groups);
        printJson(out);
        co_return EXIT_OK;
    }
    const auto row = [](const storage::HealthEntry& e) {
        return QStringList{QString::number(e.id), QString::number(e.folderId), oneLine(e.title), oneLine(e.loginName)};
    };
    const QStringList header{QStringLiteral("ID"), QStringLiteral("FOLDER"), QStringLiteral("TITLE"),
                             QStringLiteral("LOGIN")};
    printLine(QStringLiteral("%1 items checked").arg(report.checked));
    for (const auto& [name, entries] : sections) {
        if (entries->isEmpty())
            continue;
        printLine(QString());
        printLine(QStringLiteral("%1 (%2):").arg(QLatin1String(name)).arg(entries->size()));
        QList<QStringList> rows;
        for (const auto& e : *entries)
            rows << row(e);
        printTable(header, rows);
    }
    for (qsizetype g = 0; g < report.reused.size(); ++g) {
        printLine(QString());
        printLine(QStringLiteral("reused, group %1 (%2 items):").arg(g + 1).arg(report.reused[g].size()));
        QList<QStringList> rows;
        for (const auto& e : report.reused[g])
            rows << row(e);
        printTable(header, rows);
    }
    if (report.allWell())
        printLine(QStringLiteral("nothing to fix"));
    if (report.unreadable > 0)
        warn(QStringLiteral("%1 items could not be decrypted and were not checked").arg(report.unreadable));
    co_return EXIT_OK;
}

int Runner::generate() {
    // An absent option gives nullopt, so the caller picks the default; one that is present but no
    // number or out of range throws. Both bounds are allowed: low passes, low - 1 does not.
    const auto number = [this](const char* option, int low, int high) -> std::optional<int> {
        const std::optional<QString> text = inv_.value(QLatin1String(option));
        if (!text)
            return std::nullopt;
        bool ok = false;
        const int value = text->toInt(&ok);
        if (!ok || value < low || value > high)
            throw CliExit{EXIT_USAGE, QStringLiteral("%1 takes a number from %2 to %3").arg(QLatin1String(option)).arg(low).arg(high)};
        return value;
    };
    passwords::SystemRandom random;
    QString generated;
    // The presence of --words selects a passphrase; the length and character class options are
    // then not looked at.
    if (const auto words = number("--words", passwords::PassphraseRules::MIN_WORDS,
                                  passwords::PassphraseRules::MAX_WORDS)) {
        passwords::PassphraseRules rules;
        rules.words = *words;
        if (const auto separator = inv_.value(QStringLiteral("--separator")))
            rules.separator = *separator;
        generated = passwords::PasswordGenerator::passphrase(rules, passwords::PasswordGenerator::wordList(), random);
    } else {
        passwords::CharacterRules rules;
        // Without --length the default already in rules.length is kept, as value_or reads it
        // before the assignment.
        rules.length = number("--length", passwords::CharacterRules::MIN_LENGTH, passwords::CharacterRules::MAX_LENGTH)
                           .value_or(rules.length);
        rules.upper = !inv_.has(QStringLiteral("--no-upper"));
        rules.lower = !inv_.has(QStringLiteral("--no-lower"));
        rules.digits = !inv_.has(QStringLiteral("--no-digits"));
        rules.symbols = !inv_.has(QStringLiteral("--no-symbols"));
        rules.avoidLookAlikes = inv_.has(QStringLiteral("--avoid-ambiguous"));
        if (!rules.upper && !rules.lower && !rules.digits && !rules.symbols)
            throw CliExit{EXIT_USAGE, QStringLiteral("at least one class of characters is needed")};
        generated = passwords::PasswordGenerator::password(rules, random);
    }
    if (generated.isEmpty())
        throw CliExit{EXIT_FAILED, QStringLiteral("no password could be made")};
    // The line end is added for a terminal only. A pipe gets the exact bytes, so a reader does not
    // take a newline for part of the password: 20 ASCII characters give 20 bytes there and 21 on a
    // terminal.
    writeOut(generated.toUtf8() + (stdoutIsTerminal() ? "\n" : ""));
    return EXIT_OK;
}

// Names known to SecurityPrefs are handled first and return early; the rest must be in the
// readable list, which guards both get and set.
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
        // set() returns the error text, or nothing when the value was accepted.
        if (const auto error = app::SecurityPrefs::set(name, arg(1)))
            throw CliExit{EXIT_USAGE, *error};
        co_return EXIT_OK;
    }
    // The master password's digest stays inside the vault.
    if (!readable.contains(name))
        throw CliExit{EXIT_USAGE, QStringLiteral("no setting %1").arg(name)};
    // Reached only with a listed name, so an unknown one is refused before the vault is opened.
    co_await openVault();
    const QString email = app::SessionState::instance().currentUser->email;
    if (command() == u"setting get") {
        std::optional<QString> value = co_await storage::SettingStore::getSetting(name);
        // The hint is stored encrypted and is decrypted with the account's email. An empty value
        // has nothing to decrypt and stays empty.
        if (value && name == u"PasswordHint")
            value = value->isEmpty() ? QString() : storage::FieldCipher::decryptText(*value, email);
        // A setting that was never stored is null in JSON and one stored empty is "", while both
        // print a blank line as text.
        if (inv_.global.json)
            printJson(QJsonObject{{"name", name}, {"value", value ? QJsonValue(*value) : QJsonValue()}});
        else
            printLine(value.value_or(QString()));
        co_return EXIT_OK;
    }
    // Of the listed names only this one can be written; the others are for reading.
    if (name != u"DefaultColor")
        throw CliExit{EXIT_FAILED, QStringLiteral("%1 cannot be changed here").arg(name)};
    co_await storage::SettingStore::setSetting(name, validColor(arg(1)));
    co_return EXIT_OK;
}

} // namespace sorvel::cli
