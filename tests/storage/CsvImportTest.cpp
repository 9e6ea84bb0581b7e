/*
 * Feeds CSV files to the importer and checks three things against each other: what the preview
 * announces, what the import reports and what the vault then holds. A test writes its bytes to a
 * numbered fixture file, previews or imports it, and reads the vault back either as flat text
 * lines through the stores or as raw table rows. The session, the vault and the loaded language
 * are shared by the whole process, so init starts from removed vault files and a test that
 * switches the language has to return to English. Refused or failed imports must leave the tables
 * and the sync requests untouched.
 */
#include "CsvImport.h"

#include "AppEvents.h"
#include "CsvExport.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "OneTimeCode.h"
#include "StorageConstants.h"
#include "TestSupport.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

using namespace sorvel;
using namespace sorvel::storage;
using sorvel::storage::test::await;
using namespace Qt::StringLiterals;

namespace {

const QString kEmail = u"import@example.com"_s;
// Placed in the rows of refused files, so that a test can check that no refusal message quotes a
// password from the file.
const QString kSecret = u"s3cr3t-Value"_s;

// "title=2,password=4": a map by 1-based column, as the command line writes it.
std::optional<ColumnMap> mapOf(const QString& text) {
    // No text means no map at all, which leaves the importer to guess the columns; an empty map
    // would be a different request.
    if (text.isEmpty())
        return std::nullopt;
    ColumnMap map;
    // Turns "title=2" into field title at index 1. The field lookup is dereferenced without a
    // check, so the text must use names the importer knows. A number that doesn't parse becomes 0
    // and ends up as -1.
    for (const QString& pair : text.split(u','))
        map.insert(*CsvImport::fieldFromName(pair.section(u'=', 0, 0)), pair.section(u'=', 1).toInt() - 1);
    return map;
}

// An empty format name leaves the option unset, so that the importer detects the format from the
// header. The defaults for the other two arguments mean guessed columns and skipped duplicates.
ImportOptions optionsOf(const QString& format, const QString& map = {}, bool duplicates = false) {
    ImportOptions options;
    if (!format.isEmpty())
        options.format = CsvImport::formatFromName(format);
    options.columns = mapOf(map);
    options.includeDuplicates = duplicates;
    return options;
}

// Every live and trashed item as one line: folder name, the seven texts,
// status, icon and colour; by folder creation, then order within the folder.
QStringList vaultItems() {
    // Folders without a positive id are not real ones, and their names are left out. Items that
    // belong to no folder thus find no name in the map, and their lines begin with an empty field.
    QHash<qint64, QString> folderNames;
    for (const FolderRecord& f : await(FolderStore::listFolders()))
        if (f.id.value_or(-1) > 0)
            folderNames.insert(*f.id, f.name);
    QList<ItemRecord> items = await(ItemStore::listAllItems(ItemRecord::Texts::All));
    // Folder ids stand in for creation order. A stable sort keeps the listing's own order for
    // items with equal or unset orders, so the lines don't vary between runs.
    std::stable_sort(items.begin(), items.end(), [](const ItemRecord& a, const ItemRecord& b) {
        return std::pair(a.classId, a.order.value_or(0)) < std::pair(b.classId, b.order.value_or(0));
    });
    QStringList lines;
    // Unset icons and colours come out as empty text, so these lines can't tell unset from empty.
    // The order of the fields must match the one used by itemLine.
    for (const ItemRecord& i : items)
        lines << QStringList{folderNames.value(i.classId),
                             i.name,
                             i.loginName,
                             i.password,
                             i.url,
                             i.other1,
                             i.other2,
                             i.other3,
                             i.status == STATUS_TRASHED ? u"trash"_s : u"live"_s,
                             i.icon.value_or(QString()),
                             i.color.value_or(QString())}
                     .join(u'|');
    return lines;
}

// Live folders as "name|icon|colour", by order.
QStringList vaultFolders() {
    QStringList lines;
    for (const FolderRecord& f : await(FolderStore::listFolders()))
        if (f.id.value_or(-1) > 0)
            lines << f.name + u'|' + f.icon.value_or(QString()) + u'|' + f.color.value_or(QString());
    return lines;
}

// Waits until the folder is stored, so folders are created in the order of the calls.
void makeFolder(const QString& name) {
    FolderRecord folder;
    folder.name = name;
    await(FolderStore::createFolder(folder));
}

// An item as vaultItems gives it: folder, title, login, password, link, the
// three others, status, icon, colour.
QString itemLine(std::initializer_list<QString> fields) {
    // Expects all eleven fields, empty ones included; leaving one out shifts the rest and the
    // comparison fails.
    return QStringList(fields).join(u'|');
}

// The rows of both tables exactly as stored, for "nothing was written".
QString snapshot() {
    // Reads the tables directly and not through the stores, so changes to encrypted text, stamps,
    // orders or GUIDs show up too. The separator after each value keeps "1", "23" apart from "12",
    // "3".
    auto db = await(VaultDatabase::database());
    QString all;
    for (const QString& table : {u"PassClass"_s, u"PassItem"_s})
        for (const QVariantList& row : await(db->query(u"select * from "_s + table)).rows)
            for (const QVariant& v : row)
                all += v.toString() + u'\x1f';
    return all;
}

QStringList lines(const QList<DuplicateRow>& duplicates) {
    QStringList out;
    for (const DuplicateRow& d : duplicates)
        out << QStringLiteral("%1 %2 %3")
                   .arg(d.line)
                   .arg(d.title, d.sameAsLine ? QString::number(*d.sameAsLine) : u"vault"_s);
    return out;
}

// Gives "7 empty" or "2 malformed"; a reason other than Empty reads as malformed here.
QStringList lines(const QList<SkippedRow>& skipped) {
    QStringList out;
    for (const SkippedRow& s : skipped)
        out << QStringLiteral("%1 %2").arg(s.line).arg(s.reason == SkipReason::Empty ? u"empty"_s
                                                                                     : u"malformed"_s);
    return out;
}

} // namespace

class CsvImportTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void formats_data();
    void formats();
    void oneTimeKeys_data();
    void oneTimeKeys();
    void exportComesBackByteForByte_data();
    void exportComesBackByteForByte();
    void duplicatesAreSkippedUnlessAsked();
    void quotedFieldsKeepTheirLineEnds();
    void refusedFilesWriteNothing_data();
    void refusedFilesWriteNothing();
    void rowsLandAsTheStoresWriteThem();
    void aFailedWriteLeavesNothing();

private:
    QString file(const QByteArray& bytes);
    // Removes itself and the fixtures in it when the test object is destroyed.
    QTemporaryDir dir_;
    // Numbers the fixtures, so a file written later never replaces one that a test still uses.
    int files_ = 0;
};

QString CsvImportTest::file(const QByteArray& bytes) {
    const QString path = dir_.filePath(QStringLiteral("import-%1.csv").arg(++files_));
    QFile f(path);
    // Aborts the run because the checking macros return without a value, which a function
    // returning a path can't do. A half-written fixture would otherwise be reported as an importer
    // problem.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write the fixture");
    return path;
}

void CsvImportTest::initTestCase() {
    test::initStorageTests();
    QVERIFY(dir_.isValid());
    // Folder and status words depend on the language, so the tests start from a known one. The
    // expected "No Folder" and "Trash" rely on it.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
}

// Runs before each data row too. Starting from a new vault lets tests count on item ids from 1
// upward and on finding only the items they made.
void CsvImportTest::init() {
    test::removeVaultFiles(kEmail);
    test::signIn(kEmail, u"master"_s);
}

void CsvImportTest::cleanup() {
    test::signOut();
    test::removeVaultFiles(kEmail);
}

