/*
 * Drives a running sorvel-server over real loopback HTTP and checks its answers, its storage and
 * its log from the outside. Most tests share one server and one signed client, made in
 * initTestCase, and keep apart by using accounts of their own. Tests that need other limits, TLS
 * or a restart start a server of their own, often with tiny limits so that a few requests reach
 * them. Tokens and password digests met on the way are gathered in secrets_, which the closing
 * test searches the shared server's log for. That test also stops the shared server, so it has to
 * run after the tests that use it.
 */
#include "ServerTest.h"

#include "protocol/SyncMessages.h"
#include "protocol/WireObjects.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QUuid>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using sorvel::protocol::Fields;
using sorvel::protocol::Json;

namespace {

// Upper case is part of the wire format here: the service answers a lower-case GUID with 1004, as
// the "lowerGuid" case shows, and QUuid prints lower case by default. The braces are dropped so
// that the text can serve directly in file names such as GUID + "_i.l" and in comma-separated
// lists.
std::string newGuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The smallest complete folder the service accepts. Tests compare whole dumps, and the JSON type
// keeps keys in insertion order, so the order of these assignments must match the order in which
// the service sends them back. The stamp has to be a real number: an integer lastUpdate is refused
// with 1004, which is why the parameter is a double.
Json folderObject(const std::string& guid, double lastUpdate = 1700000000.5) {
    Json folder = Json::object();
    folder["GUID"] = guid;
    folder["name"] = "Zm9sZGVyIG5hbWU=";
    folder["order"] = 1;
    folder["color"] = "42A5F5";
    folder["icon"] = nullptr;
    folder["lastUpdate"] = lastUpdate;
    folder["status"] = 1;
    return folder;
}

// A complete item whose optional texts cover three different states at once: other1 is null,
// other2 is empty and other3 holds text. A service that turned null into "" or the reverse would
// fail the dump comparisons. The attachment stamps start as null with their flags at 0; the
// manifest shows such a stamp as 0.0, while the downloaded row keeps the null. The key order
// matters here as it does for folders.
Json itemObject(const std::string& guid, const Json& classGuid = nullptr) {
    Json item = Json::object();
    item["classGUID"] = classGuid;
    item["GUID"] = guid;
    item["name"] = "aXRlbQ==";
    item["order"] = 3;
    item["color"] = "FFF44336";
    item["icon"] = "icon";
    item["loginName"] = "bG9naW4=";
    item["password"] = "cGFzcw==";
    item["url"] = "dXJs";
    item["other1"] = nullptr;
    item["other2"] = "";
    item["other3"] = "b3RoZXI=";
    item["image"] = nullptr;
    item["audio"] = nullptr;
    item["photo"] = nullptr;
    item["isImage"] = 0;
    item["isAudio"] = 0;
    item["isPhoto"] = 0;
    item["lastUpdate"] = 1700000001.25;
    item["status"] = 1;
    return item;
}

// Wraps the rows in an object under the same key as the form field that carries them, as in
// {"items":[...]}. Sending the array without that wrapper is the "bareArray" case and is answered
// with 1003.
std::string rowsField(const char* key, const Json& objects) {
    return sorvel::protocol::encodeRowsField(key, objects);
}

// Tokens are found in storage by the lower-case hex SHA-256 of their text. A test that backdates
// one session therefore has to address its row through this hash.
std::string tokenHash(const std::string& token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Gives -1 when the reply carries no envelope code, for example after a broken connection or a
// plain HTTP error. A missing answer can then neither pass for success, which is 0, nor match one
// of the expected refusals.
int errorCode(const Json& reply) {
    return reply.contains("error_code") ? reply["error_code"].get<int>() : -1;
}

// A plain loopback socket for requests no well-behaved client would send.
class RawConnection {
public:
    // From `source` when given: any address of 127.0.0.0/8 is loopback, so that the server sees
    // another client.
    explicit RawConnection(int port, const char* source = nullptr) {
        // The three steps below are create, optionally bind, then connect. A failure in either of
        // the last two leaves the object unconnected instead of throwing, so callers check
        // connected() before they rely on it.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            // The zeroed structure leaves the port at 0, which lets the system choose a free one.
            // Only the address is fixed, so many connections can come from the same source address
            // side by side.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                // Minus one marks that there is no open socket. Without it the destructor would
                // close the same number a second time, and by then the system may have given that
                // number to another connection.
                fd_ = -1;
                return;
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing here is what ends a connection from the client's side. Several tests rely on it:
    // they let a vector of connections go out of scope, or clear it, and then check that the
    // server took the places or bytes back.
    ~RawConnection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would hold the same descriptor and close it twice, so tests that keep many
    // connections store them through unique_ptr.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Becomes true inside receive(), when a read reports the end of the stream or an error. A
    // failed send() does not set it, so a test has to call receive() before asking.
    bool closedByServer() const { return closed_; }

    // Closes with a reset instead of an orderly close.
    void reset() {
        // Linger switched on with a time of zero makes close() drop the connection with a reset
        // instead of the normal closing exchange. The server then meets a connection that vanished
        // right after it was made.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        // Keeps the destructor from closing the descriptor again after the reset.
        fd_ = -1;
    }

    // False once the server has closed the connection (or refuses more bytes).
    bool send(std::string_view bytes) {
        // One call may take just part of the bytes, so the loop goes on with the remainder; large
        // bodies depend on this. MSG_NOSIGNAL matters as much: writing to a connection the server
        // has already closed would otherwise raise SIGPIPE and end the whole test program instead
        // of returning an error.
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Everything the server sends until it closes or is silent for the given time.
    std::string receive(int quietMs = 2000) {
        std::string out;
        char buffer[4096];
        while (true) {
            // The wait starts anew for each piece, so quietMs bounds the silence between pieces
            // and not the total time. A server that keeps sending can hold this loop longer than
            // quietMs. Running into the timeout leaves closed_ false, which is how a test tells a
            // silent server from one that hung up.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Both count
            // as closed by the server.
            if (got <= 0) {
                closed_ = true;
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// A sign-in sent from another loopback address; the envelope, or nothing when none came.
Json signInFrom(int port, const std::string& source, const std::string& email, const std::string& password,
                const std::string& token = {}) {
    // The device name is derived from the source address, so sign-ins from different addresses
    // belong to different devices and do not replace each other's tokens.
    Fields fields{{"email", email},
                  {"password", TestClient::digest(password)},
                  {"device_id", "dev-" + source},
                  {"name", "sorvel_mac"}};
    if (!token.empty())
        fields.push_back({"token", token});
    // The timestamp goes in before signing because the signature covers it along with the other
    // fields. A field added afterwards makes the signature wrong, which the "extraField" case uses
    // on purpose. The optional token is added earlier for the same reason.
    sorvel::protocol::addTimestamp(fields);
    const std::string sign = sorvel::protocol::signFields(fields, TestServer::SECRET);
    RawConnection raw(port, source.c_str());
    if (!raw.connected() ||
        !raw.send("GET /v2/api/apps/userLogin?" + sorvel::protocol::encodeQuery(fields) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nSIGN: " + sign + "\r\nConnection: close\r\n\r\n"))
        return {};
    // The request asks for "Connection: close", so this normally returns as soon as the server has
    // answered and hung up. The ten seconds apply just when the server stays silent, for instance
    // while it hashes a password on a busy machine.
    const std::string answer = raw.receive(10000);
    // Splits the body off at the blank line after the headers. An answer without one gives a null
    // value, and a body that is no JSON gives a discarded one because exceptions are switched off
    // in the parse. errorCode() turns both into -1.
    const auto bodyStart = answer.find("\r\n\r\n");
    return bodyStart == std::string::npos ? Json()
                                          : Json::parse(answer.substr(bodyStart + 4), nullptr, false);
}

// A self-signed certificate for 127.0.0.1 and its key, written into `dir`, as server arguments.
QStringList selfSignedCertificate(const QTemporaryDir& dir) {
    // Both files live in the caller's temporary directory, so that directory has to outlive the
    // server that reads them.
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess openssl;
    // "-nodes" leaves the key without a passphrase, so that the server can load it unattended. The
    // certificate is valid for one day, which is ample for a test run.
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    // A failure is just a warning here, since a value has to be returned. The arguments then name
    // files that may not exist, and the test fails when it starts the server with them.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        qWarning("openssl could not make a certificate");
    return {"--tls-cert", cert, "--tls-key", key};
}

// True when /healthz is answered within a few seconds.
bool answersHealthCheck(int port, bool tls) {
    // The TLS and the plain client are handled through their common base, so the timeouts and the
    // request below are written once for both. Any transport failure, such as a refused or dropped
    // connection, makes the reply empty and the result false.
    std::unique_ptr<httplib::ClientImpl> client;
    if (tls) {
        auto secure = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        // The certificate is self-signed, so verifying it would fail before /healthz was asked at
        // all.
        secure->enable_server_certificate_verification(false);
        client = std::move(secure);
    } else {
        client = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
    }
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(5, 0);
    const auto reply = client->Get("/healthz");
    return reply && reply->status == 200;
}

// An account creation sent from another loopback address; the envelope, or nothing when none came.
Json createFrom(int port, const std::string& source, const std::string& email) {
    // The password is arbitrary, because the caller uses this for an address that is already taken
    // and expects 2001 whatever is sent along.
    Fields fields{{"email", email}, {"password", TestClient::digest("a guess")}, {"hit", ""}};
    sorvel::protocol::addTimestamp(fields);
    const std::string sign = sorvel::protocol::signFields(fields, TestServer::SECRET);
    // The form is written by hand with the boundary "b", since the raw socket, needed to pick the
    // source address, has no HTTP library behind it. Content-Length is taken after the closing
    // "--b--" line has been added; a shorter figure would cut the form off.
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--b--\r\n";
    RawConnection raw(port, source.c_str());
    if (!raw.connected() ||
        !raw.send("POST /v2/api/apps/userCreate HTTP/1.1\r\nHost: 127.0.0.1\r\nSIGN: " + sign +
                  "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
        return {};
    const std::string answer = raw.receive(10000);
    const auto bodyStart = answer.find("\r\n\r\n");
    return bodyStart == std::string::npos ? Json()
                                          : Json::parse(answer.substr(bodyStart + 4), nullptr, false);
}

// Hardened accounts: a client's salt (standard base64 of "sorvel test salt") and the service's
// refusals of an upgrade.
constexpr const char* TEST_SALT = "c29ydmVsIHRlc3Qgc2FsdA==";
// All three refusals arrive under the same code, 2009, so the tests compare the texts to tell
// which rule stopped the upgrade. They must match the service's wording exactly.
const std::string NO_UPGRADE = "No upgrade of this account is under way.";
const std::string INCOMPLETE = "The upgrade's upload is incomplete; nothing was switched.";
const std::string MOVED =
    "The account changed on another computer during the upgrade; nothing was switched. Please try again.";

// The "protection" field with the value 2 selects the hardened form and makes salt, ops and mem
// compulsory. The memory is given in bytes: 268435456 is 256 MiB. Tests that want to recognise
// their own parameters later pass other values, such as 4 and 67108864.
Fields hardenedCreation(const std::string& email, const std::string& auth, const std::string& ops = "3",
                        const std::string& mem = "268435456") {
    return {{"email", email},    {"password", auth}, {"hit", "my hint"}, {"protection", "2"},
            {"salt", TEST_SALT}, {"ops", ops},       {"mem", mem}};
}

// The protection field must stay last: signsInEachAccountInItsOwnForm changes it through back() to
// send a form that does not exist.
Fields hardenedSignIn(const std::string& email, const std::string& auth,
                      const std::string& device = "dev-1") {
    return {{"email", email},
            {"password", auth},
            {"device_id", device},
            {"name", "sorvel_mac"},
            {"protection", "2"}};
}

// Rows to the account's live rows or, with a generation, to its upgrade's staging.
Json putRows(TestClient& c, const std::string& email, const std::string& token, const char* key,
             const Json& rows, int generation = 0) {
    // The key serves three times: as the form field, as the wrapper inside its JSON and, below, to
    // choose the operation. A generation of 0 stands for a normal upload and sends no such field
    // at all, because the field's presence is what directs the rows to the staging.
    Fields fields{{"email", email}, {"token", token}, {key, rowsField(key, rows)}};
    if (generation > 0)
        fields.emplace_back("generation", std::to_string(generation));
    return c.post(std::string_view(key) == "classes" ? "dataClassUpload" : "dataItemUpload", fields);
}

Json putFile(TestClient& c, const std::string& email, const std::string& token, const std::string& guid,
             const std::string& type, const std::string& content, int generation = 0,
             const std::string& timestamp = "1700000100.5") {
    // The suffix has to agree with the type: "_i.l" for image, "_a.l" for audio and "_p.l" for
    // photo, which is also what another type text would get here. The service refuses a name and
    // type that disagree with 1003, and other suffixes with 3002.
    const std::string name = guid + (type == "image" ? "_i.l" : type == "audio" ? "_a.l" : "_p.l");
    Fields fields{{"email", email}, {"token", token}, {"file", name},
                  {"guid", guid},   {"type", type},   {"timestamp", timestamp}};
    if (generation > 0)
        fields.emplace_back("generation", std::to_string(generation));
    return c.uploadFile(fields, name, content);
}

// The file as any computer downloads it, or "(none)".
std::string served(TestClient& c, const std::string& userGuid, const std::string& name) {
    // Downloads need neither a signature nor a token; the path with the account's GUID is enough.
    // Returning a text for the missing file lets a test check presence, absence and content with
    // the same kind of comparison.
    const auto reply = c.http().Get("/upload/" + userGuid + "/" + name);
    return reply && reply->status == 200 ? reply->body : std::string("(none)");
}

// Starts the staging of a legacy account's switch. The old digest proves knowledge of the current
// password, and the new auth value with its salt and costs takes effect at the commit. The memory
// of 67108864 bytes (64 MiB) differs from the 256 MiB of hardenedCreation, so a test can see
// afterwards that the account answers with the upgrade's own parameters.
Json beginUpgrade(TestClient& c, const std::string& email, const std::string& token,
                  const std::string& oldDigest, const std::string& auth) {
    return c.post("userUpgradeBegin", {{"email", email},
                                       {"token", token},
                                       {"old_password", oldDigest},
                                       {"salt", TEST_SALT},
                                       {"ops", "3"},
                                       {"mem", "67108864"},
                                       {"password", auth}});
}

// The three counts are the client's statement of how much it staged. The service compares them
// with what it holds, so an upload that got lost on the way is noticed at the commit instead of
// after the switch.
Json commitUpgrade(TestClient& c, const std::string& email, const std::string& token, int generation,
                   int folders, int items, int files) {
    return c.post("userUpgradeCommit", {{"email", email},
                                        {"token", token},
                                        {"generation", std::to_string(generation)},
                                        {"classes", std::to_string(folders)},
                                        {"items", std::to_string(items)},
                                        {"files", std::to_string(files)}});
}

// Builds the manifest part the service should give for these rows. The entries are sorted by GUID,
// as the manifest lists them; the GUIDs are random, so the order in which a test made its rows
// says nothing. The vector is taken by value because it is sorted in place.
Json manifestEntries(std::vector<Json> objects, sorvel::protocol::ObjectKind kind) {
    std::sort(objects.begin(), objects.end(),
              [](const Json& a, const Json& b) { return a["GUID"] < b["GUID"]; });
    Json entries = Json::array();
    for (const Json& object : objects)
        entries.push_back(sorvel::protocol::manifestEntry(object, kind));
    return entries;
}

} // namespace

// Creates the account, signs in as the client's default device and reads the still empty manifest
// once to learn the account's GUID, which download paths need. Both the creation and the sign-in
// count towards the server's limits, so tests with small limits have to allow for them. A failed
// creation is reported as a warning, and the caller's first checked request then fails.
ServerTest::Account ServerTest::newAccount(TestClient& client, const std::string& email,
                                           const std::string& password) {
    const Json created = client.createAccount(email, password, "my hint");
    if (errorCode(created) != 0)
        qWarning("account creation failed: %s", created.dump().c_str());
    Account account{email, client.signIn(email, password), {}};
    // Registers what must not reach the log. A token got by any other route than this helper has
    // to be added by the test itself, or the closing search does not cover it.
    secrets_ << QString::fromStdString(account.token) << QString::fromStdString(TestClient::digest(password));
    const Json manifest = client.get("dataBase", {{"email", email}, {"token", account.token}});
    account.userGuid = manifest["data"].value("user_guid", "");
    return account;
}

// Uses just the address and the token of the account. Tests therefore pass {email, token, {}} to
// ask whether some other session is still valid: 0 means yes, 2006 means the token is unknown or
// ended.
Json ServerTest::manifestOf(TestClient& client, const Account& account) {
    return client.get("dataBase", {{"email", account.email}, {"token", account.token}});
}

// An empty storage_ stands for the SQLite file in the shared server's scratch directory. Spelling
// it out lets a second instance or the admin command open the very same storage.
QString ServerTest::storageSpec() const {
    return storage_.isEmpty() ? "sqlite:" + server_.scratch("service.db") : storage_;
}

// Changes the storage directly, behind the server's back, to create states no request can produce,
// such as a session unused for months. The checks inside return from this helper alone; a failure
// is recorded, but the calling test goes on.
void ServerTest::execSql(const std::string& sql) {
    if (storage_.isEmpty()) {
        sqlite3* db = nullptr;
        const std::string path = server_.scratch("service.db").toStdString();
        QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The server may be running and writing to the same file. Waiting up to ten seconds for
        // its lock avoids a random "database is locked" failure.
        sqlite3_busy_timeout(db, 10000);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        // The message belongs to SQLite and is freed next, so it is copied first. The connection
        // is closed before the check as well, because a failing QVERIFY2 returns at once and would
        // leave it open.
        const std::string error = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        QVERIFY2(rc == SQLITE_OK, error.c_str());
        return;
    }
    PGconn* conn = PQconnectdb(storage_.toUtf8().constData());
    PGresult* result = PQexec(conn, sql.c_str());
    // PGRES_COMMAND_OK is the result of statements that return no rows, which is what this helper
    // is meant for; a SELECT would count as a failure. When several statements are passed
    // together, the status is that of the last one run.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    // Copied before PQfinish, since the text belongs to the connection.
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    QVERIFY2(ok, error.c_str());
}

void ServerTest::initTestCase() {
#ifdef SORVEL_TEST_POSTGRES
    // Each run gets a database of its own. Skipping in initTestCase skips the whole test class, so
    // without a cluster no test falls back to SQLite by accident.
    storage_ = freshPostgresDatabase();
    if (storage_.isEmpty())
        QSKIP("SORVEL_TEST_PG is not set (or its cluster is unreachable): PostgreSQL storage is not tested. "
              "scripts/test starts a throw-away cluster with scripts/pg-test-cluster.");
#endif
    // The body limit is lowered to 2 MiB so that the "oversized" case can pass it with a 3 MiB
    // text. takesOverADatabaseOfBeforeHardenedAccounts restarts this server and repeats the same
    // arguments; change both together.
    QVERIFY2(server_.start(storage_, {"--max-body", "2097152"}), qPrintable(server_.log()));
    client_ = std::make_unique<TestClient>(server_.port());
}

// Walks one account through the whole protocol in the order a client uses it: create, sign in, ask
// for the version, read the empty manifest, upload a folder, an item and a file, then read
// everything back. Several answers are compared as complete text, which pins the key order, the
// nulls and the number formats and not just the values.
void ServerTest::answersEveryOperation() {
    TestClient& c = *client_;
    QCOMPARE(c.http().Get("/healthz")->status, 200);

    const Json created = c.createAccount("main.path@example.org", "master password", "the hint");
    QVERIFY2(created.dump() ==
                 std::string(R"({"error_code":0,"error_message":null,"data":{"status":1,"hit":"the hint"}})"),
             created.dump().c_str());

    // Signs in through the general request and not the signIn() helper, because the test wants to
    // see the rest of the answer too: the status and the hint given at creation.
    const Json login = c.get("userLogin", {{"email", "main.path@example.org"},
                                           {"password", TestClient::digest("master password")},
                                           {"device_id", "machine-1"},
                                           {"name", "sorvel_mac"}});
    QCOMPARE(errorCode(login), 0);
    QCOMPARE(login["data"]["status"].get<int>(), 1);
    QCOMPARE(login["data"]["hit"].get<std::string>(), std::string("the hint"));
    const Account a{"main.path@example.org", login["data"]["token"].get<std::string>(), {}};
    QCOMPARE(a.token.size(), size_t(64));
    secrets_ << QString::fromStdString(a.token)
             << QString::fromStdString(TestClient::digest("master password"));

    const Json version = c.post("versionInfo", {{"name", "sorvel_mac"},
                                                {"device_id", "machine-1"},
                                                {"device", "host"},
                                                {"device_type", "MacOs"},
                                                {"device_version", "14.1"}});
    QCOMPARE(version["data"]["version"].get<std::string>(), std::string("1.0"));
    QVERIFY(version["data"]["upgrade_url"].is_null());
    QVERIFY(version["data"]["force"].is_number_integer());

    const Json empty = manifestOf(c, a);
    QCOMPARE(errorCode(empty), 0);
    const std::string userGuid = empty["data"]["user_guid"].get<std::string>();
    QVERIFY(sorvel::protocol::isGuid(userGuid));
    // In the 8-4-4-4-12 form, position 14 is the first character of the third group: 8 + 1 + 4 + 1
    // = 14. It holds the GUID's version, and 4 means a random one, so account GUIDs cannot be
    // derived from each other.
    QCOMPARE(userGuid[14], '4');
    QCOMPARE(empty["data"]["classes"].size(), size_t(0));

    const std::string folderGuid = newGuid();
    const std::string itemGuid = newGuid();
    const Json folders = c.post("dataClassUpload",
                                {{"email", a.email},
                                 {"token", a.token},
                                 {"classes", rowsField("classes", Json::array({folderObject(folderGuid)}))}});
    QCOMPARE(folders.dump(), std::string(R"({"error_code":0,"error_message":null,"data":{"count":1}})"));
    const Json items = c.post(
        "dataItemUpload", {{"email", a.email},
                           {"token", a.token},
                           {"items", rowsField("items", Json::array({itemObject(itemGuid, folderGuid)}))}});
    QCOMPARE(errorCode(items), 0);
    QCOMPARE(items["data"]["count"].get<int>(), 1);

    const std::string fileName = itemGuid + "_a.l";
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. The 19 bytes also include 0xFF and a line break, which a transfer that treats
    // files as text would change.
    const std::string bytes("\x00\x01\xFF cipher \r\n bytes", 19);
    const Json upload = c.uploadFile({{"email", a.email},
                                      {"token", a.token},
                                      {"file", fileName},
                                      {"guid", itemGuid},
                                      {"type", "audio"},
                                      {"timestamp", "1700000100.0"}},
                                     fileName, bytes);
    QCOMPARE(errorCode(upload), 0);

    const Json manifest = manifestOf(c, a);
    // The folder's manifest entry carries its GUID and stamp alone, which is what a client needs
    // to decide whether to download the row.
    QCOMPARE(manifest["data"]["classes"].dump(),
             R"([{"GUID":")" + folderGuid + R"(","lastUpdate":1700000000.5}])");
    // The item was sent with null stamps and all flags at 0. The file upload alone raised isAudio
    // and set the stamp to its timestamp, 1700000100.0, while the two kinds without a file appear
    // as 0.0 with flag 0.
    QCOMPARE(manifest["data"]["items"].dump(),
             R"([{"GUID":")" + itemGuid +
                 R"(","image":0.0,"audio":1700000100.0,"photo":0.0,"isImage":0,)"
                 R"("isAudio":1,"isPhoto":0,"lastUpdate":1700000001.25}])");

    // Asked for gzip (as the desktop program's HTTP client does), the same manifest arrives compressed.
    {
        // The same signed fields serve all three requests of this block. The first client has
        // decompression switched off, so the compressed bytes stay visible and can be checked for
        // size and for the gzip signature. The second one unpacks them, and the result must equal
        // the plain manifest byte for byte.
        Fields f{{"email", a.email}, {"token", a.token}};
        sorvel::protocol::addTimestamp(f);
        httplib::Client raw("127.0.0.1", server_.port());
        raw.set_decompress(false);
        const auto packed =
            raw.Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                    httplib::Headers{{"SIGN", c.sign(f)}, {"Accept-Encoding", "gzip, deflate"}});
        QVERIFY(packed);
        QCOMPARE(packed->get_header_value("Content-Encoding"), std::string("gzip"));
        QVERIFY(packed->body.size() < manifest.dump().size());
        QCOMPARE(QByteArray::fromStdString(packed->body).left(2), QByteArray("\x1f\x8b"));
        httplib::Client inflating("127.0.0.1", server_.port());
        const auto plain = inflating.Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                         httplib::Headers{{"SIGN", c.sign(f)}, {"Accept-Encoding", "gzip"}});
        QCOMPARE(plain->body, manifest.dump());
        // A quality of 0 means that the client refuses gzip although it names it. A service that
        // just looked for the word "gzip" in the header would send compressed bytes here.
        const auto refused = raw.Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                     httplib::Headers{{"SIGN", c.sign(f)}, {"Accept-Encoding", "gzip;q=0"}});
        QCOMPARE(refused->body, manifest.dump());
    }

    const Json rows =
        c.get("data", {{"email", a.email}, {"token", a.token}, {"classes", folderGuid}, {"items", itemGuid}});
    QCOMPARE(rows["data"]["classes"].dump(), Json::array({folderObject(folderGuid)}).dump());
    // The downloaded row must agree with the manifest: it is the item as sent, with the audio
    // stamp and flag that the file upload set. If the two disagreed, a client would see the item
    // as changed at each sync.
    Json expectedItem = itemObject(itemGuid, folderGuid);
    expectedItem["audio"] = 1700000100.0;
    expectedItem["isAudio"] = 1;
    QCOMPARE(rows["data"]["items"].dump(), Json::array({expectedItem}).dump());
    // An empty list asks for no folders, not for all of them.
    const Json onlyItems =
        c.get("data", {{"email", a.email}, {"token", a.token}, {"classes", ""}, {"items", itemGuid}});
    QCOMPARE(onlyItems["data"]["classes"].size(), size_t(0));
    QCOMPARE(onlyItems["data"]["items"].size(), size_t(1));

    // Long GUID lists do not fit a GET request line (8 KiB); the same request as a form post does.
    {
        // The GUID is generated once and repeated 300 times. With 36 characters and a separator
        // each, the 301 entries take about 11 KB, well past the 8 KiB of a request line. The
        // repeated GUID belongs to no row, so this also shows that unknown GUIDs are passed over
        // and the one real item still arrives.
        std::vector<std::string> many(300, newGuid());
        many.push_back(itemGuid);
        const Json longList = c.post("data", {{"email", a.email},
                                              {"token", a.token},
                                              {"classes", ""},
                                              {"items", sorvel::protocol::joinGuids(many)}});
        QCOMPARE(longList["data"]["items"].dump(), Json::array({expectedItem}).dump());
    }

    const auto download = c.http().Get("/upload/" + userGuid + "/" + fileName);
    QVERIFY(download);
    QCOMPARE(download->status, 200);
    QCOMPARE(download->body, bytes);
}

void ServerTest::keepsValuesExactly() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "values@example.org");
    const std::string guid = newGuid();
    // Reals with and without fraction digits, exponents, nulls, integers beyond 32 bits, texts with
    // escapes, non-ASCII and astral characters.
    const std::string objectText =
        R"({"classGUID":null,"GUID":")" + guid +
        R"(","name":"\u00e9t\u00e9 \"q\" \\ \/ \n\t😀 日本","order":-4294967296,"color":"","icon":null,)"
        R"("loginName":"x","password":"+/=","url":null,"other1":"a\u0000b","other2":"","other3":" ",)"
        R"("image":1700000000.0,"audio":1.7e9,"photo":0.000001,"isImage":0,"isAudio":0,"isPhoto":0,)"
        R"("lastUpdate":1700000000.123456,"status":3})";
    // Parsed here just for comparison. The request sends the original text, so the service meets
    // the escapes and number spellings as written, and both sides are then compared in the same
    // normalised form.
    const Json sent = Json::parse(objectText);
    const Json reply =
        c.post("dataItemUpload",
               {{"email", a.email}, {"token", a.token}, {"items", R"({"items":[)" + objectText + "]}"}});
    QCOMPARE(errorCode(reply), 0);
    const Json rows =
        c.get("data", {{"email", a.email}, {"token", a.token}, {"classes", ""}, {"items", guid}});
    const Json& back = rows["data"]["items"][0];
    QCOMPARE(back.dump(), sent.dump());
    // A whole number such as 1700000000.0 must come back as a real and not as 1700000000. The
    // service itself refuses integers in stamp fields, so a client could not upload again what it
    // had downloaded.
    QVERIFY(back["image"].is_number_float());
    QCOMPARE(back["image"].dump(), std::string("1700000000.0"));
    QVERIFY(back["order"].is_number_integer());
    // The text holds a zero character between the two letters. The explicit length of 3 keeps the
    // expected value from ending at it, and shows that storage does not cut the text there either.
    QCOMPARE(back["other1"].get<std::string>(), std::string("a\0b", 3));
    QCOMPARE(back["name"].get<std::string>(), sent["name"].get<std::string>());

    // An upload without an order gets the end of the list, so that downloads always carry an integer.
    Json noOrder = itemObject(newGuid());
    // The missing order is stored as NEW_ORDER, the value the protocol uses for rows without a
    // place of their own.
    noOrder["order"] = nullptr;
    QCOMPARE(errorCode(c.post("dataItemUpload", {{"email", a.email},
                                                 {"token", a.token},
                                                 {"items", rowsField("items", Json::array({noOrder}))}})),
             0);
    const Json stored = c.get("data", {{"email", a.email},
                                       {"token", a.token},
                                       {"classes", ""},
                                       {"items", noOrder["GUID"].get<std::string>()}});
    QCOMPARE(stored["data"]["items"][0]["order"].get<int>(), int(sorvel::protocol::NEW_ORDER));

    // Replacing a row keeps one copy, the newer one.
    Json changed = sent;
    // The new stamp lies above the stored 1700000000.123456, so this upload wins. With an older
    // one the stored row would stay, as keepsStoredRowsAgainstOlderUploads checks.
    changed["lastUpdate"] = 1800000000.5;
    QCOMPARE(errorCode(c.post("dataItemUpload", {{"email", a.email},
                                                 {"token", a.token},
                                                 {"items", rowsField("items", Json::array({changed}))}})),
             0);
    const Json manifest = manifestOf(c, a);
    // Two entries: the row just replaced and the one sent without an order. A third would mean
    // that the replacement had been added beside the old copy.
    QCOMPARE(manifest["data"]["items"].size(), size_t(2));
    for (const Json& entry : manifest["data"]["items"]) {
        if (entry["GUID"] == guid)
            QCOMPARE(entry["lastUpdate"].dump(), std::string("1800000000.5"));
    }
}

// The service decides itself when an attachment is announced. A row upload cannot raise a flag,
// since other computers would then ask for a file that has not arrived. It can lower one, but just
// with a stamp newer than the stored one. The test sends one item in changing states and compares
// the manifest and the downloaded row after each.
void ServerTest::raisesAttachmentFlagsOnlyByFileUpload() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "attachments@example.org");
    const std::string guid = newGuid();
    const auto uploadRow = [&](const Json& item) {
        return errorCode(c.post(
            "dataItemUpload",
            {{"email", a.email}, {"token", a.token}, {"items", rowsField("items", Json::array({item}))}}));
    };
    // The manifest entry and the downloaded row agree on the image flag and stamp, and the rest of
    // the row is what was sent.
    const auto expectImage = [&](const Json& sent, int flag, const std::string& stamp) {
        const Json manifest = manifestOf(c, a);
        QCOMPARE(manifest["data"]["items"].size(), size_t(1));
        const Json& entry = manifest["data"]["items"][0];
        QCOMPARE(entry["isImage"].get<int>(), flag);
        QCOMPARE(entry["image"].dump(), stamp);
        const Json rows =
            c.get("data", {{"email", a.email}, {"token", a.token}, {"classes", ""}, {"items", guid}});
        Json expected = sent;
        expected["isImage"] = flag;
        // The expected stamp is parsed from its text so that "0.0" stays a real number. The
        // comparison is made on dumps, where 0 and 0.0 differ.
        expected["image"] = Json::parse(stamp);
        QCOMPARE(rows["data"]["items"].dump(), Json::array({expected}).dump());
    };

