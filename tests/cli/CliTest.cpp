/*
 * Runs sorvel-cli as a child process against a service process started for the tests, and checks
 * exit codes, both output streams and the files left in the data folders. Each data folder under
 * one temporary directory plays a separate computer, while the service carries rows and
 * attachments between those signed in to the same account. Folder "a" is signed in once at the
 * start and reused by several tests, so Qt Test's running order, which is the order of
 * declaration, matters: the export comparison needs the item added earlier. Two tests also open a
 * vault inside this process, to compare an export and to damage rows.
 */
#include "../storage/TestSupport.h"
#include "../support/ServiceProcess.h"
#include "CliRun.h"

#include "CsvExport.h"
#include "OneTimeCode.h"
#include "SessionState.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace sorvel;
using sorvel::storage::test::await;
using namespace Qt::StringLiterals;

namespace {

// The account that folders "a" and "b" sign in to. Tests that count rows or set up their own
// history create accounts with other addresses, so that a sync does not bring these rows in.
const QString kEmail = QStringLiteral("cli-user@example.com");
// Shared by all accounts created here, because runAs sends it each time. It is also the text
// searched for in the program's command line and in the bytes of the data folders.
const QString kMaster = QStringLiteral("Cli master 7731!");

using Outcome = test::CliOutcome;
using test::cliPath;
using test::m4aBytes;
using test::pngBytes;

// Every file of a data folder's vault, names and bytes: equal before and
// after means nothing was written.
QByteArray vaultFiles(const QString& dataDir) {
    // Stays empty when the directory does not exist. The iterator does not go into subdirectories,
    // so only files directly in the databases directory count.
    QByteArray all;
    QDirIterator files(dataDir + QStringLiteral("/data/Sorvel/databases"), QDir::Files);
    while (files.hasNext()) {
        QFile f(files.next());
        if (f.open(QIODevice::ReadOnly))
            all += f.fileName().toUtf8() + f.readAll();
    }
    return all;
}

} // namespace

// Qt Test calls the private slots in the order they are declared, with initTestCase before the
// rest. A slot that reads folder "a" sees what earlier slots left there, so a new test that needs
// exact rows or default settings should sign in to an account and a folder of its own.
class CliTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs none of the test functions when this one fails, so they can rely on the
    // service, the account and folder "a" being there.
    void initTestCase();
    void usageAndHelp_data();
    void usageAndHelp();
    void itemsTravelToASecondComputer();
    void commandsOnOneVault();
    void exportIsTheWindowsExport();
    void wrongPasswordOrNobodyWritesNothing();
    void unreachableServiceExitsFour();
    void twoProcessesShareTheVault();
    void refusesADataFolderOthersCanChange();
    void unreadableRowsAreListedAndCounted();
    void guardsOfThisComputer();
    void importShowsThenAdds();
    void historyListsAndRestores();

private:
    // Sends no master password unless the caller puts one into args or input. An empty dataDir
    // leaves out --data-dir, and an empty serviceUrl means the service started for the tests.
    Outcome run(const QString& dataDir, const QStringList& args, const QByteArray& input = {},
                const QString& serviceUrl = {});
    // With the master password on the first line of standard input.
    Outcome runAs(const QString& dataDir, const QStringList& args, const QByteArray& moreInput = {}) {
        // The option goes before the command words. The line end closes the password, so moreInput
        // starts on the second line, where a command with --password-stdin finds the item's
        // password.
        return run(dataDir, QStringList{QStringLiteral("--master-password-stdin")} + args,
                   kMaster.toUtf8() + '\n' + moreInput);
    }
    // Only builds a path under the temporary directory and creates nothing. It serves for data
    // folders as well as for single files such as pictures and exports.
    QString dir(const QString& name) const { return root_.filePath(name); }

    // One process for the whole run, so accounts and rows sent by one test are still at the
    // service when the next one starts.
    test::ServiceProcess service_;
    QTemporaryDir root_;
};

Outcome CliTest::run(const QString& dataDir, const QStringList& args, const QByteArray& input,
                     const QString& serviceUrl) {
    // cliEnvironment takes SORVEL_MASTER_PASSWORD out of the child's environment, so a value set
    // in the developer's shell cannot make a run succeed that should lack a password.
    return test::runCli(serviceUrl.isEmpty() ? service_.url() : serviceUrl, dataDir, args, input);
}

void CliTest::initTestCase() {
    storage::test::initStorageTests();
    QVERIFY(root_.isValid());
    QVERIFY(QFile::exists(cliPath()));
    QVERIFY(service_.start());
    // The account has to exist before folder "a" can sign in to it, so the order of these two runs
    // is fixed. Standard error goes into the failure message, as the exit code alone would not
    // tell the reason.
    const Outcome created = runAs({}, {"account", "create", kEmail, "--hint", "the usual"});
    QVERIFY2(created.code == 0, created.err.constData());
    const Outcome signedIn = runAs(dir("a"), {"sign-in", kEmail});
    QVERIFY2(signedIn.code == 0, signedIn.err.constData());
}