// Items are listed in the order vaultItems gives, not in file order: those without a folder come
// first, then folder by folder as they were created. Folders are listed as "name|icon|colour".
void CsvImportTest::formats_data() {
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("format"); // forced; empty: detected
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("detected");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<int>("nonLogins");

    // The first and third rows share the folder name "No Folder". Without a folder icon and colour
    // it means no folder at all; with "N" and "123456" it is a real folder of that name. Icons and
    // colours are taken as written, so Mail keeps both empty instead of getting defaults. The last
    // row has no line end and must still count.
    QTest::newRow("own export, English")
        << QByteArray(
               "Folder Icon,Folder Color,Folder Name,Icon,Color,Title,Username,Password,URL,Note 1,Note 2,"
               "Note 3,Status\r\n"
               ",,No Folder,B,FF0000,Bank,me,pw1,bank.example.com,n1,n2,n3,\r\n"
               "W,00FF00,Work,,,Mail,,pw2,,,,otpauth://totp/x?secret=MZXW6,Trash\r\n"
               "N,123456,No Folder,,,Named,,pw3,,,,,")
        << ""
        << ""
        << "sorvel"
        << QStringList{itemLine({"", "Bank", "me", "pw1", "bank.example.com", "n1", "n2", "n3", "live", "B",
                                 "FF0000"}),
                       itemLine({"Work", "Mail", "", "pw2", "", "", "", "otpauth://totp/x?secret=MZXW6",
                                 "trash", "", ""}),
                       itemLine({"No Folder", "Named", "", "pw3", "", "", "", "", "live", "", ""})}
        << QStringList{"Work|W|00FF00", "No Folder|N|123456"} << 0;
    // Another language's header, and the no-folder name and trash of a third.
    QTest::newRow("own export, Japanese header")
        << QStringLiteral(" フォルダーのアイコン "
                          ",フォルダーの色,フォルダー名,アイコン,色,タイトル,ユーザー名,パスワード,URL,"
                          "メモ 1,メモ 2,メモ 3,状態\n"
                          ",,无文件夹,K,,Key,,pw,,,,,回收站\n")
               .toUtf8()
        << ""
        << ""
        << "sorvel" << QStringList{itemLine({"", "Key", "", "pw", "", "", "", "", "trash", "K", ""})}
        << QStringList{} << 0;
    // "Root" alone means no folder, and otherwise its prefix is dropped: "Root/Internet/Mail"
    // becomes the folder "Internet/Mail". The file's icon "0" is ignored; item and folder get the
    // first letter of their name and a default colour. The spaced lower-case key is stored as a
    // key URI that carries the title.
    QTest::newRow("groups")
        << QByteArray(
               "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last "
               "Modified\"\n"
               "\"Root\",\"Bank\",\"me\",\"pw1\",\"https://bank.example.com\",\"note\",\"\",\"0\",\"2024\"\n"
               "\"Root/Internet/Mail\",\"Mail\",\"m@x\",\"pw2\",\"mail.example.com\",\"\",\"jbsw y3dp ehpk "
               "3pxp\",\"0\",\"\"\n"
               "\"Root/Internet\",\"Forum\",\"f\",\"pw3\",\"\",\"\",\"\",\"\",\"\"\n")
        << ""
        << ""
        << "groups"
        << QStringList{itemLine({"", "Bank", "me", "pw1", "https://bank.example.com", "note", "", "", "live",
                                 "B", "42A5F5"}),
                       itemLine({"Internet/Mail", "Mail", "m@x", "pw2", "mail.example.com", "", "",
                                 "otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV", "live", "M", "42A5F5"}),
                       itemLine({"Internet", "Forum", "f", "pw3", "", "", "", "", "live", "F", "42A5F5"})}
        << QStringList{"Internet/Mail|I|42A5F5", "Internet|I|42A5F5"} << 0;
    // Notes go to the first extra text, custom fields to the second and the one-time key to the
    // third. The note and the card are the two rows that are no logins: they still become items,
    // but with title and notes alone, so neither "ignored" nor "number: 4111" is expected in the
    // vault.
    QTest::newRow("typed")
        << QByteArray(
               "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
               "login_totp\n"
               "Social,1,login,Chat,hello,\"pin: 1234\ncode: 9\",0,https://chat.example.com,chatter,pw4,"
               "otpauth://totp/Chat?secret=MZXW6YTBOI\n"
               ",,note,Shopping list,\"eggs, milk\",,0,,,,\n"
               "Social,,card,Visa,,\"number: 4111\",0,,,ignored,\n")
        << ""
        << ""
        << "typed"
        << QStringList{itemLine(
                           {"", "Shopping list", "", "", "", "eggs, milk", "", "", "live", "S", "42A5F5"}),
                       itemLine({"Social", "Chat", "chatter", "pw4", "https://chat.example.com", "hello",
                                 "pin: 1234\ncode: 9", "otpauth://totp/Chat?secret=MZXW6YTBOI", "live", "C",
                                 "42A5F5"}),
                       itemLine({"Social", "Visa", "", "", "", "", "", "", "live", "V", "42A5F5"})}
        << QStringList{"Social|S|42A5F5"} << 2;
    // Columns are recognised by common header words: Name is the title, Website the link, Email
    // the login, Pass the password, Comments the first extra text and Category the folder. Extra
    // matches nothing, so its "x" and "y" appear in no item.
    QTest::newRow("generic, guessed")
        << QByteArray("Name,Website,Email,Pass,Comments,Category,2FA,Extra\n"
                      "Router,192.168.1.1,admin,pw5,,Home,,x\n"
                      "Wiki,wiki.example.com,w,pw6,long note,,,y\n")
        << ""
        << ""
        << "generic"
        << QStringList{itemLine({"", "Wiki", "w", "pw6", "wiki.example.com", "long note", "", "", "live", "W",
                                 "42A5F5"}),
                       itemLine({"Home", "Router", "admin", "pw5", "192.168.1.1", "", "", "", "live", "R",
                                 "42A5F5"})}
        << QStringList{"Home|H|42A5F5"} << 0;
    // None of the header names says anything, so the map decides: column 2 is the title, 4 the
    // password and 1 the link. Column 3 is not mapped and its "x" is dropped.
    QTest::newRow("generic, given map") << QByteArray("a,b,c,d\nsite.example.com,Shop,x,pw7\n") << ""
                                        << "title=2,password=4,url=1"
                                        << "generic"
                                        << QStringList{itemLine({"", "Shop", "", "pw7", "site.example.com",
                                                                 "", "", "", "live", "S", "42A5F5"})}
                                        << QStringList{} << 0;
    // Forced generic: the group path is a folder name like any other.
    QTest::newRow("groups read as generic")
        << QByteArray("Group,Title,Username,Password,URL,Notes,TOTP\nRoot/Internet,Forum,f,pw3,,,\n")
        << "generic"
        << ""
        << "groups"
        << QStringList{itemLine(
               {"Root/Internet", "Forum", "f", "pw3", "", "", "", "", "live", "F", "42A5F5"})}
        << QStringList{"Root/Internet|R|42A5F5"} << 0;
}

