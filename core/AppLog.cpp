#include "AppLog.h"
#include "PrivateFiles.h"

#include "protocol/LogText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <chrono>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcLog, "sorvel.app")

QString twoDigits(int v) {
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// Reads a whole decimal number the way the clean-up expects: optional sign,
// digits only.
std::optional<int> wholeNumber(const QString& text) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}
} // namespace

QString AppLog::logFolder() {
    const QString folder = PrivateFiles::dataFolder() + QStringLiteral("/log/");
    PrivateFiles::makeFolder(folder);
    return folder;
}

QString AppLog::fileNameFor(const QDate& day) {
    return QString::number(day.year()) + QLatin1Char('-') + twoDigits(day.month()) + QLatin1Char('-') +
           twoDigits(day.day()) + QStringLiteral(".txt");
}

QString AppLog::formatTimestamp(const QDateTime& local, int microsWithinMilli) {
    QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (microsWithinMilli != 0)
        text += QStringLiteral("%1").arg(microsWithinMilli, 3, 10, QLatin1Char('0'));
    return text;
}

bool AppLog::writeLog(const QString& tag, const std::optional<QString>& message) {
    if (!message)
        return false;
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(sinceEpoch / 1000);
    const QString path = logFolder() + fileNameFor(now.date());
    // Tags and messages may quote the service; escaped, they cannot forge a line.
    const QByteArray said = (tag + QStringLiteral("] ") + *message).toUtf8();
    const QString line = formatTimestamp(now, int(sinceEpoch % 1000)) + QStringLiteral(" - [") +
                         QString::fromStdString(protocol::escapeControlCharacters(said.toStdString())) +
                         QLatin1Char('\n');

    QFile file(path);
    // Created readable by the user only; the lines may quote the service.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, QFile::ReadOwner | QFile::WriteOwner)) {
        qCWarning(lcLog) << "log line dropped:" << file.errorString();
        return false;
    }
    const QByteArray bytes = line.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        qCWarning(lcLog) << "log line dropped:" << file.errorString();
        return false;
    }
    return true;
}

void AppLog::purgeOldLogs(const QDateTime& now) {
    const QDir folder(logFolder());
    const auto entries = folder.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        QString name = entry.filePath().section(QLatin1Char('/'), -1);
        name.remove(QStringLiteral(".txt"));
        const QStringList parts = name.split(QLatin1Char('-'));
        if (parts.size() < 3)
            continue;
        const auto year = wholeNumber(parts[0]);
        const auto month = wholeNumber(parts[1]);
        const auto day = wholeNumber(parts[2]);
        if (!year || !month || !day) {
            qCWarning(lcLog) << "log clean-up stopped at" << entry.fileName();
            return;
        }
        // Out-of-range months and days carry over, as a calendar would.
        const QDate date = QDate(*year, 1, 1).addMonths(*month - 1).addDays(*day - 1);
        if (!date.isValid())
            continue;
        // Counted in calendar days: a day that is 23 or 25 hours long (a
        // daylight-saving change) still counts as one.
        const qint64 ageDays = date.daysTo(now.date());
        if (ageDays < 8)
            continue;
        // Only plain files are removed; a folder someone put here is left alone.
        if (entry.isFile() || entry.isSymLink())
            QFile::remove(entry.filePath());
    }
}

} // namespace sorvel::app
