// Many computers syncing at once against real sorvel-server processes on
// loopback: each computer is a child process of this program (the vault, the
// session and the service client are one per process), signed in to its own
// account or to one shared with one to three others, changing something small
// and running a real sync pass in a loop for a fixed time. Then every computer
// runs its last passes and the harness checks that the computers of each
// account hold what the service holds: the same rows by GUID with the same
// fields and stamps, the same attachment bytes, nothing lost, nothing twice.
//
//   load_bench [--backend sqlite|postgres] [--clients N] [--seconds S] [--pause-ms MIN-MAX]
//
// postgres runs two server instances on the database named by SORVEL_TEST_PG
// (scripts/load starts a throw-away cluster) and spreads the computers over
// both. Prints figures and ends with one "RESULT" line; exits non-zero when a
// row is lost, duplicated or differs, or the service answered with an error
// of its own (5xx) or a pass failed.

#include "Computer.h"
#include "LoadServer.h"

#include "../support/BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <memory>

using namespace sorvel;
using namespace sorvel::bench::load;

namespace {

QString option(const QStringList& args, const QString& name, const QString& fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

bool waitFor(const char* word) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == word)
            return true;
    }
    return false;
}

// ---- one computer (a child process) ----

int computerMain(const QStringList& args) {
    const QString url = option(args, "--url", {});
    const int index = option(args, "--computer", "0").toInt();
    const double seconds = option(args, "--seconds", "10").toDouble();
    const QStringList pauses = option(args, "--pause-ms", "200-800").split('-');
    const int pauseMin = pauses.value(0).toInt();
    const int pauseMax = std::max(pauseMin, pauses.value(1, pauses.value(0)).toInt());
    const QString out = option(args, "--out", {});
    Computer::setUp(url);
    Computer computer(option(args, "--email", {}), QStringLiteral("load test master password"), index,
                      quint32(index * 7919 + option(args, "--seed", "1").toUInt()));
    RequestClock clock;
    if (!computer.signIn(args.contains("--create"))) {
        say("FAILED sign-in");
        return 1;
    }
    say("SIGNED");
    waitFor("GO");

    Json passes = Json::array();
    Json failures = Json::array();
    std::map<std::string, int> changes;
    std::mt19937 random(quint32(index * 31 + 7));
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < seconds * 1000) {
        try {
            ++changes[computer.change().toStdString()];
        } catch (const std::exception& e) {
            failures.push_back(std::string("local change failed: ") + e.what());
        }
        const PassOutcome outcome = Computer::pass();
        passes.push_back(outcome.ms);
        if (!outcome.ok)
            failures.push_back(outcome.notice.toStdString());
        pause(std::uniform_int_distribution<int>(pauseMin, pauseMax)(random));
    }
    say("READY");
    // The last passes: the parent lets the computers of one account take turns.
    Json last = Json::array();
    while (true) {
        std::string line;
        if (!std::getline(std::cin, line) || line == "DUMP")
            break;
        if (line != "PASS")
            continue;
        const PassOutcome outcome = Computer::pass();
        if (!outcome.ok)
            last.push_back(outcome.notice.toStdString());
        say("PASSED");
    }
    int localFaults = 0;
    int serviceFaults = 0;
    Json report;
    report["passes"] = passes;
    report["failures"] = failures;
    report["lastFailures"] = last;
    report["changes"] = changes;
    report["requests"] = clock.millis;
    report["errors"] = clock.errors;
    report["created"] = Json::array();
    for (const QString& name : computer.created())
        report["created"].push_back(name.toStdString());
    report["local"] = computer.localState(&localFaults);
    report["service"] = computer.serviceState(&serviceFaults);
    report["localFaults"] = localFaults;
    report["serviceFaults"] = serviceFaults;
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(report.dump())) < 0) {
        say("FAILED report");
        return 1;
    }
    file.close();
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    say("DONE");
    return 0;
}

// ---- the harness ----

struct Child {
    int index = 0;
    int account = 0;
    QString email;
    std::unique_ptr<QProcess> process;
    QString report;

    // The next line the child prints, or nothing when it ends or the time is up.
    std::optional<QString> line(int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (!process->canReadLine()) {
            if (process->state() == QProcess::NotRunning || timer.elapsed() > timeoutMs ||
                !process->waitForReadyRead(int(std::max<qint64>(1, timeoutMs - timer.elapsed()))))
                if (!process->canReadLine())
                    return std::nullopt;
        }
        return QString::fromUtf8(process->readLine()).trimmed();
    }
    bool expect(const QString& word, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (const auto text = line(int(std::max<qint64>(1, timeoutMs - timer.elapsed())))) {
            if (*text == word)
                return true;
            if (text->startsWith(QLatin1String("FAILED"))) {
                std::fprintf(stderr, "computer %d: %s\n", index, qPrintable(*text));
                return false;
            }
        }
        std::fprintf(stderr, "computer %d: no \"%s\"\n", index, qPrintable(word));
        return false;
    }
    void send(const char* word) {
        process->write(QByteArray(word) + '\n');
        process->waitForBytesWritten(5000);
    }
};

