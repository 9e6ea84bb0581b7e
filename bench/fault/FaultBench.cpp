// Crashes: kill -9 at random moments, then what is left must be whole.
//
// 1. The service: simulated computers (two per account) add items with
//    pictures, attach files and sync without pause while a service instance is
//    killed with SIGKILL at random moments (row and file uploads in flight) and
//    started again. After each kill the SQLite database must pass
//    integrity_check (PostgreSQL: its indexes check clean), and no upload may
//    be half-visible: no raised attachment flag without its file, no file
//    without its item row or flag. In the end the computers must converge.
// 2. The computers: one is killed with SIGKILL during a pass or during a local
//    write and started again: its vault file must pass integrity_check, every
//    field and every attachment file must decrypt, and its next pass must
//    succeed. Every row it reported written before the kill must reach the
//    service and the other computer of the account.
//
//   fault_bench [--backend sqlite|postgres] [--kills N] [--client-kills N] [--computers N]
//               [--client-modes pass,write]
//
// Prints figures and one "RESULT" line; exits non-zero when anything is lost,
// half-visible, corrupt or does not converge.

#include "Fleet.h"
#include "LoadServer.h"

#include "../support/BenchSupport.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>

using namespace sorvel;
using namespace sorvel::bench::load;

namespace {

// Items whose raised flag has no file, and files without their item row or flag; one statement
// for either backend, `flag(kind)` reading the flag out of the item's JSON body.
std::string halfVisibleSql(bool postgres) {
    const auto flag = [postgres](const char* key) {
        return postgres ? std::string("(r.body::json->>'") + key + "')::int"
                        : std::string("json_extract(r.body, '$.") + key + "')";
    };
    const std::string suffix = "substr(f.name, 37)";
    return "SELECT (SELECT count(*) FROM vault_rows r WHERE r.kind = 1 AND ("
           "(" +
           flag("isImage") +
           " = 1 AND NOT EXISTS (SELECT 1 FROM files f WHERE f.account_id = r.account_id "
           "AND f.name = r.guid || '_i.l')) OR "
           "(" +
           flag("isAudio") +
           " = 1 AND NOT EXISTS (SELECT 1 FROM files f WHERE f.account_id = r.account_id "
           "AND f.name = r.guid || '_a.l')) OR "
           "(" +
           flag("isPhoto") +
           " = 1 AND NOT EXISTS (SELECT 1 FROM files f WHERE f.account_id = r.account_id "
           "AND f.name = r.guid || '_p.l')))) + "
           "(SELECT count(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM vault_rows r WHERE r.account_id = "
           "f.account_id AND r.kind = 1 AND r.guid = substr(f.name, 1, 36) AND CASE " +
           suffix + " WHEN '_i.l' THEN " + flag("isImage") + " WHEN '_a.l' THEN " + flag("isAudio") +
           " ELSE " + flag("isPhoto") + " END = 1))";
}

struct StoreCheck {
    bool whole = true; // integrity_check / index checks clean
    long halfVisible = 0;
    bool indexesChecked = false; // PostgreSQL: amcheck was at hand
    QString detail;
};

StoreCheck checkSqlite(const QString& path) {
    StoreCheck check;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        check.whole = false;
        check.detail = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return check;
    }
    sqlite3_busy_timeout(db, 10000);
    const auto scalar = [&](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        QString answer;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                answer += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        } else {
            answer = QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(statement);
        return answer;
    };
    const QString integrity = scalar("PRAGMA integrity_check");
    check.whole = integrity == QLatin1String("ok");
    if (!check.whole)
        check.detail = integrity;
    bool number = false;
    check.halfVisible = scalar(halfVisibleSql(false)).toLong(&number);
    if (!number)
        check.halfVisible = -1;
    sqlite3_close(db);
    return check;
}

