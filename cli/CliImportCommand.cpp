/*
 * Imports a CSV file into the vault, or with --dry-run reports what an import would do. importCsv
 * turns the options into one ImportOptions value and passes it with the path to CsvImport, which
 * reads the file and decides about its rows. The helpers above it parse the column map and print
 * the preview. Columns count from 0 in the map and from 1 in what the user types and reads, so
 * each crossing shifts them by one.
 */
#include "CliRunner.h"

#include "CsvImport.h"

#include <QJsonArray>
#include <QJsonObject>

namespace sorvel::cli {

using storage::CsvImport;
using storage::ImportField;

namespace {

// "--map title=3,password=5": our fields by 1-based column.
storage::ColumnMap parseMap(const QString& text) {
    storage::ColumnMap map;
    // Empty parts are skipped, so "title=3,,password=5," reads the same as without the stray
    // commas, and an empty text gives an empty map.
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        // The name is what stands before the first equals sign and the column is all that follows
        // it. "title=3=4" therefore yields "3=4", which is no number and is refused below.
        const QString name = part.section(u'=', 0, 0).trimmed();
        bool ok = false;
        const int column = part.section(u'=', 1).trimmed().toInt(&ok);
        const std::optional<ImportField> field = CsvImport::fieldFromName(name);
        // Column 0 has to be refused here, as the shift below would turn it into -1.
        if (!field || !ok || column < 1 || !part.contains(u'='))
            throw CliExit{EXIT_USAGE,
                          QStringLiteral("--map takes FIELD=COLUMN pairs, columns counted from 1, fields "
                                         "among title, login, password, url, notes, folder, totp; not %1")
                              .arg(part)};
        // A repeated field is an error, since a second insert would silently replace the first
        // column. Two fields may name the same column: "title=3,notes=3" passes.
        if (map.contains(*field))
            throw CliExit{EXIT_USAGE, QStringLiteral("--map names %1 twice").arg(name)};
        // "title=3" is stored as column 2.
        map.insert(*field, column - 1);
    }
    return map;
}

// Any reason other than Empty reads "malformed".
QString reasonText(storage::SkipReason reason) {
    return reason == storage::SkipReason::Empty ? QStringLiteral("empty") : QStringLiteral("malformed");
}

// Columns are shifted back to count from 1, matching what --map accepts. A skipped row has a "why"
// only when there is a text for it.
QJsonObject previewJson(const storage::ImportPreview& p) {
    QJsonObject columns;
    for (auto it = p.columns.cbegin(); it != p.columns.cend(); ++it)
        columns.insert(CsvImport::fieldName(it.key()), it.value() + 1);
    QJsonArray skipped;
    for (const storage::SkippedRow& s : p.skipped) {
        QJsonObject row{{"line", s.line}, {"reason", reasonText(s.reason)}};
        if (!s.why.isEmpty())
            row.insert(QStringLiteral("why"), s.why);
        skipped.append(row);
    }
    QJsonArray duplicates;
    // A null sameAsLine means the row matches an item already in the vault; a number is the line
    // in the file that it repeats.
    for (const storage::DuplicateRow& d : p.duplicates)
        duplicates.append(
            QJsonObject{{"line", d.line},
                        {"title", d.title},
                        {"sameAsLine", d.sameAsLine ? QJsonValue(*d.sameAsLine) : QJsonValue()}});
    return QJsonObject{{"format", CsvImport::formatName(p.format)},
                       {"header", QJsonArray::fromStringList(p.header)},
                       {"columns", columns},
                       {"rows", p.rows},
                       {"newFolders", QJsonArray::fromStringList(p.newFolders)},
                       {"itemsToAdd", p.itemsToAdd},
                       {"nonLogins", p.nonLogins},
                       {"skipped", skipped},
                       {"duplicates", duplicates}};
}

// duplicatesIncluded changes only the word after the duplicate count; the numbers are printed as
// the preview gives them.
void printPreview(const storage::ImportPreview& p, bool duplicatesIncluded) {
    printLine(QStringLiteral("format: %1").arg(CsvImport::formatName(p.format)));
    QStringList columns;
    for (auto it = p.columns.cbegin(); it != p.columns.cend(); ++it)
        columns << QStringLiteral("%1=%2").arg(CsvImport::fieldName(it.key())).arg(it.value() + 1);
    printLine(QStringLiteral("columns: %1").arg(columns.join(u',')));
    printLine(QStringLiteral("rows: %1").arg(p.rows));
    printLine(QStringLiteral("new folders: %1").arg(p.newFolders.size()));
    for (const QString& name : p.newFolders)
        printLine(QStringLiteral("  ") + oneLine(name));
    printLine(QStringLiteral("items to add: %1 (%2 not logins: title and notes only)")
                  .arg(p.itemsToAdd)
                  .arg(p.nonLogins));
    printLine(QStringLiteral("skipped: %1").arg(p.skipped.size()));
    // The specific explanation wins over the general reason here, while the JSON form gives both.
    for (const storage::SkippedRow& s : p.skipped)
        printLine(
            QStringLiteral("  line %1: %2").arg(s.line).arg(s.why.isEmpty() ? reasonText(s.reason) : s.why));
    printLine(QStringLiteral("duplicates: %1 (%2)")
                  .arg(p.duplicates.size())
                  .arg(duplicatesIncluded ? QStringLiteral("imported") : QStringLiteral("skipped")));
    for (const storage::DuplicateRow& d : p.duplicates)
        printLine(QStringLiteral("  line %1: %2 (%3)")
                      .arg(d.line)
                      .arg(oneLine(d.title))
                      .arg(d.sameAsLine ? QStringLiteral("as line %1").arg(*d.sameAsLine)
                                        : QStringLiteral("already in the vault")));
}

} // namespace

