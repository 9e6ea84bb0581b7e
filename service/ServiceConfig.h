#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace sorvel::service {

// Where the service is and how requests are signed. Read from sorvel.ini in
// the application's configuration folder; the environment variables
// SORVEL_SERVICE_URL and SORVEL_SIGNING_SECRET override the file. Nothing
// secret is compiled into the program.
struct ServiceConfig {
    QUrl serviceBaseUrl;       // ends with "/"
    QByteArray signingSecret;  // exactly SIGNING_SECRET_LENGTH printable ASCII characters
    QString caCertificateFile; // optional extra authority for a self-hosted service

    static constexpr qsizetype SIGNING_SECRET_LENGTH = 16;

    // Empty when usable, otherwise a message saying what is wrong.
    QString problem() const;
    bool isUsable() const { return problem().isEmpty(); }

    static QString configFilePath();
    static ServiceConfig load();
    // The same from another configuration file; the environment still overrides it.
    static ServiceConfig load(const QString& filePath);
    // Plain http is only for a service on this computer.
    static bool isLoopbackHost(const QString& host);
};

} // namespace sorvel::service
