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
// row is lost, duplicated or differs, the service answered with an error of
// its own (5xx other than "busy") or a pass failed.

#include "Fleet.h"
#include "LoadServer.h"

#include "../support/BenchSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

using namespace sorvel;
using namespace sorvel::bench::load;

namespace {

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
    // Logs, vaults and reports stay for a look when asked.
    scratch.setAutoRemove(qEnvironmentVariableIsEmpty("SORVEL_KEEP_SCRATCH"));
    if (!scratch.autoRemove())
        std::printf("scratch folder: %s\n", qPrintable(scratch.path()));
    LoadServers servers(scratch.path());
    if (!servers.start(backend))
        return 1;
    Fleet fleet(scratch.path(), servers, clients);
    std::printf("backend %s: %d server instance(s), %d computers on %d accounts, %.0f s, pause %s ms\n",
                qPrintable(backend), servers.count(), clients, fleet.accountCount(), seconds,
                qPrintable(pauses));
    std::fflush(stdout);
    if (!fleet.launchAll({"--seconds", QString::number(seconds), "--pause-ms", pauses}))
        return 1;
    fleet.sendAll("GO");
    if (!fleet.expectAll("READY", int(seconds * 1000) + 120000) || !fleet.lastPasses(3))
        return 1;
    const double serverMb = servers.residentMb();
    if (!fleet.dump())
        return 1;

    const Verdict v = fleet.verdict();
    v.print(seconds);
    std::printf("server RSS at the end (all instances): %.1f MB\n", serverMb);
    const double p95 = v.passMs.isEmpty() ? 0 : bench::percentile(v.passMs, 0.95);
    std::printf("targets: 0 lost, 0 duplicated, 0 server errors, no failed pass, p95 pass < 1200 ms%s\n",
                p95 < 1200 ? "" : " (p95 missed)");
    std::printf("RESULT backend=%s clients=%d passes=%lld passes_per_s=%.2f p95_pass_ms=%.0f errors=%d "
                "server_errors=%d failed_passes=%d lost=%d duplicated=%d differing=%d server_rss_mb=%.1f\n",
                qPrintable(backend), clients, qlonglong(v.passMs.size()), double(v.passMs.size()) / seconds,
                p95, v.errorCount(), v.serverErrors, v.failedPasses(), v.lost, v.duplicated,
                v.differing + v.faults, serverMb);
    const bool ok = v.lost == 0 && v.duplicated == 0 && v.differing == 0 && v.faults == 0 &&
                    v.serverErrors == 0 && v.failedPasses() == 0 && servers.running();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return fleetProgramMain(argc, argv, harnessMain);
}
