#pragma once

// The harness side of the simulated computers: starts them as child
// processes of the harness program ("--computer" mode), talks to them a line
// at a time, lets them run their last passes by turns and judges from their
// reports whether every computer holds what the service holds.

#include "LoadServer.h"

#include "protocol/WireObjects.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace sorvel::bench::load {

using Json = protocol::Json;

struct Child {
    int index = 0;
    int account = 0;
    bool first = false; // the computer that creates the account
    QString email;
    QString home;
    std::unique_ptr<QProcess> process;
    QStringList wrote; // names from its "WROTE" lines

    QString report() const { return home + QStringLiteral("/report.json"); }
    // The next line the child prints, or nothing when it ends or the time is up.
    std::optional<QString> line(int timeoutMs);
    // Reads lines until `word` starts one; false at a "FAILED" line, an end or the time-out.
    bool expect(const QString& word, int timeoutMs, QString* seen = nullptr);
    void send(const char* word);
    // kill -9; the lines it printed before are still read.
    void kill();
};

// What the reports of one run add up to.
struct Verdict {
    QList<double> passMs;
    std::map<std::string, QList<double>> requestMs;
    std::map<std::string, int> errors, changes, failed;
    int lost = 0, duplicated = 0, differing = 0, faults = 0, serverErrors = 0, lastPassFailures = 0;
    int failedPasses() const;
    int errorCount() const;
    void print(double seconds) const;
};

class Fleet {
public:
    // `program` is run with "--computer I --url URL --email E [--create]" and `extra`.
    Fleet(QString folder, const LoadServers& servers, int clients);

    // Accounts: about 45% of the computers in groups of 2, 3 and 4, the rest alone; or every
    // account with exactly `perAccount` computers.
    static QList<int> accountsOf(int clients, int perAccount = 0);
    void setAccounts(const QList<int>& accounts);
    int accountCount() const;

    // Starts every computer in `mode` (the creators first) and waits until each has signed in.
    bool launchAll(const QStringList& extra, bool createAccounts = true);
    // Starts one computer again in its own folder, e.g. after it was killed.
    bool launch(Child& child, const QStringList& extra, bool create = false);
    void sendAll(const char* word);
    bool expectAll(const QString& word, int timeoutMs);
    // Rounds of last passes; in each, the computers of an account take turns.
    bool lastPasses(int rounds);
    // Reports written and the computers ended.
    bool dump();
    Verdict verdict() const;

    std::vector<Child> children;
    // Names of rows written by computers that were killed afterwards, by account: each must be on
    // the service and every computer of the account in the end.
    std::map<int, QStringList> written;

private:
    QString folder_;
    const LoadServers& servers_;
    QList<int> accounts_;
};

QString option(const QStringList& args, const QString& name, const QString& fallback);

// The child side: every "--computer" mode of the harness programs.
int computerMain(const QStringList& args);

// main() of a harness program: the child side for "--computer", the harness
// itself otherwise.
int fleetProgramMain(int argc, char** argv, int (*harnessMain)(const QStringList& args));

} // namespace sorvel::bench::load
