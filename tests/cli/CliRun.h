#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "../support/ServiceProcess.h"

namespace sorvel::test {

// What one run of sorvel-cli gave: its exit code (-1 when it did not end normally) and output.
struct CliOutcome {
    int code = -1;
    QByteArray out;
    QByteArray err;
    QJsonValue json() const {
        const QJsonDocument doc = QJsonDocument::fromJson(out);
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
};

inline QString cliPath() {
    return qEnvironmentVariable("SORVEL_BINARY_DIR") + QStringLiteral("/cli/sorvel-cli");
}

// The environment of a run against the service at serviceUrl.
inline QProcessEnvironment cliEnvironment(const QString& serviceUrl) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SORVEL_SERVICE_URL"), serviceUrl);
    env.insert(QStringLiteral("SORVEL_SIGNING_SECRET"), QString::fromLatin1(ServiceProcess::kSecret));
    env.remove(QStringLiteral("SORVEL_MASTER_PASSWORD"));
    return env;
}

// The arguments of a run on the computer whose data folder is dataDir (none: the defaults).
inline QStringList cliArguments(const QString& dataDir, const QStringList& args) {
    return dataDir.isEmpty() ? args : QStringList{QStringLiteral("--data-dir"), dataDir} + args;
}

// Runs sorvel-cli with input on its standard input and waits for it.
inline CliOutcome runCli(const QString& serviceUrl, const QString& dataDir, const QStringList& args,
                         const QByteArray& input = {}) {
    QProcess p;
    p.setProcessEnvironment(cliEnvironment(serviceUrl));
    p.start(cliPath(), cliArguments(dataDir, args));
    if (!p.waitForStarted(10000))
        return {};
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Smallest files the program takes as a picture and as a voice note.
inline QByteArray pngBytes() {
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
}
inline QByteArray m4aBytes() {
    return QByteArray("\x00\x00\x00\x18", 4) + "ftypM4A " + QByteArray(8, '\0') + QByteArray(64, 'a');
}

} // namespace sorvel::test
