#pragma once

#include "protocol/Envelope.h"
#include "protocol/Signing.h"

#include <httplib.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

// A real sorvel-server on a free loopback port, stopped with SIGTERM.
class TestServer {
public:
    static constexpr const char* SECRET = "k3y-For-Tests!42";

    TestServer();
    ~TestServer();

    // Starts with "--listen 127.0.0.1:0 --keep-alive 1", the given storage (a fresh SQLite file
    // when empty) and extra arguments; the secret comes from the environment unless noSecret.
    bool start(const QString& storage = {}, const QStringList& extra = {}, bool noSecret = false);
    // The descriptor limit (soft and hard) the next start() runs the server under; 0 for the inherited.
    void setDescriptorLimit(int limit) { descriptorLimit_ = limit; }
    // SIGTERM, then the exit code (-1 when it did not end normally).
    int stop();

    int port() const { return port_; }
    qint64 pid() const { return process_ ? process_->processId() : 0; }
    // The server's peak resident memory in KiB (VmHWM), or -1.
    long peakMemoryKiB() const;
    QString url() const { return url_; }
    QString log() const; // everything the server wrote to standard error
    QString scratch(const QString& name) const { return dir_.filePath(name); }
    int exitCode() const { return exitCode_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
    QString url_;
    int exitCode_ = -1;
    int descriptorLimit_ = 0;
};

// Speaks the wire format to one server, the way the desktop program does.
class TestClient {
public:
    explicit TestClient(int port, std::string secret = TestServer::SECRET);

    using Json = sorvel::protocol::Json;
    using Fields = sorvel::protocol::Fields;

    // Signed GET with the fields in the query; "ts" is added.
    Json get(const std::string& operation, Fields fields);
    // Signed multipart POST; "ts" is added.
    Json post(const std::string& operation, Fields fields);
    // Unsigned multipart POST of dataFileUpload with the file part "f" last.
    Json uploadFile(Fields fields, const std::string& fileName, const std::string& content);

    // Raw access for malformed requests.
    httplib::Client& http() { return http_; }
    std::string sign(const Fields& fields) const { return sorvel::protocol::signFields(fields, secret_); }

    // Convenience for the account flow.
    Json createAccount(const std::string& email, const std::string& password, const std::string& hint = "");
    // Returns the token or an empty text.
    std::string signIn(const std::string& email, const std::string& password,
                       const std::string& device = "dev-1");

    static std::string digest(const std::string& masterPassword); // sha256Hex
    static Json parse(const httplib::Result& result);

private:
    httplib::Client http_;
    std::string secret_;
};

// A database of its own on the cluster named by SORVEL_TEST_PG, as a connection URI; empty when
// the variable is unset.
QString freshPostgresDatabase();