    // A new row claiming files: none is announced before its file arrives (the other kinds too).
    Json item = itemObject(guid);
    item["isImage"] = 1;
    item["image"] = 1700000010.5;
    item["isAudio"] = 1;
    item["audio"] = 1700000011.5;
    QCOMPARE(uploadRow(item), 0);
    const Json first = manifestOf(c, a)["data"]["items"][0];
    QCOMPARE(first["isAudio"].get<int>(), 0);
    QCOMPARE(first["audio"].dump(), std::string("0.0"));
    // The local copy is set to what the service must have stored. The comparison in expectImage
    // covers the whole row, so the refused audio claim has to be taken out first; the image values
    // are overwritten by expectImage itself.
    item["isAudio"] = 0;
    item["audio"] = 0.0;
    expectImage(item, 0, "0.0");

    const std::string name = guid + "_i.l";
    QCOMPARE(errorCode(c.uploadFile({{"email", a.email},
                                     {"token", a.token},
                                     {"file", name},
                                     {"guid", guid},
                                     {"type", "image"},
                                     {"timestamp", "1700000020.25"}},
                                    name, "image bytes")),
             0);
    expectImage(item, 1, "1700000020.25");

    struct Step {
        const char* what;
        int sentFlag;
        Json sentStamp;
        int flag;
        const char* stamp;
    };
    // Each step sends a flag and a stamp and names the state expected afterwards, which carries
    // over to the next step. The file's stamp is 1700000020.25. Flag 0 with 1700000020.0 is older
    // and changes nothing; flag 0 with 1700000040.0 is newer and removes the picture. The last
    // step claims it again with a still newer stamp and stays at 0, because no file came with it.
    const Step steps[] = {
        {"flag 1 with another stamp", 1, 1700000030.0, 1, "1700000020.25"},
        {"flag 0 from a computer still waiting for the file", 0, 0.0, 1, "1700000020.25"},
        {"flag 0 with a null stamp", 0, nullptr, 1, "1700000020.25"},
        {"flag 0 with an older stamp", 0, 1700000020.0, 1, "1700000020.25"},
        {"flag 0 with a newer stamp", 0, 1700000040.0, 0, "1700000040.0"},
        {"flag 1 again, file not yet uploaded", 1, 1700000050.0, 0, "1700000040.0"},
    };
    for (const Step& step : steps) {
        item["isImage"] = step.sentFlag;
        item["image"] = step.sentStamp;
        // The row's stamp grows with each step, since the service ignores a row older than the
        // stored one, and the name changes too. The comparison that follows thus shows that the
        // rest of the row was accepted even where the flag was not. The step is held by reference
        // because its position in the table is computed from its address.
        item["lastUpdate"] = item["lastUpdate"].get<double>() + 1.0;
        item["name"] = std::string("bmFtZQ") + std::to_string(&step - steps);
        QVERIFY2(uploadRow(item) == 0, step.what);
        expectImage(item, step.flag, step.stamp);
        // A failing QCOMPARE inside the lambda leaves just the lambda. Without this check the loop
        // would go on, and the failure would not tell which step it belongs to.
        if (QTest::currentTestFailed())
            QFAIL(step.what);
    }
    // The file itself is untouched by row uploads.
    QCOMPARE(c.http().Get("/upload/" + a.userGuid + "/" + name)->body, std::string("image bytes"));
}

void ServerTest::matchesAddressesWithoutLetterCase() {
    TestClient& c = *client_;
    // Written as UTF-8 bytes so that the test does not depend on the compiler's source encoding.
    // The letters outside ASCII matter: lowering A to Z alone would treat the two spellings as
    // different accounts.
    const std::string spelled = "J\xC3\x9CRGEN.\xC3\x85SE@Example.ORG"; // JÜRGEN.ÅSE@Example.ORG
    const std::string lower = "j\xC3\xBCrgen.\xC3\xA5se@example.org";
    const Account a = newAccount(c, spelled, "pw one");
    QVERIFY(!a.token.empty());
    // Code 2001 means that the address is taken. The last check of this test shows that the
    // refused creation did not replace the password either.
    QCOMPARE(errorCode(c.createAccount(lower, "pw two")), 2001);
    const std::string token = c.signIn(lower, "pw one", "dev-2");
    QVERIFY(!token.empty());
    secrets_ << QString::fromStdString(token);
    const Json manifest =
        c.get("dataBase", {{"email", "J\xC3\x9CRGEN.\xC3\x85SE@EXAMPLE.ORG"}, {"token", token}});
    QCOMPARE(manifest["data"]["user_guid"].get<std::string>(), a.userGuid);
    QVERIFY(c.signIn(lower, "pw two").empty());
}

void ServerTest::refusesHostileRequests_data() {
    QTest::addColumn<QString>("kind");
    // Most refusals arrive as an envelope with HTTP 200, others as a plain HTTP status. The sign
    // keeps both in one column: 1004 is an envelope code, -413 is HTTP status 413.
    QTest::addColumn<int>("expected"); // envelope code, or minus the HTTP status
    QTest::newRow("wrong signature") << "badSign" << 1001;
    QTest::newRow("no signature") << "noSign" << 1001;
    QTest::newRow("signature over other fields") << "extraField" << 1001;
    QTest::newRow("wrong secret") << "wrongSecret" << 1001;
    QTest::newRow("wrong token") << "wrongToken" << 2006;
    QTest::newRow("token of another account") << "otherToken" << 2006;
    QTest::newRow("missing token") << "missingToken" << 1002;
    QTest::newRow("missing email") << "missingEmail" << 1002;
    QTest::newRow("missing ts") << "missingTs" << 1002;
    QTest::newRow("ts two days old") << "staleTs" << 1003;
    QTest::newRow("ts a day ahead") << "futureTs" << 1003;
    QTest::newRow("field twice") << "duplicateField" << 1000;
    QTest::newRow("url-encoded form") << "urlEncoded" << 1000;
    QTest::newRow("bad JSON") << "badJson" << 1003;
    QTest::newRow("bare array") << "bareArray" << 1003;
    QTest::newRow("integer stamp in one of three") << "intStamp" << 1004;
    QTest::newRow("text status") << "textStatus" << 1004;
    QTest::newRow("integer lastUpdate") << "intLastUpdate" << 1004;
    QTest::newRow("unknown key") << "unknownKey" << 1004;
    QTest::newRow("lower-case GUID") << "lowerGuid" << 1004;
    QTest::newRow("file name traversal") << "fileTraversal" << 3002;
    QTest::newRow("file name suffix") << "fileSuffix" << 3002;
    QTest::newRow("file type mismatch") << "fileType" << 1003;
    QTest::newRow("file of unknown item") << "fileUnknownItem" << 3001;
    QTest::newRow("file without part") << "fileNoPart" << 3003;
    QTest::newRow("file with bad token") << "fileBadToken" << 2006;
    QTest::newRow("row download with bad GUID") << "dataBadGuid" << 1003;
    QTest::newRow("address with a bidi control") << "bidiEmail" << 2003;
    QTest::newRow("oversized body") << "oversized" << -413;
    QTest::newRow("unknown path") << "unknownPath" << -404;
    QTest::newRow("wrong method") << "wrongMethod" << -404;
}

