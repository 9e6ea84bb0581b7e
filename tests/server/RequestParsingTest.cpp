/*
 * Checks the step that turns raw request text into fields, files and rows. Three table-driven
 * tests cover it: query strings through parseQuery, multipart bodies through parseForm, and
 * uploaded JSON rows through readUploadRows. The first two report a refusal as an empty optional,
 * while the third throws an ApiError whose code is compared with the table. The helpers build
 * well-formed text, so that a refused case differs from an accepted one in as little as possible.
 */
#include "server/RequestParsing.h"
#include "server/ErrorCodes.h"

#include <QTest>

using namespace sorvel;
using server::ApiError;
using server::ErrorCode;

// Lets an optional field list be a column of a QTest table, whose values travel through Qt's
// meta-type system.
Q_DECLARE_METATYPE(std::optional<protocol::Fields>)

namespace {

// Written in upper case because the table below expects the same GUID in lower case to be refused
// with BadRows.
const std::string kGuid = "0A1B2C3D-0000-4000-8000-00000000000A";

// One part of a multipart body with the boundary "b": the boundary line, a single header, a blank
// line and the content. The closing "--b--" is left to the caller, so that parts can be joined.
std::string part(const std::string& disposition, const std::string& body) {
    return "--b\r\nContent-Disposition: " + disposition + "\r\n\r\n" + body + "\r\n";
}

// The order is inserted as raw JSON, so "null" gives a null and "3" a number. The extra text goes
// in before the closing brace and has to bring its own leading comma.
std::string folderRow(const std::string& guid, const std::string& order, const std::string& extra = {}) {
    return R"({"GUID":")" + guid + R"(","name":null,"order":)" + order +
           R"(,"color":null,"icon":null,"lastUpdate":1700000000.5,"status":0)" + extra + "}";
}

} // namespace

// What sorvel-server reads from a request before any operation sees it.
class RequestParsingTest : public QObject {
    Q_OBJECT
private slots:
    void queries_data();
    void queries();
    void forms_data();
    void forms();
    void uploadRows_data();
    void uploadRows();
};

void RequestParsingTest::queries_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<std::optional<protocol::Fields>>("fields");
    using F = protocol::Fields;
    QTest::newRow("escapes and plus")
        << QByteArray("a=1&b=x%20y+z") << std::optional(F{{"a", "1"}, {"b", "x y z"}});
    QTest::newRow("empty pairs, no value") << QByteArray("&&a&") << std::optional(F{{"a", ""}});
    QTest::newRow("broken escapes stay") << QByteArray("%zz=%4") << std::optional(F{{"%zz", "%4"}});
    QTest::newRow("nothing") << QByteArray("") << std::optional(F{});
    // An empty optional means the query is refused, unlike the empty field list of the row above,
    // which is accepted. The repeated name is refused even though both values are the same.
    QTest::newRow("a name twice") << QByteArray("a=1&b=2&a=1") << std::optional<F>();
    // %61 decodes to "a", so names have to be compared after decoding for this repetition to be
    // found.
    QTest::newRow("twice once decoded") << QByteArray("a=1&%61=2") << std::optional<F>();
}

void RequestParsingTest::queries() {
    QFETCH(QByteArray, query);
    QFETCH(std::optional<protocol::Fields>, fields);
    QCOMPARE(server::parseQuery(query.toStdString()), fields);
}