// Each row holds the arguments, the expected exit code and a text that must appear in the output.
// Wrong usage gives 2 and a request for help gives 0, even where the command would otherwise need
// an argument or the master password.
void CliTest::usageAndHelp_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no command") << QStringList{} << 2 << "Usage: sorvel-cli";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Exit codes: 0 success";
    QTest::newRow("command help") << QStringList{"item", "add", "--help"} << 0
                                  << "Needs the master password.";
    QTest::newRow("strength help") << QStringList{"strength", "-h"} << 0 << "Needs no master password.";
    QTest::newRow("unknown command") << QStringList{"fly"} << 2 << "unknown command fly";
    QTest::newRow("unknown subcommand") << QStringList{"item", "fly"} << 2 << "unknown item command fly";
    QTest::newRow("unknown option") << QStringList{"--loud", "status"} << 2 << "unknown option --loud";
    QTest::newRow("missing id") << QStringList{"item", "show"} << 2 << "item show needs ID";
    QTest::newRow("extra word") << QStringList{"status", "now"} << 2 << "status does not take now";
    QTest::newRow("foreign option") << QStringList{"item", "show", "1", "--title", "x"} << 2
                                    << "item show does not take --title";
    QTest::newRow("add without title")
        << QStringList{"item", "add", "--folder", "none"} << 2 << "needs --folder and --title";
    QTest::newRow("image both ways") << QStringList{"item", "edit", "1", "--image", "a.png", "--no-image"}
                                     << 2 << "do not go together";
    QTest::newRow("value missing") << QStringList{"folder", "add", "x", "--color"} << 2
                                   << "--color needs a value";
    // The command itself is complete here. It fails because neither --master-password-stdin nor
    // the environment variable supplies the password, and that also counts as wrong usage with
    // code 2.
    QTest::newRow("no password source") << QStringList{"status"} << 2 << "the master password is needed";
}

void CliTest::usageAndHelp() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, shown);
    const Outcome o = run(dir("a"), args);
    QCOMPARE(o.code, code);
    // Both streams are joined, so a row need not say which of them carries its text.
    QVERIFY2((o.out + o.err).contains(shown.toUtf8()), (o.out + o.err).constData());
    // Rows with code 2 must also print the usage on standard error, except the two that begin with
    // "status". value(0) gives an empty string for the row without arguments, where indexing the
    // empty list would be invalid, so that row is checked too.
    if (code == 2 && args.value(0) != u"status")
        QVERIFY2(o.err.contains("Usage: sorvel-cli"), o.err.constData());
}

