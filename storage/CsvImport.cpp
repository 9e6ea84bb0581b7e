/*
 * Turns a CSV file into new folders and items of the vault. A run goes in stages: parseFile checks
 * the bytes and builds records and rows, readVault collects the names and positions already in
 * use, makePlan decides what is a duplicate and which folders are missing, and writePlan inserts
 * the result. Preview stops after the plan, while import repeats the earlier stages and then
 * writes, so both reach their decisions through the same code. Rows point into the parsed records
 * and planned items point at the rows, so a Parsed must stay alive and unchanged while a Plan made
 * from it is in use.
 */
#include "CsvImport.h"

#include "FieldCipher.h"
#include "RowValues.h"
#include "SettingStore.h"
#include "SqliteStatement.h"
#include "StorageConstants.h"
#include "StorageLog.h"
#include "SyncHooks.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include "AppEvents.h"
#include "OneTimeCode.h"
#include "Translations.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <openssl/crypto.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

// The export's columns, in its order.
constexpr std::array<const char*, 13> kOwnHeaderKeys{
    "folder_icon", "folder_color", "folder_name", "icon",   "color",  "title", "login_name",
    "password",    "url",          "other1",      "other2", "other3", "status"};
// Positions of the cells in an export record, in step with kOwnHeaderKeys: Title is 5 here and
// "title" is at index 5 there. A column added to one needs the same place in the other, and the
// array sizes of 13 changed with it.
enum OwnColumn {
    FolderIcon,
    FolderColor,
    FolderName,
    Icon,
    Color,
    Title,
    Login,
    Password,
    Url,
    Other1,
    Other2,
    Other3,
    Status
};

// Both header lists are written trimmed and in lower case, because startsWithHeader folds just the
// file's cell before comparing. Their order is what the column numbers in fixedColumns refer to.
const QStringList kGroupsHeader{u"group"_s, u"title"_s, u"username"_s, u"password"_s,
                                u"url"_s,   u"notes"_s, u"totp"_s};
// Besides the columns named in fixedColumns, readMappedRow reads "type" (2) and "fields" (5) of
// this list by number.
const QStringList kTypedHeader{u"folder"_s,         u"favorite"_s,       u"type"_s,      u"name"_s,
                               u"notes"_s,          u"fields"_s,         u"reprompt"_s,  u"login_uri"_s,
                               u"login_username"_s, u"login_password"_s, u"login_totp"_s};

// Makes header cells and keywords comparable whatever their case and outer spaces: " Title " and
// "TITLE" both become "title".
QString folded(const QString& cell) {
    return cell.trimmed().toLower();
}

// The export's texts in every shipped language, read from the locale files
// themselves: a file written under another language must still be known.
struct ShippedTexts {
    // One set per column, holding that column's heading in the languages that could be read.
    std::array<QSet<QString>, 13> header; // folded
    QSet<QString> trash;                  // folded
    QSet<QString> noFolder;               // as written
};

// Built on the first call and kept for the life of the process; the initialisation of a function's
// static variable runs once even when several threads arrive together.
const ShippedTexts& shippedTexts() {
    static const ShippedTexts texts = [] {
        ShippedTexts t;
        for (const app::LocaleId& locale : app::offeredLocales()) {
            QFile file(u":/resource/locale/"_s + locale.language + u'_' + locale.country + u".json"_s);
            // A locale file that cannot be opened costs recognition of that language alone; the
            // other languages still load.
            if (!file.open(QIODevice::ReadOnly)) {
                qCWarning(lcStorage) << "CSV import: no texts for" << locale.name();
                continue;
            }
            const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
            for (size_t i = 0; i < kOwnHeaderKeys.size(); ++i)
                t.header[i].insert(folded(table.value(QLatin1String(kOwnHeaderKeys[i])).toString()));
            t.trash.insert(folded(table.value("trash"_L1).toString()));
            t.noFolder.insert(table.value("no_folder"_L1).toString());
        }
        // A key absent from a locale file reads as an empty text. Left in the sets, it would make
        // an empty header cell pass for a known heading, and a status of spaces pass for the
        // trash.
        for (auto& names : t.header)
            names.remove(QString());
        t.trash.remove(QString());
        t.noFolder.remove(QString());
        return t;
    }();
    return texts;
}

// Columns after the expected ones are allowed, so a file with extra columns at its end still
// matches. A missing or moved column among the expected ones does not.
bool startsWithHeader(const QStringList& header, const QStringList& expected) {
    if (header.size() < expected.size())
        return false;
    for (qsizetype i = 0; i < expected.size(); ++i)
        if (folded(header.at(i)) != expected.at(i))
            return false;
    return true;
}

// Needs exactly 13 columns, each matching its own heading in some language. The languages are not
// tied together: a header that mixes headings of two languages still matches, as long as each
// stands in its place.
bool isOwnHeader(const QStringList& header) {
    if (header.size() != qsizetype(kOwnHeaderKeys.size()))
        return false;
    const ShippedTexts& texts = shippedTexts();
    for (qsizetype i = 0; i < header.size(); ++i)
        if (!texts.header[size_t(i)].contains(folded(header.at(i))))
            return false;
    return true;
}

// --- Reading the file --------------------------------------------------------