// Each row sends one request that is wrong in a single respect, checks the refusal, then checks
// that it left no trace in the account. A new case needs a row in the data function and a branch
// here; a name without a branch ends in "unknown case".
void ServerTest::refusesHostileRequests() {
    QFETCH(QString, kind);
    QFETCH(int, expected);
    static std::unique_ptr<Account> victim;
    static std::unique_ptr<Account> other;
    TestClient& c = *client_;
    // The two accounts are made by the first row and shared by the following ones, which is why
    // they are static. This saves a password hashing per row. It also means that items seeded by
    // one row are still there for the next, so each row takes its own manifest snapshot and its
    // own GUID.
    if (!victim) {
        victim = std::make_unique<Account>(newAccount(c, "victim@example.org"));
        other = std::make_unique<Account>(newAccount(c, "other@example.org"));
        const Json seed =
            c.post("dataItemUpload", {{"email", victim->email},
                                      {"token", victim->token},
                                      {"items", rowsField("items", Json::array({itemObject(newGuid())}))}});
        QCOMPARE(errorCode(seed), 0);
    }
    const Account& a = *victim;
    const std::string before = manifestOf(c, a).dump();
    const std::string guid = newGuid();
    // The first item is correct and the variations below touch the second. A service that stored
    // rows one by one before it found the fault would leave the first behind, and the manifest
    // comparison at the end would show it.
    const Json goodItems = Json::array({itemObject(newGuid()), itemObject(guid)});
    const Fields upload{{"email", a.email}, {"token", a.token}, {"items", rowsField("items", goodItems)}};
    // Replaces one key of the second item. A discarded JSON value would remove the key instead of
    // setting it.
    const auto withItem = [&](const char* key, const Json& value) {
        Json items = goodItems;
        if (value.is_discarded())
            items[1].erase(key);
        else
            items[1][key] = value;
        return Fields{{"email", a.email}, {"token", a.token}, {"items", rowsField("items", items)}};
    };
    const auto signedGet = [&](Fields fields, bool addSign = true) {
        sorvel::protocol::addTimestamp(fields);
        httplib::Headers headers;
        if (addSign)
            headers.emplace("SIGN", c.sign(fields));
        return TestClient::parse(
            c.http().Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(fields), headers));
    };
    const std::string fileName = guid + "_i.l";
    const Fields fileFields{{"email", a.email}, {"token", a.token}, {"file", fileName},
                            {"guid", guid},     {"type", "image"},  {"timestamp", "1700000000.5"}};
    // Stores the second item first where a file needs an existing item.
    const auto seedItem = [&] {
        return c.post("dataItemUpload", {{"email", a.email},
                                         {"token", a.token},
                                         {"items", rowsField("items", Json::array({itemObject(guid)}))}});
    };

    Json reply;
    if (kind == "badSign") {
        Fields f{{"email", a.email}, {"token", a.token}};
        sorvel::protocol::addTimestamp(f);
        std::string sign = c.sign(f);
        // Replaces the first digit by one that is certain to differ, so the signature keeps its
        // length and alphabet and is wrong in value alone.
        sign[0] = sign[0] == 'a' ? 'b' : 'a';
        reply = TestClient::parse(c.http().Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                               httplib::Headers{{"SIGN", sign}}));
    } else if (kind == "noSign") {
        reply = signedGet({{"email", a.email}, {"token", a.token}}, false);
    } else if (kind == "extraField") {
        Fields f{{"email", a.email}, {"token", a.token}};
        sorvel::protocol::addTimestamp(f);
        const std::string sign = c.sign(f);
        // Added after signing, so the signature is correct for a smaller set of fields than the
        // request carries. This shows that the service signs what it received and does not just
        // check the fields it knows.
        f.emplace_back("classes", "X");
        reply = TestClient::parse(c.http().Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                               httplib::Headers{{"SIGN", sign}}));
    } else if (kind == "wrongSecret") {
        TestClient stranger(server_.port(), "another-secret!!");
        reply = stranger.post("dataItemUpload", upload);
    } else if (kind == "wrongToken") {
        // upload[2] is the items field. The token has the right length, so the refusal comes from
        // its value and not from its form.
        reply = c.post("dataItemUpload", {{"email", a.email}, {"token", std::string(64, 'a')}, upload[2]});
    } else if (kind == "otherToken") {
        reply = c.post("dataItemUpload", {{"email", a.email}, {"token", other->token}, upload[2]});
    } else if (kind == "missingToken") {
        reply = c.post("dataItemUpload", {{"email", a.email}, upload[2]});
    } else if (kind == "missingEmail") {
        reply = c.post("dataItemUpload", {{"token", a.token}, upload[2]});
    } else if (kind == "missingTs") {
        const Fields f{{"email", a.email}, {"token", a.token}};
        // Signed over exactly the fields sent. The refusal is therefore 1002 for the missing field
        // and not 1001 for the signature.
        reply = TestClient::parse(c.http().Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                               httplib::Headers{{"SIGN", c.sign(f)}}));
    } else if (kind == "staleTs" || kind == "futureTs") {
        // Signed correctly, but at a time too far from the server's clock: a replay, or a wrong clock.
        Fields f{{"email", a.email}, {"token", a.token}};
        // The two offsets differ because the tolerance is tested on each side separately: 48 hours
        // behind and 25 hours ahead are both refused. The message must also tell the user in which
        // direction the clock is off.
        const auto offset = kind == "staleTs" ? -std::chrono::hours(48) : std::chrono::hours(25);
        sorvel::protocol::addTimestamp(f, std::chrono::system_clock::now() + offset);
        reply = TestClient::parse(c.http().Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                               httplib::Headers{{"SIGN", c.sign(f)}}));
        QVERIFY(reply.value("error_message", "").find(kind == "staleTs" ? "behind" : "ahead") !=
                std::string::npos);
    } else if (kind == "duplicateField") {
        Fields f{{"email", a.email}, {"token", a.token}};
        sorvel::protocol::addTimestamp(f);
        const std::string sign = c.sign(f);
        // A second email field naming another account. A service that took the first value for one
        // check and the last for another could be led to mix two accounts, so repeated fields are
        // refused as a whole with 1000.
        f.emplace_back("email", "other@example.org");
        reply = TestClient::parse(c.http().Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f),
                                               httplib::Headers{{"SIGN", sign}}));
    } else if (kind == "urlEncoded") {
        Fields f = upload;
        sorvel::protocol::addTimestamp(f);
        // The fields and the signature are right, just the encoding of the body is not the
        // multipart form that uploads use.
        reply = TestClient::parse(
            c.http().Post("/v2/api/apps/dataItemUpload", httplib::Headers{{"SIGN", c.sign(f)}},
                          sorvel::protocol::encodeQuery(f), "application/x-www-form-urlencoded"));
    } else if (kind == "badJson") {
        reply =
            c.post("dataItemUpload", {{"email", a.email}, {"token", a.token}, {"items", "{\"items\":[{"}});
    } else if (kind == "bareArray") {
        reply =
            c.post("dataItemUpload", {{"email", a.email}, {"token", a.token}, {"items", goodItems.dump()}});
    } else if (kind == "intStamp") {
        // The stamp is sent as an integer where a real is required. Being strict here keeps the
        // number format the same for each client that later compares the value.
        reply = c.post("dataItemUpload", withItem("photo", 1700000000));
    } else if (kind == "textStatus") {
        reply = c.post("dataItemUpload", withItem("status", "1"));
    } else if (kind == "intLastUpdate") {
        reply = c.post("dataItemUpload", withItem("lastUpdate", 1700000000));
    } else if (kind == "unknownKey") {
        reply = c.post("dataItemUpload", withItem("extra", 1));
    } else if (kind == "lowerGuid") {
        reply = c.post("dataItemUpload",
                       withItem("GUID", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()));
    } else if (kind == "fileTraversal" || kind == "fileSuffix") {
        QCOMPARE(errorCode(seedItem()), 0);
        Fields f = fileFields;
        // f[2] is the file name field, so fileFields must keep its order. The name is changed both
        // in the field and in the uploaded part, leaving no mismatch between the two that could
        // cause a refusal of its own.
        f[2].second = kind == "fileTraversal" ? "../" + guid + "_i.l" : guid + "_i.png";
        reply = c.uploadFile(f, f[2].second, "bytes");
    } else if (kind == "fileType") {
        QCOMPARE(errorCode(seedItem()), 0);
        Fields f = fileFields;
        // f[4] is the type. The name still ends in "_i.l", so the two contradict each other.
        f[4].second = "audio";
        reply = c.uploadFile(f, fileName, "bytes");
    } else if (kind == "fileUnknownItem") {
        reply = c.uploadFile(fileFields, fileName, "bytes");
    } else if (kind == "fileNoPart") {
        QCOMPARE(errorCode(seedItem()), 0);
        httplib::MultipartFormDataItems items;
        for (const auto& [key, value] : fileFields)
            items.push_back({key, value, "", ""});
        // The fields go out without any file part, and also without a signature or a timestamp.
        // The expected 3003 shows that the missing part is what gets reported.
        reply = TestClient::parse(c.http().Post("/v2/api/apps/dataFileUpload", items));
    } else if (kind == "fileBadToken") {
        QCOMPARE(errorCode(seedItem()), 0);
        Fields f = fileFields;
        // A real token, but one of the other account. The item has been seeded, so nothing else
        // about the upload is wrong.
        f[1].second = other->token;
        reply = c.uploadFile(f, fileName, "bytes");
    } else if (kind == "dataBadGuid") {
        reply = c.get("data", {{"email", a.email}, {"token", a.token}, {"classes", "../x"}, {"items", ""}});
    } else if (kind == "bidiEmail") {
        reply = c.createAccount("victim\xE2\x80\xAEgro.elpmaxe@example.org", "pw");
    } else if (kind == "oversized") {
        // Above the 2 MiB limit this server was started with.
        Json big = goodItems;
        big[1]["other3"] = std::string(3 * 1024 * 1024, 'A');
        reply = c.post("dataItemUpload",
                       {{"email", a.email}, {"token", a.token}, {"items", rowsField("items", big)}});
    } else if (kind == "unknownPath") {
        reply = TestClient::parse(c.http().Get("/v2/api/apps/dataDelete"));
    } else if (kind == "wrongMethod") {
        reply = c.post("dataBase", {{"email", a.email}, {"token", a.token}});
    } else {
        QFAIL("unknown case");
    }

    // For a plain HTTP refusal the parsed reply holds the status under "http_status"; a missing
    // value reads as 0 and matches none of the expected codes.
    if (expected < 0)
        QCOMPARE(reply.value("http_status", 0), -expected);
    else {
        QCOMPARE(errorCode(reply), expected);
        QVERIFY(reply["error_message"].is_string());
        QVERIFY(!reply["error_message"].get<std::string>().empty());
    }

    // Nothing was written: the manifest is the same (apart from a seeded item) and the file is absent.
    if (kind.startsWith("file") && kind != "fileUnknownItem") {
        // Most file cases first store the item that the file would belong to, so the manifest has
        // rightly changed and cannot be compared as text. What must hold instead is that no entry
        // announces a picture or a voice note. "fileUnknownItem" seeds nothing and gets the strict
        // comparison.
        const Json now = manifestOf(c, a);
        for (const Json& entry : now["data"]["items"])
            QCOMPARE(entry["isImage"].get<int>() + entry["isAudio"].get<int>(), 0);
    } else {
        QCOMPARE(manifestOf(c, a).dump(), before);
    }
    // The last place where a refused upload could show: under its regular name nothing must be
    // served.
    QCOMPARE(c.http().Get("/upload/" + a.userGuid + "/" + fileName)->status, 404);
}

void ServerTest::servesOnlyExistingFilesOfTheNamedAccount() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "files-a@example.org");
    const Account b = newAccount(c, "files-b@example.org");
    const std::string guid = newGuid();
    QCOMPARE(
        errorCode(c.post("dataItemUpload", {{"email", a.email},
                                            {"token", a.token},
                                            {"items", rowsField("items", Json::array({itemObject(guid)}))}})),
        0);
    const std::string name = guid + "_p.l";
    // The timestamp is sent without a fraction on purpose. The form carries it as text, so the
    // service has to turn 1700000005 into a real number before it reaches the manifest.
    QCOMPARE(errorCode(c.uploadFile({{"email", a.email},
                                     {"token", a.token},
                                     {"file", name},
                                     {"guid", guid},
                                     {"type", "photo"},
                                     {"timestamp", "1700000005"}},
                                    name, "photo bytes")),
             0);
    // The stamp is a real number in the manifest even when written without a fraction.
    QCOMPARE(manifestOf(c, a)["data"]["items"][0]["photo"].dump(), std::string("1700000005.0"));
    // A second upload replaces the bytes.
    QCOMPARE(errorCode(c.uploadFile({{"email", a.email},
                                     {"token", a.token},
                                     {"file", name},
                                     {"guid", guid},
                                     {"type", "photo"},
                                     {"timestamp", "1700000006.5"}},
                                    name, "newer")),
             0);
    QCOMPARE(c.http().Get("/upload/" + a.userGuid + "/" + name)->body, std::string("newer"));

    // Ways to name a file that must not resolve, tried while the real one exists: the other
    // account's GUID, another kind of the same item, a longer name, a parent directory both
    // encoded and plain, the account GUID in lower case, and paths without a file name. Each must
    // end in 404 and not in some other error.
    for (const std::string& path :
         {"/upload/" + b.userGuid + "/" + name, "/upload/" + a.userGuid + "/" + guid + "_i.l",
          "/upload/" + a.userGuid + "/" + name + "x", "/upload/" + a.userGuid + "/..%2F" + name,
          "/upload/" + a.userGuid + "/../" + b.userGuid + "/" + name,
          "/upload/" + QByteArray::fromStdString(a.userGuid).toLower().toStdString() + "/" + name,
          "/upload/" + a.userGuid, std::string("/upload/")}) {
        const auto result = c.http().Get(path);
        QVERIFY(result);
        QVERIFY2(result->status == 404, path.c_str());
    }
}

void ServerTest::replacesTheTokenOfOneDeviceOnly() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "devices@example.org", "pw");
    const std::string second = c.signIn(a.email, "pw", "dev-2");
    // newAccount already signed in as "dev-1", so this is the second sign-in of that device and
    // replaces its token. The one of "dev-2" has to survive.
    const std::string renewed = c.signIn(a.email, "pw", "dev-1");
    secrets_ << QString::fromStdString(second) << QString::fromStdString(renewed);
    QVERIFY(renewed != a.token);
    QCOMPARE(errorCode(c.get("dataBase", {{"email", a.email}, {"token", a.token}})), 2006);
    QCOMPARE(errorCode(c.get("dataBase", {{"email", a.email}, {"token", renewed}})), 0);
    QCOMPARE(errorCode(c.get("dataBase", {{"email", a.email}, {"token", second}})), 0);
}

void ServerTest::expiresTokens_data() {
    QTest::addColumn<int>("idleDays"); // since the token was last used
    // Age and idle time are varied independently because two separate limits apply. A session used
    // yesterday still ends after a year, and a young one ends when it is left alone for too long.
    QTest::addColumn<int>("ageDays");  // since it was issued
    QTest::addColumn<bool>("valid");
    QTest::newRow("used 89 days ago") << 89 << 89 << true;
    QTest::newRow("unused for 91 days") << 91 << 91 << false;
    QTest::newRow("used yesterday, issued 364 days ago") << 1 << 364 << true;
    QTest::newRow("used yesterday, issued 366 days ago") << 1 << 366 << false;
}

// The clock is moved by backdating the token in storage; the defaults apply (90 days idle, a year).
void ServerTest::expiresTokens() {
    QFETCH(int, idleDays);
    QFETCH(int, ageDays);
    QFETCH(bool, valid);
    TestClient& c = *client_;
    // The address is built from both numbers, so each row gets an account of its own and no row
    // meets a token aged by another.
    const Account a =
        newAccount(c, "aged" + std::to_string(idleDays) + "-" + std::to_string(ageDays) + "@example.org");
    // Storage counts in seconds, so the days are multiplied by 86400. The row is found by the
    // token's hash, since the token itself is not what is stored.
    execSql("UPDATE tokens SET last_used = last_used - " + std::to_string(idleDays * 86400) +
            ", created = created - " + std::to_string(ageDays * 86400) + " WHERE token_hash = '" +
            tokenHash(a.token) + "'");
    QCOMPARE(errorCode(manifestOf(c, a)), valid ? 0 : 2006);
    // A valid token's use counts as its last use: the idle time starts over.
    if (valid) {
        // Take the row of 89 days: had the request above not renewed last_used, the idle time
        // would now be 89 + 80 = 169 days and the token refused. After the renewal it is 80 days,
        // inside the limit of 90. The creation time is left alone, so the yearly limit does not
        // interfere.
        execSql("UPDATE tokens SET last_used = last_used - " + std::to_string(80 * 86400) +
                " WHERE token_hash = '" + tokenHash(a.token) + "'");
        QCOMPARE(errorCode(manifestOf(c, a)), 0);
    }
}

void ServerTest::evictsTheLeastRecentlyUsedToken() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "many.devices@example.org", "pw");
    std::vector<std::string> tokens{a.token}; // "dev-1"
    // Brings the account to twenty sessions, the first of them from newAccount. The next new
    // device is the one that forces a session out.
    for (int i = 2; i <= 20; ++i) {
        tokens.push_back(c.signIn(a.email, "pw", "dev-" + std::to_string(i)));
        QVERIFY(!tokens.back().empty());
        secrets_ << QString::fromStdString(tokens.back());
    }
    // A day later the first device is still in use; the second has not been seen since.
    execSql("UPDATE tokens SET last_used = last_used - 86400, created = created - 86400");
    // Using the first token makes it the most recently used. The second one is then the longest
    // unused, being the earliest of the remaining sign-ins, all of which were moved back by the
    // same day. Eviction by age of issue would hit the first token instead, and the checks below
    // would fail.
    QCOMPARE(errorCode(manifestOf(c, {a.email, tokens[0], {}})), 0);
    const std::string newest = c.signIn(a.email, "pw", "dev-21");
    QVERIFY(!newest.empty());
    secrets_ << QString::fromStdString(newest);
    QCOMPARE(errorCode(manifestOf(c, {a.email, tokens[1], {}})), 2006);
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i != 1)
            QCOMPARE(errorCode(manifestOf(c, {a.email, tokens[i], {}})), 0);
    }
    QCOMPARE(errorCode(manifestOf(c, {a.email, newest, {}})), 0);
}

void ServerTest::revokesEveryTokenOfAnAccount() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "Revoked@example.org", "pw");
    const std::string second = c.signIn(a.email, "pw", "dev-2");
    const Account other = newAccount(c, "bystander@example.org", "pw");
    secrets_ << QString::fromStdString(second);
    // Runs the server program as an administration command on the storage the shared server is
    // using at that moment. This is how an operator would call it, so the running server has to
    // notice the change without a restart. Returned are the exit code and the printed text.
    const auto revoke = [&](const QString& email) {
        QProcess admin;
        admin.start(qEnvironmentVariable("SORVEL_BINARY_DIR") + "/server/sorvel-server",
                    {"revoke-tokens", email, "--storage", storageSpec()});
        admin.waitForFinished(30000);
        return std::pair(admin.exitCode(), QString::fromUtf8(admin.readAllStandardOutput()));
    };
    // The account was created as "Revoked@..." and is named here in capitals, so the command must
    // match addresses as sign-in does. The two sessions are "dev-1" from newAccount and "dev-2".
    // The bystander's session, checked below, must not be among them.
    QCOMPARE(revoke("REVOKED@example.org"), std::pair(0, QString("revoked 2 sessions\n")));
    QCOMPARE(errorCode(manifestOf(c, a)), 2006);
    QCOMPARE(errorCode(manifestOf(c, {a.email, second, {}})), 2006);
    QCOMPARE(errorCode(manifestOf(c, other)), 0);
    QCOMPARE(revoke("nobody@example.org").first, 1);
    // Signing in again works as before.
    const std::string fresh = c.signIn(a.email, "pw");
    secrets_ << QString::fromStdString(fresh);
    QCOMPARE(errorCode(manifestOf(c, {a.email, fresh, {}})), 0);
}

