/*
 * Checks what the API client puts on the wire and how it reads replies, using a local
 * RecordingServer that stores each raw request and answers as told. Before every test a new server
 * is started and the client's configuration is pointed at it; the client itself is a single shared
 * instance. Tests set server_->reply, await a call, then take the recorded bytes apart with
 * header() and parts(), and recompute signatures with a digest of their own. The last tests need
 * no server and look only at reply envelopes and configuration rules.
 */
#include "ApiClient.h"
#include "../support/AwaitTask.h"
#include "AppEvents.h"
#include "RecordingServer.h"
#include "Translations.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace sorvel;
using namespace sorvel::service;
using sorvel::test::await;

namespace {
// Sixteen characters, the exact length the configuration accepts; the secret tests derive their
// too short and too long values from it.
const QByteArray kSecret = "0123456789abcdef";

// Replaces the real network check, so a test can declare the computer offline while the local
// server stays reachable.
class FixedReachability : public Reachability {
public:
    bool online = true;
    bool hasConnection() override { return online; }
};

// The digest computed here on its own, not through the code under test.
QByteArray md5(const QByteArray& text) {
    // toHex gives lower-case digits and the comparison with the SIGN header is exact, so the
    // client must send lower case too.
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// Finds the first header of that name whatever its letter case, and returns an empty value when
// there is none.
QByteArray header(const QByteArray& request, const QByteArray& name) {
    // Only the text before the blank line is searched, so form content cannot pass for a header.
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    for (const QByteArray& line : request.left(request.indexOf("\r\n\r\n")).split('\n'))
        if (line.toLower().startsWith(name.toLower() + ":"))
            return line.mid(name.size() + 1).trimmed();
    return {};
}

// The parts of a multipart body as (name, content) in order.
QList<QPair<QByteArray, QByteArray>> parts(const QByteArray& request) {
    const QByteArray type = header(request, "Content-Type");
    // The 9 is the length of "boundary=". Quotes around the value are dropped, as they are not
    // part of the delimiter in the body, where two dashes come before it.
    const QByteArray boundary = "--" + type.mid(type.indexOf("boundary=") + 9).replace("\"", "");
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    QList<QPair<QByteArray, QByteArray>> list;
    // Each pass takes the bytes between two neighbouring delimiters. The closing delimiter has no
    // successor, so the loop ends there without adding an empty part.
    qsizetype pos = body.indexOf(boundary);
    while (pos >= 0) {
        const qsizetype next = body.indexOf(boundary, pos + boundary.size());
        if (next < 0)
            break;
        const QByteArray chunk = body.mid(pos + boundary.size(), next - pos - boundary.size());
        // A chunk such as \r\nContent-Disposition: form-data; name="ts"\r\n\r\n1700\r\n splits at
        // the blank line into the name ts and the content 1700.
        const qsizetype split = chunk.indexOf("\r\n\r\n");
        const QByteArray head = chunk.left(split);
        // The 6 is the length of name=" with its quote. The first match is taken, so in a file
        // part the field name has to come before filename.
        const qsizetype n = head.indexOf("name=\"") + 6;
        // The content runs to the CRLF that precedes the next boundary.
        list.append({head.mid(n, head.indexOf('"', n) - n), chunk.mid(split + 4).chopped(2)});
        pos = next;
    }
    return list;
}
} // namespace

class ApiClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void signedGetCarriesFieldsInOrder();
    void signedFormSortsDeviceBeforeDeviceId();
    void fileUploadIsUnsigned();
    void failureMapping_data();
    void failureMapping();
    void busyRepliesAreTriedAgain_data();
    void busyRepliesAreTriedAgain();
    void downloadStreamsIntoFileWithoutReachability();
    void envelopeTypes();
    void refusesDeeplyNestedReply();
    void cutsRepliesLargerThanTheRequestAllows();
    void configRefusesPlainHttpElsewhere();
    void configChecksTheSigningSecret_data();
    void configChecksTheSigningSecret();

private:
    // Replaced before every test, so the recorded requests and the configured replies start empty.
    std::unique_ptr<RecordingServer> server_;
    // Shared with the client, so setting online here changes what the client's next check sees.
    std::shared_ptr<FixedReachability> reach_;
};

// Runs before the data functions, which matters because failureMapping_data already looks up
// translated texts.
void ApiClientTest::initTestCase() {
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    reach_ = std::make_shared<FixedReachability>();
    ApiClient::instance().setReachability(reach_);
}

