/*
 * Runs the server binary as a child process and talks to it over loopback HTTP. start() waits for
 * the line in which the server announces its address and takes url_ and port_ from it, so a
 * TestClient can be built only afterwards; stop() ends the child and keeps its exit code.
 * TestClient stamps and signs the fields of ordinary requests and turns each outcome, transport
 * failures included, into JSON. The last function creates an empty PostgreSQL database for tests
 * that use that backend.
 */
#include "TestServer.h"

#include <libpq-fe.h>

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <signal.h>

TestServer::TestServer() = default;

TestServer::~TestServer() {
    // Runs before the members are destroyed, so the server can shut down in order; the QProcess
    // destructor would kill it outright.
    stop();
}

// True means the server has announced its address. Call stop() before starting again: replacing
// process_ destroys the former QProcess, which kills a child that still runs.
bool TestServer::start(const QString& storage, const QStringList& extra, bool noSecret) {
    const QString program = qEnvironmentVariable("SORVEL_BINARY_DIR") + "/server/sorvel-server";
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("SORVEL_SIGNING_SECRET");
    if (!noSecret)
        env.insert("SORVEL_SIGNING_SECRET", SECRET);
    process_->setProcessEnvironment(env);
    // Appending keeps the output of earlier starts, so log() covers restarts of this object too. A
    // file also cannot fill up and block the server as an unread pipe could.
    process_->setStandardErrorFile(dir_.filePath("server.log"), QIODevice::Append);
    // Tests create many accounts from loopback; the test of that limit passes its own.
    QStringList args{"--listen", "127.0.0.1:0", "--threads", "8", "--accounts-per-hour", "1000"};
    args << "--storage" << (storage.isEmpty() ? "sqlite:" + dir_.filePath("service.db") : storage);
    args << extra;
    if (descriptorLimit_ > 0) {
        // prlimit runs the server in its own process, under the limit.
        args.prepend(program);
        // Prepending builds the command back to front. With a limit of 64 it ends as prlimit
        // --nofile=64:64 -- program --listen and so on; the bare -- stops prlimit from taking the
        // server's options as its own. Soft and hard limit are equal.
        args.prepend("--");
        args.prepend(QStringLiteral("--nofile=%1:%1").arg(descriptorLimit_));
        process_->start("prlimit", args);
    } else {
        process_->start(program, args);
    }
    if (!process_->waitForStarted(10000))
        return false;
    QByteArray out;
    // Output can arrive in pieces, so read until a whole line is there. The timeout applies to
    // each wait, not to the loop as a whole.
    while (!out.contains('\n')) {
        if (!process_->waitForReadyRead(20000)) {
            // The wait above also fails when the child exits, as it does when it refuses its
            // configuration. Waiting for the end first lets the exit code be read; a crash gives
            // -1.
            process_->waitForFinished(5000);
            exitCode_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
            return false;
        }
        out += process_->readAllStandardOutput();
    }
    const auto match =
        QRegularExpression(R"(^listening on (https?://127\.0\.0\.1:(\d+)/)\n)").match(QString::fromUtf8(out));
    if (!match.hasMatch())
        return false;
    url_ = match.captured(1);
    port_ = match.captured(2).toInt();
    return true;
}

// May be called repeatedly: without a running child it returns the stored exit code. A result of
// -1 after a stop means a crash or a server that ignored SIGTERM for 15 seconds and had to be
// killed.
int TestServer::stop() {
    if (!process_ || process_->state() == QProcess::NotRunning)
        return exitCode_;
    ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
    if (!process_->waitForFinished(15000)) {
        process_->kill();
        process_->waitForFinished(5000);
        exitCode_ = -1;
    } else {
        exitCode_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    }
    return exitCode_;
}

// Works only while the server runs, since its /proc entry vanishes with it; -1 means no figure was
// found.
long TestServer::peakMemoryKiB() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // VmHWM is the peak resident size. From "VmHWM:   51234 kB", mid(6) drops the label,
        // trimming drops the padding and the first word gives 51234.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