void ServerTest::signOutEndsOnlyThatSession() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "leaving@example.org", "pw");
    const std::string staying = c.signIn(a.email, "pw", "dev-2");
    secrets_ << QString::fromStdString(staying);
    QCOMPARE(errorCode(c.post("signOut", {{"email", a.email}, {"token", a.token}})), 0);
    QCOMPARE(errorCode(manifestOf(c, a)), 2006);
    // A second sign-out with the same token is refused, because the session it names is gone.
    QCOMPARE(errorCode(c.post("signOut", {{"email", a.email}, {"token", a.token}})), 2006);
    QCOMPARE(errorCode(manifestOf(c, {a.email, staying, {}})), 0);
    // Signed like every other request.
    Fields unsigned_{{"email", a.email}, {"token", staying}};
    // All fields are present and current and just the SIGN header is missing, so 1001 can have no
    // other cause. The check after it shows that the unsigned request did not end the session.
    sorvel::protocol::addTimestamp(unsigned_);
    httplib::MultipartFormDataItems items;
    for (const auto& [key, value] : unsigned_)
        items.push_back({key, value, "", ""});
    QCOMPARE(errorCode(TestClient::parse(c.http().Post("/v2/api/apps/signOut", items))), 1001);
    QCOMPARE(errorCode(manifestOf(c, {a.email, staying, {}})), 0);
}

void ServerTest::rateLimitsFailedAttempts() {
    // Own instances, so that the throttled client address does not touch the other tests.
    {
        TestServer limited;
        QVERIFY(limited.start(
#ifdef SORVEL_TEST_POSTGRES
            freshPostgresDatabase()
#endif
                ));
        TestClient c(limited.port());
        // This server runs with the default limits, under which ten failures use up what one
        // client address may do.
        QCOMPARE(errorCode(c.createAccount("target@example.org", "right")), 0);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(errorCode(c.get("userLogin", {{"email", "target@example.org"},
                                                   {"password", TestClient::digest("wrong")},
                                                   {"device_id", "d"},
                                                   {"name", "sorvel_mac"}})),
                     2002);
        // The right password is refused now too, before any hashing.
        const auto started = std::chrono::steady_clock::now();
        // The address is written in capitals to show that changing its letter case gives no fresh
        // set of attempts. The message is checked too, since it is what the user reads.
        const Json refused = c.get("userLogin", {{"email", "TARGET@example.org"},
                                                 {"password", TestClient::digest("right")},
                                                 {"device_id", "d"},
                                                 {"name", "sorvel_mac"}});
        QCOMPARE(errorCode(refused), 2005);
        QCOMPARE(refused["error_message"].get<std::string>(),
                 std::string("Too many attempts. Please wait a minute and try again."));
        Q_UNUSED(started);
        // The refusal holds for the client and not for one operation: an account creation with an
        // unused address is turned away as well.
        QCOMPARE(errorCode(c.createAccount("fresh@example.org", "x")), 2005);
    }
    {
        // Failures spread over many addresses still count against the client.
        TestServer limited;
        QVERIFY(limited.start(
#ifdef SORVEL_TEST_POSTGRES
            freshPostgresDatabase()
#endif
                ));
        TestClient c(limited.port());
        QCOMPARE(errorCode(c.createAccount("real@example.org", "right")), 0);
        // Trying to create an existing address is a failure too, as it would tell a guesser which
        // addresses exist. Ten of them are answered with 2001, and then even the correct sign-in
        // from the same client is refused.
        for (int i = 0; i < 10; ++i)
            QCOMPARE(errorCode(c.createAccount("real@example.org", "again")), 2001);
        QVERIFY(c.signIn("real@example.org", "right").empty());
    }
}

// Guesses from many client addresses hold every stranger back, but not the owner: neither on a
// computer that signed in from its address before, nor on one that shows a valid token.
void ServerTest::lockoutSparesKnownClients() {
    TestServer limited;
    QVERIFY(limited.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--sign-in-failures", "2"}));
    TestClient c(limited.port());
    const std::string email = "owner@example.org";
    QCOMPARE(errorCode(c.createAccount(email, "right")), 0);
    QVERIFY(!c.signIn(email, "right").empty()); // from 127.0.0.1
    // The session of a second device, kept so that its token can be shown later from an address
    // the account has not been used from.
    const std::string carried = c.signIn(email, "right", "laptop");
    QVERIFY(!carried.empty());
    secrets_ << QString::fromStdString(carried);
    // Ten addresses with two failures each reach the ceiling of twenty for the account.
    for (int host = 2; host <= 11; ++host) {
        for (int i = 0; i < 2; ++i)
            QCOMPARE(errorCode(signInFrom(limited.port(), "127.0.0." + std::to_string(host), email, "wrong")),
                     2002);
    }
    // This address has not failed even once, so the refusal comes from the account's ceiling and
    // not from a limit on the address.
    QCOMPARE(errorCode(signInFrom(limited.port(), "127.0.0.40", email, "right")), 2005);
    const Json known = signInFrom(limited.port(), "127.0.0.1", email, "right");
    QCOMPARE(errorCode(known), 0);
    secrets_ << QString::fromStdString(known["data"].value("token", ""));
    // The laptop moved to another network and shows the token it holds.
    const Json withToken = signInFrom(limited.port(), "127.0.0.41", email, "right", carried);
    QCOMPARE(errorCode(withToken), 0);
    secrets_ << QString::fromStdString(withToken["data"].value("token", ""));
    // A token of nothing gets no such pass.
    QCOMPARE(errorCode(signInFrom(limited.port(), "127.0.0.42", email, "right", std::string(64, 'a'))), 2005);
}

void ServerTest::startsOnlyWithSoundConfiguration() {
    QTemporaryDir dir;
    // Describes a complete set-up first, which must start, then a list of set-ups with one fault
    // each, which must not. Files are closed before a server is started, so that their content is
    // on disk when it reads them.
    const QString versionPath = dir.filePath("version.json");
    QFile versionFile(versionPath);
    QVERIFY(versionFile.open(QIODevice::WriteOnly));
    versionFile.write(
        R"({"version":"1.2","upgrade_url":"https://example.org/get","help_url":"https://example.org/help","force":1})");
    versionFile.close();
    const QString secretPath = dir.filePath("secret");
    QFile secretFile(secretPath);
    QVERIFY(secretFile.open(QIODevice::WriteOnly));
    // The file ends in a newline, as an editor would leave it. The client below signs with the
    // bare secret, so its request succeeds just if the server drops the newline.
    secretFile.write(QByteArray(TestServer::SECRET) + "\n");
    secretFile.close();
    QVERIFY(secretFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    // The same secret in a file that other users may read, and a secret that is too short.
    const QString sharedPath = dir.filePath("shared-secret");
    QVERIFY(QFile::copy(secretPath, sharedPath));
    // The content equals the accepted file's; the read permission for others alone must make the
    // server refuse it.
    QVERIFY(QFile::setPermissions(sharedPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QString shortPath = dir.filePath("short-secret");
    QFile shortFile(shortPath);
    QVERIFY(shortFile.open(QIODevice::WriteOnly));
    // Fifteen characters before the newline. The permissions are set correctly below, so the
    // length remains as the reason for refusal.
    shortFile.write("k3y-For-Tests!4\n");
    shortFile.close();
    QVERIFY(shortFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    {
        TestServer versioned;
        // The last argument keeps the harness from supplying a secret of its own, so that the one
        // from the file is used.
        QVERIFY(versioned.start({}, {"--version-file", versionPath, "--secret-file", secretPath}, true));
        TestClient c(versioned.port());
        const Json version = c.post("versionInfo", {{"name", "sorvel_mac"},
                                                    {"device_id", "x"},
                                                    {"device", "h"},
                                                    {"device_type", "MacOs"},
                                                    {"device_version", "14"}});
        // The file sets four of the values; the others must still be present as null, with status
        // 1. Clients then find the same keys whatever the operator wrote.
        QCOMPARE(
            version["data"].dump(),
            std::string(
                R"({"version":"1.2","upgrade_url":"https://example.org/get","help_url":"https://example.org/help",)"
                R"("force":1,"contact_url":null,"driver_url":null,"config":null,"status":1,"message":null})"));
        QCOMPARE(versioned.stop(), 0);
    }

    QFile badVersion(dir.filePath("bad.json"));
    QVERIFY(badVersion.open(QIODevice::WriteOnly));
    // The version is written as a number and not as a text, which is valid JSON but not a valid
    // version file.
    badVersion.write(R"({"version":1.2})");
    badVersion.close();
    // Each entry pairs the arguments with whether the harness must hold back its own secret. That
    // is needed where the secret itself is at fault; in the other cases a good one is supplied so
    // that the remaining argument is what gets refused.
    const QList<std::pair<QStringList, bool>> refused{
        {{}, true},                               // no secret at all
        {{"--secret", TestServer::SECRET}, true}, // never from the command line
        {{"--secret-file", sharedPath}, true},
        {{"--secret-file", shortPath}, true},
        {{"--version-file", dir.filePath("bad.json")}, false},
        {{"--version-file", dir.filePath("missing.json")}, false},
        {{"--tls-cert", dir.filePath("missing.pem")}, false},
        {{"--storage", "mysql://x"}, false},
    };
    for (const auto& [args, noSecret] : refused) {
        TestServer broken;
        QVERIFY2(!broken.start({}, args, noSecret), qPrintable(args.join(' ')));
        // A positive code means that the server ended by itself with an error. The log has to give
        // a reason, yet must not repeat the secret, not even the one passed on the command line.
        QVERIFY2(broken.exitCode() > 0, qPrintable(args.join(' ')));
        QVERIFY(broken.log().contains("sorvel-server: "));
        QVERIFY(!broken.log().contains(TestServer::SECRET));
    }
}

void ServerTest::servesHttps() {
    QTemporaryDir dir;
    TestServer tls;
    QVERIFY2(tls.start({}, selfSignedCertificate(dir)), qPrintable(tls.log()));
    QVERIFY(tls.url().startsWith("https://127.0.0.1:"));
    httplib::SSLClient client("127.0.0.1", tls.port());
    client.enable_server_certificate_verification(false);
    const auto health = client.Get("/healthz");
    QVERIFY(health);
    QCOMPARE(health->status, 200);
    // Plain HTTP to the TLS port may fail in the transport or get some error answer, so both are
    // accepted. What must not happen is a normal reply without encryption.
    httplib::Client plain("127.0.0.1", tls.port());
    const auto refused = plain.Get("/healthz");
    QVERIFY(!refused || refused->status != 200);
    QCOMPARE(tls.stop(), 0);
}

void ServerTest::refusedConnectionsGiveTheirSlotsBack_data() {
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("resets");
    QTest::newRow("http, over the address's cap") << false << false;
    QTest::newRow("https, over the address's cap") << true << false;
    QTest::newRow("http, reset at once") << false << true;
}

// Connections over the per-address cap are closed at once, and each gives its place back, as do
// connections reset as soon as they are made: once a flood from one address is over, the server
// holds as many connections as before it.
void ServerTest::refusedConnectionsGiveTheirSlotsBack() {
    QFETCH(bool, tls);
    QFETCH(bool, resets);
    QTemporaryDir dir;
    // Sixteen places in all and four per address are small enough for a short flood to use them up
    // many times over.
    QStringList args{"--max-connections", "16", "--max-connections-per-address", "4"};
    if (tls)
        args << selfSignedCertificate(dir);
    TestServer front;
    QVERIFY2(front.start({}, args), qPrintable(front.log()));
    if (resets) {
        // With 16 places in all, 3000 resets would fill the server if even one in two hundred kept
        // its place.
        for (int i = 0; i < 3000; ++i) {
            RawConnection connection(front.port(), "127.0.0.2");
            QVERIFY(connection.connected());
            connection.reset();
        }
    } else {
        // The vector keeps the connections open, so the first four go on holding their places
        // while the others arrive over the cap.
        std::vector<std::unique_ptr<RawConnection>> flood;
        for (int i = 0; i < 40; ++i) {
            flood.push_back(std::make_unique<RawConnection>(front.port(), "127.0.0.2"));
            QVERIFY(flood.back()->connected());
        }
        // Starts at 4 because the first four are within the cap and stay open. connected() is true
        // for the others too: the system completes the connection before the server decides to
        // close it, so the refusal shows as a close while reading.
        for (int i = 4; i < 40; ++i) {
            flood[i]->receive(3000);
            QVERIFY2(flood[i]->closedByServer(),
                     qPrintable(QStringLiteral("connection %1 left open").arg(i)));
        }
    }
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Half the places, with room left for the flood's last connections while the server sees them go.
    for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
        // Two fresh addresses take four places each, eight of the sixteen. The health check then
        // needs one more, from 127.0.0.1. If the 36 refused connections still held theirs, none
        // would be left.
        for (int i = 0; i < 4; ++i)
            idle.push_back(std::make_unique<RawConnection>(front.port(), source));
    }
    QVERIFY(answersHealthCheck(front.port(), tls));
}

// A TLS connection that never completes its handshake is closed at the request deadline, as a
// plain one that never completes its request is.
void ServerTest::endsSilentTlsHandshakes() {
    QTemporaryDir dir;
    TestServer tls;
    // The deadline is set to two seconds to keep the test short. It must cover the handshake,
    // during which no request exists yet.
    QVERIFY2(tls.start({}, selfSignedCertificate(dir) << "--request-timeout"
                                                      << "2"),
             qPrintable(tls.log()));
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawConnection>(tls.port(), "127.0.0.6"));
        QVERIFY(silent.back()->connected());
    }
    // The length is given because the last byte is zero. One connection that starts and stalls is
    // tested beside seven that send nothing, since the server may be waiting in a different place
    // for it.
    QVERIFY(silent.back()->send(std::string("\x16\x03\x01\x02\x00", 5))); // half a ClientHello
    const auto started = std::chrono::steady_clock::now();
    for (auto& connection : silent) {
        connection->receive(8000);
        QVERIFY(connection->closedByServer());
    }
    // The eight deadlines have to run side by side. One after the other they would take 8 times 2,
    // or 16 seconds; the bound of six leaves room for a slow machine and still tells the two
    // apart.
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(6));
    QVERIFY(answersHealthCheck(tls.port(), true));
}

// Run with fewer descriptors than --max-connections needs, the server takes no more connections
// than it has descriptors for, and keeps accepting: once a crowd larger than that has gone, it
// answers again.
void ServerTest::staysWithinTheDescriptorLimit() {
    TestServer limited;
    // Has to come before start(), as the limit is handed to the new process.
    limited.setDescriptorLimit(256);
    QVERIFY2(limited.start(storageSpec()), qPrintable(limited.log()));
    {
        std::vector<std::unique_ptr<RawConnection>> crowd;
        // Three addresses with 100 connections each make 300, more than the 256 descriptors
        // allowed. Spreading them keeps a limit per address from ending the crowd early.
        for (const char* source : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
            for (int i = 0; i < 100; ++i) {
                crowd.push_back(std::make_unique<RawConnection>(limited.port(), source));
                QVERIFY(crowd.back()->connected());
                // The request lacks its closing blank line, so the connection stays occupied. The
                // result of the send is ignored because the server may already have closed some of
                // them.
                crowd.back()->send("GET /healthz HTTP/1.1\r\n");
            }
        }
        // Gives the server time to run into the limit while the whole crowd is present. The end of
        // this block then closes all connections at once.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    QVERIFY2(answersHealthCheck(limited.port(), false), qPrintable(limited.log()));
    QVERIFY(limited.log().contains("descriptor"));
}

void ServerTest::twoInstancesServeOneAccount() {
    // A second instance on the same storage; each request of one account goes to either.
    TestServer second;
    // Names the same storage as the shared server, so the two processes have nothing in common but
    // that.
    QVERIFY2(second.start(storage_.isEmpty() ? "sqlite:" + server_.scratch("service.db") : storage_),
             qPrintable(second.log()));
    TestClient one(server_.port());
    TestClient two(second.port());
    QCOMPARE(errorCode(one.createAccount("shared@example.org", "pw")), 0);
    const std::string token = two.signIn("shared@example.org", "pw");
    QVERIFY(!token.empty());
    secrets_ << QString::fromStdString(token);
    const Account a{"shared@example.org", token, {}};
    // Reading the manifest first matters: an instance that trusted its cached copy without asking
    // the storage would show the old state in the rounds below.
    const Json firstManifest = manifestOf(one, a); // fills the first instance's cache
    QCOMPARE(errorCode(firstManifest), 0);

    std::vector<std::string> guids;
    for (int round = 0; round < 6; ++round) {
        // The roles change with each round: in round 0 the first instance stores the row and the
        // second one the file, in round 1 the other way round. The file upload succeeds just if
        // its instance sees the row that the other one stored a moment before.
        TestClient& writer = round % 2 ? two : one;
        TestClient& reader = round % 2 ? one : two;
        guids.push_back(newGuid());
        QCOMPARE(
            errorCode(writer.post("dataItemUpload",
                                  {{"email", a.email},
                                   {"token", token},
                                   {"items", rowsField("items", Json::array({itemObject(guids.back())}))}})),
            0);
        const std::string name = guids.back() + "_i.l";
        QCOMPARE(errorCode(reader.uploadFile({{"email", a.email},
                                              {"token", token},
                                              {"file", name},
                                              {"guid", guids.back()},
                                              {"type", "image"},
                                              {"timestamp", "1700000000.5"}},
                                             name, "img" + std::to_string(round))),
                 0);
        const Json seenByWriter = manifestOf(writer, a);
        const Json seenByReader = manifestOf(reader, a);
        // Both instances must give the same text after each round, with one item more each time.
        // The download below goes to the instance that did not receive the file.
        QCOMPARE(seenByWriter.dump(), seenByReader.dump());
        QCOMPARE(seenByWriter["data"]["items"].size(), guids.size());
        QCOMPARE(writer.http()
                     .Get("/upload/" + firstManifest["data"]["user_guid"].get<std::string>() + "/" + name)
                     ->body,
                 "img" + std::to_string(round));
    }
    QCOMPARE(second.stop(), 0);
}

// Everything a limit counts lives in the shared storage, so that a second instance gets around
// none of them: sign-in failures made through one hold back the other, account creations are
// counted across both, a session ended through one is refused by the other, and neither form of a
// manifest one instance cached (plain and compressed) outlives an upload the other accepted.
void ServerTest::limitsAndCacheHoldAcrossInstances() {
    // Two failures and three accounts are small enough to be reached by splitting the attempts
    // between two instances, neither of which passes a limit on its own.
    const QStringList limits{"--sign-in-failures", "2", "--accounts-per-hour", "3"};
    TestServer one;
    QString storage;
#ifdef SORVEL_TEST_POSTGRES
    storage = freshPostgresDatabase();
#else
    storage = "sqlite:" + one.scratch("service.db");
#endif
    QVERIFY2(one.start(storage, limits), qPrintable(one.log()));
    TestServer two;
    QVERIFY2(two.start(storage, limits), qPrintable(two.log()));
    TestClient a(one.port());
    TestClient b(two.port());

    // The first instance makes two accounts and the second one. The fourth attempt is only the
    // second at its instance, and is refused because the three are counted in the shared storage.
    QCOMPARE(errorCode(a.createAccount("first@example.org", "right")), 0);
    QCOMPARE(errorCode(b.createAccount("second@example.org", "right")), 0);
    QCOMPARE(errorCode(a.createAccount("third@example.org", "right")), 0);
    QCOMPARE(errorCode(b.createAccount("fourth@example.org", "right")), 2005);

    const Account first{"first@example.org", a.signIn("first@example.org", "right"), {}};
    const Account other{"second@example.org", b.signIn("second@example.org", "right", "dev-2"), {}};
    QVERIFY(!first.token.empty() && !other.token.empty());
    secrets_ << QString::fromStdString(first.token) << QString::fromStdString(other.token);

    // The manifest through the first instance, plain and compressed: both are cached there.
    const auto manifestThroughOne = [&](bool gzip) {
        Fields f{{"email", first.email}, {"token", first.token}};
        sorvel::protocol::addTimestamp(f);
        httplib::Client http("127.0.0.1", one.port());
        httplib::Headers headers{{"SIGN", a.sign(f)}};
        if (gzip)
            headers.insert({"Accept-Encoding", "gzip"});
        else
            http.set_decompress(false);
        const auto reply = http.Get("/v2/api/apps/dataBase?" + sorvel::protocol::encodeQuery(f), headers);
        if (!reply || reply->get_header_value("Content-Encoding") != (gzip ? "gzip" : ""))
            return Json();
        return Json::parse(reply->body, nullptr, false);
    };
    for (const bool gzip : {false, true})
        QCOMPARE(manifestThroughOne(gzip)["data"]["items"].size(), size_t(0));
    // The item goes in through the second instance and the manifest is read through the first,
    // once in each form. The same is repeated for a file, because that changes a flag in an
    // existing entry and not the number of entries.
    const std::string guid = newGuid();
    QCOMPARE(
        errorCode(b.post("dataItemUpload", {{"email", first.email},
                                            {"token", first.token},
                                            {"items", rowsField("items", Json::array({itemObject(guid)}))}})),
        0);
    for (const bool gzip : {false, true}) {
        const Json manifest = manifestThroughOne(gzip);
        QCOMPARE(manifest["data"]["items"].size(), size_t(1));
        QCOMPARE(manifest["data"]["items"][0]["isImage"].get<int>(), 0);
    }
    QCOMPARE(errorCode(b.uploadFile({{"email", first.email},
                                     {"token", first.token},
                                     {"file", guid + "_i.l"},
                                     {"guid", guid},
                                     {"type", "image"},
                                     {"timestamp", "1700000000.5"}},
                                    guid + "_i.l", "picture")),
             0);
    for (const bool gzip : {false, true})
        QCOMPARE(manifestThroughOne(gzip)["data"]["items"][0]["isImage"].get<int>(), 1);

    // Two failures through one instance throttle this client address on the other too.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(errorCode(a.get("userLogin", {{"email", first.email},
                                               {"password", TestClient::digest("wrong")},
                                               {"device_id", "d"},
                                               {"name", "sorvel_mac"}})),
                 2002);
    // The password is right and the second instance has seen no failure itself. The refusal can
    // therefore come just from the two failures counted through the first.
    QCOMPARE(errorCode(b.get("userLogin", {{"email", first.email},
                                           {"password", TestClient::digest("right")},
                                           {"device_id", "d"},
                                           {"name", "sorvel_mac"}})),
             2005);

    // A session ended through the second instance is refused by the first, cache or not.
    QCOMPARE(errorCode(b.post("signOut", {{"email", first.email}, {"token", first.token}})), 0);
    // The first instance has served this session's manifest several times by now. It must still
    // look the token up again, while the other account's session goes on.
    QCOMPARE(errorCode(manifestOf(a, first)), 2006);
    QCOMPARE(errorCode(manifestOf(a, other)), 0);
    QCOMPARE(two.stop(), 0);
    QCOMPARE(one.stop(), 0);
}

