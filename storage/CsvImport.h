#pragma once

#include "StorageError.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace sorvel::storage {

// The shapes of CSV file the import reads, named by their header.
enum class ImportFormat {
    // This program's own export: 13 columns, the header in any shipped language.
    Sorvel,
    // "Group","Title","Username","Password","URL","Notes","TOTP", then any further columns.
    Groups,
    // folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp
    Typed,
    // Any other header, read through a column map.
    Generic,
};

// What a column can feed. Notes go to other1, a one-time key to other3.
enum class ImportField { Title, LoginName, Password, Url, Notes, Folder, Totp };

// Our field -> the 0-based index of the column that feeds it; a field not in
// the map stays empty.
using ColumnMap = QMap<ImportField, int>;

struct ImportOptions {
    // None: detected from the header. A forced format other than Generic must
    // match the header.
    std::optional<ImportFormat> format;
    // The Generic format's map; none: guessed from the header. Ignored by
    // the other formats.
    std::optional<ColumnMap> columns;
    // Rows that repeat a live item (same title, login name and link) or an
    // earlier row of the file are skipped unless this is set.
    bool includeDuplicates = false;
};

enum class SkipReason {
    Empty,     // a blank line, or a row with no text for the item
    Malformed, // a value the format does not allow (see SkippedRow::why)
};

// A row that is not imported. Never carries a value of the file.
struct SkippedRow {
    qint64 line = 0; // where the row starts in the file, 1-based (the header is line 1)
    SkipReason reason = SkipReason::Empty;
    QString why; // for Malformed: which field is wrong and how, in English
    bool operator==(const SkippedRow&) const = default;
};

// A row that repeats a live item of the vault or an earlier row of the file.
struct DuplicateRow {
    qint64 line = 0;
    QString title;
    // The line of the earlier row it repeats; none when it repeats a vault item.
    std::optional<qint64> sameAsLine;
    bool operator==(const DuplicateRow&) const = default;
};

// What an import of the file would do, worked out from the file and the
// vault as they are now. Holds titles and folder names in clear, no other
// value of the file.
struct ImportPreview {
    ImportFormat format = ImportFormat::Generic;
    QStringList header;
    ColumnMap columns; // the map used (for the fixed formats, the fields they map)
    // Why the Generic map cannot be imported (no title and no password
    // column, or a column beyond the header); empty when it can. The preview
    // is still given so that a map can be chosen; import() refuses.
    QString mapProblem;
    qsizetype rows = 0;     // records after the header
    QStringList newFolders; // folders to be made, in file order
    qsizetype itemsToAdd = 0;
    qsizetype nonLogins = 0; // of itemsToAdd: not logins, imported with title and notes only
    QList<SkippedRow> skipped;
    QList<DuplicateRow> duplicates; // imported too when the options say so (counted in itemsToAdd)
};

struct ImportResult {
    qsizetype foldersAdded = 0;
    qsizetype itemsAdded = 0;
    qsizetype nonLogins = 0;         // of itemsAdded
    qsizetype skipped = 0;           // empty and malformed rows
    qsizetype duplicatesSkipped = 0; // 0 when duplicates were included
};

// The file is refused as a whole: too large, not UTF-8, not well-formed CSV,
// no header, a header that does not match a forced format, or a Generic map
// without a title or password column. Says why and where (a line number),
// never what the file holds. Nothing has been written.
class ImportRefused : public StorageError {
public:
    using StorageError::StorageError;
};

// Reads a CSV file of logins into the vault of the signed-in user. The file is
// read, checked and matched against the vault on the database worker; the
// file itself is never copied.
class CsvImport {
public:
    // Larger files are refused before anything is read.
    static constexpr qint64 MAX_FILE_BYTES = 50LL * 1024 * 1024;

    // What import() would do with the same options now. Throws ImportRefused
    // for a file that cannot be read as a whole.
    static QCoro::Task<ImportPreview> preview(QString path, ImportOptions options = {});

    // Reads and checks the file again, then writes every new folder and item
    // in one transaction: all or nothing. Announces the change (FoldersChanged)
    // and starts one sync pass when anything was written.
    static QCoro::Task<ImportResult> import(QString path, ImportOptions options = {});

    // The format a header names (cells compared trimmed, case ignored).
    static ImportFormat detectFormat(const QStringList& header);
    // The Generic map guessed from the header's names; each column feeds one field at most.
    static ColumnMap guessColumns(const QStringList& header);

    // "sorvel", "groups", "typed", "generic", and back (case ignored).
    static QString formatName(ImportFormat format);
    static std::optional<ImportFormat> formatFromName(const QString& name);
    // "title", "login", "password", "url", "notes", "folder", "totp", and back.
    static QString fieldName(ImportField field);
    static std::optional<ImportField> fieldFromName(const QString& name);
    // The fields in the order above.
    static QList<ImportField> allFields();
};

} // namespace sorvel::storage