void RequestParsingTest::forms_data() {
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fileUpload");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<int>("fieldCount");
    QTest::addColumn<QByteArray>("fileName"); // "-" for no file

    const std::string two =
        part("form-data; name=\"a\"", "1") + part("form-data; name=\"b\"", "2") + "--b--\r\n";
    const std::string withFile = part("form-data; name=\"a\"", "1") +
                                 part("form-data; name=\"f\"; filename=\"x_i.l\"", "bytes") + "--b--\r\n";
    const std::string unnamedFile = part("form-data; name=\"f\"", "bytes") + "--b--\r\n";
    const std::string twoFiles = part("form-data; name=\"f\"; filename=\"x\"", "1") +
                                 part("form-data; name=\"g\"; filename=\"y\"", "2") + "--b--\r\n";
    const QByteArray type = "multipart/form-data; boundary=b";
    auto row = [](const char* name, QByteArray contentType, const std::string& body, bool fileUpload,
                  bool sound, int fieldCount, QByteArray fileName) {
        QTest::newRow(name) << contentType << QByteArray::fromStdString(body) << fileUpload << sound
                            << fieldCount << fileName;
    };
    row("two fields", type, two, false, true, 2, "-");
    row("quoted boundary, other case", "Multipart/Form-Data; boundary=\"b\"", two, false, true, 2, "-");
    row("field and file", type, withFile, true, true, 1, "x_i.l");
    // This row and the next send the same body and differ only in the upload flag. With it, part
    // "f" becomes the file, with an empty name because none was given; without it, the part is an
    // ordinary field.
    row("part f of a file upload is the file", type, unnamedFile, true, true, 0, "");
    row("part f elsewhere is a field", type, unnamedFile, false, true, 1, "-");
    // A body without any boundary still counts as sound and gives no fields, unlike the rows
    // below, where the content type itself is unusable.
    row("no parts", type, "nothing here", false, true, 0, "-");
    row("no content type", "", two, false, false, 0, "-");
    row("not a form", "text/plain", two, false, false, 0, "-");
    row("no boundary", "multipart/form-data", two, false, false, 0, "-");
    row("name twice", type,
        part("form-data; name=\"a\"", "1") + part("form-data; name=\"a\"", "2") + "--b--\r\n", false, false,
        0, "-");
    row("two files", type, twoFiles, true, false, 0, "-");
    row("part without a disposition", type, "--b\r\nX-Other: 1\r\n\r\n1\r\n--b--\r\n", false, false, 0, "-");
    row("disposition of another kind", type, part("attachment; name=\"a\"", "1") + "--b--\r\n", false, false,
        0, "-");
    row("part without a name", type, part("form-data", "1") + "--b--\r\n", false, false, 0, "-");
    // Builds a body of empty fields named p0, p1 and so on. The names differ, so a refusal comes
    // from the number of parts and not from a repeated name.
    const auto parts = [](int count) {
        std::string body;
        for (int i = 0; i < count; ++i)
            body += part("form-data; name=\"p" + std::to_string(i) + "\"", "");
        return body + "--b--\r\n";
    };
    row("as many parts as allowed", type, parts(int(server::MAX_FORM_PARTS)), false, true,
        int(server::MAX_FORM_PARTS), "-");
    row("one part too many", type, parts(int(server::MAX_FORM_PARTS) + 1), false, false, 0, "-");
    row("500,000 parts", type, parts(500000), false, false, 0, "-");
}

void RequestParsingTest::forms() {
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, fileUpload);
    QFETCH(bool, sound);
    QFETCH(int, fieldCount);
    QFETCH(QByteArray, fileName);
    const std::string type = contentType.toStdString();
    // An empty column stands for a request without the header, passed as nullopt. The view refers
    // to the local string above, which has to stay alive during the call.
    const auto input =
        server::parseForm(contentType.isEmpty() ? std::nullopt : std::optional<std::string_view>(type),
                          body.toStdString(), fileUpload);
    QCOMPARE(input.has_value(), sound);
    // A refused form has nothing more to compare, which is why the field counts and file names in
    // refused rows carry no meaning.
    if (!input)
        return;
    QCOMPARE(int(input->fields.size()), fieldCount);
    QCOMPARE(input->file ? QByteArray::fromStdString(input->file->fileName) : QByteArray("-"), fileName);
}