// Parallel uploads of one account are refused "busy" (HTTP 503) while one is being written; each
// is sent again until it is stored, and none is lost.
void ServerTest::handlesConcurrentUploadsOfOneAccount() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "busy@example.org");
    std::vector<std::thread> threads;
    // Worker threads count failures in an atomic and leave the judging to the main thread, because
    // the check macros work by returning from the test function.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            TestClient own(server_.port());
            for (int i = 0; i < 5; ++i) {
                // The batch is built once, outside the retry loop, so each attempt sends the same
                // GUIDs. If an attempt was stored although its answer got lost, the next one
                // replaces the rows instead of adding twenty new ones.
                Json items = Json::array();
                for (int k = 0; k < 20; ++k)
                    items.push_back(itemObject(newGuid()));
                Json reply;
                for (int attempt = 0; attempt < 1000; ++attempt) {
                    reply = own.post(
                        "dataItemUpload",
                        {{"email", a.email}, {"token", a.token}, {"items", rowsField("items", items)}});
                    // Just "busy" is tried again; any other answer ends the loop and is judged
                    // below. The limit of 1000 attempts with pauses of 5 ms keeps a server that
                    // stays busy from hanging the test.
                    if (reply.value("http_status", 0) != 503)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (errorCode(reply) != 0)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);
    // Four threads with five batches of twenty items give 4 x 5 x 20 = 400, so a lost batch shows
    // as a smaller number.
    QCOMPARE(manifestOf(c, a)["data"]["items"].size(), size_t(400));
}

// One account sending many large uploads at once gets one written and the others refused "busy";
// another account's manifest meanwhile does not wait behind them.
void ServerTest::oneAccountDoesNotStallAnother() {
    TestServer shared;
    QVERIFY(shared.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--threads", "2"}));
    TestClient setup(shared.port());
    QCOMPARE(errorCode(setup.createAccount("heavy@example.org", "pw")), 0);
    QCOMPARE(errorCode(setup.createAccount("light@example.org", "pw")), 0);
    const std::string heavy = setup.signIn("heavy@example.org", "pw");
    const Account light{"light@example.org", setup.signIn("light@example.org", "pw"), {}};
    secrets_ << QString::fromStdString(heavy) << QString::fromStdString(light.token);
    // The 10,000 rows are encoded once and shared by all uploads, so the threads spend their time
    // on the server and not on building requests.
    Json items = Json::array();
    for (int i = 0; i < 10000; ++i)
        items.push_back(itemObject(newGuid()));
    const std::string rows = rowsField("items", items);

    std::atomic<int> stored = 0;
    std::atomic<int> busy = 0;
    // Starts at the full number before any thread exists. Counting up inside the threads could let
    // the reading loop below see 0 and stop before the first upload had begun.
    std::atomic<int> running = 24;
    std::vector<std::thread> uploads;
    for (int i = 0; i < 24; ++i) {
        uploads.emplace_back([&] {
            TestClient c(shared.port());
            const Json reply =
                c.post("dataItemUpload", {{"email", "heavy@example.org"}, {"token", heavy}, {"items", rows}});
            if (errorCode(reply) == 0)
                ++stored;
            else if (reply.value("http_status", 0) == 503)
                ++busy;
            --running;
        });
    }
    TestClient reader(shared.port());
    std::chrono::steady_clock::duration slowest{};
    int reads = 0;
    // Reads the other account's manifest for as long as uploads are in flight and keeps the
    // slowest time. The second condition makes sure of at least one reading even if all uploads
    // end at once.
    while (running > 0 || reads == 0) {
        const auto started = std::chrono::steady_clock::now();
        QCOMPARE(errorCode(manifestOf(reader, light)), 0);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
        ++reads;
    }
    for (auto& thread : uploads)
        thread.join();
    QVERIFY(stored >= 1);
    // Each upload must be either stored or refused as busy. Any other outcome, such as a timeout
    // or an internal error, would leave the sum below 24.
    QCOMPARE(stored + busy, 24);
    // Queued behind the other account's writes it took over 12 s; alone it takes well under one.
    // The bound leaves room for a machine busy with other work.
    QVERIFY2(slowest < std::chrono::seconds(8),
             qPrintable(QStringLiteral("%1 ms").arg(
                 std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count())));
}

// One account downloading all its rows over and over, on more connections than there are workers:
// another account's manifests do not queue behind those downloads.
void ServerTest::cheapRequestsPassHeavyOnes() {
    TestServer shared;
    QVERIFY(shared.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--threads", "2"}));
    TestClient setup(shared.port());
    const Account heavy = newAccount(setup, "downloads@example.org");
    const Account light = newAccount(setup, "manifests@example.org");
    Json items = Json::array();
    std::vector<std::string> guids;
    for (int i = 0; i < 10000; ++i) {
        guids.push_back(newGuid());
        items.push_back(itemObject(guids.back()));
    }
    QCOMPARE(errorCode(setup.post(
                 "dataItemUpload",
                 {{"email", heavy.email}, {"token", heavy.token}, {"items", rowsField("items", items)}})),
             0);
    // All 10,000 GUIDs in one list make each download as expensive as the account allows. At about
    // 37 bytes per entry it is some 370 KB long, which is why the downloads are sent as form
    // posts.
    const std::string allItems = sorvel::protocol::joinGuids(guids);

    std::atomic<bool> done = false;
    std::vector<std::thread> downloads;
    // Eight downloading threads face two worker threads, so there are more heavy requests waiting
    // than workers to take them.
    for (int i = 0; i < 8; ++i) {
        downloads.emplace_back([&] {
            TestClient c(shared.port());
            while (!done)
                c.post(
                    "data",
                    {{"email", heavy.email}, {"token", heavy.token}, {"classes", ""}, {"items", allItems}});
        });
    }
    // Lets the downloads fill the queue first; measured at once, the manifests would meet an idle
    // server and prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TestClient reader(shared.port());
    std::vector<long> waits;
    for (int i = 0; i < 9; ++i) {
        const auto started = std::chrono::steady_clock::now();
        QCOMPARE(errorCode(manifestOf(reader, light)), 0);
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count());
    }
    done = true;
    for (auto& thread : downloads)
        thread.join();
    // The median is judged and not the slowest value, so that a single delay by the machine does
    // not fail the test. With nine sorted waits it is the one at index 4.
    std::sort(waits.begin(), waits.end());
    qInfo("manifest while downloads run: median %ld ms, slowest %ld ms", waits[waits.size() / 2],
          waits.back());
    // Behind the queue of downloads the median was over a second; with a worker of its own it takes
    // a few milliseconds. The bound leaves room for a machine busy with other work.
    QVERIFY2(waits[waits.size() / 2] < 1000,
             qPrintable(QStringLiteral("median %1 ms").arg(waits[waits.size() / 2])));
}

// Creating an address that exists is held back per sending client, and does not count against the
// account: after 110 such attempts from 11 addresses its owner still signs in from a new one.
void ServerTest::failedCreationsDoNotLockTheOwnerOut() {
    TestClient& c = *client_;
    QCOMPARE(errorCode(c.createAccount("taken@example.org", "owner pw")), 0);
    int exists = 0;
    for (int address = 0; address < 11; ++address) {
        // Counts the attempts that were answered "taken". Later ones from the same address may be
        // throttled instead, so the test requires some and not all 110.
        for (int i = 0; i < 10; ++i)
            exists += errorCode(createFrom(server_.port(), "127.0.1." + std::to_string(address + 1),
                                           "taken@example.org")) == 2001;
    }
    QVERIFY2(exists > 0, qPrintable(QString::number(exists)));
    // A fresh address, so that no limit per client applies and just a limit on the account could
    // refuse it.
    QCOMPARE(errorCode(signInFrom(server_.port(), "127.0.2.1", "taken@example.org", "owner pw")), 0);
}

// An upload of a row older than the stored one (a captured upload replayed after a newer one) leaves
// the stored row as it is, folder or item; a newer one replaces it.
void ServerTest::keepsStoredRowsAgainstOlderUploads() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "replay@example.org");
    const std::string folder = newGuid();
    const std::string item = newGuid();
    // Stores the folder and the item with the same stamp and name and adds the two codes, so 0
    // stands for both having succeeded.
    const auto upload = [&](double lastUpdate, const std::string& name) {
        Json f = folderObject(folder, lastUpdate);
        f["name"] = name;
        Json i = itemObject(item);
        i["lastUpdate"] = lastUpdate;
        i["name"] = name;
        return errorCode(c.post("dataClassUpload", {{"email", a.email},
                                                    {"token", a.token},
                                                    {"classes", rowsField("classes", Json::array({f}))}})) +
               errorCode(c.post("dataItemUpload", {{"email", a.email},
                                                   {"token", a.token},
                                                   {"items", rowsField("items", Json::array({i}))}}));
    };
    // Puts both names and the item's stamp into one text. A single comparison then shows whether
    // the folder, the item or both were changed.
    const auto stored = [&] {
        const Json rows =
            c.post("data", {{"email", a.email}, {"token", a.token}, {"classes", folder}, {"items", item}});
        return rows["data"]["classes"][0]["name"].get<std::string>() + " " +
               rows["data"]["items"][0]["name"].get<std::string>() + " " +
               rows["data"]["items"][0]["lastUpdate"].dump();
    };
    QCOMPARE(upload(1700000002.5, "bmV3"), 0);
    // The older upload is answered with success although nothing is replaced. A client that sends
    // an outdated row is not in error, and learns of the newer one from the manifest.
    QCOMPARE(upload(1700000001.5, "b2xk"), 0);
    QCOMPARE(stored(), std::string("bmV3 bmV3 1700000002.5"));
    QCOMPARE(upload(1700000003.5, "bmV3ZXI="), 0);
    QCOMPARE(stored(), std::string("bmV3ZXI= bmV3ZXI= 1700000003.5"));
}

// A write that finds the storage held by another writer past its wait is answered "busy" (HTTP 503,
// retried by the clients), not as a failure; it goes through once the storage is free.
void ServerTest::answersBusyWhileTheStorageIsLocked() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "locked@example.org");
    const auto upload = [&] {
        return c.post("dataItemUpload",
                      {{"email", a.email},
                       {"token", a.token},
                       {"items", rowsField("items", Json::array({itemObject(newGuid())}))}});
    };
    {
#ifdef SORVEL_TEST_POSTGRES
        PGconn* holder = PQconnectdb(storage_.toUtf8().constData());
        // This lock conflicts even with plain reads of the accounts table, so a request that
        // touches an account has to wait for it.
        PQclear(PQexec(holder, "BEGIN; LOCK TABLE accounts IN ACCESS EXCLUSIVE MODE"));
        // The guard releases the lock at the end of the block, also when the check below fails and
        // returns early. A lock left behind would block the later tests on this shared storage.
        const auto release = qScopeGuard([holder] {
            PQclear(PQexec(holder, "ROLLBACK"));
            PQfinish(holder);
        });
#else
        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open(server_.scratch("service.db").toUtf8().constData(), &holder), SQLITE_OK);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. The server
        // can then not begin a write of its own until the rollback.
        QCOMPARE(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const auto release = qScopeGuard([holder] {
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(holder);
        });
#endif
        QCOMPARE(upload().value("http_status", 0), 503);
    }
    // A new GUID is sent each time, so this success is a fresh write and not the late effect of
    // the refused one.
    QCOMPARE(errorCode(upload()), 0);
}

void ServerTest::refusesDeeplyNestedUpload() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "nested@example.org");
    // A parser that calls itself for each level could exhaust its stack at this depth, so the
    // nesting has to be noticed before the lists are followed down. The text is small enough for
    // the 2 MiB body limit not to step in first.
    const int depth = 100000; // about 200 KB, well within the body limit
    for (const char* operation : {"dataItemUpload", "dataClassUpload"}) {
        const char* field = std::string_view(operation) == "dataItemUpload" ? "items" : "classes";
        const std::string nested =
            std::string("{\"") + field + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        const Json reply = c.post(operation, {{"email", a.email}, {"token", a.token}, {field, nested}});
        // The answer is an ordinary refusal that names the field, which also proves that the
        // process survived. The manifest request afterwards confirms it.
        QCOMPARE(errorCode(reply), 1003);
        QVERIFY(reply["error_message"].get<std::string>().find(field) != std::string::npos);
    }
    // Still serving, and nothing was written.
    const Json manifest = manifestOf(c, a);
    QCOMPARE(errorCode(manifest), 0);
    QVERIFY(manifest["data"]["items"].empty());
    QVERIFY(manifest["data"]["classes"].empty());
}

// Lists are counted before they are split or parsed into rows: 15 MiB of commas or a list of 20,001
// empty rows is refused at once, with little memory spent, as is a row holding 15 MiB of lists,
// while a whole 10,000-item vault passes.
void ServerTest::capsListsBeforeBuildingThem() {
    TestServer defaults;
    QVERIFY(defaults.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase()
#endif
            ));
    TestClient c(defaults.port());
    QCOMPARE(errorCode(c.createAccount("large@example.org", "pw")), 0);
    const std::string token = c.signIn("large@example.org", "pw");
    secrets_ << QString::fromStdString(token);
    // The peak can just grow, so it is taken after the creation and sign-in, whose password
    // hashing needs memory of its own. What is measured next is then the effect of the one
    // request.
    const long before = defaults.peakMemoryKiB();
    const Json commas = c.post("data", {{"email", "large@example.org"},
                                        {"token", token},
                                        {"classes", std::string(15u << 20, ',')},
                                        {"items", ""}});
    QCOMPARE(errorCode(commas), 1006);
    const long grown = defaults.peakMemoryKiB() - before;
    // Reading 15 MiB takes some memory in any case. Splitting it at each comma would create more
    // than 15 million pieces, far beyond the 160 MiB allowed here.
    QVERIFY2(grown < 160 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(grown)));

    // One row whose name is 15 MiB of empty lists: refused while it is read, none of it built.
    std::string nestedName = "{\"items\":[{\"classGUID\":null,\"GUID\":\"" + newGuid() + "\",\"name\":[[]";
    // Adds empty lists until the text reaches 15 MiB, after which the name, the row, the list and
    // the object are closed. The result is valid JSON with a single row, so the cap on the number
    // of rows does not help against it.
    while (nestedName.size() < (15u << 20))
        nestedName += ",[]";
    nestedName += "]}]}";
    const long beforeNested = defaults.peakMemoryKiB();
    QCOMPARE(errorCode(c.post("dataItemUpload",
                              {{"email", "large@example.org"}, {"token", token}, {"items", nestedName}})),
             1004);
    const long grownByNested = defaults.peakMemoryKiB() - beforeNested;
    QVERIFY2(grownByNested < 160 * 1024,
             qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(grownByNested)));

    // One empty row here and 20,000 from the loop make 20,001. They also lack all required keys,
    // so the answer 1006 and not 1004 shows that the rows are counted before any of them is
    // examined.
    std::string empties = "{\"items\":[{}";
    for (int i = 1; i < 20001; ++i)
        empties += ",{}";
    empties += "]}";
    const Json tooMany =
        c.post("dataItemUpload", {{"email", "large@example.org"}, {"token", token}, {"items", empties}});
    QCOMPARE(errorCode(tooMany), 1006);

    Json items = Json::array();
    for (int i = 0; i < 10000; ++i)
        items.push_back(itemObject(newGuid()));
    const Json vault =
        c.post("dataItemUpload",
               {{"email", "large@example.org"}, {"token", token}, {"items", rowsField("items", items)}});
    QCOMPARE(errorCode(vault), 0);
    QCOMPARE(vault["data"]["count"].get<int>(), 10000);
}

void ServerTest::refusesOversizedBodiesBeforeBuffering_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("chunked body") << "chunked";
    QTest::newRow("body without length") << "unsized";
    QTest::newRow("many header lines") << "headers";
}