// The offset of the first byte that does not belong to well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF), or -1.
qsizetype firstInvalidUtf8(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        // Later bytes of a sequence run from 0x80 to 0xBF, but four lead bytes narrow the second
        // one. E0 needs at least A0 and F0 at least 90, or the form would be overlong; ED stops at
        // 9F to keep surrogates out, and F4 at 8F to stay within U+10FFFF. So ED A0 80, which
        // would be U+D800, is reported at the offset of its ED.
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            // A continuation byte without a lead, the bytes C0 and C1, and F5 and above end up
            // here.
            return i;
        }
        // The length is compared first, so a sequence cut off by the end of the file is reported
        // without reading past it.
        if (n - i < length || p[i + 1] < low || p[i + 1] > high)
            return i;
        for (int k = 2; k < length; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return i;
        i += length;
    }
    return -1;
}

// The 1-based line of a byte offset; CR LF, LF and CR each end a line.
qint64 lineOfOffset(QByteArrayView bytes, qsizetype offset) {
    qint64 line = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')))
            ++line;
    }
    return line;
}

// The file's bytes. They hold passwords in clear: read straight into memory
// (the caller wipes them), never copied to another file.
QByteArray readFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        throw ImportRefused("The file does not exist");
    if (!info.isFile())
        throw ImportRefused("That is not a file");
    // Checked before reading, so that an oversized file is turned away without being loaded.
    if (info.size() > CsvImport::MAX_FILE_BYTES)
        throw ImportRefused("The file is larger than 50 MiB");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImportRefused("The file could not be opened");
    // One more byte than it had: a file that grew past the limit since the check is caught too.
    QByteArray bytes = file.read(info.size() + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > CsvImport::MAX_FILE_BYTES) {
        // The caller's wipe is not in place until this function has returned, so the bytes are
        // wiped here before the exception leaves.
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
        throw ImportRefused(file.error() != QFileDevice::NoError ? "The file could not be read"
                                                                 : "The file is larger than 50 MiB");
    }
    return bytes;
}

// One record of the file. The line is the one it starts on, which matters when a quoted cell runs
// over several lines.
struct Record {
    qint64 line = 0;
    QStringList cells;
    // A line with nothing on it.
    bool blank() const { return cells.size() == 1 && cells.first().isEmpty(); }
};

[[noreturn]] void refuseAt(const char* what, qint64 line) {
    throw ImportRefused(QStringLiteral("%1 on line %2").arg(QLatin1String(what)).arg(line).toStdString());
}