QCoro::Task<int> Runner::importCsv() {
    storage::ImportOptions options;
    options.includeDuplicates = inv_.has(QStringLiteral("--include-duplicates"));
    // A missing --format counts as "auto", which leaves options.format unset. An unknown name also
    // comes back unset, and that is what the test below turns into a usage error.
    const QString formatText = inv_.value(QStringLiteral("--format")).value_or(QStringLiteral("auto"));
    if (formatText != u"auto") {
        options.format = CsvImport::formatFromName(formatText);
        if (!options.format)
            throw CliExit{EXIT_USAGE,
                          QStringLiteral("--format takes auto, sorvel, groups, typed or generic")};
    }
    // A map without --format selects the generic format by itself; with "--format generic" it
    // changes nothing about the format.
    if (const auto map = inv_.value(QStringLiteral("--map"))) {
        // A map names columns: only the generic format reads through one.
        if (options.format && *options.format != storage::ImportFormat::Generic)
            throw CliExit{EXIT_USAGE, QStringLiteral("--map goes with the generic format only")};
        options.format = storage::ImportFormat::Generic;
        options.columns = parseMap(*map);
    }
    // The options are settled before the vault is opened, so a wrong one is reported without
    // opening it.
    const QString path = arg(0);
    co_await openVault();

    if (inv_.has(QStringLiteral("--dry-run"))) {
        // The preview gets the same path and options as the real import below, so both start from
        // the same choices.
        const storage::ImportPreview preview = co_await CsvImport::preview(path, options);
        if (inv_.global.json)
            printJson(previewJson(preview));
        else
            printPreview(preview, options.includeDuplicates);
        // The preview is printed before this throw, so a map that does not fit still shows the
        // columns next to its error, and the exit code tells a script that it failed.
        if (!preview.mapProblem.isEmpty())
            throw CliExit{EXIT_FAILED, preview.mapProblem};
        // With --json, standard output has to stay a single JSON value, so this closing line is
        // left out.
        if (!inv_.global.json)
            printLine(QStringLiteral("dry run: nothing was written"));
        co_return EXIT_OK;
    }

    progress(QStringLiteral("Importing..."));
    const storage::ImportResult result = co_await CsvImport::import(path, options);
    if (inv_.global.json)
        printJson(QJsonObject{{"foldersAdded", result.foldersAdded},
                              {"itemsAdded", result.itemsAdded},
                              {"nonLogins", result.nonLogins},
                              {"skipped", result.skipped},
                              {"duplicatesSkipped", result.duplicatesSkipped}});
    else
        printLine(
            QStringLiteral("imported %1 items (%2 not logins) and %3 new folders; skipped %4 rows and %5 "
                           "duplicates")
                .arg(result.itemsAdded)
                .arg(result.nonLogins)
                .arg(result.foldersAdded)
                .arg(result.skipped)
                .arg(result.duplicatesSkipped));
    // This code leaves the file where it is. An exception from the import skips this line, so the
    // advice to delete comes only after import has returned.
    warn(QStringLiteral("%1 holds passwords in clear: delete it now that it is imported").arg(path));
    co_return EXIT_OK;
}

} // namespace sorvel::cli
