#pragma once

#include "Preferences.h"
#include "SessionState.h"
#include "SyncHooks.h"
#include "VaultDatabase.h"

#include <QCoroTask>
#include <QFile>
#include <QList>
#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include <sched.h>

namespace sorvel::bench {

// Runs a task to its end (benchmarks stop at the first failure anyway).
template <typename T> T run(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<void> task) {
    QCoro::waitFor(std::move(task));
}

// The value below which a share p of the values lie (0.5: the median).
inline double percentile(QList<double> values, double p) {
    std::sort(values.begin(), values.end());
    const qsizetype i = std::min<qsizetype>(values.size() - 1, qsizetype(p * values.size()));
    return values.at(i);
}
inline double median(QList<double> values) {
    return percentile(std::move(values), 0.5);
}

// A memory figure of a process ("self" or a pid) in MB, from /proc: VmRSS
// (resident now) or VmHWM (the peak since start or resetPeakMemory).
inline double memoryMb(const QString& process, const char* field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}
inline void resetPeakMemory(const QString& process) {
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(process));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Resident memory of this process in MB, from /proc.
inline double residentMb() {
    return memoryMb(QStringLiteral("self"), "VmRSS");
}

// Never the real home: data, preferences, documents and scratch files go to
// the throw-away folder.
inline void keepOutOfHome(const QTemporaryDir& scratch) {
    const QByteArray root = QFile::encodeName(scratch.path());
    qputenv("HOME", root);
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("TMPDIR", root);
}

// Before the application object: offscreen unless a display is asked for, and
// no debug or info lines between the figures.
inline void quietOffscreen() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
}

// Keeps every thread of the process on one processor. The work measured runs
// on the database worker and its floor on the main thread; on a machine whose
// processors are not equally fast (a virtual machine sharing its cores: here
// one ran 55 % slower than the other), that compared the processors rather
// than the code. Ratios are taken on one processor; the times are that one's.
inline void onOneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        std::fprintf(stderr, "could not keep the benchmark on one processor\n");
}

// SQLite in the mode start-up sets: each connection is used on one worker only.
inline bool initSqlite() {
    return sqlite3_config(SQLITE_CONFIG_MULTITHREAD) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;
}

// Signs a made-up user in and opens its vault; sync requests are swallowed,
// since benchmarks run without a service.
inline void openBenchVault(const QString& email) {
    app::SessionState::instance().currentUser =
        app::CurrentUser{email, QStringLiteral("a long enough master password"), QString()};
    app::preferences().setValue(QStringLiteral("username"), email);
    run(storage::VaultDatabase::openVault());
    storage::SyncHooks::install([] {}, [](const QStringList&) {});
}

} // namespace sorvel::bench