void RequestParsingTest::uploadRows_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("error"); // 0: accepted
    auto row = [](const char* name, const std::string& text, int error) {
        QTest::newRow(name) << QByteArray::fromStdString(text) << error;
    };
    row("two rows", R"({"classes":[)" + folderRow(kGuid, "null") + "," + folderRow(kGuid, "3") + "]}", 0);
    row("none", R"({"classes":[]})", 0);
    // The test passes a limit of two rows, so the third one leads to TooLarge. The "two rows" case
    // sits exactly at that limit.
    row("three rows, two allowed",
        R"({"classes":[)" + folderRow(kGuid, "1") + "," + folderRow(kGuid, "2") + "," +
            folderRow(kGuid, "3") + "]}",
        int(ErrorCode::TooLarge));
    row("not JSON", R"({"classes":[)", int(ErrorCode::BadField));
    row("another key", R"({"items":[]})", int(ErrorCode::BadField));
    // Forty nested lists fail for the whole field with BadField. The shallow lists inside a row's
    // value further down are a fault of that row and give BadRows.
    row("nested too deep", R"({"classes":[)" + std::string(40, '[') + std::string(40, ']') + "]}",
        int(ErrorCode::BadField));
    row("unknown key", R"({"classes":[)" + folderRow(kGuid, "1", R"(,"extra":1)") + "]}",
        int(ErrorCode::BadRows));
    row("lower-case GUID", R"({"classes":[)" + folderRow("0a1b2c3d-0000-4000-8000-00000000000a", "1") + "]}",
        int(ErrorCode::BadRows));
    row("a key twice", R"({"classes":[)" + folderRow(kGuid, "1", R"(,"status":1)") + "]}",
        int(ErrorCode::BadRows));
    row("lists in a value",
        R"({"classes":[{"GUID":")" + kGuid +
            R"(","name":[[],[]],"order":1,"color":null,"icon":null,"lastUpdate":1700000000.5,"status":0}]})",
        int(ErrorCode::BadRows));
    // Every key is followed by a comma, and the last comma is then overwritten with the closing
    // brace, which leaves a valid object of 100,000 keys.
    std::string manyKeys = R"({"classes":[{)";
    for (int i = 0; i < 100000; ++i)
        manyKeys += "\"k" + std::to_string(i) + "\":1,";
    manyKeys.back() = '}';
    row("100,000 keys in a row", manyKeys + "]}", int(ErrorCode::BadRows));
    row("a row that is no object", R"({"classes":[)" + folderRow(kGuid, "1") + ",7]}",
        int(ErrorCode::BadRows));
    row("no list", R"({"classes":{}})", int(ErrorCode::BadField));
    row("a second key", R"({"classes":[],"items":[]})", int(ErrorCode::BadField));
    // The stamp 17 is a JSON integer. The accepted rows carry 1700000000.5, a real number, so this
    // case turns on the number's type.
    row("stamp without a fraction",
        R"({"classes":[{"GUID":")" + kGuid +
            R"(","name":null,"order":1,"color":null,"icon":null,"lastUpdate":17,"status":0}]})",
        int(ErrorCode::BadRows));
}

void RequestParsingTest::uploadRows() {
    QFETCH(QByteArray, text);
    QFETCH(int, error);
    try {
        const auto rows = server::readUploadRows(text.toStdString(), protocol::ObjectKind::Folder, 2);
        // Getting here means the text was accepted. A table row that expects an error code then
        // fails, because its code is not 0.
        QCOMPARE(0, error);
        for (const auto& row : rows) {
            // In wire order, and an absent order put at the end of the list.
            QCOMPARE(row.begin().key(), std::string("GUID"));
            QVERIFY(row.at("order").is_number_integer());
        }
        // The first row of "two rows" was sent with a null order and has to come back with
        // NEW_ORDER. The "none" case has no first row to look at.
        if (!rows.empty())
            QCOMPARE(rows.front().at("order").get<std::int64_t>(), protocol::NEW_ORDER);
    } catch (const ApiError& e) {
        QCOMPARE(int(e.code()), error);
    }
}

QTEST_GUILESS_MAIN(RequestParsingTest)
#include "RequestParsingTest.moc"
