#pragma once

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <signal.h>

namespace sorvel::test {

// A real sorvel-server on a free loopback port with its own SQLite file, for
// tests of the desktop side against the service it will really talk to.
class ServiceProcess {
public:
    static constexpr const char* kSecret = "Test-Secret-16ch";

    ~ServiceProcess() { stop(); }

    // extraArgs: more of the service's options (a small quota, say); storage: where it keeps its
    // data ("sqlite:PATH" or a PostgreSQL URI), a SQLite file of its own when empty. Started again
    // after stop() or kill(), it finds what it kept.
    bool start(const QStringList& extraArgs = {}, const QString& storage = {}) {
        const QString program =
            qEnvironmentVariable("SORVEL_BINARY_DIR") + QStringLiteral("/server/sorvel-server");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SORVEL_SIGNING_SECRET"), QString::fromLatin1(kSecret));
        process_.setProcessEnvironment(env);
        process_.setStandardErrorFile(dir_.filePath(QStringLiteral("server.log")), QIODevice::Append);
        QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                         // Tests create many accounts from loopback.
                         QStringLiteral("--accounts-per-hour"), QStringLiteral("1000"),
                         QStringLiteral("--storage"), storage.isEmpty() ? sqliteStorage() : storage};
        process_.start(program, args + extraArgs);
        if (!process_.waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains('\n')) {
            if (!process_.waitForReadyRead(20000))
                return false;
            out += process_.readAllStandardOutput();
        }
        const auto m = QRegularExpression(QStringLiteral(R"(^listening on (http://127\.0\.0\.1:\d+/))"))
                           .match(QString::fromUtf8(out));
        url_ = m.captured(1);
        return m.hasMatch();
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(15000))
            process_.kill();
    }
    // SIGKILL: what a crash or a power cut leaves.
    void kill() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill();
        process_.waitForFinished(15000);
    }

    // Everything the service wrote to its standard error (its log), across its starts.
    QByteArray log() const {
        QFile file(dir_.filePath(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString sqliteStorage() const {
        return QStringLiteral("sqlite:") + dir_.filePath(QStringLiteral("service.db"));
    }

    QString url() const { return url_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString url_;
};

} // namespace sorvel::test