// Adds a folder and an item with both attachments in folder "a", syncs, signs folder "b" in to the
// same account and compares what arrived. The item's texts hold a comma, quotes and a line break,
// which a careless step on the way would alter.
void CliTest::itemsTravelToASecondComputer() {
    QFile image(dir("pic.png")), audio(dir("note.m4a"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(pngBytes()) > 0);
    QVERIFY(audio.open(QIODevice::WriteOnly) && audio.write(m4aBytes()) > 0);
    image.close();
    audio.close();

    // The colour is given in lower case on purpose: the second computer is later expected to list
    // it as FF5722.
    const Outcome folder =
        runAs(dir("a"), {"--json", "folder", "add", "Travel", "--color", "ff5722", "--icon", "T"});
    QCOMPARE(folder.code, 0);
    const QString folderId = QString::number(folder.json()["id"].toInteger());
    // The master password on the first line, the item's on the second.
    const Outcome added =
        runAs(dir("a"),
              {"--json", "item", "add", "--folder", folderId, "--title", "Rail, \"night\"", "--login",
               "traveller", "--password-stdin", "--url", "https://rail.example.com", "--other1",
               "seat 42\nwindow", "--image", dir("pic.png"), "--audio", dir("note.m4a")},
              "p@ss,word\n");
    QVERIFY2(added.code == 0, added.err.constData());
    const QString id = QString::number(added.json()["id"].toInteger());
    // The answer to an add describes the new item but must not repeat its password, since such
    // output easily ends up in logs.
    QVERIFY(!added.json().toObject().contains("password"));
    // Folder "b" receives only what the service holds, so the item has to be sent before that
    // folder signs in.
    const Outcome synced = runAs(dir("a"), {"sync"});
    QVERIFY2(synced.code == 0, synced.err.constData());

    // The second computer's preferences were left by a version that named no
    // organisation: they move to their place once, its own id with them.
    const QString oldPlace = dir("b") + QStringLiteral("/config/Unknown Organization/Sorvel.conf");
    // Made without braces because the preferences file is later compared with this exact text.
    const QString secondId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The temporary QSettings writes its file when it is destroyed at the end of this statement,
    // so the old preferences are on disk before the program starts.
    QSettings(oldPlace, QSettings::IniFormat).setValue(QStringLiteral("deviceId"), secondId);
    const Outcome second = runAs(dir("b"), {"sign-in", kEmail});
    QVERIFY2(second.code == 0, second.err.constData());
    QVERIFY(!QFile::exists(oldPlace));
    const QJsonObject here = runAs(dir("a"), {"--json", "item", "show", id, "--reveal"}).json().toObject();
    const QJsonArray there = runAs(dir("b"), {"--json", "item", "list", "--search", "Rail"}).json().toArray();
    QCOMPARE(there.size(), 1);
    // Row ids belong to one database, so the item's id is looked up again in the second vault. The
    // fields compared below include the guid but not the id.
    const QString thereId = QString::number(there[0]["id"].toInteger());
    QJsonObject copy = runAs(dir("b"), {"--json", "item", "show", thereId, "--reveal"}).json().toObject();
    QCOMPARE(copy["password"].toString(), QStringLiteral("p@ss,word"));
    QCOMPARE(copy["other1"].toString(), QStringLiteral("seat 42\nwindow"));
    // Both sides are read with --reveal, so the passwords are compared in clear and not as two
    // equal rows of stars. The key doubles as the failure message and names the field that
    // differs.
    for (const char* key : {"guid", "title", "login", "password", "url", "other1", "other2", "other3",
                            "status", "color", "icon", "hasImage", "hasAudio", "lastUpdate"})
        QVERIFY2(copy[key] == here[key], key);
    // Without --output the attachment goes to standard output and must match byte for byte. A PNG
    // holds zero bytes and line ends, so handling it as text would show up here.
    QCOMPARE(run(dir("b"), {"--master-password-stdin", "item", "attachment", thereId, "image"},
                 kMaster.toUtf8() + '\n')
                 .out,
             pngBytes());
    QVERIFY(runAs(dir("b"), {"item", "attachment", thereId, "audio", "--output", dir("back.m4a")}).code == 0);
    QFile back(dir("back.m4a"));
    QVERIFY(back.open(QIODevice::ReadOnly));
    QCOMPARE(back.readAll(), m4aBytes());
    // On Unix, Qt reports the current user's rights in the User flags besides those of the owner.
    // With these masked out, exactly read and write for the owner must remain; a group or other
    // bit would make the comparison fail.
    QCOMPARE(back.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Each data folder is a computer of its own to the service, not this machine.
    auto deviceOf = [this](const QString& name) {
        return QSettings(dir(name) + QStringLiteral("/config/Sorvel/Sorvel.conf"), QSettings::IniFormat)
            .value(QStringLiteral("deviceId"))
            .toString();
    };
    // Checked first, because two missing ids would both read as empty strings, and the comparison
    // below should rest on real ones.
    QVERIFY(!deviceOf("a").isEmpty());
    QCOMPARE(deviceOf("b"), secondId);
    QVERIFY(deviceOf("a") != deviceOf("b"));
    const QJsonArray folders = runAs(dir("b"), {"--json", "folder", "list"}).json().toArray();
    // Searches the whole list because it also holds entries other than the new folder. Name,
    // colour and icon must match on the same entry.
    QVERIFY(std::any_of(folders.begin(), folders.end(), [](const QJsonValue& f) {
        return f["name"] == QStringLiteral("Travel") && f["color"] == QStringLiteral("FF5722") &&
               f["icon"] == "T";
    }));

    // The master password is never on a command line, and no file holds it in clear.
    QProcess waiting;
    // Started directly and not through runCli, which would wait for the end. With its input still
    // open the program waits for the password line, and that leaves time to look at the running
    // process.
    waiting.start(cliPath(), {"--data-dir", dir("a"), "--master-password-stdin", "status"});
    QVERIFY(waiting.waitForStarted());
    // On Linux this file holds the arguments the process was started with, and it can be read only
    // while the process exists. The password is therefore written after the check.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(waiting.processId()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    QVERIFY(!cmdline.readAll().contains(kMaster.toUtf8()));
    waiting.write(kMaster.toUtf8() + '\n');
    waiting.closeWriteChannel();
    QVERIFY(waiting.waitForFinished(30000));
    QCOMPARE(waiting.exitCode(), 0);
    for (const QString& d : {dir("a"), dir("b")}) {
        // Hidden files and subdirectories are included, so preferences, databases and leftovers
        // are all searched. Both the master password and the item's password are looked for as
        // plain UTF-8 bytes.
        QDirIterator files(d, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile f(files.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            QVERIFY2(!bytes.contains(kMaster.toUtf8()), qPrintable(f.fileName()));
            QVERIFY2(!bytes.contains("p@ss,word"), qPrintable(f.fileName()));
        }
    }
}

void CliTest::commandsOnOneVault() {
    // An account of its own, so that no other test's rows arrive here.
    const QString d = dir("c");
    const QString email = QStringLiteral("cli-commands@example.com");
    QCOMPARE(runAs({}, {"account", "create", email, "--hint", "the usual"}).code, 0);
    QCOMPARE(runAs(d, {"sign-in", email}).code, 0);
    // Without --json an add prints just the new row's id and a line end, which is trimmed off so
    // that the id can be an argument of later commands.
    auto idOf = [](const Outcome& o) {
        return o.out.trimmed();
    };
    const QString one = QString::fromUtf8(idOf(runAs(d, {"folder", "add", "One"})));
    const QString two = QString::fromUtf8(idOf(runAs(d, {"folder", "add", "Two"})));
    // A second folder of the same name is refused, and the complete message is compared, including
    // the program name in front.
    QCOMPARE(runAs(d, {"folder", "add", "One"}).err.trimmed(),
             QByteArray("sorvel-cli: The folder already exists."));
    const QString a = QString::fromUtf8(idOf(runAs(d, {"item", "add", "--folder", one, "--title", "Alpha"})));
    const QString b = QString::fromUtf8(idOf(runAs(d, {"item", "add", "--folder", one, "--title", "Beta"})));
    QVERIFY(!a.isEmpty() && !b.isEmpty() && a != b);

    // Takes a folder id or the word "trash", as --folder accepts both.
    auto titlesIn = [&](const QString& folder) {
        QStringList titles;
        for (const QJsonValue& v : runAs(d, {"--json", "item", "list", "--folder", folder}).json().toArray())
            titles << v["title"].toString();
        return titles;
    };
    const QString png = dir("c.png");
    QFile pngFile(png);
    QVERIFY(pngFile.open(QIODevice::WriteOnly) && pngFile.write(pngBytes()) > 0);
    pngFile.close();
    struct Step {
        QStringList args;
        int code;
        // An empty literal and {} differ here: "" makes an empty but non-null array, which demands
        // that nothing is printed, while {} makes a null one, which leaves standard output
        // unchecked.
        QByteArray out; // exact standard output, when not null
    };
    // The steps share one vault and depend on their order. Alpha moves to the second folder before
    // the first is deleted, and it cannot be deleted before it is in the trash. Code 1 stands for
    // a request that was understood but refused, such as trashing an item twice, and code 2 for
    // arguments that are wrong in themselves, such as the colour "blue".
    const QList<Step> steps{
        {{"item", "down", a}, 0, ""},
        {{"item", "get", a, "title"}, 0, "Alpha"},
        {{"item", "get", a, "secret"}, 2, {}},
        {{"item", "edit", a, "--login", "al", "--folder", two}, 0, ""},
        {{"item", "get", a, "login"}, 0, "al"},
        {{"item", "attachment", a, "image"}, 1, ""},
        {{"item", "totp", a}, 1, ""},
        {{"item", "edit", a, "--other2", "code: otpauth://totp/A?secret=MZXW6YTBOI&digits=7&period=5"}, 0, ""},
        {{"item", "edit", a, "--image", png}, 0, ""},
        {{"item", "attachment", a, "image"}, 0, pngBytes()},
        {{"item", "edit", a, "--no-image"}, 0, ""},
        {{"item", "attachment", a, "image"}, 1, ""},
        {{"item", "show", "999999"}, 1, ""},
        {{"item", "delete", a}, 1, ""},
        {{"item", "trash", a}, 0, ""},
        {{"item", "trash", a}, 1, ""},
        {{"item", "restore", a}, 0, ""},
        {{"item", "trash", b}, 0, ""},
        {{"item", "delete", b}, 0, ""},
        {{"item", "show", b}, 1, ""},
        {{"folder", "edit", two, "--name", "Second", "--color", "123abc"}, 0, ""},
        {{"folder", "edit", two, "--color", "blue"}, 2, ""},
        {{"folder", "edit", two, "--icon", "ab"}, 2, ""},
        {{"folder", "up", two}, 0, ""},
        {{"folder", "edit", "-1", "--name", "x"}, 1, ""},
        {{"setting", "get", "DefaultColor"}, 0, "42A5F5\n"},
        {{"setting", "set", "DefaultColor", "00ff00"}, 0, ""},
        {{"setting", "get", "DefaultColor"}, 0, "00FF00\n"},
        {{"setting", "get", "PasswordHint"}, 0, "the usual\n"},
        {{"setting", "get", "Password"}, 2, ""},
        {{"setting", "set", "Version", "9"}, 1, ""},
        {{"folder", "delete", one}, 0, ""},
        {{"item", "add", "--folder", one, "--title", "Gone"}, 1, ""},
    };
    for (const Step& step : steps) {
        const Outcome o = runAs(d, step.args);
        // The message carries the arguments, the code and standard error, because a loop over a
        // list gives no row name when a step fails.
        QVERIFY2(o.code == step.code,
                 qPrintable(step.args.join(u' ') + QStringLiteral(" gave ") + QString::number(o.code) +
                            QStringLiteral(": ") + QString::fromUtf8(o.err)));
        if (!step.out.isNull())
            QCOMPARE(o.out, step.out);
        // Each refusal, whatever its code, must name the program first and end at least one line
        // on standard error, so that scripts can tell who complained.
        if (o.code != 0)
            QVERIFY2(o.err.startsWith("sorvel-cli: ") && o.err.count('\n') >= 1, o.err.constData());
    }
    // Alpha was moved here, trashed and restored, so it must be back in its folder. Beta was
    // deleted from the trash, which leaves that empty.
    QCOMPARE(titlesIn(two), QStringList{"Alpha"});
    QCOMPARE(titlesIn("trash"), QStringList{});
    // The code of the key in the note, at the moment of the run, with no line end into a pipe.
    const auto key = passwords::OneTimeCode::parseUri(QStringLiteral("otpauth://totp/A?secret=MZXW6YTBOI&digits=7&period=5"));
    QVERIFY(key);
    // The key's period is 5 seconds, so the code may change while the program runs. The time is
    // taken on both sides and either code is accepted: a run from second 1003 to second 1006 spans
    // periods 200 and 201.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QByteArray code = runAs(d, {"item", "totp", a}).out;
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(code == passwords::OneTimeCode::codeAt(*key, before).toUtf8() ||
                 code == passwords::OneTimeCode::codeAt(*key, after).toUtf8(),
             code.constData());
    const QJsonArray folders = runAs(d, {"--json", "folder", "list"}).json().toArray();
    QStringList names;
    for (const QJsonValue& f : folders)
        names << f["name"].toString();
    // The pseudo-folders first; "Second" moved up and "One" is gone.
    QCOMPARE(names.mid(2), QStringList{"Second"});
    QCOMPARE(runAs(d, {"item", "list", "--search", "lph"}).out.count('\n'), 2); // header and Alpha
    // Across every folder, by title, login name or link, whatever the case and accents.
    QCOMPARE(runAs(d, {"item", "add", "--folder", "none", "--title", "Post", "--login", u"zoé@example.com"_s,
                       "--url", "https://mail.example"})
                 .code,
             0);
    // Joins each hit's title with the reason it matched, so one comparison covers the hits, their
    // reasons and their order.
    const auto found = [&](const QString& text) {
        QStringList out;
        for (const QJsonValue& v : runAs(d, {"--json", "search", text}).json().toArray())
            out << v["title"].toString() + u':' + v["match"].toString();
        return out;
    };
    QCOMPARE(found(QStringLiteral("ZOE")), QStringList{"Post:login"});
    QCOMPARE(found(QStringLiteral("MAIL.")), QStringList{"Post:link"});
    // A title that starts with the text comes before one that merely contains it, so Post precedes
    // Alpha although Alpha was added earlier. Post is listed once, with its title as the reason,
    // even though its login name and link contain a "p" too.
    QCOMPARE(found(QStringLiteral("p")), (QStringList{"Post:title start", "Alpha:title"}));
    QCOMPARE(runAs(d, {"search", "nothing like it"}).out.count('\n'), 1); // the header only
    // No step above ran sync by itself, yet the status must already show a time for the last one.
    const QJsonObject status = runAs(d, {"--json", "status"}).json().toObject();
    QCOMPARE(status["user"].toString(), email);
    QVERIFY(!status["lastSync"].isNull());

    // The password to judge comes from standard input, and the run needs neither a data folder nor
    // the master password. Score and colour are compared as exact text, so a change in the
    // calculation or its rounding shows here.
    QCOMPARE(run({}, {"strength"}, "hunter2\n").out, QByteArray("0.231475 red\n"));
    // A new password needs no vault, and a pipe gets it without a line end.
    const QByteArray made = run({}, {"generate", "--length", "32", "--no-symbols", "--avoid-ambiguous"}).out;
    // Exactly 32 bytes also proves that no line end was added.
    QCOMPARE(made.size(), 32);
    QVERIFY2(QRegularExpression(u"^[A-HJ-NP-Za-km-z2-9]{32}$"_s).match(QString::fromLatin1(made)).hasMatch(),
             made.constData());
    // Two runs with the same options must not give the same password.
    QVERIFY(run({}, {"generate"}).out != run({}, {"generate"}).out);
    const QByteArray phrase = run({}, {"generate", "--words", "6", "--separator", "_"}).out;
    // Six words need five separators, so this also shows that no word contains an underscore
    // itself.
    QCOMPARE(phrase.count('_'), 5);
    QVERIFY(!phrase.endsWith('\n'));
    // The numbers lie just outside the allowed ranges, 7 below the lowest length of 8 and 13 above
    // the most words, 12. With all four classes switched off there is nothing left to draw from.
    const std::pair<QStringList, QByteArray> refused[] = {
        {{"generate", "--length", "7"}, "from 8 to 128"},
        {{"generate", "--words", "13"}, "from 4 to 12"},
        {{"generate", "--no-upper", "--no-lower", "--no-digits", "--no-symbols"}, "at least one class"}};
    for (const auto& [args, message] : refused) {
        const Outcome o = run({}, args);
        QCOMPARE(o.code, 2);
        QVERIFY2(o.err.contains(message), o.err.constData());
    }

    // Texts of the vault reach the terminal with their control and bidirectional characters written
    // out: an escape sequence or a reversal of the line cannot act on it.
    const QString hostile = u"Evil\x1b[2J\u202Etxt.exe"_s;
    const QString evil =
        QString::fromUtf8(idOf(runAs(d, {"item", "add", "--folder", two, "--title", hostile})));
    // The list and the single item are separate outputs, so the raw escape character and the
    // reversal mark are looked for in both.
    for (const QStringList& args :
         {QStringList{"item", "list", "--folder", two}, QStringList{"item", "show", evil}}) {
        const Outcome shown = runAs(d, args);
        QCOMPARE(shown.code, 0);
        QVERIFY2(!shown.out.contains('\x1b') && !shown.out.contains("\u202E"), shown.out.constData());
    }
    // The characters must be shown as visible codes and not dropped, so that the user can see that
    // the title is odd. The doubled backslashes stand for single ones in the output.
    QVERIFY(runAs(d, {"item", "list", "--folder", two}).out.contains("Evil\\x1B[2J\\u202Etxt.exe"));

    // Sign-out leaves nothing of the account here, and needs no master password.
    const QString vault = status["vault"].toString();
    // The path came from the status while the account was still signed in. Checking that the file
    // exists first gives its absence after the sign-out a meaning.
    QVERIFY(QFile::exists(vault));
    QCOMPARE(run(d, {"sign-out"}).code, 0);
    QVERIFY(!QFile::exists(vault));
    // The password is right, but nobody is signed in any more, which gives code 3 here and for a
    // second sign-out.
    QCOMPARE(runAs(d, {"status"}).code, 3);
    QCOMPARE(run(d, {"sign-out"}).code, 3);
}

// Exports folder "a" once with the program and once through CsvExport in this process, then
// compares the bytes. It relies on the item that itemsTravelToASecondComputer added.
void CliTest::exportIsTheWindowsExport() {
    const QString d = dir("a");
    const QString file = dir("cli-export.csv");
    const Outcome o = runAs(d, {"export", "--output", file});
    QVERIFY2(o.code == 0, o.err.constData());
    QCOMPARE(o.out.trimmed(), file.toUtf8());
    QFile cli(file);
    QVERIFY(cli.open(QIODevice::ReadOnly));
    // The export holds passwords in clear, so neither the group nor other users may read it.
    QCOMPARE(cli.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());

    // The window's export of the same vault, in this process.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    // Points this process at the data directory that the program uses for the same folder, so that
    // both exports read one vault. It has to be set before the database is opened.
    qputenv("XDG_DATA_HOME", QFile::encodeName(d + QStringLiteral("/data")));
    // There is no sign-in in this process, so the session's user is filled in directly. The master
    // password is needed to decrypt the rows.
    app::SessionState::instance().currentUser = app::CurrentUser{kEmail, kMaster, QString()};
    const QString windowFile = await(storage::CsvExport::exportAllItems(dir("window-export.csv")));
    // The vault is closed and the worker left to finish before the user is cleared, so nothing
    // still runs with the session and later runs of the program find no connection held by this
    // process.
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    app::SessionState::instance().currentUser.reset();
    QFile window(windowFile);
    QVERIFY(window.open(QIODevice::ReadOnly));
    const QByteArray bytes = cli.readAll();
    // Without this check, two exports that both lost the rows would pass as equal.
    QVERIFY(bytes.contains("Rail"));
    QCOMPARE(bytes, window.readAll());
}

void CliTest::wrongPasswordOrNobodyWritesNothing() {
    const auto snapshot = [&] { return vaultFiles(dir("a")); };
    // Taken before the failed attempts. Each is followed by a new snapshot, so a file written
    // before the password was checked would be noticed.
    const QByteArray before = snapshot();
    const Outcome wrong =
        run(dir("a"), {"--master-password-stdin", "item", "add", "--folder", "none", "--title", "X"},
            "not the password\n");
    QCOMPARE(wrong.code, 3);
    QCOMPARE(wrong.err, QByteArray("sorvel-cli: wrong master password\n"));
    QCOMPARE(snapshot(), before);
    // Signing in again with a wrong password must leave the vault of the account already signed in
    // untouched.
    QCOMPARE(run(dir("a"), {"--master-password-stdin", "sign-in", kEmail}, "not the password\n").code, 3);
    QCOMPARE(snapshot(), before);
    QCOMPARE(runAs(dir("nobody"), {"item", "list"}).code, 3);
}

void CliTest::unreachableServiceExitsFour() {
    // Port 9 on loopback: nothing listens there.
    const QString nowhere = QStringLiteral("http://127.0.0.1:9/");
    // The vault and the password are fine, so the failure can only come from the connection, which
    // has a code of its own, 4.
    const Outcome sync = run(dir("a"), {"--master-password-stdin", "sync"}, kMaster.toUtf8() + '\n', nowhere);
    QCOMPARE(sync.code, 4);
    QVERIFY2(sync.err.contains("could not be reached"), sync.err.constData());
    // A first sign-in has no local data to fall back on, so it fails in the same way as the sync.
    QCOMPARE(
        run(dir("d"), {"--master-password-stdin", "sign-in", kEmail}, kMaster.toUtf8() + '\n', nowhere).code,
        4);
    // Local work goes on without the service.
    QCOMPARE(
        run(dir("a"), {"--master-password-stdin", "item", "list"}, kMaster.toUtf8() + '\n', nowhere).code, 0);
}

void CliTest::twoProcessesShareTheVault() {
    const QString d = dir("a");
    // Earlier tests left items in this folder, so the result is checked as a difference and not as
    // a fixed number.
    const qsizetype before = runAs(d, {"--json", "item", "list"}).json().toArray().size();
    QList<QProcess*> running;
    for (int i = 0; i < 4; ++i) {
        // The processes are started one after another without waiting, so that their writes to the
        // vault can overlap. Here the password comes from the environment variable, the source
        // that cliEnvironment removes for the other runs.
        auto* p = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SORVEL_MASTER_PASSWORD"), kMaster);
        p->setProcessEnvironment(env);
        p->start(cliPath(), {"--data-dir", d, "item", "add", "--folder", "none", "--title",
                             QStringLiteral("Parallel %1").arg(i)});
        running << p;
    }
    // All of them must have ended before the items are counted. A process that gave up on a locked
    // database would show as an exit code other than 0.
    for (QProcess* p : running) {
        QVERIFY(p->waitForFinished(60000));
        QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
    }
    // Exactly four more: no add may be lost or made twice when the writes meet.
    QCOMPARE(runAs(d, {"--json", "item", "list"}).json().toArray().size(), before + 4);
}

// A data folder, or anything in it, that another user owns or may write to is refused before
// anything is read from or written to it.
void CliTest::refusesADataFolderOthersCanChange() {
    const QString shared = dir("shared");
    QVERIFY(QDir().mkpath(shared + "/data"));
    // Adds write permission for other users and keeps the rest of the directory's permissions.
    QFile::setPermissions(shared + "/data", QFile::permissions(shared + "/data") | QFileDevice::WriteOther);
    // No password is given, which alone would give code 2. Getting 1 shows that the folder is
    // checked before the password is asked for.
    const Outcome planted = run(shared, {"status"});
    QCOMPARE(planted.code, 1);
    QVERIFY2(planted.err.contains("not yours alone"), planted.err.constData());
    QFile::setPermissions(shared + "/data",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // With the permissions back to the owner alone, the refusal must be gone. The run still lacks
    // a password, so only code 1 is ruled out.
    QVERIFY(run(shared, {"status"}).code != 1);
}


// A row that does not decrypt (written under another master password, or damaged) is listed as
// unreadable and counted on standard error; the listing, the export and the other rows go on, and
// nothing is saved over it.
void CliTest::unreadableRowsAreListedAndCounted() {
    const QString d = dir("u");
    const QString email = QStringLiteral("cli-unreadable@example.com");
    QCOMPARE(runAs({}, {"account", "create", email}).code, 0);
    QCOMPARE(runAs(d, {"sign-in", email}).code, 0);
    const QString folder = QString::fromUtf8(runAs(d, {"folder", "add", "Lost"}).out.trimmed());
    QCOMPARE(runAs(d, {"item", "add", "--folder", "none", "--title", "Kept"}).code, 0);
    // The id is kept because the row is damaged directly in the database further down, and the
    // edit at the end needs it too.
    const QString damaged =
        QString::fromUtf8(runAs(d, {"item", "add", "--folder", "none", "--title", "Damaged"}).out.trimmed());

    qputenv("XDG_DATA_HOME", QFile::encodeName(d + QStringLiteral("/data")));
    app::SessionState::instance().currentUser = app::CurrentUser{email, kMaster, QString()};
    auto db = await(storage::VaultDatabase::database());
    // Replaces only the login name with a text that does not decrypt. That is enough for the whole
    // item to count as unreadable, so its intact title is not listed either.
    await(db->execute(QStringLiteral("update PassItem set PassItemLoginName = 'AAAA' where PassItemID = ?"),
                      {damaged.toLongLong()}));
    await(db->execute(QStringLiteral("update PassClass set PassClassName = 'AAAA' where PassClassID = ?"),
                      {folder.toLongLong()}));
    // The changes were made by this process, so its connection is closed and the worker finished
    // before the program opens the same vault.
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    app::SessionState::instance().currentUser.reset();

    const Outcome items = runAs(d, {"item", "list"});
    QVERIFY2(items.code == 0, items.err.constData());
    // The damaged row keeps its place in the list under a substitute text, so the user sees that
    // something is there.
    QVERIFY(items.out.contains("Kept") && items.out.contains("(unreadable)") && !items.out.contains("Damaged"));
    QVERIFY2(items.err.contains("1 items could not be decrypted"), items.err.constData());
    const Outcome folders = runAs(d, {"--json", "folder", "list"});
    QCOMPARE(folders.code, 0);
    int unreadable = 0;
    // Counts the entries flagged as unreadable. Just one is expected, so the readable entries must
    // not carry the flag as true.
    for (const QJsonValue& v : folders.json().toArray())
        unreadable += v["unreadable"].toBool() ? 1 : 0;
    QCOMPARE(unreadable, 1);
    QVERIFY(folders.err.contains("1 folders could not be decrypted"));

    // The export succeeds without the damaged item and says so on standard error, so a script that
    // looks only at the exit code does not learn that a row is absent.
    const QString file = dir("u-export.csv");
    const Outcome exported = runAs(d, {"export", "--output", file});
    QVERIFY2(exported.code == 0, exported.err.constData());
    QVERIFY(exported.err.contains("1 items could not be decrypted"));
    QFile csv(file);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QByteArray text = csv.readAll();
    QVERIFY(text.contains("Kept") && !text.contains("Damaged"));

    // An edit would write empty texts over the ones it could not read.
    const Outcome edit = runAs(d, {"item", "edit", damaged, "--url", "https://example.org"});
    // The edit names only the link, but it must still be refused, as saving the item would also
    // replace the fields that could not be read.
    QVERIFY(edit.code != 0);
    QVERIFY2(edit.err.contains("cannot be decrypted"), edit.err.constData());
}

// This computer's guards: read and written with validation, behind the master password.
void CliTest::guardsOfThisComputer() {
    const QString d = dir("a");
    struct Case {
        QString name;
        QString value;
        int code;
        QString after; // what get prints then
    };
    // The cases run in order, and a refused value must leave the earlier one in place: "off"
    // stores 0 for clipboardClearSeconds, then 5 and 301 are rejected with code 2 and the setting
    // still reads 0.
    const QList<Case> cases{
        {"clipboardClearSeconds", "45", 0, "45"},     {"clipboardClearSeconds", "off", 0, "0"},
        {"clipboardClearSeconds", "5", 2, "0"},       {"clipboardClearSeconds", "301", 2, "0"},
        {"idleLockMinutes", "240", 0, "240"},         {"idleLockMinutes", "0", 0, "0"},
        {"idleLockMinutes", "ten", 2, "0"},           {"lockWithSession", "off", 0, "off"},
        {"lockWithSession", "maybe", 2, "off"},       {"offlineUnlock", "on", 0, "on"},
    };
    // Reads the defaults before the loop changes them. No earlier test may set these two in folder
    // "a".
    QCOMPARE(runAs(d, {"setting", "get", "idleLockMinutes"}).out.trimmed(), QByteArray("15"));
    QCOMPARE(runAs(d, {"setting", "get", "offlineUnlock"}).out.trimmed(), QByteArray("off"));
    for (const Case& c : cases) {
        const Outcome set = runAs(d, {"setting", "set", c.name, c.value});
        QVERIFY2(set.code == c.code, qPrintable(c.name + u' ' + c.value + u' ' + QString::fromUtf8(set.err)));
        QCOMPARE(QString::fromUtf8(runAs(d, {"setting", "get", c.name}).out.trimmed()), c.after);
    }
    // The value 5 would be accepted with the right password. Code 3 and the unchanged 0 show that
    // the password is checked before anything is stored.
    QCOMPARE(run(d, {"--master-password-stdin", "setting", "set", "idleLockMinutes", "5"}, "wrong\n").code, 3);
    QCOMPARE(runAs(d, {"setting", "get", "idleLockMinutes"}).out.trimmed(), QByteArray("0"));
}

// A dry run shows what an import would do and writes nothing; the import adds it all, the service
// receives it with the next pass, and the same file again finds only duplicates.
void CliTest::importShowsThenAdds() {
    const QString d = dir("i");
    const QString email = QStringLiteral("cli-import@example.com");
    QCOMPARE(runAs({}, {"account", "create", email}).code, 0);
    QCOMPARE(runAs(d, {"sign-in", email}).code, 0);
    // Writes a file into the temporary directory and returns its full path. It ends the program on
    // failure because QVERIFY returns without a value and so cannot be used in a lambda that
    // returns one.
    const auto write = [this](const QString& name, const QByteArray& bytes) {
        QFile f(dir(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
        return f.fileName();
    };
    const QString csv = write("logins.csv", "Group,Title,Username,Password,URL,Notes,TOTP\r\n"
                                            "Root,Bank,me,\"p,w\",bank.example.com,,\r\n"
                                            "Root/Mail,Mail,m,pw2,,,jbsw y3dp ehpk 3pxp\r\n"
                                            "Root/Mail,Mail,m,pw2,,,jbsw y3dp ehpk 3pxp\r\n"
                                            ",,,,,,\r\n");
    const auto snapshot = [&] { return vaultFiles(d); };
    const QByteArray before = snapshot();
    const Outcome dry = runAs(d, {"import", csv, "--dry-run"});
    QVERIFY2(dry.code == 0, dry.err.constData());
    for (const char* shown : {"format: groups", "new folders: 1\n  Mail\n", "items to add: 2 (0 not logins",
                              "line 5: empty", "line 4: Mail (as line 3)", "dry run: nothing was written"})
        QVERIFY2(dry.out.contains(shown), dry.out.constData());
    // The preview may name titles and lines but must not show a password.
    QVERIFY(!dry.out.contains("p,w") && !dry.out.contains("pw2"));
    const QJsonObject preview = runAs(d, {"--json", "import", csv, "--dry-run"}).json().toObject();
    QCOMPARE(preview["itemsToAdd"].toInt(), 2);
    // Columns are counted from 1: the title is the second heading of the file.
    QCOMPARE(preview["columns"]["title"].toInt(), 2);
    QCOMPARE(preview["duplicates"][0]["sameAsLine"].toInt(), 3);
    QCOMPARE(preview["skipped"][0]["reason"].toString(), QStringLiteral("empty"));
    // Covers both dry runs, the one with text output and the one with JSON.
    QCOMPARE(snapshot(), before);

    const Outcome imported = runAs(d, {"import", csv});
    QVERIFY2(imported.code == 0, imported.err.constData());
    QCOMPARE(imported.out, QByteArray("imported 2 items (0 not logins) and 1 new folders; skipped 1 rows and 1 "
                                      "duplicates\n"));
    QVERIFY2(imported.err.contains("holds passwords in clear: delete it"), imported.err.constData());
    const QJsonObject again = runAs(d, {"--json", "import", csv}).json().toObject();
    // All three filled rows now match items in the vault, so the duplicates rise from 1 to 3 and
    // nothing is added.
    QCOMPARE(again["itemsAdded"].toInt(), 0);
    QCOMPARE(again["duplicatesSkipped"].toInt(), 3);

    // These headings say nothing about what the columns hold, so the import needs --map to find
    // the title and the password.
    const QString other = write("other.csv", "a,b,c\nSite,x,pw9\n");
    struct Step {
        QStringList args;
        int code;
        QByteArray said;
    };
    // Code 1 means that the file does not fit the request, code 2 that the options themselves are
    // wrong. Only the last step imports: title=1 and password=3 take "Site" and "pw9" from the
    // single row, which makes the third item expected on the other computer.
    const QList<Step> steps{
        {{"import", csv, "--format", "typed"}, 1, "not that of the typed format"},
        {{"import", csv, "--format", "tabular"}, 2, "--format takes auto"},
        {{"import", csv, "--format", "groups", "--map", "title=2"}, 2, "generic format only"},
        {{"import", dir("none.csv")}, 1, "does not exist"},
        {{"import", other}, 1, "title or the password"},
        {{"import", other, "--map", "secret=1"}, 2, "--map takes FIELD=COLUMN"},
        {{"import", other, "--map", "title=1,password=3"}, 0, "delete it"},
    };
    for (const Step& step : steps) {
        const Outcome o = runAs(d, step.args);
        QVERIFY2(o.code == step.code && o.err.contains(step.said),
                 qPrintable(step.args.join(u' ') + QStringLiteral(" gave ") + QString::number(o.code) +
                            QStringLiteral(": ") + QString::fromUtf8(o.err)));
    }

    // Everything imported reaches another computer.
    QCOMPARE(runAs(d, {"sync"}).code, 0);
    QCOMPARE(runAs(dir("i2"), {"sign-in", email}).code, 0);
    QHash<QString, QJsonObject> there;
    for (const QJsonValue& v : runAs(dir("i2"), {"--json", "item", "list"}).json().toArray())
        there.insert(v["title"].toString(), v.toObject());
    // Bank and Mail from the first file, and Site from the second.
    QCOMPARE(there.size(), 3);
    const QString bank = QString::number(there["Bank"]["id"].toInteger());
    QCOMPARE(runAs(dir("i2"), {"item", "get", bank, "password"}).out, QByteArray("p,w"));
    // The bare key from the file is stored as a complete otpauth link, with its spaces removed and
    // its letters in upper case and the item's title as the label.
    QCOMPARE(there["Mail"]["other3"].toString(), QStringLiteral("otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV"));
    const QString mail = QString::number(there["Mail"]["id"].toInteger());
    // The link names no number of digits, so the usual six apply. The size also shows that no line
    // end follows the code.
    QCOMPARE(runAs(dir("i2"), {"item", "totp", mail}).out.size(), 6);
    const QJsonArray folders = runAs(dir("i2"), {"--json", "folder", "list"}).json().toArray();
    QVERIFY(std::any_of(folders.begin(), folders.end(), [](const QJsonValue& f) { return f["name"] == "Mail"; }));
}

// An edit leaves a version that the history lists (its password starred
// unless revealed) and restore-version brings back as a new change.
void CliTest::historyListsAndRestores() {
    const QString d = dir("h");
    const QString email = QStringLiteral("cli-history@example.com");
    QCOMPARE(runAs({}, {"account", "create", email}).code, 0);
    QCOMPARE(runAs(d, {"sign-in", email}).code, 0);
    const QString id = QString::fromUtf8(
        runAs(d, {"item", "add", "--folder", "none", "--title", "Bank", "--password-stdin"}, "pw-one\n")
            .out.trimmed());
    // Password and login name change in one edit, so just one version may result from it.
    QCOMPARE(runAs(d, {"item", "edit", id, "--password-stdin", "--login", "me"}, "pw-two\n").code, 0);

    const QJsonArray versions = runAs(d, {"--json", "item", "history", id}).json().toArray();
    QCOMPARE(versions.size(), 1);
    const QJsonObject first = versions.first().toObject();
    QCOMPARE(first["cause"].toString(), QStringLiteral("edited here"));
    QCOMPARE(first["password"].toString(), QStringLiteral("********"));
    // The fields in which the version differs from the item as it is now. The login name counts
    // too, because it was empty before the edit.
    QCOMPARE(first["differs"].toArray(), (QJsonArray{"login", "password"}));
    const Outcome shown = runAs(d, {"item", "history", id, "--reveal"});
    QVERIFY2(shown.out.contains("pw-one") && shown.out.contains("edited here"), shown.out.constData());

    const QString version = QString::number(first["version"].toInteger());
    // A version that does not exist is refused with code 1, and the restore after it still finds
    // the history as it was.
    QCOMPARE(runAs(d, {"item", "restore-version", id, "999999"}).code, 1);
    QCOMPARE(runAs(d, {"item", "restore-version", id, version}).code, 0);
    QCOMPARE(runAs(d, {"item", "get", id, "password"}).out, QByteArray("pw-one"));
    const QJsonArray after = runAs(d, {"--json", "item", "history", id, "--reveal"}).json().toArray();
    // The restore keeps the state it replaced as a further version, so it can be undone in turn.
    // The newest comes first: it is marked "restored" and holds pw-two, the password in use just
    // before.
    QCOMPARE(after.size(), 2);
    QCOMPARE(after.first()["cause"].toString(), QStringLiteral("restored"));
    QCOMPARE(after.first()["password"].toString(), QStringLiteral("pw-two"));
    // Edits and restores must not appear among the deleted items.
    QCOMPARE(runAs(d, {"--json", "item", "deleted"}).json().toArray(), QJsonArray());
}

// Provides a main function with a core application only, so the tests run on a machine without a
// display.
QTEST_GUILESS_MAIN(CliTest)
#include "CliTest.moc"