void CsvImportTest::formats() {
    QFETCH(QByteArray, csv);
    QFETCH(QString, format);
    QFETCH(QString, map);
    QFETCH(QString, detected);
    QFETCH(QStringList, items);
    QFETCH(QStringList, folders);
    QFETCH(int, nonLogins);
    const QString path = file(csv);
    const ImportOptions options = optionsOf(format, map);
    const ImportPreview preview = await(CsvImport::preview(path, options));
    // Detection looks at the header alone. In the row that forces the generic format it therefore
    // still answers "groups", while the import follows the forced one.
    QCOMPARE(CsvImport::formatName(CsvImport::detectFormat(preview.header)), detected);
    QCOMPARE(preview.itemsToAdd, items.size());
    QCOMPARE(preview.nonLogins, nonLogins);
    QVERIFY(preview.skipped.isEmpty() && preview.duplicates.isEmpty() && preview.mapProblem.isEmpty());
    // Expected folders carry icon and colour, but the preview lists bare names, so only the first
    // part is kept. The order must match as well: it is the order in which the file first names
    // them.
    QStringList newFolders;
    for (const QString& f : folders)
        newFolders << f.section(u'|', 0, 0);
    QCOMPARE(preview.newFolders, newFolders);

    // The same file is imported straight after its preview. Had the preview stored anything, these
    // rows would now be duplicates and the count would fall short.
    const ImportResult result = await(CsvImport::import(path, options));
    QCOMPARE(result.itemsAdded, items.size());
    QCOMPARE(result.foldersAdded, folders.size());
    QCOMPARE(result.nonLogins, nonLogins);
    // Checks the vault itself and not just the reported numbers, with default icons, colours and
    // folder assignment included.
    QCOMPARE(vaultItems(), items);
    QCOMPARE(vaultFolders(), folders);
}

void CsvImportTest::oneTimeKeys_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored"); // empty: the row is refused as malformed
    // Spaces are removed and letters raised in the key, while the title is percent-encoded: a
    // space becomes %20, "&" becomes %26 and "?" becomes %3F. Left as they are, the last two could
    // be read as part of the URI's query.
    QTest::newRow("grouped lower case") << "My Bank & Co?"
                                        << "jbsw y3dp ehpk 3pxp"
                                        << "otpauth://totp/My%20Bank%20%26%20Co%3F?secret=JBFHX9CSUMMI2IFV";
    // The "=" padding is dropped from the stored key. Letters outside ASCII are encoded by their
    // UTF-8 bytes, so "Ü" gives %C3%9C, and the slash in the title becomes %2F so that it doesn't
    // split the path.
    QTest::newRow("padded") << "Übersicht/é"
                            << "MZXW6==="
                            << "otpauth://totp/%C3%9Cbersicht%2F%C3%A9?secret=MZXW6";
    QTest::newRow("no title") << ""
                              << "MZXW6YTBOI"
                              << "otpauth://totp/?secret=MZXW6YTBOI";
    // A value that is a key URI already is kept character by character, including its own label,
    // digits and period; the row's title "A" doesn't replace the label.
    QTest::newRow("key URI as written") << "A"
                                        << "otpauth://totp/Issuer:a%40b?secret=MZXW6YTBOI&digits=8&period=60"
                                        << "otpauth://totp/Issuer:a%40b?secret=MZXW6YTBOI&digits=8&period=60";
    // Base32 uses the letters A to Z and the digits 2 to 7, so the 1 and the 8 make this key
    // unreadable.
    QTest::newRow("not base32") << "B"
                                << "12345678"
                                << "";
    // Five characters carry 25 bits: three bytes and one bit left over. "7" stands for 11111, so
    // the left-over bit is 1 and the key is refused. "MZXW6" above ends in 11110, leaves a 0 and
    // is accepted.
    QTest::newRow("left-over bits") << "C"
                                    << "MZXW7"
                                    << "";
}

void CsvImportTest::oneTimeKeys() {
    QFETCH(QString, title);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    // The title is quoted because some titles hold special characters; a title with a quote of its
    // own would have to double it. The second row has no key and is there to show that a bad key
    // costs only its own row.
    const QString path = file((u"Title,Password,TOTP\n\"%1\",pw,%2\nNext,pw2,\n"_s.arg(title, key)).toUtf8());
    const ImportPreview preview = await(CsvImport::preview(path));
    const ImportResult result = await(CsvImport::import(path));
    // A bad key leaves the "Next" row as the only one added; otherwise both rows go in.
    QCOMPARE(result.itemsAdded, stored.isEmpty() ? 1 : 2);
    if (stored.isEmpty()) {
        QCOMPARE(lines(preview.skipped), QStringList{"2 malformed"});
        QVERIFY(preview.skipped.first().why.contains(u"one-time key"_s));
        return;
    }
    QList<ItemRecord> items = await(ItemStore::listAllItems(ItemRecord::Texts::All));
    QCOMPARE(items.first().other3, stored);
    // The detail view and the command line read the key from there.
    const auto read = passwords::OneTimeCode::parseUri(stored);
    QVERIFY(read);
    // For bare keys, reading the stored URI must give back the unencoded title and the same secret
    // bytes as the key in the file. The row that brings its own URI is left out, since its label
    // is not the title and the whole value is no base32 text.
    if (!key.startsWith(u"otpauth"_s)) {
        QCOMPARE(read->label, title);
        QCOMPARE(read->secret, *passwords::OneTimeCode::decodeBase32(key));
    }
}

