/*
 * Starts, kills and restarts sorvel-server child processes for a harness and reports their
 * addresses and memory. start() picks the storage from the backend name and passes each new
 * instance to launch(), which reads the port from the process's first output and stores it with
 * that instance. urls() hands out the stored port and restart() asks for it again. The storage
 * string and the extra options are read at launch, so setExtraArgs() has to come before start() or
 * restart(). Methods that take an index need start() to have created that instance.
 */
#pragma once

// The sorvel-server processes of the load and crash harnesses: one on SQLite,
// or two sharing the PostgreSQL database that SORVEL_TEST_PG names. Each
// keeps its port across a restart, so that clients find it again.

#include "../support/BenchSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace sorvel::bench::load {

class LoadServers {
public:
    static constexpr const char* SECRET = "Load-Secret-16ch";

    explicit LoadServers(QString folder)
        : folder_(std::move(folder)) {}
    ~LoadServers() {
        for (auto& server : servers_)
            stop(*server, SIGTERM);
    }

    // A failed launch ends the start at once; instances already added stay in the list, and the
    // destructor stops them.
    bool start(const QString& backend) {
        int instances = 1;
        if (backend == QLatin1String("postgres")) {
            storage_ = qEnvironmentVariable("SORVEL_TEST_PG");
            if (storage_.isEmpty()) {
                std::fprintf(stderr,
                             "SORVEL_TEST_PG is not set: run through scripts/pg-test-cluster run --\n");
                return false;
            }
            instances = 2;
        } else {
            storage_ = QStringLiteral("sqlite:") + sqlitePath();
        }
        for (int i = 0; i < instances; ++i) {
            servers_.push_back(std::make_unique<Server>());
            servers_.back()->log = folder_ + QStringLiteral("/server%1.log").arg(i);
            if (!launch(*servers_.back()))
                return false;
        }
        return true;
    }

    // More of the service's options, for the instances started after this.
    void setExtraArgs(QStringList args) { extraArgs_ = std::move(args); }

    QString sqlitePath() const { return folder_ + QStringLiteral("/service.db"); }
    // False until start() has chosen the storage.
    bool isSqlite() const { return storage_.startsWith(QLatin1String("sqlite:")); }
    QString storage() const { return storage_; }
    int count() const { return int(servers_.size()); }

    QStringList urls() const {
        QStringList out;
        for (const auto& server : servers_)
            out << QStringLiteral("http://127.0.0.1:%1/").arg(server->port);
        return out;
    }

    qint64 pid(int i) const { return servers_.at(size_t(i))->process.processId(); }

    // kill -9 of one instance, and its start again on the same port.
    bool kill(int i) {
        // stop() waits for the process to end, so a true result means that restart() will not meet
        // the old process still holding the port.
        Server& server = *servers_.at(size_t(i));
        stop(server, SIGKILL);
        return server.process.state() == QProcess::NotRunning;
    }
    bool restart(int i) { return launch(*servers_.at(size_t(i))); }

    bool running() const {
        for (const auto& server : servers_)
            if (server->process.state() != QProcess::Running)
                return false;
        return true;
    }

    // The peak resident memory of one instance since it started (or since
    // resetPeak), MB.
    double peakMb(int i) const { return memoryMb(pidText(i), "VmHWM"); }
    void resetPeak(int i) const { resetPeakMemory(pidText(i)); }

    // Resident memory of all instances together, MB.
    double residentMb() const {
        double total = 0;
        // A negative reading counts as zero, so that it cannot lower the sum.
        for (int i = 0; i < count(); ++i)
            total += std::max(0.0, memoryMb(pidText(i), "VmRSS"));
        return total;
    }

private:
    QString pidText(int i) const { return QString::number(servers_.at(size_t(i))->process.processId()); }

    struct Server {
        QProcess process;
        // Zero makes the first launch ask the system for a free port; launch() then stores the
        // real one.
        int port = 0;
        QString log;
    };

    static QString program() {
        QString dir = qEnvironmentVariable("SORVEL_BINARY_DIR");
        if (dir.isEmpty())
            dir = QStringLiteral(SORVEL_BUILD_DIR);
        return dir + QStringLiteral("/server/sorvel-server");
    }

    bool launch(Server& server) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SORVEL_SIGNING_SECRET"), QString::fromLatin1(SECRET));
        server.process.setProcessEnvironment(env);
        // Appending keeps the log of a killed run when the instance starts again.
        server.process.setStandardErrorFile(server.log, QIODevice::Append);
        // All computers come from one loopback address, where a real service sees many.
        const QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(server.port),
                               QStringLiteral("--accounts-per-hour"), QStringLiteral("100000"),
                               QStringLiteral("--sign-in-failures"), QStringLiteral("100000"),
                               QStringLiteral("--storage"), storage_};
        server.process.start(program(), args + extraArgs_);
        if (!server.process.waitForStarted(10000))
            return false;
        QByteArray out;
        // Waits up to 300 rounds of 100 ms, about 30 s, and ends sooner on a full line or when the
        // process exits.
        for (int tries = 0; !out.contains('\n') && tries < 300; ++tries) {
            if (server.process.state() != QProcess::Running)
                break;
            server.process.waitForReadyRead(100);
            out += server.process.readAllStandardOutput();
        }
        const auto match = QRegularExpression(QStringLiteral(R"(listening on http://127\.0\.0\.1:(\d+)/)"))
                               .match(QString::fromUtf8(out));
        if (!match.hasMatch()) {
            std::fprintf(stderr, "sorvel-server did not start; see %s\n", qPrintable(server.log));
            return false;
        }
        server.port = match.captured(1).toInt();
        return true;
    }

    static void stop(Server& server, int signal) {
        // processId() is 0 once the process has ended, and kill(0, ...) would signal the harness's
        // own process group.
        if (server.process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(server.process.processId()), signal);
        // A process that outlasts the 15 s is killed outright.
        if (!server.process.waitForFinished(15000))
            server.process.kill();
    }

    QString folder_;
    QStringList extraArgs_;
    QString storage_;
    // QProcess can be neither copied nor moved, so the vector holds pointers; a Server also keeps
    // its address when the vector grows.
    std::vector<std::unique_ptr<Server>> servers_;
};

} // namespace sorvel::bench::load
