/*
 * Checks the daily log files: the form of a line, the escaping of control characters, file modes,
 * failed writes and the removal of old files by the date in their name. Each test starts with the
 * log folder removed, so file lists and line counts can be compared exactly. The folder is the one
 * AppLog::logFolder() returns, and whatever it holds is deleted. The time zone is set once, before
 * dates are used, because the purge tests depend on known clock changes.
 */
#include "AppLog.h"
#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <ctime>

#include <sys/stat.h>

using namespace sorvel::app;

class AppLogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void timestampFormat_data();
    void timestampFormat();
    void writesLineToTodaysFile();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void logsArePrivate();
    void nothingWithoutMessage();
    void unwritableFolderDropsLine();
    void purgesByAge();
    void purgesByCalendarDaysAcrossClockChanges_data();
    void purgesByCalendarDaysAcrossClockChanges();
    void badNameStopsCleanupWithoutCrash();

private:
    // The file is created now, so only the date in its name can make the purge take it for an old
    // one. The name is appended directly, so logFolder() has to end in a separator.
    static void touch(const QString& name) {
        QFile f(AppLog::logFolder() + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Sorted by name, so that comparisons do not depend on the order in which the file system
    // lists entries.
    static QStringList files() { return QDir(AppLog::logFolder()).entryList(QDir::Files, QDir::Name); }
};

void AppLogTest::initTestCase() {
    // Central European rules, spelled out so that no time-zone database is needed:
    // clocks go forward on 31 March 2024 and back on 27 October 2024.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // Makes the C library read TZ again; it may already have taken the machine's own zone.
    tzset();
}

void AppLogTest::init() {
    // Runs before every test. Tests that begin with touch() need logFolder() to bring the folder
    // back, since QFile::open does not create directories.
    QDir(AppLog::logFolder()).removeRecursively();
}

void AppLogTest::timestampFormat_data() {
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("micros");
    QTest::addColumn<QString>("expected");
    QTest::newRow("micro digits") << 123 << 456 << "2023-12-14 09:05:07.123456";
    QTest::newRow("whole ms") << 123 << 0 << "2023-12-14 09:05:07.123";
    QTest::newRow("zero ms") << 0 << 0 << "2023-12-14 09:05:07.000";
    // Both parts are padded to three digits: 0 ms and 7 micros give .000007. With 0 micros the
    // last three digits are left out altogether.
    QTest::newRow("small micros") << 0 << 7 << "2023-12-14 09:05:07.000007";
}

void AppLogTest::timestampFormat() {
    QFETCH(int, ms);
    QFETCH(int, micros);
    QFETCH(QString, expected);
    const QDateTime t(QDate(2023, 12, 14), QTime(9, 5, 7, ms));
    // The microseconds go in separately because QTime holds nothing finer than milliseconds.
    QCOMPARE(AppLog::formatTimestamp(t, micros), expected);
    QCOMPARE(AppLog::fileNameFor(t.date()), QStringLiteral("2023-12-14.txt"));
}

void AppLogTest::writesLineToTodaysFile() {
    QVERIFY(AppLog::writeLog("sync error", QStringLiteral("Exception: 走る")));
    QVERIFY(AppLog::writeLog("Login", QStringLiteral("second")));
    QFile f(AppLog::logFolder() + AppLog::fileNameFor(QDate::currentDate()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // Both lines end in a line feed, so the split gives two lines and an empty rest. It also shows
    // that the second call appends to the file.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[2].isEmpty());
    // The three microsecond digits are optional, since the clock may stand at a whole millisecond.
    const QRegularExpression shape(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})? - \[sync error\] Exception: 走る$)");
    QVERIFY2(shape.match(lines[0]).hasMatch(), qPrintable(lines[0]));
    QVERIFY(lines[1].endsWith(" - [Login] second"));
}

void AppLogTest::controlCharactersAreEscaped_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    // The line feed is written as a backslash and an n, so text after it cannot pass for a log
    // entry of its own.
    QTest::newRow("forged line") << "bad\n2024-01-01 00:00:00.000 - [Login] forged"
                                 << "bad\\n2024-01-01 00:00:00.000 - [Login] forged";
    QTest::newRow("carriage return") << "a\r\nb"
                                     << "a\\r\\nb";
    // Control characters without a short form become \x and two upper-case hex digits: a tab is
    // written as \x09, an escape as \x1B.
    QTest::newRow("tab, escape, delete") << "a\tb\x1b[2Jc\x7f"
                                         << "a\\x09b\\x1B[2Jc\\x7F";
    QTest::newRow("other scripts") << "走る é"
                                   << "走る é";
}

void AppLogTest::controlCharactersAreEscaped() {
    QFETCH(QString, message);
    QFETCH(QString, written);
    // The category holds a line feed too, because it is escaped like the message.
    QVERIFY(AppLog::writeLog("Http\nError", message));
    QFile f(AppLog::logFolder() + AppLog::fileNameFor(QDate::currentDate()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].endsWith(" - [Http\\nError] " + written), qPrintable(lines[0]));
}