void CsvImportTest::exportComesBackByteForByte_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("country");
    QTest::newRow("en_US") << "en"
                           << "US";
    QTest::newRow("ja_JP") << "ja"
                           << "JP";
    QTest::newRow("zh_CN") << "zh"
                           << "CN";
}

void CsvImportTest::exportComesBackByteForByte() {
    QFETCH(QString, language);
    QFETCH(QString, country);
    // Goes through the stores each time, so the text reflects what is in the vault at that moment.
    // Items in the trash are part of the listing and so of the export.
    const auto exportText = [] {
        return CsvExport::csvText(await(FolderStore::listFolders()),
                                  await(ItemStore::listAllItems(ItemRecord::Texts::All)));
    };
    // The comma and the quotes force the name to be quoted in the export, and the import has to
    // undo that exactly.
    makeFolder(u"Work, \"main\""_s);
    makeFolder(u"空"_s);
    // A folder of the no-folder's name is a folder still.
    makeFolder(app::tr("no_folder"));
    const QList<FolderRecord> folders = await(FolderStore::listFolders());
    // The password holds a comma, quotes and a CR LF in every item made here, so quoting is tested
    // on each row and not only on those with unusual titles.
    const auto add = [](qint64 folder, const QString& title, const QString& other1) {
        ItemRecord item;
        item.classId = folder;
        item.name = title;
        item.loginName = title.toLower();
        item.password = u"p,\"w\"\r\n"_s + title;
        item.url = u"example.com/"_s + title;
        item.other1 = other1;
        item.other3 = u"otpauth://totp/x?secret=MZXW6"_s;
        await(ItemStore::createItem(item, std::nullopt, std::nullopt));
    };
    // The new vault numbers these items 1 to 6 in the order added, and the statements below
    // address them by that id: 2 is Mail and 3 is Trashed. Adding or moving a line here shifts
    // those ids. The first two entries of the folder list are not real folders, so the three made
    // above are at 2, 3 and 4.
    add(NO_FOLDER_ID, u"Loose"_s, QString());
    add(*folders.at(2).id, u"Mail"_s, u"line one\nline two\r\nthree"_s);
    add(*folders.at(2).id, u"Trashed"_s, QString(5000, u'x'));
    add(*folders.at(3).id, u"😀 Smile"_s, u"日本語"_s);
    add(*folders.at(4).id, u"Odd"_s, u"\"quoted\""_s);
    // Joins the folder of Mail and Trashed last, which gives Trashed a live neighbour on both
    // sides.
    add(*folders.at(2).id, u"After"_s, QString());
    auto db = await(VaultDatabase::database());
    // Distinct orders (new items all share one until a listing renumbers
    // them), and a colour and an icon as another computer may have written them.
    await(db->execute(u"update PassItem set PassItemOrder = PassItemID"_s));
    // Neither value is one that the importer would choose itself, so the comparison fails if
    // defaults are filled in for an own export: the colour has eight digits and the icon is
    // missing.
    await(db->execute(
        u"update PassItem set PassItemColor = 'FF112233', PassItemIcon = NULL where PassItemID = 2"_s));
    // In the trash between two live items of its folder: it keeps its place there.
    await(ItemStore::trashItem(3));

    app::Translations::instance().loadTranslations({language, {}, country});
    const QByteArray exported = exportText();
    // Makes sure the trashed item was exported with this language's word, otherwise the import
    // below would not have to recognise a foreign one.
    QVERIFY(exported.contains(app::tr("trash").toUtf8()));
    const QString path = file(exported);

    // Another vault, read under another language.
    test::signOut();
    test::removeVaultFiles(kEmail);
    test::signIn(kEmail, u"master"_s);
    // The import runs in English although the file may carry Japanese or Chinese headers, folder
    // and status words, so they must be recognised whatever language is loaded.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    const ImportResult result = await(CsvImport::import(path));
    QCOMPARE(result.itemsAdded, 6);
    QCOMPARE(result.foldersAdded, 3);
    // The second export needs the language of the first, or headers and status words would differ
    // even after a perfect import.
    app::Translations::instance().loadTranslations({language, {}, country});
    const QByteArray again = exportText();
    // Goes back to English before the comparison, because a failed one returns at once and would
    // leave the other language loaded for the tests that follow.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    QCOMPARE(again, exported);
}

