// The child side of the harnesses: one simulated computer per process, driven
// by lines on its standard input, answering on its standard output.
//
//   --mode load   SIGNED; waits for GO; changes and syncs for --seconds (0: until STOP); READY;
//                 then a last pass for each PASS line (PASSED), and on DUMP its report (DONE)
//   --mode pass   SIGNED; then heavy changes and passes until killed (BUSY once under way)
//   --mode write  SIGNED; then heavy local changes only, until killed (BUSY once under way)
//   --mode check  after a kill: the vault file's integrity_check, every field and attachment
//                 file read back, leftover temporary files counted, then one pass; one CHECKED
//                 line with the findings

#include "Computer.h"
#include "Fleet.h"

#include "../support/BenchSupport.h"
#include "AttachmentFiles.h"
#include "SyncEngine.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace sorvel::bench::load {

namespace {

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// One line of standard input, read a byte at a time so that nothing waits in a buffer where
// poll() cannot see it; nothing at the end of the input.
std::optional<std::string> readLine() {
    std::string line;
    char c = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n')
            return line;
        line += c;
    }
}

bool waitFor(const char* word) {
    while (const auto line = readLine()) {
        if (*line == word)
            return true;
    }
    return false;
}

// Whether a line waits on standard input (the harness says STOP).
bool inputWaiting() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

QString integrityOf(const QString& path) {
    if (!QFile::exists(path))
        return QStringLiteral("no vault file");
    sqlite3* db = nullptr;
    QString answer;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                answer += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    if (answer.isEmpty())
        answer = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_close(db);
    return answer;
}

int loadMode(Computer& computer, const QStringList& args, RequestClock& clock) {
    const double seconds = option(args, "--seconds", "10").toDouble();
    const bool heavy = args.contains("--heavy");
    const QStringList pauses = option(args, "--pause-ms", "200-800").split('-');
    const int pauseMin = pauses.value(0).toInt();
    const int pauseMax = std::max(pauseMin, pauses.value(1, pauses.value(0)).toInt());
    const int index = option(args, "--computer", "0").toInt();
    waitFor("GO");

    Json passes = Json::array();
    Json failures = Json::array();
    std::map<std::string, int> changes;
    std::mt19937 random(quint32(index * 31 + 7));
    QElapsedTimer running;
    running.start();
    while (seconds > 0 ? running.elapsed() < seconds * 1000 : !inputWaiting()) {
        try {
            ++changes[computer.change(heavy).toStdString()];
        } catch (const std::exception& e) {
            failures.push_back(std::string("local change failed: ") + e.what());
        }
        const PassOutcome outcome = Computer::pass();
        passes.push_back(outcome.ms);
        if (!outcome.ok)
            failures.push_back(outcome.notice.toStdString());
        if (outcome.ms > 30000)
            std::fprintf(stderr, "computer %d: a pass took %.0f ms (%s); waiting: %s\n", index, outcome.ms,
                         qPrintable(outcome.notice), qPrintable(clock.pending().join(", ")));
        pause(std::uniform_int_distribution<int>(pauseMin, pauseMax)(random));
    }
    if (seconds <= 0)
        waitFor("STOP");
    say("READY");
    Json last = Json::array();
    while (true) {
        const auto line = readLine();
        if (!line || *line == "DUMP")
            break;
        if (*line != "PASS")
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
    QFile file(option(args, "--out", {}));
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

// Until killed: heavy changes, with or without passes.
int busyMode(Computer& computer, bool passes) {
    bool told = false;
    while (true) {
        for (int i = 0; i < 3; ++i) {
            const qsizetype before = computer.created().size();
            try {
                computer.change(true);
            } catch (const std::exception&) {
            }
            // Written for good: the harness expects it on every computer in the end.
            if (computer.created().size() > before)
                say(QStringLiteral("WROTE ") + computer.created().last());
            if (!passes && !told) {
                say("BUSY");
                told = true;
            }
        }
        if (passes) {
            if (!told) {
                say("BUSY");
                told = true;
            }
            Computer::pass();
        }
    }
}

// After a kill: what the computer finds when it starts again.
int checkMode(Computer& computer, const QString& email) {
    const QString integrity = integrityOf(storage::VaultDatabase::vaultFilePath(email));
    if (!computer.reopen()) {
        say(QStringLiteral("CHECKED integrity=%1 signin=failed")
                .arg(integrity.simplified().replace(' ', '_')));
        return 0;
    }
    int faults = 0;
    computer.localState(&faults);
    // Every attachment file there is decrypts whole, flagged or not; a leftover of an unfinished
    // write may only be a temporary file beside them.
    int unreadable = 0;
    int leftovers = 0;
    const QDir folder(storage::AttachmentFiles::userFolder());
    for (const QString& name : folder.entryList(QDir::Files)) {
        static const QRegularExpression attachment(QStringLiteral("^(.{36})_([iap])\\.l$"));
        const auto match = attachment.match(name);
        if (!match.hasMatch()) {
            ++leftovers;
            continue;
        }
        const QChar letter = match.captured(2).at(0);
        const auto kind = letter == 'i'   ? storage::AttachmentKind::Image
                          : letter == 'a' ? storage::AttachmentKind::Audio
                                          : storage::AttachmentKind::Photo;
        try {
            if (!run(storage::AttachmentFiles::readAttachment(kind, match.captured(1))))
                ++unreadable;
        } catch (const std::exception&) {
            ++unreadable;
        }
    }
    const PassOutcome outcome = Computer::pass();
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    say(QStringLiteral("CHECKED integrity=%1 faults=%2 unreadable_files=%3 leftovers=%4 pass=%5")
            .arg(integrity.simplified().replace(' ', '_'))
            .arg(faults)
            .arg(unreadable)
            .arg(leftovers)
            .arg(outcome.ok ? QStringLiteral("ok") : outcome.notice.simplified().replace(' ', '_')));
    return 0;
}

} // namespace

int computerMain(const QStringList& args) {
    const QString mode = option(args, "--mode", "load");
    const QString email = option(args, "--email", {});
    const int index = option(args, "--computer", "0").toInt();
    Computer::setUp(option(args, "--url", {}));
    Computer computer(email, QStringLiteral("load test master password"), index,
                      quint32(index * 7919 + option(args, "--seed", "1").toUInt() + quint32(::getpid())));
    if (mode == "check")
        return checkMode(computer, email);
    RequestClock clock;
    if (!computer.signIn(args.contains("--create"))) {
        say("FAILED sign-in");
        return 1;
    }
    say("SIGNED");
    if (mode == "pass" || mode == "write")
        return busyMode(computer, mode == "pass");
    return loadMode(computer, args, clock);
}

int fleetProgramMain(int argc, char** argv, int (*harnessMain)(const QStringList& args)) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.contains("--computer")) {
        quietOffscreen();
        initSqlite();
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
        return computerMain(args);
    }
    QCoreApplication app(argc, argv);
    return harnessMain(args);
}

} // namespace sorvel::bench::load