// Accounts: a share of the computers in groups of 2, 3 and 4, the rest alone.
QList<int> accountsOf(int clients) {
    QList<int> account;
    int shared = clients * 9 / 20;
    int next = 0;
    for (int size = 2; shared >= 2; size = size == 4 ? 2 : size + 1) {
        const int n = std::min(size, shared);
        for (int i = 0; i < n; ++i)
            account << next;
        ++next;
        shared -= n;
    }
    while (account.size() < clients)
        account << next++;
    return account;
}

int harnessMain(const QStringList& args) {
    const QString backend = option(args, "--backend", "sqlite");
    const int clients = option(args, "--clients", "20").toInt();
    const double seconds = option(args, "--seconds", "120").toDouble();
    const QString pauses = option(args, "--pause-ms", "200-800");
    if ((backend != "sqlite" && backend != "postgres") || clients < 1 || seconds <= 0) {
        std::fprintf(stderr, "usage: load_bench [--backend sqlite|postgres] [--clients N] [--seconds S] "
                             "[--pause-ms MIN-MAX]\n");
        return 2;
    }
    QTemporaryDir scratch;
    LoadServers servers(scratch.path());
    if (!servers.start(backend))
        return 1;

    const QList<int> account = accountsOf(clients);
    const int accounts = account.isEmpty() ? 0 : account.last() + 1;
    std::printf("backend %s: %d server instance(s), %d computers on %d accounts, %.0f s, pause %s ms\n",
                qPrintable(backend), int(servers.urls().size()), clients, accounts, seconds,
                qPrintable(pauses));
    std::fflush(stdout);

    std::vector<Child> children(static_cast<size_t>(clients));
    const auto launch = [&](Child& child, bool create) {
        const QString home = scratch.filePath(QStringLiteral("computer%1").arg(child.index));
        for (const char* sub : {"data", "config", "tmp"})
            QDir(home).mkpath(QString::fromLatin1(sub));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("TMPDIR", home + "/tmp");
        env.insert("SORVEL_SIGNING_SECRET", LoadServers::SECRET);
        child.report = home + "/report.json";
        child.process = std::make_unique<QProcess>();
        child.process->setProcessEnvironment(env);
        child.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList childArgs{"--computer", QString::number(child.index),
                              "--url",      servers.urls().at(child.index % servers.urls().size()),
                              "--email",    child.email,
                              "--seconds",  QString::number(seconds),
                              "--pause-ms", pauses,
                              "--out",      child.report};
        if (create)
            childArgs << "--create";
        child.process->start(QCoreApplication::applicationFilePath(), childArgs);
        return child.process->waitForStarted(10000);
    };
    // The first computer of each account creates it; the others sign in once it exists.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < clients; ++i) {
            Child& child = children[size_t(i)];
            const bool first = i == 0 || account[i - 1] != account[i];
            if (first != (pass == 0))
                continue;
            child.index = i;
            child.account = account[i];
            child.email = QStringLiteral("load%1@example.com").arg(account[i]);
            if (!launch(child, first))
                return 1;
        }
        for (int i = 0; i < clients; ++i) {
            const bool first = i == 0 || account[i - 1] != account[i];
            if (first == (pass == 0) && !children[size_t(i)].expect("SIGNED", 60000))
                return 1;
        }
    }
    for (Child& child : children)
        child.send("GO");
    const int slack = 120000;
    for (Child& child : children) {
        if (!child.expect("READY", int(seconds * 1000) + slack))
            return 1;
    }
    // Three rounds of last passes; in each, the computers of an account take turns.
    for (int round = 0; round < 3; ++round) {
        for (int turn = 0; turn < 4; ++turn) {
            QList<Child*> now;
            for (int i = 0; i < clients; ++i) {
                int position = 0;
                while (i - position - 1 >= 0 && account[i - position - 1] == account[i])
                    ++position;
                if (position == turn)
                    now << &children[size_t(i)];
            }
            for (Child* child : now)
                child->send("PASS");
            for (Child* child : now) {
                if (!child->expect("PASSED", slack))
                    return 1;
            }
        }
    }
    const double serverMb = servers.residentMb();
    for (Child& child : children)
        child.send("DUMP");
    for (Child& child : children) {
        if (!child.expect("DONE", slack))
            return 1;
        child.process->waitForFinished(30000);
    }

    // Figures.
    QList<double> passMs;
    std::map<std::string, QList<double>> requestMs;
    std::map<std::string, int> errors, changes;
    std::map<std::string, int> failed;
    int faults = 0, lost = 0, duplicated = 0, differing = 0, serverErrors = 0;
    std::map<int, std::vector<Json>> reports;
    for (Child& child : children) {
        QFile file(child.report);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "computer %d left no report\n", child.index);
            return 1;
        }
        Json report = Json::parse(file.readAll().toStdString());
        for (const Json& ms : report["passes"])
            passMs << ms.get<double>();
        for (const auto& [kind, list] : report["requests"].items())
            for (const Json& ms : list)
                requestMs[kind] << ms.get<double>();
        for (const auto& [kind, count] : report["errors"].items()) {
            errors[kind] += count.get<int>();
            if (kind.find(" http5") != std::string::npos && kind.find("http503") == std::string::npos)
                serverErrors += count.get<int>();
        }
        for (const auto& [kind, count] : report["changes"].items())
            changes[kind] += count.get<int>();
        for (const Json& notice : report["failures"])
            ++failed[notice.get<std::string>()];
        for (const Json& notice : report["lastFailures"])
            ++failed["last pass: " + notice.get<std::string>()];
        faults += report["localFaults"].get<int>() + report["serviceFaults"].get<int>();
        reports[child.account].push_back(std::move(report));
    }
    // Per account: every name a computer gave a new row must be on the service and on every
    // computer under exactly one GUID; every computer must hold what the service holds.
    for (auto& [accountId, list] : reports) {
        const Json& service = list.front()["service"];
        std::map<std::string, int> serviceNames;
        for (const char* table : {"classes", "items"})
            for (const auto& [guid, row] : service[table].items())
                ++serviceNames[row.value("name", "")];
        for (const Json& report : list) {
            for (const Json& name : report["created"]) {
                const auto it = serviceNames.find(name.get<std::string>());
                if (it == serviceNames.end())
                    ++lost;
                else if (it->second > 1)
                    ++duplicated;
            }
            if (report["service"] != service)
                ++differing;
            for (const char* table : {"classes", "items"}) {
                const Json& local = report["local"][table];
                for (const auto& [guid, row] : service[table].items()) {
                    if (!local.contains(guid))
                        ++lost;
                    else if (local[guid] != row) {
                        ++differing;
                        if (differing <= 5)
                            std::fprintf(stderr, "differs: %s\n  here:    %s\n  service: %s\n", guid.c_str(),
                                         local[guid].dump().c_str(), row.dump().c_str());
                    }
                }
                for (const auto& [guid, row] : local.items()) {
                    if (!service[table].contains(guid))
                        ++differing;
                }
            }
        }
    }
    int failedPasses = 0;
    for (const auto& [notice, count] : failed)
        failedPasses += count;
    int errorCount = 0;
    for (const auto& [kind, count] : errors)
        errorCount += count;

    const double total = seconds;
    std::printf("passes: %lld in %.0f s, %.1f passes/s\n", qlonglong(passMs.size()), total,
                double(passMs.size()) / total);
    if (!passMs.isEmpty())
        std::printf("pass: p50 %.0f ms, p95 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                    bench::percentile(passMs, 0.5), bench::percentile(passMs, 0.95),
                    bench::percentile(passMs, 0.99), bench::percentile(passMs, 1.0));
    for (const auto& [kind, list] : requestMs)
        std::printf("  %-16s %6lld requests: p50 %5.0f ms, p95 %5.0f ms, p99 %5.0f ms\n", kind.c_str(),
                    qlonglong(list.size()), bench::percentile(list, 0.5), bench::percentile(list, 0.95),
                    bench::percentile(list, 0.99));
    std::printf("changes:");
    for (const auto& [kind, count] : changes)
        std::printf(" %s %d;", kind.c_str(), count);
    std::printf("\nerrors by kind:%s\n", errors.empty() ? " none" : "");
    for (const auto& [kind, count] : errors)
        std::printf("  %s: %d\n", kind.c_str(), count);
    std::printf("failed passes:%s\n", failed.empty() ? " none" : "");
    for (const auto& [notice, count] : failed)
        std::printf("  %d x %s\n", count, notice.c_str());
    std::printf("convergence: %d lost, %d duplicated, %d differing, %d unreadable\n", lost, duplicated,
                differing, faults);
    std::printf("server RSS at the end: %.1f MB\n", serverMb);
    const double p95 = passMs.isEmpty() ? 0 : bench::percentile(passMs, 0.95);
    std::printf("targets: 0 lost, 0 duplicated, 0 server errors, no failed pass, p95 pass < 1200 ms%s\n",
                p95 < 1200 ? "" : " (p95 missed)");
    std::printf("RESULT backend=%s clients=%d passes=%lld passes_per_s=%.2f p95_pass_ms=%.0f errors=%d "
                "server_errors=%d failed_passes=%d lost=%d duplicated=%d differing=%d server_rss_mb=%.1f\n",
                qPrintable(backend), clients, qlonglong(passMs.size()), double(passMs.size()) / total, p95,
                errorCount, serverErrors, failedPasses, lost, duplicated, differing + faults, serverMb);
    const bool ok = lost == 0 && duplicated == 0 && differing == 0 && faults == 0 && serverErrors == 0 &&
                    failedPasses == 0 && servers.running();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.contains("--computer")) {
        bench::quietOffscreen();
        bench::initSqlite();
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
        return computerMain(args);
    }
    QCoreApplication app(argc, argv);
    return harnessMain(args);
}