void CsvImportTest::duplicatesAreSkippedUnlessAsked() {
    ItemRecord live;
    live.name = u"Mail"_s;
    live.loginName = u"me"_s;
    live.url = u"mail.example.com"_s;
    await(ItemStore::createItem(live, std::nullopt, std::nullopt));
    // Same login and link as the live item, with only the title changed. Row "Old" can therefore
    // match nothing in the vault but this item, which goes to the trash next.
    ItemRecord gone = live;
    gone.name = u"Old"_s;
    await(ItemStore::createItem(gone, std::nullopt, std::nullopt));
    for (const ItemRecord& i : await(ItemStore::listAllItems()))
        if (i.name == u"Old"_s)
            await(ItemStore::trashItem(*i.id));

    const QString path = file("title,login,url,password\n"
                              "Mail,me,mail.example.com,new password\n" // a live item, whatever the password
                              "Old,me,mail.example.com,pw\n"            // only a trashed one
                              "Mail,me,other.example.com,pw\n"          // another link
                              "Old,me,mail.example.com,pw\n"            // line 3 again
                              "Old,me,mail.example.com,pw\n");
    const QString before = snapshot();
    const ImportPreview preview = await(CsvImport::preview(path));
    QCOMPARE(lines(preview.duplicates), (QStringList{"2 Mail vault", "5 Old 3", "6 Old 3"}));
    // Five rows less three duplicates.
    QCOMPARE(preview.itemsToAdd, 2);
    QCOMPARE(snapshot(), before); // a preview writes nothing

    const ImportResult skipped = await(CsvImport::import(path));
    QCOMPARE(skipped.itemsAdded, 2);
    QCOMPARE(skipped.duplicatesSkipped, 3);
    // Everything of the file is in the vault now: the same file again adds nothing.
    const ImportPreview again = await(CsvImport::preview(path));
    QCOMPARE(again.itemsToAdd, 0);
    QCOMPARE(again.duplicates.size(), 5);

    const ImportResult included = await(CsvImport::import(path, optionsOf({}, {}, true)));
    QCOMPARE(included.itemsAdded, 5);
    QCOMPARE(included.duplicatesSkipped, 0);
    QCOMPARE(await(ItemStore::listItems(NO_FOLDER_ID)).size(), 1 + 2 + 5);
}

void CsvImportTest::quotedFieldsKeepTheirLineEnds() {
    const QString path = file("\xEF\xBB\xBFtitle,password,notes\r\n"
                              "\"Bank, \"\"main\"\"\",pw,\"line one\r\nline two\"\r\n"
                              "Solo,\"p\"\"w\",\"a\nb\rc\"\r"
                              ",,\n"
                              "\n"
                              "Last,\"\",");
    const ImportPreview preview = await(CsvImport::preview(path));
    // The byte-order mark must not stick to the first name, or "title" would not be recognised as
    // a column.
    QCOMPARE(preview.header, (QStringList{"title", "password", "notes"}));
    // Lines counted as written: CR LF, LF and CR each end one, inside quotes too.
    QCOMPARE(lines(preview.skipped), (QStringList{"7 empty", "8 empty"}));
    // The two empty rows count here too: Bank, Solo, the commas, the blank line and Last.
    QCOMPARE(preview.rows, 5);
    await(CsvImport::import(path));
    // Line ends inside quotes are kept as they were: CR LF stays CR LF and a lone CR stays a CR.
    // Doubled quotes come back as single ones. Last shows that a title without a password is
    // enough for an item.
    QCOMPARE(vaultItems(),
             (QStringList{itemLine({"", "Bank, \"main\"", "", "pw", "", "line one\r\nline two", "", "",
                                    "live", "B", "42A5F5"}),
                          itemLine({"", "Solo", "", "p\"w", "", "a\nb\rc", "", "", "live", "S", "42A5F5"}),
                          itemLine({"", "Last", "", "", "", "", "", "", "live", "L", "42A5F5"})}));
}

