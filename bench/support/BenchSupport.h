#pragma once

#include <QCoroTask>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <algorithm>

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

// Resident memory of this process in MB, from /proc.
inline double residentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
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

} // namespace sorvel::bench