// Also runs before each data row. It undoes what a test may have changed: the reply, the online
// flag and the configured address.
void ApiClientTest::init() {
    // The old server goes first, so that two of them never exist side by side.
    server_.reset();
    server_ = std::make_unique<RecordingServer>();
    reach_->online = true;
    ServiceConfig config;
    // The new server has to exist by now, as the base URL comes from it.
    config.serviceBaseUrl = QUrl(server_->baseUrl());
    config.signingSecret = kSecret;
    ApiClient::instance().setConfig(config);
}

void ApiClientTest::signedGetCarriesFieldsInOrder() {
    // The timestamp is in whole seconds, so the bounds are taken on both sides of the call and
    // compared inclusively.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ApiResult result =
        await(ApiClient::instance().sendRequest("v2/api/apps/userLogin", {{"email", "a+b@example.com"},
                                                                          {"password", "digest"},
                                                                          {"device_id", "GUID-1"},
                                                                          {"name", "sorvel_mac"}}));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY(result.ok);
    QCOMPARE(result.code, 200);
    QVERIFY(result.body.is_object());
    QCOMPARE(server_->requests.size(), 1);
    const QByteArray request = server_->requests.first();
    const QByteArray line = request.left(request.indexOf("\r\n"));
    // The pattern is anchored at both ends, so it proves that the query keeps the order of the
    // call, that ts comes last and that nothing else is added. The plus sign must be sent as %2B,
    // since a bare one in a query can be read as a space.
    const QRegularExpression shape(
        R"(^GET /v2/api/apps/userLogin\?email=a%2Bb%40example\.com&password=digest&device_id=GUID-1)"
        R"(&name=sorvel_mac&ts=(\d+) HTTP/1\.1$)");
    const auto m = shape.match(QString::fromLatin1(line));
    QVERIFY2(m.hasMatch(), line.constData());
    const qint64 ts = m.captured(1).toLongLong();
    QVERIFY(ts >= before && ts <= after);
    // Values ordered by key: device_id, email, name, password, ts; then the secret.
    const QByteArray signedText =
        "GUID-1a+b@example.comsorvel_macdigest" + m.captured(1).toLatin1() + kSecret;
    QCOMPARE(header(request, "SIGN"), md5(signedText));
    QCOMPARE(header(request, "Content-Type"), QByteArray("application/json;charset:utf-8;"));
}

// The key "device" is a prefix of "device_id" and therefore sorts before it, although the call
// lists them the other way round. Signing in call order would give another digest.
void ApiClientTest::signedFormSortsDeviceBeforeDeviceId() {
    const ApiResult result = await(ApiClient::instance().sendRequest("v2/api/apps/versionInfo",
                                                                     {{"name", "sorvel_mac"},
                                                                      {"device_id", "ID"},
                                                                      {"device", "host"},
                                                                      {"device_type", "MacOs"},
                                                                      {"device_version", "12"}},
                                                                     true));
    QVERIFY(result.ok);
    const QByteArray request = server_->requests.first();
    QVERIFY(request.startsWith("POST /v2/api/apps/versionInfo HTTP/1.1"));
    QVERIFY(header(request, "Content-Type").startsWith("multipart/form-data; boundary="));
    const auto list = parts(request);
    // The five fields of the call and the added ts.
    QCOMPARE(list.size(), 6);
    QStringList names;
    for (const auto& p : list)
        names << QString::fromLatin1(p.first);
    // Sorting applies to the signed text alone; the form parts stay in the order of the call.
    QCOMPARE(names, QStringList({"name", "device_id", "device", "device_type", "device_version", "ts"}));
    // The time is taken from the request itself, so the expected digest does not depend on when
    // the test runs. With ts 1700 the signed text is hostIDMacOs12sorvel_mac1700 followed by the
    // secret.
    const QByteArray ts = list.last().second;
    QCOMPARE(header(request, "SIGN"), md5("hostIDMacOs12sorvel_mac" + ts + kSecret));
}