void CsvImportTest::refusedFilesWriteNothing_data() {
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("previewShows"); // the preview names the problem instead of throwing
    const QByteArray header = "title,password\n";
    const QByteArray good = "Kept," + kSecret.toUtf8() + "\n";
    // The byte E9 announces a three-byte character, but a comma follows, so the text is not valid
    // UTF-8.
    QTest::newRow("not UTF-8") << header + good + "caf\xe9,pw\n"
                               << ""
                               << ""
                               << "not UTF-8 text (line 3)" << false;
    // C0 AF spells "/" in two bytes where one is enough. UTF-8 forbids such longer forms, so it
    // must be refused and not read as a slash.
    QTest::newRow("overlong UTF-8") << header + "\xC0\xAF,pw\n" + good << ""
                                    << ""
                                    << "not UTF-8 text (line 2)" << false;
    QTest::newRow("ragged row") << header + good + "a,b,c\n"
                                << ""
                                << ""
                                << "Line 3 has 3 fields where the header has 2" << false;
    QTest::newRow("short row") << header + good + "a\n"
                               << ""
                               << ""
                               << "Line 3 has 1 fields" << false;
    QTest::newRow("unterminated quote") << header + good + "\"open,pw\n" + good << ""
                                        << ""
                                        << "never closed: it opens on line 3" << false;
    QTest::newRow("text after a quote") << header + "\"a\"b,pw\n"
                                        << ""
                                        << ""
                                        << "closing quote on line 2" << false;
    QTest::newRow("quote in a bare field") << header + good + "a\"b,pw\n"
                                           << ""
                                           << ""
                                           << "unquoted field on line 3" << false;
    QTest::newRow("empty file") << QByteArray() << ""
                                << ""
                                << "empty" << false;
    QTest::newRow("byte-order mark alone") << QByteArray("\xEF\xBB\xBF") << ""
                                           << ""
                                           << "empty" << false;
    // The first line has to be the header. A blank one is not skipped, even though a usable header
    // follows it.
    QTest::newRow("no header") << "\n" + header + good << ""
                               << ""
                               << "no header" << false;
    QTest::newRow("forced format, other header") << header + good << "typed"
                                                 << ""
                                                 << "not that of the typed format" << false;
    // Here and in the next row the bytes are a marker and not CSV content; the test recognises the
    // word and prepares an oversized or an absent file instead.
    QTest::newRow("larger than 50 MiB") << QByteArray("sparse") << ""
                                        << ""
                                        << "larger than 50 MiB" << false;
    QTest::newRow("no such file") << QByteArray("missing") << ""
                                  << ""
                                  << "does not exist" << false;
    // The readable columns are not enough: without a title or a password column there is nothing
    // to make an item from. The secret sits in the notes, where a message could quote it.
    QTest::newRow("no title or password column") << "url,notes\nx," + kSecret.toUtf8() + "\n"
                                                 << ""
                                                 << ""
                                                 << "title or the password" << true;
    // The map counts from 1, so 3 points past the two columns. The message must show the number as
    // the user wrote it and not the index 2.
    QTest::newRow("map beyond the header") << header + good << "generic"
                                           << "title=1,password=3"
                                           << "(3) is not one of the file's 2 columns" << true;
}

void CsvImportTest::refusedFilesWriteNothing() {
    QFETCH(QByteArray, csv);
    QFETCH(QString, format);
    QFETCH(QString, map);
    QFETCH(QString, message);
    QFETCH(bool, previewShows);
    QString path;
    if (csv == "sparse") {
        // Refused by its size alone, before a byte is read.
        path = file("title,password\n");
        QFile big(path);
        // One byte over the limit. Growing the file by resizing avoids writing 50 MiB of content
        // for the test.
        QVERIFY(big.resize(CsvImport::MAX_FILE_BYTES + 1));
    } else if (csv == "missing") {
        path = dir_.filePath(u"missing.csv"_s);
    } else {
        path = file(csv);
    }
    const ImportOptions options = optionsOf(format, map);
    // With an item already stored, the snapshot is not empty, and a refused import that cleared or
    // changed the tables would be noticed.
    ItemRecord existing;
    existing.name = u"Existing"_s;
    await(ItemStore::createItem(existing, std::nullopt, std::nullopt));
    const QString before = snapshot();
    // Created only after the existing item is stored, so sync requests made during that step are
    // not counted against the import.
    test::SyncRecorder sync;
    QSignalSpy changed(&app::AppEvents::instance(), &app::AppEvents::FoldersChanged);

    // Takes preview and import tasks alike, which return different results. Only a refusal is
    // caught; another exception escapes and fails the test. "<accepted>" contains none of the
    // expected messages, so a file that gets through fails too.
    const auto refusal = [&](auto task) -> QString {
        try {
            await(std::move(task));
        } catch (const ImportRefused& e) {
            return QString::fromUtf8(e.what());
        }
        return u"<accepted>"_s;
    };
    // A map the file cannot be read through is shown by the preview, for choosing another.
    if (previewShows) {
        const ImportPreview preview = await(CsvImport::preview(path, options));
        QVERIFY2(preview.mapProblem.contains(message), qPrintable(preview.mapProblem));
        QCOMPARE(preview.itemsToAdd, 0);
    } else {
        const QString previewed = refusal(CsvImport::preview(path, options));
        QVERIFY2(previewed.contains(message), qPrintable(previewed));
    }
    // The import refuses in both cases, even where the preview only shows the problem so that
    // another map can be chosen.
    const QString refused = refusal(CsvImport::import(path, options));
    QVERIFY2(refused.contains(message), qPrintable(refused));
    QVERIFY(!refused.contains(kSecret));
    // Signals still waiting in the event queue have to arrive first, or the zero counts below
    // would prove nothing.
    test::deliverEvents();
    QCOMPARE(snapshot(), before);
    QCOMPARE(sync.syncRequests, 0);
    QCOMPARE(changed.size(), 0);
}