// 128 MiB offered against a 1 MiB limit: the server stops reading early, answers no success, and
// its peak memory stays far below what it was offered.
void ServerTest::refusesOversizedBodiesBeforeBuffering() {
    QFETCH(QString, kind);
    TestServer limited;
    QVERIFY(limited.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--max-body", "1048576", "--max-file-body", "2097152"}));
    // Taken before the connection is opened. The check on the next line catches a platform where
    // the figure cannot be read and the growth below would mean nothing.
    const long before = limited.peakMemoryKiB();
    QVERIFY(before > 0);
    RawConnection raw(limited.port());
    QVERIFY(raw.connected());
    const std::string head = "POST /v2/api/apps/dataItemUpload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string block(1024 * 1024, 'A');
    const int blocks = 128;
    bool accepted = true;
    // Each kind avoids declaring the size in advance: in chunks, without any length, or as header
    // lines. The server cannot refuse by looking at Content-Length and has to count what arrives.
    // Sending stops as soon as the connection refuses more.
    if (kind == "chunked") {
        accepted = raw.send(head + "Transfer-Encoding: chunked\r\n\r\n");
        char size[32];
        // A chunk begins with its size in hexadecimal on a line of its own; 1 MiB is written as
        // 100000.
        std::snprintf(size, sizeof size, "%zx\r\n", block.size());
        for (int i = 0; i < blocks && accepted; ++i)
            accepted = raw.send(size) && raw.send(block) && raw.send("\r\n");
    } else if (kind == "unsized") {
        accepted = raw.send(head + "\r\n");
        for (int i = 0; i < blocks && accepted; ++i)
            accepted = raw.send(block);
    } else {
        accepted = raw.send(head);
        // These lines belong to the header, to which the limits on the body do not apply, so
        // another limit has to stop them.
        for (int i = 0; i < 200000 && accepted; ++i)
            accepted = raw.send("X-Filler-" + std::to_string(i) + ": x\r\n");
        if (accepted)
            raw.send("\r\n");
    }
    // Reads what the server said before it hung up, and at the same time lets the connection
    // record that it was closed.
    const std::string answer = raw.receive(1000);
    // Refused or cut off; a body without a length is an empty body, and what follows is no request.
    if (kind != "unsized")
        QVERIFY2(raw.closedByServer() || answer.rfind("HTTP/1.1 4", 0) == 0, answer.substr(0, 300).c_str());
    // Allows 48 MiB of growth against the 128 MiB offered in the two body cases, so a server that
    // collected the data before refusing it would exceed the bound.
    const long grown = limited.peakMemoryKiB() - before;
    QVERIFY2(grown < 48 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(grown)));
    // The server still answers.
    TestClient c(limited.port());
    // The health answer is plain text and not JSON, so the client's parser hands it back under
    // "unreadable".
    QCOMPARE(TestClient::parse(c.http().Get("/healthz")).value("unreadable", ""), std::string("ok\n"));
}

// Connections that send a header line now and then and never finish must not keep /healthz (or
// anyone else) waiting.
void ServerTest::answersWhileManyConnectionsAreSlow() {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server_.port()));
        QVERIFY(slow.back()->connected());
        // The request ends without the blank line that would complete it, so each of the 64
        // connections is left waiting for more. A server that gave a worker to each connection
        // would run out of them.
        QVERIFY(slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    for (auto& connection : slow)
        connection->send("X-Slow: 1\r\n");
    httplib::Client fresh("127.0.0.1", server_.port());
    fresh.set_connection_timeout(5, 0);
    fresh.set_read_timeout(5, 0);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = fresh.Get("/healthz");
    const auto waited = std::chrono::steady_clock::now() - started;
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    // The new connection must be answered within a second although none of the slow ones has
    // finished. The timeouts of five seconds above just keep the test from hanging.
    QVERIFY2(waited < std::chrono::seconds(1),
             qPrintable(QStringLiteral("%1 ms").arg(
                 std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())));
}

// Request bytes read and not yet answered are capped per client address and in all: a request that
// would pass a cap is answered "busy" at once instead of being buffered, a request that is no upload
// is cut at the small limit as it arrives, and closed connections give their bytes back. The server
// reads its connections in no fixed order, so the checks count refusals rather than name them.
void ServerTest::boundsTheBytesOfRequestsInFlight() {
    TestServer limited;
    // The limits are chosen to lie between multiples of the uploads used below: 2 MiB for one file
    // body, 4 MiB for one address and 5 MiB for all addresses together.
    QVERIFY(limited.start({}, {"--max-body", "1048576", "--max-file-body", "2097152", "--max-url", "1024",
                               "--max-headers", "8", "--max-header-size", "256",
                               "--max-request-bytes-per-address", "4194304", "--max-request-bytes",
                               "5242880"}));
    const std::string upload = "POST /v2/api/apps/dataFileUpload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 2097152\r\n\r\n";
    // Each upload announces 2 MiB and sends 1.5 MiB, so the server has to keep the bytes while it
    // waits for the rest. Two of them hold 3 MiB, inside an address's 4 MiB; a third would make
    // 4.5 MiB.
    const std::string part(1536 * 1024, 'A'); // three quarters of each body: none is complete
    struct Upload {
        std::unique_ptr<RawConnection> raw;
        std::string answer;
    };
    std::vector<Upload> uploads;
    const auto startUpload = [&](const char* source) {
        auto raw = std::make_unique<RawConnection>(limited.port(), source);
        QVERIFY(raw->connected());
        // A refused upload may fail while it is still sending. It is kept in the list all the
        // same, because its answer is what the test counts.
        if (raw->send(upload))
            raw->send(part); // fails when refused
        uploads.push_back({std::move(raw), {}});
    };
    // Busy means all three together: status 503, the header that tells a client to try again after
    // a second, and the envelope code 5001.
    const auto isBusy = [](const std::string& answer) {
        return answer.rfind("HTTP/1.1 503", 0) == 0 && answer.find("Retry-After: 1") != std::string::npos &&
               answer.find("\"error_code\":5001") != std::string::npos;
    };
    // Waits until `expected` uploads are refused, and a little more to see that no other is.
    const auto refusals = [&](int expected) {
        int busy = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Reads a little from each connection per round and counts the busy answers afresh,
        // collecting the text because an answer may arrive in pieces. The loop ends after ten
        // further rounds once the expected number is reached, or after ten seconds. Returning the
        // count and not a yes or no lets the caller notice one refusal too many.
        for (int quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < deadline;) {
            busy = 0;
            for (auto& u : uploads) {
                if (u.raw)
                    u.answer += u.raw->receive(10);
                busy += isBusy(u.answer) ? 1 : 0;
            }
            quiet = busy >= expected ? quiet + 1 : 0;
        }
        return busy;
    };

    // Per address: two unfinished uploads fit in 4 MiB, a third does not. Each is let in before the
    // next starts: read side by side on a busy machine, two of them could each cross the cap.
    for (int i = 0; i < 3; ++i) {
        startUpload("127.0.0.2");
        QTest::qWait(150);
    }
    QCOMPARE(refusals(1), 1);

    // In all: two more addresses, each far below its own cap, pass the 5 MiB together.
    startUpload("127.0.0.3");
    // After the first phase 3 MiB are held. One more upload makes 4.5 MiB and still fits in the 5
    // MiB; the second would make 6 MiB. Each address has just 1.5 MiB of its own, so the refusal
    // is owed to the common cap.
    startUpload("127.0.0.4");
    QVERIFY(refusals(2) >= 2);
    // Requests without a body still pass.
    QVERIFY(answersHealthCheck(limited.port(), false));

    // Closed connections give their bytes back; a request that is no upload is cut past 1 MiB
    // without waiting for the rest of its body.
    uploads.clear();
    QTest::qWait(200);
    RawConnection form(limited.port(), "127.0.0.2");
    QVERIFY(form.connected());
    // Announces 2,000,000 bytes, which a file upload could have but which lies above the 1 MiB for
    // other requests.
    QVERIFY(form.send("POST /v2/api/apps/dataItemUpload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: 2000000\r\n\r\n"));
    // 1100 KiB is just past the limit of 1024 KiB and far from the announced end, so a 413 now
    // shows that the server did not wait for the rest. The result is ignored because the
    // connection may be cut while sending.
    form.send(std::string(1100 * 1024, 'A'));
    const std::string formAnswer = form.receive(2000);
    QVERIFY2(formAnswer.rfind("HTTP/1.1 413", 0) == 0, formAnswer.substr(0, 200).c_str());
    RawConnection whole(limited.port(), "127.0.0.2");
    // A complete upload of exactly the allowed 2,097,152 bytes, from the address that was at its
    // cap before. HTTP 200 means that it was taken in and handled; the content is no real form, so
    // the envelope inside is not looked at.
    QVERIFY(whole.send(upload) && whole.send(std::string(2097152, 'A')));
    const std::string wholeAnswer = whole.receive(5000);
    QVERIFY2(wholeAnswer.rfind("HTTP/1.1 200", 0) == 0, wholeAnswer.substr(0, 200).c_str());
}

// With one worker and a queue of one, a burst of sign-ins is partly refused at once as "busy"
// (HTTP 503 with Retry-After) instead of waiting in line; the server then serves normally.
void ServerTest::refusesQuicklyWhenBusy() {
    TestServer narrow;
    QVERIFY(narrow.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--threads", "1", "--queue", "1"}));
    TestClient setup(narrow.port());
    QCOMPARE(errorCode(setup.createAccount("busy@example.org", "pw")), 0);
    std::atomic<int> busy = 0;
    std::atomic<int> served = 0;
    std::vector<std::thread> burst;
    // Sign-ins are used because the password hashing makes each of them slow enough to keep the
    // single worker occupied. Each thread names its own device, so they do not replace one
    // another's session.
    for (int i = 0; i < 24; ++i) {
        burst.emplace_back([&, i] {
            TestClient c(narrow.port());
            Fields f{{"email", "busy@example.org"},
                     {"password", TestClient::digest("pw")},
                     {"device_id", "d" + std::to_string(i)},
                     {"name", "sorvel_mac"}};
            sorvel::protocol::addTimestamp(f);
            const auto reply = c.http().Get("/v2/api/apps/userLogin?" + sorvel::protocol::encodeQuery(f),
                                            httplib::Headers{{"SIGN", c.sign(f)}});
            // An answer counts as busy just with the status, the waiting time and the envelope
            // code together. Anything that is neither this nor a 200 is counted nowhere, and the
            // checks below ask for some of each kind.
            if (reply && reply->status == 503 && reply->get_header_value("Retry-After") == "1" &&
                errorCode(Json::parse(reply->body, nullptr, false)) == 5001)
                ++busy;
            else if (reply && reply->status == 200)
                ++served;
        });
    }
    for (auto& thread : burst)
        thread.join();
    QVERIFY2(busy > 0, qPrintable(QStringLiteral("served %1").arg(served.load())));
    QVERIFY(served > 0);
    QVERIFY(!setup.signIn("busy@example.org", "pw").empty());
}

// A burst of 40 parallel creations from one address: most are refused before any hashing, and
// another user's sign-in meanwhile stays quick.
void ServerTest::quotasRefuseWholeWrites() {
    // An account may hold three rows, two files and 2048 bytes of files here. A write that would
    // pass one of these is refused as a whole with 4001, and what was stored before stays as it
    // was. Rewriting something already held must not count it twice.
    TestServer limited;
    QVERIFY(limited.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--max-rows-per-account", "3", "--max-files-per-account", "2", "--max-file-bytes-per-account",
         "2048"}));
    TestClient c(limited.port());
    const Account a = newAccount(c, "quota@example.org");
    const auto upload = [&](const char* kind, const Json& rows) {
        // The fifth letter of the operation tells the two apart: "dataClassUpload" has a C there
        // and "dataItemUpload" an I. It selects the field name and the wrapper key.
        return errorCode(c.post(kind, {{"email", a.email},
                                       {"token", a.token},
                                       {kind[4] == 'C' ? "classes" : "items",
                                        rowsField(kind[4] == 'C' ? "classes" : "items", rows)}}));
    };
    // Folders and items count together towards the same quota, so the helper adds both lists.
    const auto rowCount = [&] {
        const Json m = manifestOf(c, a)["data"];
        return m["classes"].size() + m["items"].size();
    };
    const std::string folder = newGuid();
    const std::string first = newGuid();
    QCOMPARE(upload("dataClassUpload", Json::array({folderObject(folder)})), 0);
    QCOMPARE(upload("dataItemUpload", Json::array({itemObject(first, folder)})), 0);
    // Two more would make four rows: refused whole, nothing of it stored; rewriting is fine.
    QCOMPARE(
        upload("dataItemUpload", Json::array({itemObject(newGuid(), folder), itemObject(newGuid(), folder)})),
        4001);
    QCOMPARE(rowCount(), size_t(2));
    // The first item is already stored and the other is new, so the account goes from two rows to
    // three. A service that added the length of the batch would arrive at four and refuse it.
    QCOMPARE(
        upload("dataItemUpload", Json::array({itemObject(first, folder), itemObject(newGuid(), folder)})), 0);
    QCOMPARE(rowCount(), size_t(3));

    const auto file = [&](const std::string& suffix, std::size_t bytes) {
        const std::string name = first + suffix;
        return errorCode(c.uploadFile({{"email", a.email},
                                       {"token", a.token},
                                       {"file", name},
                                       {"guid", first},
                                       {"type", suffix == "_a.l"   ? "audio"
                                                : suffix == "_p.l" ? "photo"
                                                                   : "image"},
                                       {"timestamp", "1700000020.25"}},
                                      name, std::string(bytes, 'x')));
    };
    // The account then holds 1000 of 2048 bytes. Replacing the picture with 3000 bytes would pass
    // the limit and is refused. The voice note brings it to two files and 2000 bytes. The photo of
    // 10 bytes would still fit by size, so its refusal is due to the number of files.
    QCOMPARE(file("_i.l", 1000), 0);
    QCOMPARE(file("_i.l", 3000), 4001); // replacing it with more bytes than allowed
    QCOMPARE(file("_a.l", 1000), 0);
    QCOMPARE(file("_p.l", 10), 4001); // a third file
    // What was refused left the stored file as it was.
    QCOMPARE(c.http().Get("/upload/" + a.userGuid + "/" + first + "_i.l")->body, std::string(1000, 'x'));
}

// A database of an earlier release: rows in a table ordered by key, no counts for the quotas.
// The service moves the rows once, serves them unchanged, and counts what the account holds
// before its next write, so that the quota still holds.
void ServerTest::takesOverAnOlderDatabase() {
#ifdef SORVEL_TEST_POSTGRES
    QSKIP("The move concerns the SQLite layout only.");
#endif
    TestServer older;
    const QStringList limits{"--max-rows-per-account", "3", "--max-files-per-account", "1"};
    // Starts on the SQLite file in this server's own scratch directory. The same file is altered
    // and opened again further down, so the server object has to be kept through the whole test.
    QVERIFY(older.start({}, limits));
    Json before;
    const std::string folder = newGuid();
    const std::string item = newGuid();
    Account a;
    {
        TestClient c(older.port());
        a = newAccount(c, "older@example.org");
        QCOMPARE(errorCode(c.post("dataClassUpload",
                                  {{"email", a.email},
                                   {"token", a.token},
                                   {"classes", rowsField("classes", Json::array({folderObject(folder)}))}})),
                 0);
        QCOMPARE(errorCode(c.post("dataItemUpload",
                                  {{"email", a.email},
                                   {"token", a.token},
                                   {"items", rowsField("items", Json::array({itemObject(item, folder)}))}})),
                 0);
        const std::string name = item + "_i.l";
        QCOMPARE(errorCode(c.uploadFile({{"email", a.email},
                                         {"token", a.token},
                                         {"file", name},
                                         {"guid", item},
                                         {"type", "image"},
                                         {"timestamp", "1700000000.5"}},
                                        name, "picture")),
                 0);
        // The manifest as a client saw it before the change, to be compared as text with the one
        // after the move.
        before = manifestOf(c, a);
    }
    // The server must have let go of the file before the tables are rebuilt under it.
    QCOMPARE(older.stop(), 0);
    {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(older.scratch("service.db").toStdString().c_str(), &db), SQLITE_OK);
        // Turns the current layout back into the older one: the rows are copied into a table whose
        // primary key orders them, that table takes the old name, and the three counters are
        // removed from the accounts. The rows, the account and its session stay, so the server has
        // something real to take over.
        const int rc = sqlite3_exec(db, R"sql(
CREATE TABLE keyed(account_id INTEGER NOT NULL REFERENCES accounts(id), kind INTEGER NOT NULL,
    guid TEXT NOT NULL, body TEXT NOT NULL, manifest TEXT NOT NULL,
    PRIMARY KEY(account_id, kind, guid)) WITHOUT ROWID;
INSERT INTO keyed SELECT account_id, kind, guid, body, manifest FROM vault_rows;
DROP TABLE vault_rows;
ALTER TABLE keyed RENAME TO vault_rows;
ALTER TABLE accounts DROP COLUMN row_count;
ALTER TABLE accounts DROP COLUMN file_count;
ALTER TABLE accounts DROP COLUMN file_bytes;
)sql",
                                    nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QCOMPARE(rc, SQLITE_OK);
    }
    QVERIFY2(older.start("sqlite:" + older.scratch("service.db"), limits), qPrintable(older.log()));
    TestClient c(older.port());
    // Uses the token from before the change as well, so the session has to survive the move along
    // with the rows.
    QCOMPARE(manifestOf(c, a).dump(), before.dump());
    {
        // The rows moved into the table kept in arrival order.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(older.scratch("service.db").toStdString().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // The newer layout is recognised by a column named "id" in vault_rows, which the rebuilt
        // table above does not have. The statement is finalised before the database is closed,
        // since SQLite refuses to close a connection with an open statement.
        sqlite3_prepare_v2(db, "SELECT count(*) FROM pragma_table_info('vault_rows') WHERE name = 'id'", -1,
                           &st, nullptr);
        const bool moved = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        QVERIFY(moved);
    }
    const auto upload = [&](const Json& rows) {
        return errorCode(c.post(
            "dataItemUpload", {{"email", a.email}, {"token", a.token}, {"items", rowsField("items", rows)}}));
    };
    // Two rows are held: one more fits, a fourth does not; a second file does not either.
    QCOMPARE(upload(Json::array({itemObject(newGuid(), folder), itemObject(newGuid(), folder)})), 4001);
    QCOMPARE(upload(Json::array({itemObject(item, folder), itemObject(newGuid(), folder)})), 0);
    QCOMPARE(upload(Json::array({itemObject(newGuid(), folder)})), 4001);
    const std::string audio = item + "_a.l";
    QCOMPARE(errorCode(c.uploadFile({{"email", a.email},
                                     {"token", a.token},
                                     {"file", audio},
                                     {"guid", item},
                                     {"type", "audio"},
                                     {"timestamp", "1700000000.5"}},
                                    audio, "voice")),
             4001);
    // The item from before the move and the one added since; none of the refused rows is among
    // them.
    QCOMPARE(manifestOf(c, a)["data"]["items"].size(), size_t(2));
    QCOMPARE(c.http().Get("/upload/" + a.userGuid + "/" + item + "_i.l")->body, std::string("picture"));
}