// RFC 4180, strictly: fields separated by commas; a field holding a comma, a
// quote or a line end is quoted, its quotes doubled; CR LF, LF and CR end a
// record, and are kept as written inside a quoted field. A line end after the
// last record adds no record. Read from UTF-8 already checked, whose bytes
// below 0x80 are always characters of their own; each cell is decoded alone,
// which spares a decoded copy of the whole file.
QList<Record> readRecords(QByteArrayView text) {
    QList<Record> records;
    const qsizetype n = text.size();
    const char* s = text.data();
    qint64 line = 1;
    qsizetype i = 0;
    qsizetype width = 1; // the cells of the record before, to reserve as many
    QByteArray joined;   // a quoted cell with doubled quotes, put together
    while (i < n) {
        Record record;
        record.line = line;
        record.cells.reserve(width);
        // One pass per cell. The loop does not test for the end of the text, because a comma as
        // the last character still has an empty cell behind it: "a," gives two cells.
        for (;;) {
            QString cell;
            if (i < n && s[i] == '"') {
                // Remembered because line moves on with each line end inside the quotes, while the
                // message for an unclosed field has to name the place where it opened.
                const qint64 opened = line;
                qsizetype from = ++i;
                bool doubled = false;
                for (;;) {
                    if (i >= n)
                        refuseAt("A quoted field is never closed: it opens", opened);
                    const char c = s[i];
                    if (c == '"') {
                        if (i + 1 < n && s[i + 1] == '"') {
                            // Copies the run so far with the first quote of the pair, then goes on
                            // behind the second. For a""b in quotes, this appends a" and the
                            // closing quote later appends b, giving a"b.
                            joined.append(s + from, i + 1 - from);
                            doubled = true;
                            i += 2;
                            from = i;
                            continue;
                        }
                        if (doubled) {
                            joined.append(s + from, i - from);
                            cell = QString::fromUtf8(joined);
                            // The buffer held a cell's clear text, perhaps a password, so it is
                            // overwritten before it is emptied for the next cell.
                            OPENSSL_cleanse(joined.data(), size_t(joined.size()));
                            joined.clear();
                        } else {
                            cell = QString::fromUtf8(s + from, i - from);
                        }
                        ++i;
                        break;
                    }
                    // Line ends inside quotes belong to the cell but still count, so that later
                    // messages name the right line. For CR LF the count happens at the LF.
                    if (c == '\n' || (c == '\r' && (i + 1 >= n || s[i + 1] != '\n')))
                        ++line;
                    ++i;
                }
                // After the closing quote there may be a comma, a line end or the end of the text.
                // Anything else means the quoting was not as assumed, and going on could put text
                // into the wrong cell.
                if (i < n && s[i] != ',' && s[i] != '\r' && s[i] != '\n')
                    refuseAt("Text follows a closing quote", line);
            } else {
                const qsizetype from = i;
                // An unquoted cell is taken as it stands, spaces included. It may be empty, as
                // between two commas.
                while (i < n && s[i] != ',' && s[i] != '\r' && s[i] != '\n') {
                    if (s[i] == '"')
                        refuseAt("A double quote inside an unquoted field", line);
                    ++i;
                }
                cell = QString::fromUtf8(s + from, i - from);
            }
            record.cells << std::move(cell);
            if (i < n && s[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        // The next record reserves room for the widest one so far, which for an even file is the
        // exact number of cells.
        width = std::max(width, record.cells.size());
        // Takes the line end, with CR LF as one. A record at the end of the text may have none. An
        // empty line between records comes out as a record with one empty cell, which
        // Record::blank recognises.
        if (i < n) {
            if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n')
                ++i;
            ++i;
            ++line;
        }
        records << std::move(record);
    }
    return records;
}

// --- From records to rows ----------------------------------------------------

// One item the file asks for, its texts as they will be stored.
struct Row {
    qint64 line = 0;
    // Points into Parsed::records. Changing that list after the rows are built could leave this
    // pointer dangling; moving the whole Parsed keeps the list's storage and so the pointer.
    const QStringList* cells = nullptr; // the record, for repeats within the file
    bool inFolder = false;
    QString folder;
    // The folder's and the item's own look, when the file gives them (the
    // export does); empty texts stay empty.
    bool lookGiven = false;
    // With lookGiven set, none here means that the file left the cell empty, and that is stored.
    // Without lookGiven these are unused, and the look comes from the name and the default colour.
    std::optional<QString> folderIcon, folderColor, icon, color;
    QString title, loginName, password, url, other1, other2, other3;
    int status = STATUS_LIVE;
    // Set for a row of the typed format whose type is not "login". Such a row is still imported,
    // with its title, notes and folder.
    bool nonLogin = false;

    // The folder, the look and the status do not count as text, so a row that holds nothing else
    // is skipped as empty.
    bool hasNoText() const {
        return title.isEmpty() && loginName.isEmpty() && password.isEmpty() && url.isEmpty() &&
               other1.isEmpty() && other2.isEmpty() && other3.isEmpty();
    }
};

// What parseFile hands on. When mapProblem is not empty, rows and skipped are empty because no row
// was read, but header, columns and records are filled for the preview.
struct Parsed {
    ImportFormat format = ImportFormat::Generic;
    QStringList header;
    ColumnMap columns;
    QString mapProblem;
    QList<Record> records; // after the header
    QList<Row> rows;
    QList<SkippedRow> skipped;
};

// Turns an empty cell into none, so that the look fields do not carry an empty text as if it were
// a value.
std::optional<QString> nonEmpty(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// A one-time key as a key URI: a URI is kept as written; a bare base32
// secret becomes a URI labelled with the title. None for anything else.
std::optional<QString> keyUri(const QString& value, const QString& title) {
    // The trimmed text is used for testing and for a bare secret. A text that already is a URI
    // goes back exactly as it came, outer spaces included.
    const QString trimmed = value.trimmed();
    if (trimmed.startsWith("otpauth://"_L1, Qt::CaseInsensitive))
        return value;
    // Decoded just to learn whether it is base32; what gets stored is built from the text below.
    const std::optional<QByteArray> secret = passwords::OneTimeCode::decodeBase32(trimmed);
    if (!secret || secret->isEmpty())
        return std::nullopt;
    // Padding is optional in a key URI, and a "=" in a query value invites misreading.
    QString compact = trimmed;
    // Spaces go first, so that padding split by spaces is still found at the end. With the title
    // "My mail", "abcd efgh" enters the URI as ABCDEFGH and the title as My%20mail.
    compact.remove(u' ');
    while (compact.endsWith(u'='))
        compact.chop(1);
    return u"otpauth://totp/"_s + QString::fromLatin1(QUrl::toPercentEncoding(title)) + u"?secret="_s +
           compact.toUpper();
}

// The numbers hold only for a header that parseFile has matched to the format. For the program's
// own export the map merely informs the preview, as readOwnRow reads the columns itself.
ColumnMap fixedColumns(ImportFormat format) {
    using F = ImportField;
    switch (format) {
    case ImportFormat::Sorvel:
        return {{F::Title, Title}, {F::LoginName, Login}, {F::Password, Password},
                {F::Url, Url},     {F::Notes, Other1},    {F::Folder, FolderName}};
    case ImportFormat::Groups:
        return {{F::Folder, 0}, {F::Title, 1}, {F::LoginName, 2}, {F::Password, 3},
                {F::Url, 4},    {F::Notes, 5}, {F::Totp, 6}};
    case ImportFormat::Typed:
        return {{F::Folder, 0},    {F::Title, 3},    {F::Notes, 4}, {F::Url, 7},
                {F::LoginName, 8}, {F::Password, 9}, {F::Totp, 10}};
    case ImportFormat::Generic:
        break;
    }
    return {};
}

// Returns an empty text when the map can be used. Columns count from 0 in the map and from 1 in
// the message: index 5 in a file of 5 columns is reported as column 6. The range check matters
// because readMappedRow uses these numbers as indexes without testing them again.
QString checkMap(const ColumnMap& map, qsizetype columnCount) {
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (it.value() < 0 || it.value() >= columnCount)
            return QStringLiteral("The column given for %1 (%2) is not one of the file's %3 columns")
                .arg(CsvImport::fieldName(it.key()))
                .arg(it.value() + 1)
                .arg(columnCount);
    if (!map.contains(ImportField::Title) && !map.contains(ImportField::Password))
        return u"No column of the file is taken as the title or the password"_s;
    return {};
}

// Fills row from one record, or says why it cannot be imported.
std::optional<QString> readOwnRow(const Record& record, Row& row) {
    // The cells are read by fixed position, which relies on parseFile having checked that the
    // record is as wide as the 13-column header.
    const QStringList& c = record.cells;
    const ShippedTexts& texts = shippedTexts();
    const QString& status = c.at(Status);
    if (!status.isEmpty()) {
        // The trash is known by its word in any shipped language. Another text makes the row
        // malformed rather than live, so that an unknown state is reported and not guessed.
        if (!texts.trash.contains(folded(status)))
            return u"the status is neither empty nor the trash"_s;
        row.status = STATUS_TRASHED;
    }
    // The no-folder pseudo-folder is written with its name and no look; a
    // folder of that name made by the user has an icon and a colour.
    const bool noLook = c.at(FolderIcon).isEmpty() && c.at(FolderColor).isEmpty();
    // Without icon and colour, an empty name or a no-folder name puts the item in no folder. The
    // same name with an icon is a real folder. The name has to match as written, case included.
    row.inFolder = !(noLook && (c.at(FolderName).isEmpty() || texts.noFolder.contains(c.at(FolderName))));
    row.folder = c.at(FolderName);
    row.lookGiven = true;
    row.folderIcon = nonEmpty(c.at(FolderIcon));
    row.folderColor = nonEmpty(c.at(FolderColor));
    row.icon = nonEmpty(c.at(Icon));
    row.color = nonEmpty(c.at(Color));
    row.title = c.at(Title);
    row.loginName = c.at(Login);
    row.password = c.at(Password);
    row.url = c.at(Url);
    row.other1 = c.at(Other1);
    row.other2 = c.at(Other2);
    row.other3 = c.at(Other3);
    return std::nullopt;
}

std::optional<QString> readMappedRow(ImportFormat format, const ColumnMap& map, const Record& record,
                                     Row& row) {
    // A field without a column reads as an empty text, so the readers below need no case of their
    // own for it.
    const auto cell = [&](ImportField field) {
        const int column = map.value(field, -1);
        return column < 0 ? QString() : record.cells.at(column);
    };
    row.title = cell(ImportField::Title);
    row.other1 = cell(ImportField::Notes);
    const QString folder = cell(ImportField::Folder);
    if (format == ImportFormat::Groups) {
        // "Root/Internet/Mail": the first part is the file's root group, whose
        // own rows have no folder.
        const qsizetype slash = folder.indexOf(u'/');
        // "Root/Internet/Mail" gives the single folder name "Internet/Mail", slash included;
        // "Root" alone gives none.
        row.folder = slash < 0 ? QString() : folder.mid(slash + 1);
    } else {
        row.folder = folder;
    }
    row.inFolder = !row.folder.isEmpty();
    // Returns before the login fields and the one-time key are looked at, so a key that cannot be
    // read does not make such a row malformed.
    if (format == ImportFormat::Typed && folded(record.cells.at(2)) != "login"_L1) {
        row.nonLogin = true;
        return std::nullopt;
    }
    row.loginName = cell(ImportField::LoginName);
    row.password = cell(ImportField::Password);
    row.url = cell(ImportField::Url);
    if (format == ImportFormat::Typed)
        row.other2 = record.cells.at(5);
    // A cell of spaces counts as no key. The title has to be read before this point, since it
    // becomes the label of the URI.
    if (const QString key = cell(ImportField::Totp); !key.trimmed().isEmpty()) {
        const std::optional<QString> uri = keyUri(key, row.title);
        if (!uri)
            return u"the one-time key is neither a key URI nor a base32 secret"_s;
        row.other3 = *uri;
    }
    return std::nullopt;
}

// Goes from the outside in: size and encoding, then records, header, format, column map, width of
// the records, and last the rows. A fault of the whole file throws ImportRefused; a fault of one
// row goes into skipped and the rest carries on.
Parsed parseFile(const QString& path, const ImportOptions& options) {
    Parsed parsed;
    {
        QByteArray bytes = readFile(path);
        // Runs at the end of this block, also when a check below throws. The cells own their texts
        // by then, so nothing refers to the wiped bytes afterwards.
        const auto wipe = qScopeGuard([&bytes] { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); });
        QByteArrayView text(bytes);
        // Left in place, the mark would stand before the opening quote of a quoted first heading,
        // and readRecords would refuse that as a quote inside an unquoted field. A file holding
        // just the mark counts as empty.
        if (text.startsWith("\xEF\xBB\xBF"))
            text = text.sliced(3);
        if (text.isEmpty())
            throw ImportRefused("The file is empty");
        if (const qsizetype bad = firstInvalidUtf8(text); bad >= 0)
            throw ImportRefused(
                QStringLiteral("The file is not UTF-8 text (line %1); save it as UTF-8 and try again")
                    .arg(lineOfOffset(text, bad))
                    .toStdString());
        parsed.records = readRecords(text);
    }
    // There is a record to take, because the text was not empty. It is removed here, before the
    // rows take pointers into the list.
    const Record first = parsed.records.takeFirst();
    if (std::all_of(first.cells.cbegin(), first.cells.cend(),
                    [](const QString& c) { return c.trimmed().isEmpty(); }))
        throw ImportRefused("The file has no header on its first line");
    parsed.header = first.cells;

    const ImportFormat detected = CsvImport::detectFormat(parsed.header);
    parsed.format = options.format.value_or(detected);
    // A format the caller names has to fit the header, since its columns are read by fixed
    // position. Generic is accepted for any header, which lets the caller map the columns of a
    // known format differently.
    if (parsed.format != ImportFormat::Generic && parsed.format != detected) {
        const bool fits = parsed.format == ImportFormat::Sorvel ? isOwnHeader(parsed.header)
                          : parsed.format == ImportFormat::Groups
                              ? startsWithHeader(parsed.header, kGroupsHeader)
                              : startsWithHeader(parsed.header, kTypedHeader);
        if (!fits)
            throw ImportRefused(QStringLiteral("The header is not that of the %1 format")
                                    .arg(CsvImport::formatName(parsed.format))
                                    .toStdString());
    }
    // The caller's column map counts for the generic format alone; the other formats bring their
    // own. A bad map is recorded and not thrown, so that the preview can still show the header for
    // choosing other columns.
    if (parsed.format == ImportFormat::Generic) {
        parsed.columns = options.columns.value_or(CsvImport::guessColumns(parsed.header));
        parsed.mapProblem = checkMap(parsed.columns, parsed.header.size());
    } else {
        parsed.columns = fixedColumns(parsed.format);
    }

    // The whole file is checked before any row is looked at: a ragged row
    // says the columns cannot be trusted anywhere.
    for (const Record& record : std::as_const(parsed.records)) {
        // A header of 7 columns and a record of 6 refuse the file. An empty line is let through
        // here and skipped further down.
        if (record.cells.size() != parsed.header.size() && !record.blank())
            throw ImportRefused(QStringLiteral("Line %1 has %2 fields where the header has %3")
                                    .arg(record.line)
                                    .arg(record.cells.size())
                                    .arg(parsed.header.size())
                                    .toStdString());
    }
    // The rows must not be read with a map that failed its check, as its column numbers may lie
    // outside the record.
    if (!parsed.mapProblem.isEmpty())
        return parsed;

    parsed.rows.reserve(parsed.records.size());
    for (const Record& record : std::as_const(parsed.records)) {
        // An empty line has one cell, so reading it by column would go past its end. In a file of
        // one column it is an ordinary record, and hasNoText skips it below.
        if (record.blank() && parsed.header.size() > 1) {
            parsed.skipped << SkippedRow{record.line, SkipReason::Empty, {}};
            continue;
        }
        Row row;
        row.line = record.line;
        row.cells = &record.cells;
        const std::optional<QString> wrong = parsed.format == ImportFormat::Sorvel
                                                 ? readOwnRow(record, row)
                                                 : readMappedRow(parsed.format, parsed.columns, record, row);
        // The reason for a malformed row wins over emptiness, so a row without text but with an
        // unknown status is reported as malformed.
        if (wrong)
            parsed.skipped << SkippedRow{record.line, SkipReason::Malformed, *wrong};
        else if (row.hasNoText())
            parsed.skipped << SkippedRow{record.line, SkipReason::Empty, {}};
        else
            parsed.rows << std::move(row);
    }
    return parsed;
}

// --- Against the vault -------------------------------------------------------

struct VaultView {
    // The vault as makePlan compares against it, with texts decrypted, and the positions from
    // which writePlan counts on.
    QHash<QString, qint64> folderIds; // live folders by clear name, the first by order
    QSet<QStringList> liveItems;      // title, login name and link of every live item
    qint64 lastFolderOrder = 0;
    QHash<qint64, qint64> lastItemOrder; // by folder id, items of every status
};

VaultView readVault(sqlite3* handle, const FieldCipher::Key& key) {
    VaultView vault;
    {
        SqliteStatement folders(
            handle, u"select PassClassID, PassClassName, PassClassGUID from PassClass where Status = 1 "
                    "order by PassClassOrder"_s);
        while (folders.step()) {
            try {
                // The GUID of the row is part of what decryptStored needs, so it is selected along
                // with the name.
                const QString name =
                    FieldCipher::decryptStored(folders.columnBytes(1), key, ValueField::FolderName,
                                               QString::fromLatin1(folders.columnView(2)));
                // When two live folders share a name, the one that comes first in the vault's
                // order receives the items.
                if (!vault.folderIds.contains(name))
                    vault.folderIds.insert(name, folders.columnInt64(0));
            } catch (const CipherError&) {
                // A name this password cannot read matches nothing.
            }
        }
    }
    {
        // Taken over folders of every status, so a new folder lands behind trashed ones too. A
        // vault without folders gives 0, and its first new folder gets position 1.
        SqliteStatement order(handle, u"select coalesce(max(PassClassOrder), 0) from PassClass"_s);
        if (order.step())
            vault.lastFolderOrder = order.columnInt64(0);
    }
    {
        SqliteStatement orders(
            handle,
            u"select PassItemClassID, coalesce(max(PassItemOrder), 0) from PassItem group by PassItemClassID"_s);
        while (orders.step())
            vault.lastItemOrder.insert(orders.columnInt64(0), orders.columnInt64(1));
    }
    // Items in the trash are not read, so a row that matches one of them is imported as new.
    SqliteStatement items(
        handle,
        u"select PassItemName, PassItemLoginName, PassItemURL, PassItemGUID from PassItem where Status = 1"_s);
    while (items.step()) {
        try {
            const QString guid = QString::fromLatin1(items.columnView(3));
            // The password is not part of the comparison: a row that differs from a live item in
            // its password alone counts as a duplicate. If one of the three texts does not
            // decrypt, the item is left out and matches nothing.
            vault.liveItems.insert(
                {FieldCipher::decryptStored(items.columnBytes(0), key, ValueField::Name, guid),
                 FieldCipher::decryptStored(items.columnBytes(1), key, ValueField::LoginName, guid),
                 FieldCipher::decryptStored(items.columnBytes(2), key, ValueField::Url, guid)});
        } catch (const CipherError&) {
        }
    }
    return vault;
}

// A folder the vault lacks. Its row id is not known until writePlan has inserted it.
struct NewFolder {
    QString name;
    std::optional<QString> icon, color;
};

// One item to insert. Its folder is given by id when it exists already, or else by index into the
// plan's new folders, which writePlan turns into an id.
struct PlannedItem {
    const Row* row = nullptr;
    qint64 folderId = NO_FOLDER_ID; // when newFolder is -1
    qsizetype newFolder = -1;       // index into Plan::folders
};

struct Plan {
    ImportPreview preview;
    QList<NewFolder> folders;
    QList<PlannedItem> items;
    std::optional<QString> defaultColor; // of new items and of new folders the file gives no look
};

// Decides without touching the database, which is why the preview and the import can share it. The
// plan keeps pointers to the rows of parsed, so it must not outlive them.
Plan makePlan(const Parsed& parsed, const VaultView& vault, bool includeDuplicates,
              const std::optional<QString>& defaultColor) {
    Plan plan;
    plan.defaultColor = defaultColor;
    ImportPreview& preview = plan.preview;
    preview.format = parsed.format;
    preview.header = parsed.header;
    preview.columns = parsed.columns;
    preview.mapProblem = parsed.mapProblem;
    // Counts the records after the header, empty lines and malformed rows included.
    preview.rows = parsed.records.size();
    preview.skipped = parsed.skipped;

    QHash<QStringList, qint64> seen; // a record's cells -> the line it first appeared on
    seen.reserve(parsed.rows.size());
    QHash<QString, qsizetype> newFolderIndex;
    plan.items.reserve(parsed.rows.size());
    for (const Row& row : parsed.rows) {
        const qsizetype duplicatesBefore = preview.duplicates.size();
        const auto earlier = seen.constFind(*row.cells);
        if (earlier != seen.constEnd()) {
            preview.duplicates << DuplicateRow{row.line, row.title, *earlier};
        } else {
            seen.insert(*row.cells, row.line);
            if (vault.liveItems.contains(QStringList{row.title, row.loginName, row.url}))
                preview.duplicates << DuplicateRow{row.line, row.title, std::nullopt};
        }
        // Leaves before the folder is looked up, so a folder whose rows are all left out as
        // duplicates is not created.
        if (preview.duplicates.size() > duplicatesBefore && !includeDuplicates)
            continue;

        PlannedItem item;
        item.row = &row;
        if (row.inFolder) {
            const auto existing = vault.folderIds.constFind(row.folder);
            if (existing != vault.folderIds.constEnd()) {
                item.folderId = *existing;
            } else {
                auto made = newFolderIndex.constFind(row.folder);
                // The first row that names a missing folder creates it and settles its look; later
                // rows reuse its index. With "Mail" in the vault, rows for Mail, Bank and Bank
                // plan one new folder, and both Bank items point to index 0.
                if (made == newFolderIndex.constEnd()) {
                    NewFolder folder{row.folder, row.folderIcon, row.folderColor};
                    if (!row.lookGiven) {
                        folder.icon = RowValues::iconFor(row.folder);
                        folder.color = defaultColor;
                    }
                    made = newFolderIndex.insert(row.folder, plan.folders.size());
                    plan.folders << folder;
                    preview.newFolders << row.folder;
                }
                item.newFolder = *made;
            }
        }
        plan.items << item;
        if (row.nonLogin)
            ++preview.nonLogins;
    }
    preview.itemsToAdd = plan.items.size();
    return plan;
}

// --- Writing -----------------------------------------------------------------

QString newGuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Inserts the folders first, because the items need their row ids. Needs the vault view the plan
// was made from, and a transaction around both, or the positions could clash with rows added in
// between.
ImportResult writePlan(sqlite3* handle, const FieldCipher::Key& key, const Plan& plan,
                       const VaultView& vault) {
    const double folderStamp = TimeStamp::now();
    // Items are stamped to the millisecond, as the item store stamps them.
    const double itemStamp = TimeStamp::fromDateTime(TimeStamp::toDateTime(folderStamp));

    // Runs parallel to plan.folders: the id at index i belongs to the folder at index i.
    QList<qint64> folderIds;
    folderIds.reserve(plan.folders.size());
    {
        SqliteStatement insert(handle,
                               u"insert into PassClass (PassClassName, PassClassGUID, PassClassColor, "
                               "PassClassIcon, PassClassOrder, PassClassLastUpdate, Status) "
                               "values (?, ?, ?, ?, ?, ?, 1)"_s);
        qint64 order = vault.lastFolderOrder;
        for (const NewFolder& folder : plan.folders) {
            // Made before the name is encrypted, since the encryption takes the GUID and the row
            // must carry the same one to be decrypted later.
            const QString guid = newGuid();
            insert.bindAll(sqlArgs(FieldCipher::encryptStored(folder.name, key, ValueField::FolderName, guid),
                                   guid, RowValues::fromText(folder.color), RowValues::fromText(folder.icon),
                                   ++order, folderStamp));
            while (insert.step()) {
            }
            insert.reset();
            // SQLite gives the id of the connection's latest insert, so it has to be read before
            // the next folder is inserted.
            folderIds << sqlite3_last_insert_rowid(handle);
        }
    }

    SqliteStatement insert(
        handle,
        u"insert into PassItem (PassItemName, PassItemClassID, PassItemGUID, PassItemColor, PassItemIcon, "
        "PassItemOrder, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, "
        "PassItemOther3, PassItemIsAudio, PassItemIsImage, PassItemIsPhoto, PassItemLastUpdate, "
        "PassItemImage, PassItemAudio, PassItemPhoto, Status) "
        "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0, ?, ?, ?, ?, ?)"_s);
    QHash<qint64, qint64> lastOrder = vault.lastItemOrder;
    ImportResult result;
    result.foldersAdded = plan.folders.size();
    for (const PlannedItem& planned : plan.items) {
        const Row& row = *planned.row;
        const qint64 folderId = planned.newFolder >= 0 ? folderIds.at(planned.newFolder) : planned.folderId;
        // Counts on from the last position in the folder: after 7 come 8 and 9, in the order of
        // the file. A folder without items, such as one just created, starts from the hash's
        // default 0 and gives 1.
        const qint64 order = ++lastOrder[folderId];
        // An export's own look is kept even where it is none. For other files the icon is derived
        // from the title, and the default colour is used.
        const std::optional<QString> icon = row.lookGiven ? row.icon : RowValues::iconFor(row.title);
        const QString guid = newGuid();
        // The order has to follow the placeholders of the statement: 12 values, then the three
        // attachment flags written as literal zeros, then 5 more. The item has no attachments, yet
        // the image, audio and photo stamps are set along with its own.
        QVariantList values{FieldCipher::encryptStored(row.title, key, ValueField::Name, guid),
                            folderId,
                            guid,
                            RowValues::fromText(row.lookGiven ? row.color : plan.defaultColor),
                            RowValues::fromText(icon),
                            order,
                            FieldCipher::encryptStored(row.loginName, key, ValueField::LoginName, guid),
                            FieldCipher::encryptStored(row.password, key, ValueField::Password, guid),
                            FieldCipher::encryptStored(row.url, key, ValueField::Url, guid),
                            FieldCipher::encryptStored(row.other1, key, ValueField::Other1, guid),
                            FieldCipher::encryptStored(row.other2, key, ValueField::Other2, guid),
                            FieldCipher::encryptStored(row.other3, key, ValueField::Other3, guid),
                            itemStamp,
                            itemStamp,
                            itemStamp,
                            itemStamp,
                            row.status};
        insert.bindAll(values);
        while (insert.step()) {
        }
        insert.reset();
        ++result.itemsAdded;
        if (row.nonLogin)
            ++result.nonLogins;
    }
    // Malformed and empty rows only. Duplicates that were left out are added by importOnWorker,
    // which knows the options.
    result.skipped = plan.preview.skipped.size();
    return result;
}

// Plain functions handing back run()'s task: inside a coroutine, GCC 12
// destroys a lambda's captures in a co_await expression twice.
QCoro::Task<ImportPreview> previewOnWorker(const std::shared_ptr<VaultDatabase>& db, QString path,
                                           ImportOptions options) {
    // The key is fetched when the lambda is built, before the work is handed over, and travels
    // with it.
    return db->run([path = std::move(path), options = std::move(options),
                    key = FieldCipher::sessionKey()](sqlite3* handle) {
        const Parsed parsed = parseFile(path, options);
        const VaultView vault = readVault(handle, *key);
        // Just the preview leaves the worker; the rest of the plan points into parsed, which ends
        // here. No colour is passed, since makePlan puts it into the planned folders and not into
        // the preview.
        return makePlan(parsed, vault, options.includeDuplicates, std::nullopt).preview;
    });
}

QCoro::Task<ImportResult> importOnWorker(const std::shared_ptr<VaultDatabase>& db, QString path,
                                         ImportOptions options, std::optional<QString> defaultColor) {
    return db->run([path = std::move(path), options = std::move(options),
                    defaultColor = std::move(defaultColor),
                    key = FieldCipher::sessionKey()](sqlite3* handle) {
        // The file is read and checked before the transaction begins, so a refused file does not
        // open one.
        const Parsed parsed = parseFile(path, options);
        // What the preview reports as a map problem stops the import, because a plan from it would
        // have no items.
        if (!parsed.mapProblem.isEmpty())
            throw ImportRefused(parsed.mapProblem.toStdString());
        ImportResult result;
        // Read and written in one transaction: the plan is made from the vault
        // exactly as the rows land in it.
        runInTransaction(handle, [&] {
            const VaultView vault = readVault(handle, *key);
            Plan plan = makePlan(parsed, vault, options.includeDuplicates, defaultColor);
            result = writePlan(handle, *key, plan, vault);
            // With duplicates included they were imported, so none count as skipped although the
            // preview still lists them.
            result.duplicatesSkipped = options.includeDuplicates ? 0 : plan.preview.duplicates.size();
        });
        return result;
    });
}

} // namespace

// The export's own header, which must match in full, is tried before the two that match on their
// first columns. Anything unknown is generic.
ImportFormat CsvImport::detectFormat(const QStringList& header) {
    if (isOwnHeader(header))
        return ImportFormat::Sorvel;
    if (startsWithHeader(header, kGroupsHeader))
        return ImportFormat::Groups;
    if (startsWithHeader(header, kTypedHeader))
        return ImportFormat::Typed;
    return ImportFormat::Generic;
}

ColumnMap CsvImport::guessColumns(const QStringList& header) {
    static const std::pair<ImportField, QStringList> names[] = {
        {ImportField::Title, {u"title"_s, u"name"_s}},
        {ImportField::LoginName, {u"username"_s, u"user"_s, u"login"_s, u"email"_s, u"login_username"_s}},
        {ImportField::Password, {u"password"_s, u"pass"_s}},
        {ImportField::Url, {u"url"_s, u"uri"_s, u"link"_s, u"website"_s, u"login_uri"_s}},
        {ImportField::Notes, {u"notes"_s, u"note"_s, u"comments"_s}},
        {ImportField::Folder, {u"folder"_s, u"group"_s, u"category"_s}},
        {ImportField::Totp, {u"totp"_s, u"otp"_s, u"2fa"_s}},
    };
    // A column serves one field at most, and a field keeps its first match. The header "Name,
    // Email, Pass" gives title 0, login name 1 and password 2. Names must match as a whole, so
    // "user id" is not taken for "user".
    ColumnMap map;
    QSet<int> taken;
    // By field, then by the order of its names: "title" wins over "name"
    // wherever the two columns stand.
    for (const auto& [field, candidates] : names) {
        for (const QString& name : candidates) {
            for (int column = 0; column < header.size() && !map.contains(field); ++column) {
                if (!taken.contains(column) && folded(header.at(column)) == name) {
                    map.insert(field, column);
                    taken.insert(column);
                }
            }
        }
    }
    return map;
}

// These names also serve as input for formatFromName, which folds what it is given, so they have
// to stay in lower case.
QString CsvImport::formatName(ImportFormat format) {
    switch (format) {
    case ImportFormat::Sorvel:
        return u"sorvel"_s;
    case ImportFormat::Groups:
        return u"groups"_s;
    case ImportFormat::Typed:
        return u"typed"_s;
    case ImportFormat::Generic:
        break;
    }
    return u"generic"_s;
}

// Tries the formats listed here, so a new format needs an entry in this list as well as in
// formatName. An unknown name gives none.
std::optional<ImportFormat> CsvImport::formatFromName(const QString& name) {
    for (const ImportFormat format :
         {ImportFormat::Sorvel, ImportFormat::Groups, ImportFormat::Typed, ImportFormat::Generic})
        if (folded(name) == formatName(format))
            return format;
    return std::nullopt;
}

// fieldFromName searches this list; a field left out of it could not be named by a caller.
QList<ImportField> CsvImport::allFields() {
    using F = ImportField;
    return {F::Title, F::LoginName, F::Password, F::Url, F::Notes, F::Folder, F::Totp};
}

QString CsvImport::fieldName(ImportField field) {
    switch (field) {
    case ImportField::Title:
        return u"title"_s;
    case ImportField::LoginName:
        return u"login"_s;
    case ImportField::Password:
        return u"password"_s;
    case ImportField::Url:
        return u"url"_s;
    case ImportField::Notes:
        return u"notes"_s;
    case ImportField::Folder:
        return u"folder"_s;
    case ImportField::Totp:
        break;
    }
    return u"totp"_s;
}

// Accepts the names fieldName gives, in any case and with outer spaces: "LOGIN" gives LoginName.
std::optional<ImportField> CsvImport::fieldFromName(const QString& name) {
    for (const ImportField field : allFields())
        if (folded(name) == fieldName(field))
            return field;
    return std::nullopt;
}

// The database pointer stays in this coroutine's frame until the worker is done, as
// previewOnWorker receives it by reference.
QCoro::Task<ImportPreview> CsvImport::preview(QString path, ImportOptions options) {
    auto db = co_await VaultDatabase::database();
    co_return co_await previewOnWorker(db, std::move(path), std::move(options));
}

// Makes its own plan from the file and the vault as they are now and does not take over an earlier
// preview, so the counts can differ if either has changed.
QCoro::Task<ImportResult> CsvImport::import(QString path, ImportOptions options) {
    // Read before the work is handed over, because the function run on the worker is a plain one
    // and cannot await the setting.
    const std::optional<QString> defaultColor = co_await SettingStore::getSetting(u"DefaultColor"_s);
    auto db = co_await VaultDatabase::database();
    const ImportResult result =
        co_await importOnWorker(db, std::move(path), std::move(options), defaultColor);
    // The log gets counts alone, no titles or folder names, as those are stored encrypted.
    qCInfo(lcStorage).noquote() << QStringLiteral(
                                       "CSV import: %1 folders and %2 items added, %3 rows skipped")
                                       .arg(result.foldersAdded)
                                       .arg(result.itemsAdded)
                                       .arg(result.skipped + result.duplicatesSkipped);
    // When nothing was added, the lists are not told to reload and no sync is requested.
    if (result.itemsAdded > 0 || result.foldersAdded > 0) {
        // Every list of folders or items (the panes, the search across the
        // vault) reads the vault again on this one event; a second would make
        // each read it twice.
        app::AppEvents::instance().fireFoldersChanged();
        // A pass uploads the folders the service lacks before the items.
        SyncHooks::requestSync();
    }
    co_return result;
}

} // namespace sorvel::storage