void CsvImportTest::rowsLandAsTheStoresWriteThem() {
    makeFolder(u"Work"_s);
    // The first two entries of the list are not real folders, so the one just made is at index 2.
    const qint64 work = *await(FolderStore::listFolders()).at(2).id;
    ItemRecord first;
    first.classId = work;
    first.name = u"First"_s;
    await(ItemStore::createItem(first, std::nullopt, std::nullopt));
    // Delivers what the setup queued before the recorders exist, so that they see only the import.
    test::deliverEvents();

    test::SyncRecorder sync;
    QSignalSpy foldersChanged(&app::AppEvents::instance(), &app::AppEvents::FoldersChanged);
    // Folders are matched by their exact name.
    const ImportResult result = await(CsvImport::import(file("title,password,folder\n"
                                                             "Second,pw,Work\n"
                                                             "Lower,pw,work\n"
                                                             "Third,pw,Work\n")));
    QCOMPARE(result.foldersAdded, 1);
    QCOMPARE(result.itemsAdded, 3);
    // The signal may arrive through the event loop after the import is done, so this waits for it.
    // One signal covers the whole import, however many rows it has.
    QTRY_COMPARE(foldersChanged.size(), 1);
    QCOMPARE(sync.syncRequests, 1); // one pass uploads the new folder before its items
    QVERIFY(sync.folderUploads.isEmpty());

    auto db = await(VaultDatabase::database());
    const QueryResult folders = await(db->query(
        u"select PassClassName, PassClassGUID, PassClassOrder, PassClassLastUpdate from PassClass order by PassClassID"_s));
    // "work" in lower case did not match "Work", so it became a second folder. It must also sort
    // after the existing one.
    QCOMPARE(folders.size(), 2);
    QCOMPARE(folders.rows[1][0].toString(), FieldCipher::encryptField(u"work"_s));
    QVERIFY(folders.rows[1][2].toLongLong() > folders.rows[0][2].toLongLong());
    const QRegularExpression guid(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s);
    QVERIFY(guid.match(folders.rows[1][1].toString()).hasMatch());

    // Checks below address the columns by position: 0 name, 1 password, 2 folder, 3 order, 4 GUID,
    // 5 update stamp, 6 to 8 attachment stamps, 9 the sum of the three attachment flags, 10
    // status. The sum is 0 only when none of the flags is set.
    const QueryResult items = await(db->query(u"select PassItemName, PassItemPassword, PassItemClassID, "
                                              u"PassItemOrder, PassItemGUID, PassItemLastUpdate, "
                                              "PassItemImage, PassItemAudio, PassItemPhoto, PassItemIsImage "
                                              "+ PassItemIsAudio + PassItemIsPhoto, Status "
                                              "from PassItem order by PassItemID"_s));
    QCOMPARE(items.size(), 4);
    // The vault's own cipher: the same clear text gives the same stored text.
    QCOMPARE(items.rows[1][0].toString(), FieldCipher::encryptField(u"Second"_s));
    QCOMPARE(items.rows[1][1].toString(), FieldCipher::encryptField(u"pw"_s));
    // After the folder's items, in file order.
    QCOMPARE(items.rows[1][2].toLongLong(), work);
    QCOMPARE(items.rows[3][2].toLongLong(), work);
    QVERIFY(items.rows[1][3].toLongLong() > items.rows[0][3].toLongLong());
    // Orders count per folder: Third follows Second directly in Work, although Lower stands
    // between them in the file. Lower is the first item of its new folder and gets 1.
    QCOMPARE(items.rows[3][3].toLongLong(), items.rows[1][3].toLongLong() + 1);
    QCOMPARE(items.rows[2][3].toLongLong(), 1);
    QSet<QString> guids;
    // Starts at 1 because row 0 is First, which the item store wrote before the import.
    for (qsizetype i = 1; i < items.size(); ++i) {
        const QVariantList& row = items.rows[i];
        QVERIFY(guid.match(row[4].toString()).hasMatch());
        guids.insert(row[4].toString());
        // Stamped as a new item is: its attachments' stamps too, though it has none.
        QVERIFY(row[5].toDouble() > 0);
        QCOMPARE(row[6], row[5]);
        QCOMPARE(row[7], row[5]);
        QCOMPARE(row[8], row[5]);
        QCOMPARE(row[9].toInt(), 0);
        QCOMPARE(row[10].toInt(), STATUS_LIVE);
    }
    // The set drops repeated values, so three entries mean that the three imported items have
    // different GUIDs.
    QCOMPARE(guids.size(), 3);
}

void CsvImportTest::aFailedWriteLeavesNothing() {
    auto db = await(VaultDatabase::database());
    // The third item of the file fails, after a folder and two items went in.
    await(db->execute(u"create trigger refuse after insert on PassItem when new.PassItemOrder = 3 "
                      "begin select raise(abort, 'refused'); end"_s));
    // Taken after the trigger exists and before the import. The trigger itself is in neither
    // table, so it doesn't show in the comparison.
    const QString before = snapshot();
    test::SyncRecorder sync;
    const QString path = file("title,password,folder\nA,pw,New\nB,pw,New\nC,pw,New\n");
    // The abort in the trigger undoes only the insert that caused it. The folder and the items A
    // and B vanish only if the import runs in one transaction and rolls it back, which the next
    // check proves.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(CsvImport::import(path)));
    QCOMPARE(snapshot(), before);
    // A sync is requested only once the rows are stored, so a failed import must not ask for one.
    QCOMPARE(sync.syncRequests, 0);
}

QTEST_GUILESS_MAIN(CsvImportTest)
#include "CsvImportTest.moc"