// The "file" field names a file inside the given folder; the client adds its bytes as a last part
// called "f". Neither a signature nor a timestamp goes with it.
void ApiClientTest::fileUploadIsUnsigned() {
    QTemporaryDir folder;
    QFile f(folder.filePath("ABC_i.l"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("\x01\x02cipher");
    // Closing flushes the bytes, which the upload reads through its own file handle.
    f.close();
    const ApiResult result = await(ApiClient::instance().sendFileUpload(
        QUrl(server_->baseUrl() + "v2/api/apps/dataFileUpload"),
        {{"email", "a@b.c"}, {"token", "t"}, {"file", "ABC_i.l"}}, folder.path()));
    QVERIFY(result.ok);
    const QByteArray request = server_->requests.first();
    QVERIFY(header(request, "SIGN").isEmpty());
    const auto list = parts(request);
    // Three fields and the file part; a ts field would make it five.
    QCOMPARE(list.size(), 4);
    QCOMPARE(list[2].first, QByteArray("file"));
    QCOMPARE(list[3].first, QByteArray("f"));
    QCOMPARE(list[3].second, QByteArray("\x01\x02cipher"));
    QVERIFY(request.contains("filename=\"ABC_i.l\""));
    QVERIFY(!request.contains("name=\"ts\""));
    // A name that leaves the folder is refused before anything is sent.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             await(ApiClient::instance().sendFileUpload(
                                 QUrl(server_->baseUrl()), {{"file", "../secret"}}, folder.path())));
}

// Each row gives a way to fail, the client's own negative code for it and a fragment of the
// message. The "refused" text is not a translation but the wording of the network error.
void ApiClientTest::failureMapping_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("status 500") << "500" << -4 << app::tr("response_error");
    QTest::newRow("closed without reply") << "close" << -3 << app::tr("response_null");
    QTest::newRow("refused") << "refused" << -7 << "Connection refused";
    QTest::newRow("no network") << "offline" << -2 << app::tr("network_timeout");
}

void ApiClientTest::failureMapping() {
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(QString, text);
    if (kind == "500")
        server_->reply.status = 500;
    if (kind == "close")
        server_->reply.closeWithoutReply = true;
    if (kind == "offline")
        reach_->online = false;
    // The port is read while the server still listens, then the server is closed, so the client
    // connects to an address where nobody answers.
    if (kind == "refused") {
        const quint16 port = server_->serverPort();
        server_->close();
        // A copy of the current configuration, so the signing secret set in init() is kept and
        // only the address changes.
        ServiceConfig config = ApiClient::instance().config();
        config.serviceBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        ApiClient::instance().setConfig(config);
    }
    // The spy must exist before the request, as it records only signals sent after it was made.
    QSignalSpy errors(&app::AppEvents::instance(), &app::AppEvents::ServiceError);
    const ApiResult result = await(
        ApiClient::instance().sendRequest("v2/api/apps/dataBase", {{"email", "a@b.c"}, {"token", "secret"}}));
    QVERIFY(!result.ok);
    QCOMPARE(result.code, code);
    QVERIFY2(result.text.contains(text), qPrintable(result.text));
    // "secret" is the token's value here. This is a GET with its fields in the query, so a message
    // quoting the full address would reveal it.
    QVERIFY(!result.text.contains("secret"));
    // The signal may arrive after the result, so the check keeps the event loop running until it
    // does or the time is up.
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toInt(), code);
    QCOMPARE(errors.first().at(1).toString(), result.text);
    // Nothing may reach the server: the network check comes before any connection.
    if (kind == "offline")
        QCOMPARE(server_->requests.size(), 0);
}

void ApiClientTest::busyRepliesAreTriedAgain_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("busyReplies");
    QTest::addColumn<bool>("ok");
    // Three kinds of request, each with a single busy reply, with as many as the retries can
    // absorb, and with one more than that, which must fail.
    for (const char* request : {"get", "form", "file"}) {
        QTest::addRow("%s busy once", request) << request << 1 << true;
        QTest::addRow("%s busy %d times", request, ApiClient::kBusyRetries)
            << request << ApiClient::kBusyRetries << true;
        QTest::addRow("%s busy every time", request) << request << ApiClient::kBusyRetries + 1 << false;
    }
}