StoreCheck checkPostgres(const QString& uri) {
    StoreCheck check;
    pg_conn* conn = PQconnectdb(uri.toUtf8().constData());
    const auto scalar = [&](const std::string& sql, QString* error) {
        PGresult* result = PQexec(conn, sql.c_str());
        QString answer;
        const auto status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0)
            answer = QString::fromUtf8(PQgetvalue(result, 0, 0));
        else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error)
            *error = QString::fromUtf8(PQresultErrorMessage(result));
        PQclear(result);
        return answer;
    };
    if (PQstatus(conn) != CONNECTION_OK) {
        check.whole = false;
        check.detail = QString::fromUtf8(PQerrorMessage(conn));
        PQfinish(conn);
        return check;
    }
    // Every B-tree index of the service's tables agrees with its table (amcheck).
    QString error;
    scalar("CREATE EXTENSION IF NOT EXISTS amcheck", &error);
    if (error.isEmpty()) {
        scalar("SELECT count(bt_index_check(c.oid, true)) FROM pg_index i JOIN pg_class c ON c.oid = "
               "i.indexrelid JOIN pg_am a ON a.oid = c.relam WHERE a.amname = 'btree' AND c.relnamespace = "
               "'public'::regnamespace",
               &error);
        if (!error.isEmpty()) {
            check.whole = false;
            check.detail = error;
        }
        check.indexesChecked = true;
    }
    error.clear();
    bool number = false;
    check.halfVisible = scalar(halfVisibleSql(true), &error).toLong(&number);
    if (!number) {
        check.halfVisible = -1;
        check.detail += error;
    }
    PQfinish(conn);
    return check;
}