namespace {
// Permission bits of the path itself, not of a link's target. The -1 for a failed lstat equals no
// expected mode, so a path that does not exist fails the comparison.
int mode(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}
} // namespace

void AppLogTest::logsArePrivate() {
    // With this mask, plain creation would give folders 0755 and files 0644, so the 0700 and 0600
    // checked below must be set by the code itself.
    const mode_t previous = ::umask(022);
    QVERIFY(AppLog::writeLog("Login", QStringLiteral("private")));
    QCOMPARE(mode(PrivateFiles::dataFolder()), 0700);
    QCOMPARE(mode(AppLog::logFolder()), 0700);
    QCOMPARE(mode(AppLog::logFolder() + AppLog::fileNameFor(QDate::currentDate())), 0600);

    // What an older version left open is closed at start; links are not followed.
    const QString data = PrivateFiles::dataFolder();
    QVERIFY(QDir().mkpath(data + "/databases/old"));
    touch("2024-01-01.txt");
    QFile outside(QDir::tempPath() + "/outside.txt");
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.close();
    QVERIFY(QFile::link(outside.fileName(), data + "/link.txt"));
    const QStringList loose{data,
                            data + "/databases",
                            data + "/databases/old",
                            AppLog::logFolder(),
                            AppLog::logFolder() + "2024-01-01.txt",
                            outside.fileName()};
    // Qt's flags use one hex digit each for owner, current user, group and others, so 0x7555 gives
    // mode 0755 and 0x6444 gives 0644.
    for (const QString& path : loose)
        QVERIFY(QFile::setPermissions(path, QFileInfo(path).isDir() ? QFile::Permissions(0x7555)
                                                                    : QFile::Permissions(0x6444)));
    PrivateFiles::tightenDataFolder();
    for (const QString& path : loose.mid(0, 5))
        QVERIFY2(mode(path) == (QFileInfo(path).isDir() ? 0700 : 0600), qPrintable(path));
    // Still the mode set in the loop above: tightening the folder that holds the link did not
    // reach the link's target.
    QCOMPARE(mode(outside.fileName()), 0644);
    // init() clears only the log folder. A link left here would make QFile::link fail in the next
    // run, as it does not replace an existing name.
    QFile::remove(data + "/link.txt");
    ::umask(previous);
}

void AppLogTest::nothingWithoutMessage() {
    QVERIFY(!AppLog::writeLog("Login", std::nullopt));
    QVERIFY(files().isEmpty());
}

void AppLogTest::unwritableFolderDropsLine() {
    // Today's file is a folder: the line cannot be written and is dropped.
    QDir().mkpath(AppLog::logFolder() + AppLog::fileNameFor(QDate::currentDate()));
    QVERIFY(!AppLog::writeLog("Login", QStringLiteral("lost")));
}

void AppLogTest::purgesByAge() {
    const QDateTime now(QDate(2024, 3, 10), QTime(23, 30));
    // Counted from 10 March, the names are 1, 2, 3 and 10 March. The file exactly seven days old
    // stays; those of eight and nine days go.
    for (int daysAgo : {9, 8, 7, 0})
        touch(AppLog::fileNameFor(now.date().addDays(-daysAgo)));
    touch("notes.txt");      // no "-": kept whatever its age
    touch("2024-02-31.txt"); // carries over to 2 March: eight days old
    touch("2024-3.txt");     // two parts: skipped
    AppLog::purgeOldLogs(now);
    QCOMPARE(files(), QStringList({"2024-03-03.txt", "2024-03-10.txt", "2024-3.txt", "notes.txt"}));
}

void AppLogTest::purgesByCalendarDaysAcrossClockChanges_data() {
    QTest::addColumn<QDateTime>("now");
    // Half an hour after midnight, the week after the clocks went forward:
    // the last seven days were an hour short.
    QTest::newRow("spring") << QDateTime(QDate(2024, 4, 7), QTime(0, 30));
    // Half an hour before midnight, the week after they went back: an hour long.
    QTest::newRow("autumn") << QDateTime(QDate(2024, 11, 2), QTime(23, 30));
}

void AppLogTest::purgesByCalendarDaysAcrossClockChanges() {
    QFETCH(QDateTime, now);
    for (int daysAgo : {8, 7})
        touch(AppLog::fileNameFor(now.date().addDays(-daysAgo)));
    AppLog::purgeOldLogs(now);
    QCOMPARE(files(), QStringList{AppLog::fileNameFor(now.date().addDays(-7))});
}

void AppLogTest::badNameStopsCleanupWithoutCrash() {
    const QDateTime now(QDate(2024, 3, 10), QTime(12, 0));
    touch("2000-01-01.txt");
    // Three parts, but the month is no number: this ends the cleanup, whereas a name with two
    // parts, such as 2024-3.txt, is merely skipped.
    touch("2000-xx-01.txt");
    touch("2001-01-01.txt"); // after the bad name in listing order: kept until next run
    AppLog::purgeOldLogs(now);
    QCOMPARE(files(), QStringList({"2000-xx-01.txt", "2001-01-01.txt"}));
}

QTEST_GUILESS_MAIN(AppLogTest)
#include "AppLogTest.moc"