void ServerTest::forwardedClientCountsOnlyFromATrustedProxy() {
    // One creation per client address: who the client is decides what is refused.
    const auto creations = [](int port, const std::vector<std::string>& forwardedFor) {
        // Sends one creation for each header value and returns the codes in order. The addresses
        // differ each time, so a refusal cannot mean "taken" and is owed to the limit per client.
        std::vector<int> codes;
        int n = 0;
        for (const std::string& client : forwardedFor) {
            TestClient c(port);
            c.http().set_default_headers({{"X-Forwarded-For", client}});
            codes.push_back(errorCode(c.createAccount("fwd" + std::to_string(n++) + "@example.org", "pw")));
        }
        return codes;
    };
    // The second entry is a list: the part on the right is what the proxy added, the part on the
    // left is what the client claimed. The third repeats the first client and the fourth is no
    // address at all.
    const std::vector<std::string> clients = {"203.0.113.7", "198.51.100.9, 203.0.113.8", "203.0.113.7",
                                              "not an address"};
    for (const bool trusted : {true, false}) {
        TestServer server;
        // With one account per hour, the second creation of a client is refused with 2005. The
        // codes therefore show directly which requests the server took for the same client.
        QStringList extra{"--accounts-per-hour", "1"};
        if (trusted)
            extra << "--trusted-proxy"
                  << "127.0.0.1";
        QVERIFY(server.start(
#ifdef SORVEL_TEST_POSTGRES
            freshPostgresDatabase(),
#else
            {},
#endif
            extra));
        const std::vector<int> codes = creations(server.port(), clients);
        // Behind the proxy: two clients get one account each (the rightmost entry counts, the
        // client's own claim to its left does not), the first client's second try is refused, and
        // a header that names no address falls back to the proxy's own address.
        // Without trust the header is ignored: all requests are one client, 127.0.0.1.
        const std::vector<int> expected =
            trusted ? std::vector<int>{0, 0, 2005, 0} : std::vector<int>{0, 2005, 2005, 2005};
        // The requests of both rounds are identical and come from the same real address. Just the
        // trust in the proxy changes the result.
        QCOMPARE(codes, expected);
    }
}

void ServerTest::limitsAccountCreationPerAddress() {
    TestServer limited;
    QVERIFY(limited.start(
#ifdef SORVEL_TEST_POSTGRES
        freshPostgresDatabase(),
#else
        {},
#endif
        {"--accounts-per-hour", "5"}));
    TestClient owner(limited.port());
    // Made before the burst, which would otherwise use up the quota. It takes the first of the
    // five places itself.
    QCOMPARE(errorCode(owner.createAccount("owner@example.org", "pw")), 0);
    std::atomic<int> created = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> burst;
    for (int i = 0; i < 40; ++i) {
        burst.emplace_back([&, i] {
            TestClient c(limited.port());
            const int code = errorCode(c.createAccount("spam" + std::to_string(i) + "@example.org", "pw"));
            if (code == 0)
                ++created;
            else if (code == 2005)
                ++refused;
        });
    }
    const auto started = std::chrono::steady_clock::now();
    // The owner signs in while the creations are in progress, from the same machine. This shows
    // that refused creations do not queue up in front of other users, and that they do not
    // throttle a correct sign-in.
    const std::string token = owner.signIn("owner@example.org", "pw");
    const auto signInTime = std::chrono::steady_clock::now() - started;
    for (auto& thread : burst)
        thread.join();
    QVERIFY(!token.empty());
    QVERIFY2(signInTime < std::chrono::seconds(2),
             qPrintable(QStringLiteral("%1 ms").arg(
                 std::chrono::duration_cast<std::chrono::milliseconds>(signInTime).count())));
    // Four slots were left; a few more may slip through while the first are being written.
    QVERIFY2(created >= 1 && created <= 4 + 8, qPrintable(QString::number(created.load())));
    // Each of the 40 attempts must end as created or as refused for the limit; a timeout or an
    // internal error would be missing from the sum.
    QCOMPARE(created + refused, 40);
}

// The answer before a sign-in: a legacy and a hardened account each get their own, and an unknown
// address a made-up one of either form that stays the same, so that none tells whether it exists.
void ServerTest::answersKdfWithoutTellingWhetherAnAccountExists() {
    TestClient& c = *client_;
    const auto kdf = [](TestClient& client, const std::string& email) {
        return client.get("userKdf", {{"email", email}});
    };
    QCOMPARE(errorCode(c.createAccount("kdf.legacy@example.org", "pw")), 0);
    const std::string auth = TestClient::digest("auth of kdf.hardened");
    secrets_ << QString::fromStdString(auth);
    // Cost values of 4 and 64 MiB are used because the made-up answers below carry 3 and 256 MiB.
    // An answer for this account that had been invented would be recognised by that.
    QCOMPARE(c.post("userCreate", hardenedCreation("kdf.hardened@example.org", auth, "4", "67108864")).dump(),
             std::string(R"({"error_code":0,"error_message":null,"data":{"status":1,"hit":"my hint"}})"));
    QCOMPARE(kdf(c, "kdf.legacy@example.org").dump(),
             std::string(R"({"error_code":0,"error_message":null,"data":{"kdf":"sha256"}})"));
    QCOMPARE(kdf(c, "KDF.Hardened@example.org").dump(),
             R"({"error_code":0,"error_message":null,"data":{"kdf":"argon2id13","salt":")" +
                 std::string(TEST_SALT) + R"(","ops":4,"mem":67108864}})");

    // A second process on the same storage must invent the same answers. Values drawn at random
    // per process would differ between the two, and the difference would reveal that the address
    // is unknown.
    TestServer second;
    QVERIFY2(second.start(storageSpec()), qPrintable(second.log()));
    TestClient other(second.port());
    std::set<std::string> salts;
    int hardened = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string email = "nobody" + std::to_string(i) + "@example.org";
        const Json answer = kdf(c, email);
        QCOMPARE(errorCode(answer), 0);
        QCOMPARE(kdf(c, email).dump(), answer.dump());
        // The other instance is asked with different capitals. A real account answers alike in any
        // letter case, so an invented answer has to do so too.
        QCOMPARE(kdf(other, "NoBody" + std::to_string(i) + "@EXAMPLE.org").dump(), answer.dump());
        const Json& data = answer["data"];
        if (data.dump() == R"({"kdf":"sha256"})")
            continue;
        const std::string salt = data.value("salt", "");
        // The invented salt must look like one a client made: 16 bytes in standard base64 with
        // padding. Encoding the bytes again and comparing the texts catches a spelling that
        // decodes correctly but is not the regular one.
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(salt));
        QCOMPARE(bytes.size(), 16);
        QCOMPARE(bytes.toBase64().toStdString(), salt);
        QCOMPARE(data.dump(), R"({"kdf":"argon2id13","salt":")" + salt + R"(","ops":3,"mem":268435456})");
        salts.insert(salt);
        ++hardened;
    }
    // Both forms must occur among the 64 addresses. If unknown ones got the same form each time,
    // the other form would prove that an account exists.
    QVERIFY2(hardened > 0 && hardened < 64, qPrintable(QString::number(hardened)));
    // The set keeps each salt once, so an equal size means that no two addresses share one. A
    // repeated salt would mark the answers as invented.
    QCOMPARE(salts.size(), std::size_t(hardened));
    QCOMPARE(second.stop(), 0);
}

// Timing tells no more than the form: unknown addresses are answered as quickly as an account.
void ServerTest::answersKdfAsQuicklyForUnknownAddresses() {
    TestClient& c = *client_;
    const std::string email = "kdf.timed@example.org";
    const std::string auth = TestClient::digest("auth of kdf.timed");
    secrets_ << QString::fromStdString(auth);
    QCOMPARE(errorCode(c.post("userCreate", hardenedCreation(email, auth))), 0);
    // Returns microseconds, or -1 for an answer that was not a success. After sorting, such a
    // value stands first, which the check on front() below uses.
    const auto timed = [&](const std::string& address) {
        const auto started = std::chrono::steady_clock::now();
        const Json answer = c.get("userKdf", {{"email", address}});
        const double micros =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
        return errorCode(answer) == 0 ? micros : -1.0;
    };
    // The first requests may be slower for reasons that have nothing to do with the address, such
    // as caches still being cold. They are made for both kinds and thrown away.
    for (int i = 0; i < 50; ++i) {
        timed(email);
        timed("warm" + std::to_string(i) + "@example.org");
    }
    // Interleaved, so that whatever else the machine does weighs on both alike.
    std::vector<double> unknown, known;
    for (int i = 0; i < 100; ++i) {
        // Each unknown address is new, so it is timed as one the server has not been asked about
        // before. The account's own address necessarily repeats.
        unknown.push_back(timed("stranger" + std::to_string(i) + "@example.org"));
        known.push_back(timed(email));
    }
    std::sort(unknown.begin(), unknown.end());
    std::sort(known.begin(), known.end());
    QVERIFY(unknown.front() >= 0 && known.front() >= 0);
    const double unknownMedian = unknown[50];
    const double knownMedian = known[50];
    qInfo("userKdf median: unknown %.0f us, hardened account %.0f us", unknownMedian, knownMedian);
    // The medians may differ by a tenth of the account's time: at 400 microseconds that is 40 in
    // either direction. Being faster for unknown addresses would tell as much as being slower,
    // hence the absolute value.
    QVERIFY2(std::abs(unknownMedian - knownMedian) <= 0.1 * knownMedian,
             qPrintable(QStringLiteral("%1 us against %2 us").arg(unknownMedian).arg(knownMedian)));
}

// Each row changes one field of an otherwise correct creation. 1003 stands for a value that is
// refused and 1002 for a field that is missing. Rows with odd spellings check that a value is
// compared in its exact form and not just after a lenient conversion.
void ServerTest::refusesBadHardenedCreations_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value"); // "-" leaves the field out
    QTest::addColumn<int>("expected");
    QTest::newRow("protection 1") << "protection"
                                  << "1" << 1003;
    QTest::newRow("protection empty") << "protection"
                                      << "" << 1003;
    QTest::newRow("salt of 15 bytes") << "salt"
                                      << "c29ydmVsIHRlc3Qgc2Fs" << 1003;
    QTest::newRow("salt of 17 bytes") << "salt"
                                      << "c29ydmVsIHRlc3Qgc2FsdHM=" << 1003;
    QTest::newRow("salt without padding") << "salt"
                                          << "c29ydmVsIHRlc3Qgc2FsdA" << 1003;
    // Sixteen bytes fill base64 unevenly: the last letter before the padding carries four bits
    // that belong to no byte. Setting one of them gives another text for the same salt, which must
    // not be accepted as a second spelling.
    QTest::newRow("salt with unused bits set") << "salt"
                                               << "c29ydmVsIHRlc3Qgc2FsdB==" << 1003;
    QTest::newRow("salt in the URL alphabet") << "salt"
                                              << "c29ydmVs-HRlc3Qgc2FsdA==" << 1003;
    QTest::newRow("salt with a line break") << "salt"
                                            << "c29ydmVsIHRlc3Qg\nc2FsdA==" << 1003;
    QTest::newRow("salt left out") << "salt"
                                   << "-" << 1002;
    QTest::newRow("ops 2") << "ops"
                           << "2" << 1003;
    QTest::newRow("ops 11") << "ops"
                            << "11" << 1003;
    QTest::newRow("ops with a sign") << "ops"
                                     << "+3" << 1003;
    QTest::newRow("ops with a fraction") << "ops"
                                         << "3.0" << 1003;
    QTest::newRow("ops empty") << "ops"
                               << "" << 1003;
    // 67108864 - 1024 = 67107840 lies one step under the lower bound. The next row is 1073741824 +
    // 1024, one step over the upper one.
    QTest::newRow("mem a KiB below 64 MiB") << "mem"
                                            << "67107840" << 1003;
    QTest::newRow("mem a KiB above 1 GiB") << "mem"
                                           << "1073742848" << 1003;
    // One byte more than 256 MiB. The value is inside the permitted range, so just the rule of
    // whole KiB can refuse it.
    QTest::newRow("mem not whole KiB") << "mem"
                                       << "268435457" << 1003;
    QTest::newRow("mem in hexadecimal") << "mem"
                                        << "0x10000000" << 1003;
    QTest::newRow("mem left out") << "mem"
                                  << "-" << 1002;
}

void ServerTest::refusesBadHardenedCreations() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(int, expected);
    TestClient& c = *client_;
    // The counter survives from row to row and gives each its own address. The creation at the end
    // of each row succeeds, so a repeated address would be taken.
    static int created = 0;
    const std::string email = "bad.create" + std::to_string(++created) + "@example.org";
    Fields fields;
    // Copies the correct fields in their order and exchanges or leaves out the one under test.
    for (auto& [name, text] : hardenedCreation(email, TestClient::digest("auth"))) {
        if (name != field.toStdString())
            fields.emplace_back(name, text);
        else if (value != "-")
            fields.emplace_back(name, value.toStdString());
    }
    const Json reply = c.post("userCreate", fields);
    QCOMPARE(errorCode(reply), expected);
    // The message must name the field in quotation marks, so that the refusal is known to be for
    // the value that was changed and not for another one.
    QVERIFY2(reply.value("error_message", "").find('"' + field.toStdString() + '"') != std::string::npos,
             reply.dump().c_str());
    // Nothing was made: the address is still free.
    QCOMPARE(errorCode(c.createAccount(email, "pw")), 0);
}

void ServerTest::signsInEachAccountInItsOwnForm() {
    TestClient& c = *client_;
    const std::string email = "form.hardened@example.org";
    const std::string auth = TestClient::digest("auth of form.hardened");
    secrets_ << QString::fromStdString(auth);
    const Account legacy = newAccount(c, "form.legacy@example.org", "pw");
    QCOMPARE(errorCode(c.post("userCreate", hardenedCreation(email, auth))), 0);

    const Json signedIn = c.get("userLogin", hardenedSignIn(email, auth));
    QCOMPARE(errorCode(signedIn), 0);
    QCOMPARE(signedIn["data"]["hit"].get<std::string>(), std::string("my hint"));
    const std::string token = signedIn["data"].value("token", "");
    secrets_ << QString::fromStdString(token);
    QCOMPARE(errorCode(manifestOf(c, {email, token, {}})), 0);

    // An older program sends the original form: it is told to update, however often, and not held
    // back as a guesser.
    for (int i = 0; i < 12; ++i) {
        const Json refused =
            c.get("userLogin",
                  {{"email", email}, {"password", auth}, {"device_id", "old"}, {"name", "sorvel_mac"}});
        QCOMPARE(errorCode(refused), 2007);
        QCOMPARE(refused["error_message"].get<std::string>(),
                 std::string("This account uses hardened protection. Please update Sorvel to sign in."));
    }
    const Json again = c.get("userLogin", hardenedSignIn(email, auth, "dev-2"));
    QCOMPARE(errorCode(again), 0);
    secrets_ << QString::fromStdString(again["data"].value("token", ""));

    // The hardened form never matches a legacy account, not even with its own digest.
    QCOMPARE(errorCode(c.get("userLogin", hardenedSignIn(legacy.email, TestClient::digest("pw")))), 2002);
    QCOMPARE(errorCode(c.get("userLogin", hardenedSignIn(email, TestClient::digest("wrong")))), 2002);
    Fields otherForm = hardenedSignIn(email, auth);
    // The protection field is the last one that hardenedSignIn puts in. Leaving it out selects the
    // original form, while a value other than 2 is an error.
    otherForm.back().second = "1";
    QCOMPARE(errorCode(c.get("userLogin", otherForm)), 1003);
    const std::string original = c.signIn(legacy.email, "pw", "dev-2");
    QVERIFY(!original.empty());
    secrets_ << QString::fromStdString(original);
}

// A legacy account with a folder and two items (one with a picture, one with a voice note) on two
// computers is switched by one of them; nothing it stages shows before the commit.
void ServerTest::upgradesAnAccount() {
    TestClient& c = *client_;
    const Account a = newAccount(c, "upgrading@example.org", "old pw");
    const std::string other = c.signIn(a.email, "old pw", "dev-2");
    const std::string auth = TestClient::digest("auth of upgrading");
    secrets_ << QString::fromStdString(other) << QString::fromStdString(auth);
    const std::string folder = newGuid();
    const std::string item = newGuid();
    const std::string plain = newGuid();
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "classes", Json::array({folderObject(folder)}))), 0);
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "items",
                               Json::array({itemObject(item, folder), itemObject(plain, folder)}))),
             0);
    QCOMPARE(errorCode(putFile(c, a.email, a.token, item, "image", "old picture")), 0);
    QCOMPARE(errorCode(putFile(c, a.email, a.token, plain, "audio", "old voice")), 0);
    // The manifest and the rows are both kept as text, since staging could leak into either of
    // them.
    const std::string before = manifestOf(c, a).dump();
    const auto rows = [&] {
        return c.post(
            "data",
            {{"email", a.email}, {"token", a.token}, {"classes", folder}, {"items", item + "," + plain}});
    };
    const std::string rowsBefore = rows().dump();

    // Staging needs an upgrade that has begun. A generation number alone does not start one.
    QCOMPARE(putRows(c, a.email, a.token, "items", Json::array({itemObject(item, folder)}), 1)
                 .value("error_message", ""),
             NO_UPGRADE);
    QCOMPARE(errorCode(beginUpgrade(c, a.email, a.token, TestClient::digest("not it"), auth)), 2002);
    // The account was at generation 0, so its first upgrade is number 1. The uploads and the
    // commit below have to name it.
    QCOMPARE(beginUpgrade(c, a.email, a.token, TestClient::digest("old pw"), auth).dump(),
             std::string(R"({"error_code":0,"error_message":null,"data":{"generation":1}})"));

    // Staged as sent, the picture's flag included; a second upload of a GUID replaces the first,
    // older or not, and a staged file leaves its row as it is.
    Json newFolder = folderObject(folder);
    newFolder["name"] = "djI6Zm9sZGVy";
    Json newItem = itemObject(item, folder);
    newItem["name"] = "djI6aXRlbQ==";
    // In the staging the flag is kept as sent, unlike in a live upload, where just a file can
    // raise it. The commit makes up for this by requiring a file for each raised flag.
    newItem["isImage"] = 1;
    newItem["image"] = 1700000050.5;
    Json newPlain = itemObject(plain, folder);
    newPlain["password"] = "djI6Zmlyc3Q=";
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "classes", Json::array({newFolder}), 1)), 0);
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "items", Json::array({newItem, newPlain}), 1)), 0);
    newPlain["password"] = "djI6c2Vjb25k";
    // The stamp is older than the first staged copy's 1700000001.25, and the row must replace it
    // even so. Staging takes the client's latest word; the rule that the newer stamp wins belongs
    // to live rows.
    newPlain["lastUpdate"] = 1600000000.5;
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "items", Json::array({newPlain}), 1)), 0);
    // The file's timestamp differs from the 1700000050.5 in the staged row. The comparison after
    // the commit expects the row's value, so the file must not have changed it.
    QCOMPARE(errorCode(putFile(c, a.email, a.token, item, "image", "new picture", 1, "1700000099.5")), 0);
    // Files may be staged just for items that are staged themselves; for any other GUID the answer
    // is the same 3001 as for a live upload to an unknown item.
    QCOMPARE(errorCode(putFile(c, a.email, a.token, newGuid(), "image", "stray", 1)), 3001);
    // All of the new content has arrived by now, and readers must still see the old rows and the
    // old picture.
    QCOMPARE(manifestOf(c, a).dump(), before);
    QCOMPARE(rows().dump(), rowsBefore);
    QCOMPARE(served(c, a.userGuid, item + "_i.l"), std::string("old picture"));

    // One folder, two items and one file. The item uploaded twice counts once, and the stray file
    // was not taken in.
    QCOMPARE(commitUpgrade(c, a.email, a.token, 1, 1, 2, 1).dump(),
             std::string(R"({"error_code":0,"error_message":null,"data":{"status":1}})"));
    Json manifest = manifestOf(c, a);
    QCOMPARE(errorCode(manifest), 0);
    QCOMPARE(manifest["data"]["classes"].dump(),
             manifestEntries({newFolder}, sorvel::protocol::ObjectKind::Folder).dump());
    QCOMPARE(manifest["data"]["items"].dump(),
             manifestEntries({newItem, newPlain}, sorvel::protocol::ObjectKind::Item).dump());
    Json switched = rows();
    QCOMPARE(switched["data"]["classes"].dump(), Json::array({newFolder}).dump());
    QCOMPARE(switched["data"]["items"].dump(), Json::array({newItem, newPlain}).dump());
    QCOMPARE(served(c, a.userGuid, item + "_i.l"), std::string("new picture"));
    // The voice note was not staged and its item no longer claims one, so the switch removes the
    // old file instead of leaving content in the former protection behind.
    QCOMPARE(served(c, a.userGuid, plain + "_a.l"), std::string("(none)"));

    // The other computer's session is of before the switch: refused for reading and writing, but
    // it may still end itself.
    const Json stale = manifestOf(c, {a.email, other, {}});
    // Code 2008 is distinct from 2006, an unknown session, because the client has to react
    // differently: the session was valid, but the user must enter the password so that the new
    // keys can be derived. After it has ended itself, the same token gives 2006.
    QCOMPARE(errorCode(stale), 2008);
    QCOMPARE(stale["error_message"].get<std::string>(),
             std::string("This account's protection was upgraded on another computer. Please enter your "
                         "master password again."));
    QCOMPARE(errorCode(putRows(c, a.email, other, "items", Json::array({itemObject(plain, folder)}))), 2008);
    QCOMPARE(errorCode(putFile(c, a.email, other, item, "image", "late picture")), 2008);
    QCOMPARE(errorCode(c.post("signOut", {{"email", a.email}, {"token", other}})), 0);
    QCOMPARE(errorCode(manifestOf(c, {a.email, other, {}})), 2006);

    QCOMPARE(errorCode(c.get("userLogin", {{"email", a.email},
                                           {"password", TestClient::digest("old pw")},
                                           {"device_id", "dev-2"},
                                           {"name", "sorvel_mac"}})),
             2007);
    const Json hardened = c.get("userLogin", hardenedSignIn(a.email, auth, "dev-2"));
    QCOMPARE(errorCode(hardened), 0);
    secrets_ << QString::fromStdString(hardened["data"].value("token", ""));
    // These are the salt and costs given when the upgrade began; 67108864 is the value that
    // beginUpgrade sends.
    QCOMPARE(c.get("userKdf", {{"email", a.email}})["data"].dump(),
             R"({"kdf":"argon2id13","salt":")" + std::string(TEST_SALT) + R"(","ops":3,"mem":67108864})");
    QCOMPARE(beginUpgrade(c, a.email, a.token, TestClient::digest("old pw"), auth).value("error_message", ""),
             std::string("This account already uses hardened protection."));
    // The committing computer's session goes on, with the usual merge of its uploads.
    newItem["lastUpdate"] = 1700000002.25;
    // The stamp 1700000002.25 is newer than the switched row's 1700000001.25. The upload names no
    // generation, so it goes to the live rows, which now are the new ones.
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "items", Json::array({newItem}))), 0);
    QCOMPARE(manifestOf(c, a)["data"]["items"].size(), std::size_t(2));
}