// "Busy" means the service wrote nothing (another upload of the account was
// under way): the same request goes again, whole, until it is answered.
void ApiClientTest::busyRepliesAreTriedAgain() {
    QFETCH(QString, request);
    QFETCH(int, busyReplies);
    QFETCH(bool, ok);
    RecordingServer::Reply busy;
    busy.status = 503;
    busy.body = R"({"error_code":5030,"error_message":"busy","data":null})";
    // In HTTP a plain number in Retry-After is a wait in seconds.
    busy.headers << qMakePair(QByteArray("Retry-After"), QByteArray("1"));
    // These are answered first; once they are used up, the server gives its normal reply.
    for (int i = 0; i < busyReplies; ++i)
        server_->firstReplies << busy;
    QTemporaryDir folder;
    QFile f(folder.filePath("ABC_i.l"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("file bytes");
    f.close();
    QSignalSpy errors(&app::AppEvents::instance(), &app::AppEvents::ServiceError);
    ApiResult result;
    if (request == "file")
        result = await(ApiClient::instance().sendFileUpload(
            QUrl(server_->baseUrl() + "v2/api/apps/dataFileUpload"), {{"file", "ABC_i.l"}}, folder.path()));
    else
        result = await(ApiClient::instance().sendRequest("v2/api/apps/dataItemUpload", {{"items", "[]"}},
                                                         request == "form"));
    QCOMPARE(result.ok, ok);
    // One busy reply means two requests. With kBusyRetries + 1 busy replies the smaller value is
    // kBusyRetries + 1: the first attempt and every retry, after which the client gives up.
    QCOMPARE(server_->requests.size(), std::min(busyReplies + 1, ApiClient::kBusyRetries + 1));
    // Each attempt is the whole request again.
    for (const QByteArray& sent : server_->requests) {
        // For the GET rows this line includes ts, so a retry must repeat the first timestamp and
        // not take a new one.
        QCOMPARE(sent.left(sent.indexOf("\r\n")), server_->requests.first().left(sent.indexOf("\r\n")));
        // The body has to be sent from its beginning again; a retry that continued from an already
        // read file would arrive without these bytes.
        if (request == "file")
            QVERIFY(sent.contains("file bytes"));
        if (request == "form")
            QVERIFY(sent.contains("name=\"items\""));
    }
    if (!ok)
        QTRY_COMPARE(errors.count(), 1); // the last "busy" is reported as any failure
}

void ApiClientTest::downloadStreamsIntoFileWithoutReachability() {
    // sendRequest refuses to run in this state, but a download goes ahead without asking.
    reach_->online = false;
    const QByteArray payload(200000, 'x');
    // "deflate" is the zlib stream, which is qCompress without its length prefix.
    server_->reply.body = qCompress(payload).mid(4);
    server_->reply.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "deflate"}};
    QTemporaryDir dir;
    // Neither "user" nor "user/sub" exists yet, so the download has to create the folders.
    const QString target = dir.filePath("user/sub/ABC_a.l");
    const ApiResult result =
        await(ApiClient::instance().downloadFile(QUrl(server_->baseUrl() + "upload/u/ABC_a.l"), target));
    QVERIFY(result.ok);
    // A successful download reports 0, whereas sendRequest reports the HTTP status 200.
    QCOMPARE(result.code, 0);
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file must hold the unpacked bytes, not the compressed ones that were sent.
    QCOMPARE(f.readAll(), payload);

    // A failed download leaves no file behind.
    server_->reply.status = 404;
    // The encoding header is cleared as well, so the status is what makes this download fail.
    server_->reply.headers = {};
    const QString missing = dir.filePath("user/missing");
    QVERIFY(!await(ApiClient::instance().downloadFile(QUrl(server_->baseUrl() + "upload/u/x"), missing)).ok);
    QVERIFY(!QFile::exists(missing));
}

// A reply counts as a service error when it has a message together with a code other than 0 or no
// code at all. A code of 3 without a message is not an error.
void ApiClientTest::envelopeTypes() {
    const auto ok = readEnvelope(Json::parse(R"({"error_code":0,"error_message":null,"data":{"a":1}})"));
    QVERIFY(!ok.isServiceError());
    QVERIFY(readEnvelope(Json::parse(R"({"error_code":3,"error_message":"No."})")).isServiceError());
    QVERIFY(readEnvelope(Json::parse(R"({"error_message":"No."})")).isServiceError());
    QVERIFY(!readEnvelope(Json::parse(R"({"error_code":3})")).isServiceError());
    // A field of the wrong type is refused with an exception and not replaced by a default: a code
    // given as text, data that is a list, or a reply that is no object.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, readEnvelope(Json::parse(R"({"error_code":"0"})")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, readEnvelope(Json::parse(R"({"data":[1]})")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, readEnvelope(Json::parse(R"([1])")));
}