QString TestServer::log() const {
    QFile file(dir_.filePath("server.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TestClient::TestClient(int port, std::string secret)
    : http_("127.0.0.1", port)
    , secret_(std::move(secret)) {
    // Successive requests of one client reuse its connection, so a test that needs separate
    // connections needs separate clients.
    http_.set_keep_alive(true);
    http_.set_read_timeout(30, 0);
}

// None of the three substitute objects made here has an error_code, so a caller reading that key
// with a nonzero default sees them as failures. The body of a reply other than 200 is dropped.
TestClient::Json TestClient::parse(const httplib::Result& result) {
    if (!result)
        return Json{{"transport_error", httplib::to_string(result.error())}};
    if (result->status != 200)
        return Json{{"http_status", result->status}};
    try {
        return Json::parse(result->body);
    } catch (const std::exception&) {
        return Json{{"unreadable", result->body}};
    }
}

TestClient::Json TestClient::get(const std::string& operation, Fields fields) {
    // Must come before sign(), so that the signature is made over the same fields that are sent.
    // The parameter is a copy, so the caller's fields stay unstamped.
    sorvel::protocol::addTimestamp(fields);
    const httplib::Headers headers{{"Content-Type", std::string(sorvel::protocol::REQUEST_CONTENT_TYPE)},
                                   {"SIGN", sign(fields)}};
    return parse(
        http_.Get("/v2/api/apps/" + operation + "?" + sorvel::protocol::encodeQuery(fields), headers));
}

TestClient::Json TestClient::post(const std::string& operation, Fields fields) {
    sorvel::protocol::addTimestamp(fields);
    httplib::MultipartFormDataItems items;
    // The empty file name and content type make these plain form fields rather than files.
    for (const auto& [key, value] : fields)
        items.push_back({key, value, "", ""});
    return parse(http_.Post("/v2/api/apps/" + operation, httplib::Headers{{"SIGN", sign(fields)}}, items));
}

// Unlike post(), this adds neither a timestamp nor a SIGN header; whatever the upload needs
// besides the file must be in fields.
TestClient::Json TestClient::uploadFile(Fields fields, const std::string& fileName,
                                        const std::string& content) {
    httplib::MultipartFormDataItems items;
    for (const auto& [key, value] : fields)
        items.push_back({key, value, "", ""});
    items.push_back({"f", content, fileName, "application/octet-stream"});
    return parse(http_.Post("/v2/api/apps/dataFileUpload", items));
}

TestClient::Json TestClient::createAccount(const std::string& email, const std::string& password,
                                           const std::string& hint) {
    return post("userCreate", {{"email", email}, {"password", digest(password)}, {"hit", hint}});
}

std::string TestClient::signIn(const std::string& email, const std::string& password,
                               const std::string& device) {
    const Json reply = get(
        "userLogin",
        {{"email", email}, {"password", digest(password)}, {"device_id", device}, {"name", "sorvel_mac"}});
    // The default of -1 makes a reply without error_code count as a refusal, so the caller gets an
    // empty token.
    if (reply.value("error_code", -1) != 0)
        return {};
    return reply["data"].value("token", "");
}

// Gives 64 lowercase hex digits. Creation and sign-in both send this digest, so they must use the
// same form for the password to match.
std::string TestClient::digest(const std::string& masterPassword) {
    return QCryptographicHash::hash(QByteArray::fromStdString(masterPassword), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Returns an empty string when SORVEL_TEST_PG is unset, the cluster cannot be reached or the
// creation fails.
QString freshPostgresDatabase() {
    const QString base = qEnvironmentVariable("SORVEL_TEST_PG");
    if (base.isEmpty())
        return {};
    // Padding to 16 hex digits turns 255 into 00000000000000ff. The name holds only lowercase
    // letters, digits and underscores, so the SQL below can use it unquoted.
    const QString name =
        QString("sorvel_test_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0'));
    PGconn* conn = PQconnectdb(base.toUtf8().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        qWarning("cannot reach the test cluster: %s", PQerrorMessage(conn));
        // libpq returns a connection object even on failure, and it must be freed. The error text
        // belongs to it, so it is printed first.
        PQfinish(conn);
        return {};
    }
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).toUtf8().constData());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    PQfinish(conn);
    if (!ok)
        return {};
    // Same server and user, the new database as the path.
    QString uri = base;
    // Adding 3 skips the slashes of the scheme. For a base ending in host/main?x=1 this finds the
    // slash before main, and the result ends in host/, the new name and ?x=1, which keeps the
    // connection options.
    const int slash = uri.indexOf('/', uri.indexOf("://") + 3);
    const int query = uri.indexOf('?');
    uri = uri.left(slash) + "/" + name + (query >= 0 ? uri.mid(query) : QString());
    return uri;
}