void ServerTest::refusedUpgradesLeaveTheAccountWhole_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("revision moved by a live upload") << "moved" << QString::fromStdString(MOVED);
    QTest::newRow("a live folder not staged") << "unstagedFolder" << QString::fromStdString(INCOMPLETE);
    QTest::newRow("a live item not staged") << "unstagedItem" << QString::fromStdString(INCOMPLETE);
    QTest::newRow("a raised flag without its file") << "noFile" << QString::fromStdString(INCOMPLETE);
    QTest::newRow("more items than staged") << "itemCount" << QString::fromStdString(INCOMPLETE);
    QTest::newRow("more files than staged") << "fileCount" << QString::fromStdString(INCOMPLETE);
    QTest::newRow("another generation") << "generation" << QString::fromStdString(NO_UPGRADE);
    QTest::newRow("another session of the account") << "otherSession" << QString::fromStdString(NO_UPGRADE);
}

// Each refused commit leaves the old account as it was; an incomplete staging is kept, so that the
// client may finish it, and an upgrade overtaken by another computer has to begin again.
void ServerTest::refusedUpgradesLeaveTheAccountWhole() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    TestClient& c = *client_;
    // The case's name becomes part of the address, in lower case, so each row works on an account
    // of its own.
    const Account a = newAccount(c, "refused." + kind.toLower().toStdString() + "@example.org", "old pw");
    const std::string other = c.signIn(a.email, "old pw", "dev-2");
    const std::string auth = TestClient::digest("auth of " + a.email);
    secrets_ << QString::fromStdString(other) << QString::fromStdString(auth);
    const std::string folder = newGuid();
    const std::string item = newGuid();
    const std::string plain = newGuid();
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "classes", Json::array({folderObject(folder)}))), 0);
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "items",
                               Json::array({itemObject(item, folder), itemObject(plain, folder)}))),
             0);
    QCOMPARE(errorCode(putFile(c, a.email, a.token, item, "image", "old picture")), 0);
    QCOMPARE(errorCode(beginUpgrade(c, a.email, a.token, TestClient::digest("old pw"), auth)), 0);

    Json newFolder = folderObject(folder);
    newFolder["name"] = "djI6Zm9sZGVy";
    Json newItem = itemObject(item, folder);
    newItem["isImage"] = 1;
    newItem["image"] = 1700000050.5;
    Json newPlain = itemObject(plain, folder);
    newPlain["name"] = "djI6cGxhaW4=";
    // The parts of the staging are kept as small steps because they are needed twice: most are
    // done before the refused commit, and the one that a case left out is done after it.
    const auto stageFolder = [&] {
        return errorCode(putRows(c, a.email, a.token, "classes", Json::array({newFolder}), 1));
    };
    const auto stagePlain = [&] {
        return errorCode(putRows(c, a.email, a.token, "items", Json::array({newPlain}), 1));
    };
    const auto stageFile = [&] {
        return errorCode(putFile(c, a.email, a.token, item, "image", "new picture", 1));
    };
    if (kind != "unstagedFolder")
        QCOMPARE(stageFolder(), 0);
    QCOMPARE(errorCode(putRows(c, a.email, a.token, "items", Json::array({newItem}), 1)), 0);
    if (kind != "unstagedItem")
        QCOMPARE(stagePlain(), 0);
    if (kind != "noFile")
        QCOMPARE(stageFile(), 0);
    // A live upload from the other computer after the upgrade began. The staged rows were made
    // from an older state, so switching now would lose this item.
    if (kind == "moved")
        QCOMPARE(errorCode(putRows(c, a.email, other, "items", Json::array({itemObject(newGuid(), folder)}))),
                 0);
    // Taken after the staging and after the live upload of the "moved" case, so that the
    // comparison below isolates what the refused commit did.
    const std::string before = manifestOf(c, a).dump();
    const std::string rowsBefore =
        c.post("data",
               {{"email", a.email}, {"token", a.token}, {"classes", folder}, {"items", item + "," + plain}})
            .dump();

    // Where a row or file was left out, the count is lowered with it, so the numbers agree with
    // the staging and the refusal must come from comparing it with the live account. "itemCount"
    // and "fileCount" do the reverse: the staging is complete and the client claims one more than
    // it holds.
    const int folders = kind == "unstagedFolder" ? 0 : 1;
    const int items = (kind == "unstagedItem" ? 1 : 2) + (kind == "itemCount" ? 1 : 0);
    const int files = (kind == "noFile" ? 0 : 1) + (kind == "fileCount" ? 1 : 0);
    // An upgrade belongs to the session that began it and to the generation it was given. A
    // correct token of the same account, or the number 2 in place of 1, finds no upgrade to
    // commit.
    const Json refused = commitUpgrade(c, a.email, kind == "otherSession" ? other : a.token,
                                       kind == "generation" ? 2 : 1, folders, items, files);
    QCOMPARE(errorCode(refused), 2009);
    QCOMPARE(QString::fromStdString(refused.value("error_message", "")), message);

    QCOMPARE(manifestOf(c, a).dump(), before);
    QCOMPARE(
        c.post("data",
               {{"email", a.email}, {"token", a.token}, {"classes", folder}, {"items", item + "," + plain}})
            .dump(),
        rowsBefore);
    QCOMPARE(served(c, a.userGuid, item + "_i.l"), std::string("old picture"));
    QCOMPARE(errorCode(manifestOf(c, {a.email, other, {}})), 0);
    QCOMPARE(c.get("userKdf", {{"email", a.email}})["data"].dump(), std::string(R"({"kdf":"sha256"})"));
    // The password's old form still signs in, so the refusal changed neither the credentials nor
    // the form in which the account is asked for them.
    const std::string signedIn = c.signIn(a.email, "old pw", "dev-3");
    QVERIFY(!signedIn.empty());
    secrets_ << QString::fromStdString(signedIn);

    if (kind == "moved") {
        // The same commit with the same counts now finds no upgrade at all: being overtaken
        // discarded the staging, and the client has to read the account anew.
        QCOMPARE(commitUpgrade(c, a.email, a.token, 1, 1, 2, 1).value("error_message", ""), NO_UPGRADE);
        return;
    }
    if (kind == "unstagedFolder")
        QCOMPARE(stageFolder(), 0);
    if (kind == "unstagedItem")
        QCOMPARE(stagePlain(), 0);
    if (kind == "noFile")
        QCOMPARE(stageFile(), 0);
    // For the other cases the staging was kept. The missing part has been added, or nothing was
    // missing and just the claim was wrong, so the correct commit goes through without beginning
    // again.
    QCOMPARE(errorCode(commitUpgrade(c, a.email, a.token, 1, 1, 2, 1)), 0);
    QCOMPARE(served(c, a.userGuid, item + "_i.l"), std::string("new picture"));
}

// Killed with a staged upgrade, the service comes back with the old account whole; a new upgrade
// starts over from nothing staged. The staging is bound by the account's quota, and the counts
// after the switch are those of the staged rows and files.
void ServerTest::upgradeSurvivesAKilledService() {
    TestServer service;
    const QStringList limits{"--max-rows-per-account", "4", "--max-files-per-account", "2"};
#ifdef SORVEL_TEST_POSTGRES
    const QString storage = freshPostgresDatabase();
#else
    // The path is fixed before the first start, so the restart after the kill opens the same file.
    const QString storage = "sqlite:" + service.scratch("service.db");
#endif
    QVERIFY2(service.start(storage, limits), qPrintable(service.log()));
    // Held by pointer because the restarted server may listen on another port and then needs a new
    // client.
    auto c = std::make_unique<TestClient>(service.port());
    const Account a = newAccount(*c, "killed@example.org", "old pw");
    const std::string auth = TestClient::digest("auth of killed");
    secrets_ << QString::fromStdString(auth);
    const std::string folder = newGuid();
    const std::string item = newGuid();
    const std::string plain = newGuid();
    QCOMPARE(errorCode(putRows(*c, a.email, a.token, "classes", Json::array({folderObject(folder)}))), 0);
    QCOMPARE(errorCode(putRows(*c, a.email, a.token, "items",
                               Json::array({itemObject(item, folder), itemObject(plain, folder)}))),
             0);
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "image", "old picture")), 0);
    const std::string before = manifestOf(*c, a).dump();
    // The invented answer for an address without an account, kept to see whether it is still the
    // same after the restart.
    const std::string unknown = c->get("userKdf", {{"email", "never.made@example.org"}}).dump();

    QCOMPARE(errorCode(beginUpgrade(*c, a.email, a.token, TestClient::digest("old pw"), auth)), 0);
    Json newItem = itemObject(item, folder);
    newItem["isImage"] = 1;
    newItem["image"] = 1700000050.5;
    // With the folder this makes four staged rows, the whole quota. The live account's three rows
    // are not added to them, since the staging is to replace them.
    const Json staged = Json::array({newItem, itemObject(plain, folder), itemObject(newGuid(), folder)});
    QCOMPARE(errorCode(putRows(*c, a.email, a.token, "classes", Json::array({folderObject(folder)}), 1)), 0);
    // A batch sent again (a retry) replaces what it staged: four rows, and the picture counts once.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(errorCode(putRows(*c, a.email, a.token, "items", staged, 1)), 0);
    QCOMPARE(
        errorCode(putRows(*c, a.email, a.token, "items", Json::array({itemObject(newGuid(), folder)}), 1)),
        4001);
    // Sent twice as a retry would do. If it counted twice, the voice note after it would already
    // be the third file and be refused.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "image", "new picture", 1)), 0);
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "audio", "new voice", 1)), 0);
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "photo", "new photo", 1)), 4001);

    ::kill(static_cast<pid_t>(service.pid()), SIGKILL);
    // The process is already dead; this lets the test's server object notice its end, so that it
    // can be started again.
    service.stop();
    QVERIFY2(service.start(storage, limits), qPrintable(service.log()));
    c = std::make_unique<TestClient>(service.port());
    QCOMPARE(manifestOf(*c, a).dump(), before);
    QCOMPARE(served(*c, a.userGuid, item + "_i.l"), std::string("old picture"));
    QCOMPARE(c->get("userKdf", {{"email", a.email}})["data"].dump(), std::string(R"({"kdf":"sha256"})"));
    // An invented answer that changed with a restart would tell unknown addresses from real ones,
    // so what it is derived from has to be kept in the storage.
    QCOMPARE(c->get("userKdf", {{"email", "never.made@example.org"}}).dump(), unknown);
    const std::string signedIn = c->signIn(a.email, "old pw", "dev-2");
    QVERIFY(!signedIn.empty());
    secrets_ << QString::fromStdString(signedIn);

    // What the killed upgrade staged is gone with the new begin: its third item would not fit the
    // counts below.
    QCOMPARE(errorCode(beginUpgrade(*c, a.email, a.token, TestClient::digest("old pw"), auth)), 0);
    Json newPlain = itemObject(plain, folder);
    // The raised flag obliges the upgrade to bring the voice note as a file, so the commit below
    // names two files.
    newPlain["isAudio"] = 1;
    newPlain["audio"] = 1700000060.5;
    QCOMPARE(errorCode(putRows(*c, a.email, a.token, "classes", Json::array({folderObject(folder)}), 1)), 0);
    QCOMPARE(errorCode(putRows(*c, a.email, a.token, "items",
                               Json::array({newItem, newPlain, itemObject(newGuid(), folder)}), 1)),
             0);
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "image", "new picture", 1)), 0);
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, plain, "audio", "new voice", 1)), 0);
    // The number is 1 again, because the killed upgrade was not committed and the account is still
    // at generation 0. The third item staged here has a new GUID; if the one from before the kill
    // were still staged, there would be four items and the count of three would be refused.
    QCOMPARE(errorCode(commitUpgrade(*c, a.email, a.token, 1, 1, 3, 2)), 0);
    QCOMPARE(served(*c, a.userGuid, item + "_i.l"), std::string("new picture"));
    QCOMPARE(served(*c, a.userGuid, plain + "_a.l"), std::string("new voice"));

    // Four rows and two files are held now: no fifth row, no third file.
    QCOMPARE(errorCode(putRows(*c, a.email, a.token, "items", Json::array({itemObject(newGuid(), folder)}))),
             4001);
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "photo", "photo")), 4001);
    // Replacing a held file is possible even with the quota used up, because the number of files
    // stays at two.
    QCOMPARE(errorCode(putFile(*c, a.email, a.token, item, "image", "newer picture")), 0);
    QCOMPARE(service.stop(), 0);
    // This server has a log of its own, which the closing test does not read, so the search for
    // secrets is made here as well.
    const QString log = service.log();
    for (const std::string& secret : {auth, a.token, signedIn, TestClient::digest("old pw")})
        QVERIFY2(!log.contains(QString::fromStdString(secret)), "a secret reached the log");
}

// A database of before hardened accounts gains their columns and tables at start: its accounts are
// legacy, their sessions current, and they can be upgraded.
void ServerTest::takesOverADatabaseOfBeforeHardenedAccounts() {
    const Account a = newAccount(*client_, "before.hardened@example.org", "pw");
    QCOMPARE(errorCode(putRows(*client_, a.email, a.token, "items", Json::array({itemObject(newGuid())}))),
             0);
    const std::string before = manifestOf(*client_, a).dump();
    // Works on the shared server and its storage, so the server has to be down while the tables
    // change. The tests that follow depend on it being started again.
    QCOMPARE(server_.stop(), 0);
    // Removes what hardened accounts added: the staging tables, the service's keys, the generation
    // of sessions and accounts, and the key derivation values. The account and its session made
    // above stay in place, as they would in a database that is really of that age.
    execSql("DROP TABLE staged_files; DROP TABLE staged_rows; DROP TABLE pending_upgrades; "
            "DROP TABLE service_keys; ALTER TABLE tokens DROP COLUMN generation; "
            "ALTER TABLE accounts DROP COLUMN protection; ALTER TABLE accounts DROP COLUMN kdf_salt; "
            "ALTER TABLE accounts DROP COLUMN kdf_ops; ALTER TABLE accounts DROP COLUMN kdf_mem; "
            "ALTER TABLE accounts DROP COLUMN generation");
    QVERIFY2(server_.start(storage_, {"--max-body", "2097152"}), qPrintable(server_.log()));
    // The restarted server may have another port, so the shared client is replaced as well; the
    // old one would go on asking the former port.
    client_ = std::make_unique<TestClient>(server_.port());
    TestClient& c = *client_;
    // The token was issued before its generation column was dropped. It must count as current
    // after the column is added again, or each signed-in computer would be sent back to the
    // password.
    QCOMPARE(manifestOf(c, a).dump(), before);
    QCOMPARE(c.get("userKdf", {{"email", a.email}})["data"].dump(), std::string(R"({"kdf":"sha256"})"));
    const std::string auth = TestClient::digest("auth of before.hardened");
    secrets_ << QString::fromStdString(auth);
    QCOMPARE(beginUpgrade(c, a.email, a.token, TestClient::digest("pw"), auth)["data"].dump(),
             std::string(R"({"generation":1})"));
}

void ServerTest::stopsOnSigtermAndLogsNoSecret() {
    // A decoded request path with control characters cannot start a log line of its own.
    const auto forged = client_->http().Get(
        "/v2/api/apps/"
        "none%0D%0A2026-01-01T00:00:00Z%20sorvel.server%20warning:%20forged%09%00%7F%1B%E2%80%AE");
    QVERIFY(forged);
    QCOMPARE(forged->status, 404);
    // The log is complete just once the process has ended, so the stop comes before the search. An
    // exit code of 0 shows that the signal led to an orderly end.
    QCOMPARE(server_.stop(), 0);
    const QString log = server_.log();
    // The control characters must appear in the log in written-out form, on the same line as the
    // 404 they belong to. That includes the last one, which reverses the direction of text on
    // screen and could disguise a line without breaking it.
    QVERIFY2(
        log.contains(
            R"(/v2/api/apps/none\r\n2026-01-01T00:00:00Z sorvel.server warning: forged\x09\x00\x7F\x1B\u202E 404)"),
        qPrintable(log.right(2000)));
    // Looks at it from the other side: no line may begin with the forged date, and no carriage
    // return may be left in any.
    for (const QString& line : log.split('\n'))
        QVERIFY2(!line.startsWith("2026-01-01T00:00:00Z") && !line.contains('\r'), qPrintable(line));
    QVERIFY(log.contains("stopped"));
    // Guards against a search that passes because nothing was gathered.
    QVERIFY(!secrets_.isEmpty());
    for (const QString& secret : std::as_const(secrets_)) {
        // An empty entry, as a failed sign-in may leave behind, has to be skipped, because each
        // text contains the empty one and the check would fail without a leak.
        if (!secret.isEmpty())
            QVERIFY2(!log.contains(secret), "a secret reached the log");
    }
    QVERIFY(!log.contains(TestServer::SECRET));
    QVERIFY(!log.contains("password="));
    QVERIFY(!log.contains("token="));
}

QTEST_GUILESS_MAIN(ServerTest)