// A hostile service nests a reply 100,000 levels deep inside a valid envelope; reading it must end
// in a refusal, not in a stack overflow while the data is copied or printed.
// A reply larger than its request can need is cut off with a clear failure, and a file download
// larger than the file limit leaves no file; replies within their bounds are read.
void ApiClientTest::cutsRepliesLargerThanTheRequestAllows() {
    const QByteArray envelope = R"({"error_code":0,"error_message":null,"data":{"pad":")";
    // 2 << 20 is 2,097,152 bytes of padding. The JSON is properly closed, so size is the only
    // ground for refusing it.
    server_->reply.body = envelope + QByteArray(2 << 20, 'x') + "\"}}";
    const ApiResult signIn =
        await(ApiClient::instance().sendRequest("v2/api/apps/userLogin", {{"email", "a@example.com"}}));
    QVERIFY(!signIn.ok);
    QCOMPARE(signIn.code, -8);
    QVERIFY(signIn.text.contains("MiB"));
    // Two rows asked for: two megabytes are within bounds.
    const ApiResult rows = await(ApiClient::instance().sendRequest(
        "v2/api/apps/data", {{"email", "a@example.com"}, {"classes", ""}, {"items", "A,B"}}, true));
    QVERIFY(rows.ok);

    // One byte more than 64 MiB: 67,108,865 bytes.
    server_->reply.body = QByteArray((64 << 20) + 1, 'x');
    server_->reply.headers = {{"Content-Type", "application/octet-stream"}};
    QTemporaryDir dir;
    const QString target = dir.filePath("huge_i.l");
    const ApiResult file =
        await(ApiClient::instance().downloadFile(QUrl(server_->baseUrl() + "upload/u/x"), target));
    QVERIFY(!file.ok);
    QCOMPARE(file.code, -8);
    // The excess shows only after much of the content may have arrived, so a partly written file
    // must be gone too.
    QVERIFY(!QFile::exists(target));
}

void ApiClientTest::refusesDeeplyNestedReply() {
    const int depth = 100000;
    // The brackets are balanced, so this is valid JSON and depth is the only thing wrong with it.
    server_->reply.body = R"({"error_code":0,"error_message":null,"data":{"classes":[],"items":)" +
                          QByteArray(depth, '[') + QByteArray(depth, ']') + "}}";
    const ApiResult result =
        await(ApiClient::instance().sendRequest("v2/api/apps/data", {{"email", "a@example.com"}}));
    // The transfer itself succeeds; the refusal belongs to readEnvelope, so callers must be ready
    // for its exception even after an ok result.
    QVERIFY(result.ok);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, readEnvelope(result.body));
    // A shallow reply with the same envelope is still read.
    server_->reply.body = R"({"error_code":0,"error_message":null,"data":{"classes":[],"items":[[[]]]}})";
    const ApiResult shallow =
        await(ApiClient::instance().sendRequest("v2/api/apps/data", {{"email", "a@example.com"}}));
    QVERIFY(readEnvelope(shallow.body).data.has_value());
}

// Plain http is accepted only for the loopback addresses, IPv4 and IPv6 alike, and https for
// another host as well. The secret is valid throughout, so the address alone decides.
void ApiClientTest::configRefusesPlainHttpElsewhere() {
    ServiceConfig c;
    c.signingSecret = kSecret;
    c.serviceBaseUrl = QUrl("http://example.com/");
    QVERIFY(!c.isUsable());
    c.serviceBaseUrl = QUrl("http://127.0.0.1:8787/");
    QVERIFY(c.isUsable());
    c.serviceBaseUrl = QUrl("http://[::1]:8787/");
    QVERIFY(c.isUsable());
    c.serviceBaseUrl = QUrl("https://sync.example.com/");
    QVERIFY(c.isUsable());
}

void ApiClientTest::configChecksTheSigningSecret_data() {
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QString>("problem"); // part of the message; empty when usable
    QTest::newRow("sixteen") << kSecret << QString();
    // The message has to name the length it found, 15 here and 17 in the next row.
    QTest::newRow("fifteen") << kSecret.left(15) << "exactly 16 characters long, not 15";
    QTest::newRow("seventeen") << kSecret + "x"
                               << "exactly 16 characters long, not 17";
    QTest::newRow("tab") << QByteArray("tab\there-123456") << "printable ASCII";
    // An empty secret gets a message of its own instead of the one about length.
    QTest::newRow("none") << QByteArray() << "No signing secret";
}

void ApiClientTest::configChecksTheSigningSecret() {
    QFETCH(QByteArray, secret);
    QFETCH(QString, problem);
    ServiceConfig c;
    // A valid address, so that any problem reported comes from the secret.
    c.serviceBaseUrl = QUrl("https://sync.example.com/");
    c.signingSecret = secret;
    // An empty expected text stands for a usable configuration; otherwise the message must contain
    // the text. Both branches print the actual message when they fail.
    if (problem.isEmpty())
        QVERIFY2(c.isUsable(), qPrintable(c.problem()));
    else
        QVERIFY2(c.problem().contains(problem), qPrintable(c.problem()));
}

QTEST_MAIN(ApiClientTest)
#include "ApiClientTest.moc"
