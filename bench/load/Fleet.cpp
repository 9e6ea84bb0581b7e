/*
 * Runs the simulated computers as child processes and talks to them in text lines: commands go to
 * their standard input, answers come back on their standard output. A run launches the fleet,
 * sends GO, waits for READY, lets the computers run their last passes, has them write their
 * reports and then judges those. Each step relies on the one before, since the child side answers
 * words in a fixed order. The account list is shared state: computers of one account must be
 * neighbours and accounts numbered upwards from 0, because grouping, counting and turn-taking read
 * it that way.
 */
#include "Fleet.h"

#include "../support/BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <signal.h>

#include <cstdio>

namespace sorvel::bench::load {

// The first occurrence of a name wins, and a name standing last without a value gives the
// fallback. Since launch() puts its own arguments before the extra ones, an extra "--url" would
// not override the one chosen there.
QString option(const QStringList& args, const QString& name, const QString& fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

std::optional<QString> Child::line(int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // Buffered lines are checked before the process state, so what a child printed before it ended
    // can still be read. An unfinished line without its newline is not returned.
    while (!process->canReadLine()) {
        if (process->state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
            return std::nullopt;
        // Waits in slices of at most 200 ms. The lower bound of 1 matters because -1 would make Qt
        // wait without a limit.
        process->waitForReadyRead(
            int(std::max<qint64>(1, std::min<qint64>(200, timeoutMs - timer.elapsed()))));
    }
    return QString::fromUtf8(process->readLine()).trimmed();
}

// One deadline covers all the lines read here, not each line anew. WROTE names met on the way are
// kept for the caller; other lines that do not match are dropped, so words must be awaited in the
// order the child prints them. The match is by prefix, which lets a caller wait for "CHECKED" and
// get the findings through `seen`.
bool Child::expect(const QString& word, int timeoutMs, QString* seen) {
    QElapsedTimer timer;
    timer.start();
    while (const auto text = line(int(std::max<qint64>(1, timeoutMs - timer.elapsed())))) {
        if (text->startsWith(QLatin1String("WROTE ")))
            wrote << text->mid(6);
        if (text->startsWith(word)) {
            if (seen)
                *seen = *text;
            return true;
        }
        if (text->startsWith(QLatin1String("FAILED"))) {
            std::fprintf(stderr, "computer %d: %s\n", index, qPrintable(*text));
            return false;
        }
    }
    std::fprintf(stderr, "computer %d: no \"%s\"\n", index, qPrintable(word));
    return false;
}

void Child::send(const char* word) {
    process->write(QByteArray(word) + '\n');
    // Pushes the bytes out now, as the harness blocks in its waits instead of running an event
    // loop that would do it.
    process->waitForBytesWritten(5000);
}

void Child::kill() {
    if (process && process->state() != QProcess::NotRunning) {
        ::kill(pid_t(process->processId()), SIGKILL);
        process->waitForFinished(15000);
        // Drains what was printed before the kill: each WROTE name stands for a row the child had
        // already stored, and it would be gone once launch() replaces the process object.
        while (const auto text = line(0)) {
            if (text->startsWith(QLatin1String("WROTE ")))
                wrote << text->mid(6);
        }
    }
}

// Sums occurrences, not distinct notices. Failed local changes and failed last passes count too,
// because verdict() puts them in the same map.
int Verdict::failedPasses() const {
    int n = 0;
    for (const auto& [notice, count] : failed)
        n += count;
    return n;
}

int Verdict::errorCount() const {
    int n = 0;
    for (const auto& [kind, count] : errors)
        n += count;
    return n;
}

// `seconds` is the divisor of the pass rate and must not be zero.
void Verdict::print(double seconds) const {
    std::printf("passes: %lld in %.0f s, %.1f passes/s\n", qlonglong(passMs.size()), seconds,
                double(passMs.size()) / seconds);
    if (!passMs.isEmpty())
        std::printf("pass: p50 %.0f ms, p95 %.0f ms, p99 %.0f ms, max %.0f ms\n", percentile(passMs, 0.5),
                    percentile(passMs, 0.95), percentile(passMs, 0.99), percentile(passMs, 1.0));
    for (const auto& [kind, list] : requestMs)
        std::printf("  %-16s %6lld requests: p50 %5.0f ms, p95 %5.0f ms, p99 %5.0f ms, max %5.0f ms\n",
                    kind.c_str(), qlonglong(list.size()), percentile(list, 0.5), percentile(list, 0.95),
                    percentile(list, 0.99), percentile(list, 1.0));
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
}

// Only a reference to the servers is kept, so they must outlive the fleet.
Fleet::Fleet(QString folder, const LoadServers& servers, int clients)
    : folder_(std::move(folder))
    , servers_(servers) {
    setAccounts(accountsOf(clients));
}

QList<int> Fleet::accountsOf(int clients, int perAccount) {
    QList<int> account;
    if (perAccount > 0) {
        for (int i = 0; i < clients; ++i)
            account << i / perAccount;
        return account;
    }
    // With 20 clients, 9 are shared: groups of 2, 3 and 4 become accounts 0, 1 and 2, and the
    // other 11 computers get accounts 3 to 13. With 14 clients, 6 are shared: groups of 2 and 3
    // leave one over, which ends the loop and gets an account of its own below.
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

void Fleet::setAccounts(const QList<int>& accounts) {
    accounts_ = accounts;
    // Replaces every child, including its process and collected names, so a new layout belongs
    // before launching.
    children = std::vector<Child>(static_cast<size_t>(accounts.size()));
    for (int i = 0; i < accounts.size(); ++i) {
        Child& child = children[size_t(i)];
        child.index = i;
        child.account = accounts[i];
        // Being first means differing from the neighbour before; an account split into two runs
        // would get two creators.
        child.first = i == 0 || accounts[i - 1] != accounts[i];
        child.email =
            QStringLiteral("%1-account%2@example.com").arg(QFileInfo(folder_).fileName()).arg(accounts[i]);
        child.home = folder_ + QStringLiteral("/computer%1").arg(i);
    }
}

int Fleet::accountCount() const {
    // The highest number stands last because accounts are numbered upwards from 0.
    return accounts_.isEmpty() ? 0 : accounts_.last() + 1;
}

bool Fleet::launch(Child& child, const QStringList& extra, bool create) {
    for (const char* sub : {"data", "config", "tmp"})
        QDir(child.home).mkpath(QString::fromLatin1(sub));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Separate home, data, configuration and temporary folders keep the computers apart although
    // they run as one system user. A relaunch uses the same folders, so it finds what the killed
    // process left.
    env.insert("HOME", child.home);
    env.insert("XDG_DATA_HOME", child.home + "/data");
    env.insert("XDG_CONFIG_HOME", child.home + "/config");
    env.insert("TMPDIR", child.home + "/tmp");
    env.insert("SORVEL_SIGNING_SECRET", LoadServers::SECRET);
    // Stops a process still running in this folder and collects its WROTE names before the object
    // holding its output is replaced.
    child.kill();
    child.process = std::make_unique<QProcess>();
    child.process->setProcessEnvironment(env);
    child.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // "--computer" makes this same program take the child side in fleetProgramMain(). Computers
    // are spread over the servers in turn: with two URLs, computer 3 gets the second.
    QStringList args{"--computer", QString::number(child.index),
                     "--url",      servers_.urls().at(child.index % servers_.urls().size()),
                     "--email",    child.email,
                     "--out",      child.report()};
    if (create)
        args << "--create";
    child.process->start(QCoreApplication::applicationFilePath(), args + extra);
    return child.process->waitForStarted(10000);
}

bool Fleet::launchAll(const QStringList& extra, bool createAccounts) {
    // The first computer of each account creates it; the others sign in once it exists.
    for (const bool creators : {true, false}) {
        // The whole group is started before the first answer is awaited, so its computers sign in
        // side by side.
        for (Child& child : children) {
            if (child.first == creators && !launch(child, extra, creators && createAccounts))
                return false;
        }
        for (Child& child : children) {
            if (child.first == creators && !child.expect("SIGNED", 60000))
                return false;
        }
    }
    return true;
}

void Fleet::sendAll(const char* word) {
    for (Child& child : children)
        child.send(word);
}

// The time-out applies to each child in turn, so the whole wait can last longer than `timeoutMs`.
bool Fleet::expectAll(const QString& word, int timeoutMs) {
    for (Child& child : children) {
        if (!child.expect(word, timeoutMs))
            return false;
    }
    return true;
}

// More than one round is needed: in the first, an account's first computer passes before the later
// ones have sent what they still hold, and it can fetch that only in a later round. A failed pass
// still answers PASSED and is listed in the report, so false here means a child ended, reported
// FAILED or ran out of time.
bool Fleet::lastPasses(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        // Four turns serve positions 0 to 3, enough for the largest mixed group of four.
        for (int turn = 0; turn < 4; ++turn) {
            QList<Child*> now;
            for (int i = 0; i < accounts_.size(); ++i) {
                // The position is the number of neighbours before it on the same account: accounts
                // 0, 0, 1 give 0, 1, 0, so computers 0 and 2 pass together and computer 1 follows.
                int position = 0;
                while (i - position - 1 >= 0 && accounts_[i - position - 1] == accounts_[i])
                    ++position;
                if (position == turn)
                    now << &children[size_t(i)];
            }
            for (Child* child : now)
                child->send("PASS");
            for (Child* child : now) {
                if (!child->expect("PASSED", 120000))
                    return false;
            }
        }
    }
    return true;
}

bool Fleet::dump() {
    sendAll("DUMP");
    for (Child& child : children) {
        // The child prints DONE after closing its report file, so verdict() may read it from here
        // on.
        if (!child.expect("DONE", 120000))
            return false;
        child.process->waitForFinished(30000);
    }
    return true;
}

Verdict Fleet::verdict() const {
    Verdict v;
    std::map<int, std::vector<Json>> reports;
    for (const Child& child : children) {
        QFile file(child.report());
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "computer %d left no report\n", child.index);
            ++v.faults;
            continue;
        }
        // With exceptions off, broken JSON yields a value that is no object; it counts as one
        // fault and the computer is left out of the comparison.
        Json report = Json::parse(file.readAll().toStdString(), nullptr, false);
        if (!report.is_object()) {
            ++v.faults;
            continue;
        }
        for (const Json& ms : report["passes"])
            v.passMs << ms.get<double>();
        for (const auto& [kind, list] : report["requests"].items())
            for (const Json& ms : list)
                v.requestMs[kind] << ms.get<double>();
        // "data http502" adds to both counts, "data http503" only to the errors.
        for (const auto& [kind, count] : report["errors"].items()) {
            v.errors[kind] += count.get<int>();
            // 503 is the service's "busy, try again", which the client does; any other 5xx is a fault.
            if (kind.find(" http5") != std::string::npos && kind.find("http503") == std::string::npos)
                v.serverErrors += count.get<int>();
        }
        for (const auto& [kind, count] : report["changes"].items())
            v.changes[kind] += count.get<int>();
        for (const Json& notice : report["failures"])
            ++v.failed[notice.get<std::string>()];
        for (const Json& notice : report["lastFailures"]) {
            ++v.failed["last pass: " + notice.get<std::string>()];
            ++v.lastPassFailures;
        }
        v.faults += report["localFaults"].get<int>() + report["serviceFaults"].get<int>();
        reports[child.account].push_back(std::move(report));
    }
    // Per account: every name a computer gave a new row must be on the service under exactly one
    // GUID; every computer must hold what the service holds, row by row and file by file.
    for (auto& [accountId, list] : reports) {
        // The service as read by the account's first reporting computer is the reference for all
        // of them.
        const Json& service = list.front()["service"];
        std::map<std::string, int> serviceNames;
        for (const char* table : {"classes", "items"})
            for (const auto& [guid, row] : service[table].items())
                ++serviceNames[row.value("name", "")];
        // Names from killed computers are checked for presence only, not for duplicates.
        for (const QString& name : written.count(accountId) ? written.at(accountId) : QStringList()) {
            if (!serviceNames.count(name.toStdString()))
                ++v.lost;
        }
        for (const Json& report : list) {
            for (const Json& name : report["created"]) {
                const auto it = serviceNames.find(name.get<std::string>());
                if (it == serviceNames.end())
                    ++v.lost;
                else if (it->second > 1)
                    ++v.duplicated;
            }
            // Adds at most one per computer, however many rows differ between the two readings.
            if (report["service"] != service)
                ++v.differing;
            for (const char* table : {"classes", "items"}) {
                const Json& local = report["local"][table];
                for (const auto& [guid, row] : service[table].items()) {
                    // Counted per computer: a row missing on two computers of an account adds two.
                    if (!local.contains(guid)) {
                        ++v.lost;
                    } else if (local[guid] != row) {
                        ++v.differing;
                        // The limit uses the running total, which includes differences counted
                        // without printing, so fewer than five rows may be shown.
                        if (v.differing <= 5)
                            std::fprintf(stderr, "differs: %s\n  here:    %s\n  service: %s\n", guid.c_str(),
                                         local[guid].dump().c_str(), row.dump().c_str());
                    }
                }
                // The reverse direction: a row held here but unknown to the service, such as one
                // never uploaded or one removed there.
                for (const auto& [guid, row] : local.items()) {
                    if (!service[table].contains(guid))
                        ++v.differing;
                }
            }
        }
    }
    return v;
}

} // namespace sorvel::bench::load