int harnessMain(const QStringList& args) {
    const QString backend = option(args, "--backend", "sqlite");
    const int kills = option(args, "--kills", "100").toInt();
    const int clientKills = option(args, "--client-kills", "20").toInt();
    const int computers = std::max(2, option(args, "--computers", "6").toInt());
    // What a computer is doing when it is killed: "pass", "write" or both, taking turns.
    const QStringList clientModes = option(args, "--client-modes", "pass,write").split(',');
    if (backend != "sqlite" && backend != "postgres") {
        std::fprintf(stderr, "usage: fault_bench [--backend sqlite|postgres] [--kills N] [--client-kills N] "
                             "[--computers N]\n");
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
    const auto checkStore = [&] {
        return servers.isSqlite() ? checkSqlite(servers.sqlitePath()) : checkPostgres(servers.storage());
    };
    auto* random = QRandomGenerator::global();
    QElapsedTimer clock;
    clock.start();

    // 1. The service killed under uploads.
    std::printf(
        "backend %s: %d instance(s); %d computers, two per account, uploading pictures without pause\n",
        qPrintable(backend), servers.count(), computers);
    std::fflush(stdout);
    Fleet fleet(scratch.filePath("service-kills"), servers, computers);
    fleet.setAccounts(Fleet::accountsOf(computers, 2));
    if (!fleet.launchAll({"--seconds", "0", "--heavy", "--pause-ms", "0-100"}))
        return 1;
    fleet.sendAll("GO");
    int restarts = 0, broken = 0, halfVisible = 0;
    for (int k = 0; k < kills; ++k) {
        QThread::msleep(150 + random->bounded(450));
        const int instance = int(random->bounded(servers.count()));
        // SQLite is checked while its only writer is dead; PostgreSQL while the other instance writes on.
        if (!servers.kill(instance))
            return 1;
        const StoreCheck check = checkStore();
        if (!check.whole || check.halfVisible != 0) {
            ++broken;
            halfVisible += int(std::max(0L, check.halfVisible));
            std::fprintf(stderr, "after kill %d: %s, %ld half-visible uploads %s\n", k + 1,
                         check.whole ? "whole" : "NOT whole", check.halfVisible, qPrintable(check.detail));
        }
        if (servers.restart(instance))
            ++restarts;
        else
            return 1;
        if ((k + 1) % 25 == 0) {
            std::printf("  %d kills\n", k + 1);
            std::fflush(stdout);
        }
    }
    const double killSeconds = double(clock.elapsed()) / 1000.0;
    fleet.sendAll("STOP");
    if (!fleet.expectAll("READY", 180000) || !fleet.lastPasses(3))
        return 1;
    const StoreCheck settled = checkStore();
    if (!servers.isSqlite())
        std::printf("PostgreSQL indexes checked with amcheck after each kill: %s\n",
                    settled.indexesChecked ? "yes" : "no (extension not available)");
    if (!settled.whole || settled.halfVisible != 0)
        ++broken;
    if (!fleet.dump())
        return 1;
    const Verdict serviceVerdict = fleet.verdict();
    std::printf("service kills: %d in %.0f s, %d restarts, %d checks not whole or with half-visible uploads "
                "(%d uploads)\n",
                kills, killSeconds, restarts, broken, halfVisible);
    serviceVerdict.print(killSeconds);

    // 2. Computers killed during a pass and during a local write.
    Fleet pair(scratch.filePath("computer-kills"), servers, 2);
    pair.setAccounts(Fleet::accountsOf(2, 2));
    std::map<QString, int> findings;
    int recovered = 0, vaultsBroken = 0, unreadable = 0, leftovers = 0;
    bool created = false;
    for (int k = 0; k < clientKills; ++k) {
        Child& child = pair.children[size_t(k % 2)];
        const QString mode = clientModes.at((k / 2) % clientModes.size());
        if (!pair.launch(child, {"--mode", mode}, !created && child.first) ||
            !child.expect("SIGNED", 60000) || !child.expect("BUSY", 60000))
            return 1;
        created = true;
        QThread::msleep(random->bounded(400));
        child.kill();
        if (!pair.launch(child, {"--mode", "check"}))
            return 1;
        QString line;
        if (!child.expect("CHECKED", 120000, &line))
            return 1;
        child.process->waitForFinished(30000);
        const auto value = [&](const char* key) {
            return QRegularExpression(QStringLiteral("%1=(\\S+)").arg(QLatin1String(key)))
                .match(line)
                .captured(1);
        };
        const bool whole = value("integrity") == QLatin1String("ok") &&
                           value("faults") == QLatin1String("0") &&
                           value("unreadable_files") == QLatin1String("0");
        vaultsBroken += whole ? 0 : 1;
        unreadable += value("unreadable_files").toInt();
        leftovers += value("leftovers").toInt();
        if (whole && value("pass") == QLatin1String("ok"))
            ++recovered;
        else
            std::fprintf(stderr, "after killing computer %d during a %s: %s\n", child.index, qPrintable(mode),
                         qPrintable(line));
        ++findings[mode];
    }
    for (Child& child : pair.children)
        pair.written[child.account] << child.wrote;
    if (!pair.launchAll({"--seconds", "0"}, false))
        return 1;
    pair.sendAll("GO");
    pair.sendAll("STOP");
    if (!pair.expectAll("READY", 120000) || !pair.lastPasses(3) || !pair.dump())
        return 1;
    const Verdict computerVerdict = pair.verdict();
    int written = 0;
    for (const auto& [account, names] : pair.written)
        written += int(names.size());
    std::printf("computer kills: %d during a pass, %d during a local write; %d recovered (vault whole, every "
                "field and file decrypts, next pass succeeded); %d vaults not whole, %d unreadable files, %d "
                "temporary files left beside the attachments\n",
                findings["pass"], findings["write"], recovered, vaultsBroken, unreadable, leftovers);
    std::printf("rows written before the kills: %d; convergence: %d lost, %d duplicated, %d differing, %d "
                "unreadable\n",
                written, computerVerdict.lost, computerVerdict.duplicated, computerVerdict.differing,
                computerVerdict.faults);

    const int lost = serviceVerdict.lost + computerVerdict.lost;
    const int duplicated = serviceVerdict.duplicated + computerVerdict.duplicated;
    const int differing =
        serviceVerdict.differing + serviceVerdict.faults + computerVerdict.differing + computerVerdict.faults;
    const int lastFailures = serviceVerdict.lastPassFailures + computerVerdict.lastPassFailures;
    std::printf(
        "RESULT backend=%s server_kills=%d restarts=%d store_faults=%d half_visible=%d client_kills=%d "
        "client_recoveries=%d vault_faults=%d lost=%d duplicated=%d differing=%d last_pass_failures=%d "
        "server_errors=%d\n",
        qPrintable(backend), kills, restarts, broken, halfVisible, clientKills, recovered, vaultsBroken, lost,
        duplicated, differing, lastFailures, serviceVerdict.serverErrors + computerVerdict.serverErrors);
    const bool ok = broken == 0 && halfVisible == 0 && restarts == kills && recovered == clientKills &&
                    vaultsBroken == 0 && lost == 0 && duplicated == 0 && differing == 0 &&
                    lastFailures == 0 && serviceVerdict.serverErrors + computerVerdict.serverErrors == 0;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return fleetProgramMain(argc, argv, harnessMain);
}
