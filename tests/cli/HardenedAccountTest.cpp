// Hardened accounts end to end: computers are sorvel-cli processes with data folders of their own,
// against a real service (SQLite, or PostgreSQL in the build with SORVEL_TEST_POSTGRES).

#include "../sync/ForwardingProxy.h"
#include "CliRun.h"

#include "protocol/Envelope.h"
#include "protocol/JsonText.h"
#include "protocol/Signing.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

#include <libpq-fe.h>
#include <sqlite3.h>

using namespace sorvel;
using test::CliOutcome;
using Json = protocol::Json;

namespace {

const QString kMaster = QStringLiteral("Hardened master 5512!");

#ifdef SORVEL_TEST_POSTGRES
// A database of its own on the test cluster, or none when PostgreSQL is not being tested.
QString freshPostgresDatabase() {
    const QString base = qEnvironmentVariable("SORVEL_TEST_PG");
    if (base.isEmpty())
        return {};
    const QString name =
        QStringLiteral("sorvel_hardened_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0'));
    PGconn* conn = PQconnectdb(base.toUtf8().constData());
    const bool ok = PQstatus(conn) == CONNECTION_OK &&
                    PQresultStatus(PQexec(conn, ("CREATE DATABASE " + name).toUtf8().constData())) == PGRES_COMMAND_OK;
    PQfinish(conn);
    if (!ok)
        return {};
    const int slash = base.indexOf('/', base.indexOf(QStringLiteral("://")) + 3);
    const int query = base.indexOf('?');
    return base.left(slash) + "/" + name + (query >= 0 ? base.mid(query) : QString());
}
#endif

// Every text of every row of the named tables, one line each.
QByteArray dumpTables(const QString& storage, const QStringList& tables) {
    QByteArray all;
    if (storage.startsWith(QLatin1String("sqlite:"))) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(storage.mid(7).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        for (const QString& table : tables) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, ("SELECT * FROM " + table).toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
                continue;
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    all += QByteArray(static_cast<const char*>(sqlite3_column_blob(st, c)), sqlite3_column_bytes(st, c)) + '\t';
                all += '\n';
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return all;
    }
    PGconn* conn = PQconnectdb(storage.toUtf8().constData());
    for (const QString& table : tables) {
        PGresult* r = PQexec(conn, ("SELECT t::text FROM " + table + " t").toUtf8().constData());
        for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
            all += QByteArray(PQgetvalue(r, i, 0)) + '\n';
        PQclear(r);
    }
    PQfinish(conn);
    return all;
}

// The item bodies the service holds for an address.
QList<Json> serviceItems(const QString& storage, const QString& email) {
    QList<QByteArray> bodies;
    const QByteArray key = email.toLower().toUtf8();
    if (storage.startsWith(QLatin1String("sqlite:"))) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(storage.mid(7).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT r.body FROM vault_rows r JOIN accounts a ON a.id = r.account_id "
                           "WHERE a.email_key = ?1 AND r.kind = 1",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            bodies << QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
    } else {
        PGconn* conn = PQconnectdb(storage.toUtf8().constData());
        const char* values[] = {key.constData()};
        PGresult* r = PQexecParams(conn,
                                   "SELECT r.body FROM vault_rows r JOIN accounts a ON a.id = r.account_id "
                                   "WHERE a.email_key = $1 AND r.kind = 1",
                                   1, nullptr, values, nullptr, nullptr, 0);
        for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
            bodies << QByteArray(PQgetvalue(r, i, 0));
        PQclear(r);
        PQfinish(conn);
    }
    QList<Json> items;
    for (const QByteArray& body : bodies)
        items << Json::parse(body.toStdString(), nullptr, false);
    return items;
}

// How many of an address's item titles on the service are in the hardened form, and in the original.
std::pair<int, int> titleForms(const QString& storage, const QString& email) {
    int newer = 0, original = 0;
    for (const Json& item : serviceItems(storage, email)) {
        const std::string title = item.value("name", std::string());
        if (!title.empty())
            (title.starts_with("v2:") ? newer : original) += 1;
    }
    return {newer, original};
}

// The forms in which the master password's digests could be kept or sent.
QList<QByteArray> digestForms(const QString& password) {
    const QByteArray utf8 = password.toUtf8();
    const QByteArray sha256 = QCryptographicHash::hash(utf8, QCryptographicHash::Sha256);
    const QByteArray sha384 = QCryptographicHash::hash(utf8, QCryptographicHash::Sha384);
    QList<QByteArray> forms;
    for (const QByteArray& raw : {sha256, sha384, sha384.left(32), sha384.mid(32)})
        forms << raw << raw.toHex() << raw.toBase64();
    return forms;
}

QByteArray filesUnder(const QString& folder) {
    QByteArray all;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

} // namespace

class HardenedAccountTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void hardenedAccountOnTwoComputers();
    void upgradeReachesEveryComputer();
    void aKilledUpgradeLeavesOneWholeAccount();

private:
    CliOutcome as(const QString& computer, const QStringList& args, const QByteArray& more = {}) {
        return test::runCli(service_.url(), computer.isEmpty() ? QString() : root_.filePath(computer),
                            QStringList{QStringLiteral("--master-password-stdin")} + args, kMaster.toUtf8() + '\n' + more);
    }
    // A computer with a folder and two items sharing a password, one with a picture and a voice note.
    QString fill(const QString& computer);
    // The original program's sign-in (the SHA-256 form): the envelope's code.
    qint64 originalSignIn(const QString& email);
    // Every item of a computer, decrypted: title, login, password, picture, voice note.
    QStringList itemsOf(const QString& computer);

    test::ServiceProcess service_;
    QString storage_;
    QTemporaryDir root_;
};

void HardenedAccountTest::initTestCase() {
    QVERIFY(root_.isValid());
#ifdef SORVEL_TEST_POSTGRES
    storage_ = freshPostgresDatabase();
    if (storage_.isEmpty())
        QSKIP("SORVEL_TEST_PG is not set (or its cluster is unreachable): PostgreSQL storage is not tested.");
#endif
    QVERIFY(service_.start({}, storage_));
    if (storage_.isEmpty())
        storage_ = service_.sqliteStorage();
    QFile png(root_.filePath(QStringLiteral("pic.png"))), m4a(root_.filePath(QStringLiteral("note.m4a")));
    QVERIFY(png.open(QIODevice::WriteOnly) && png.write(test::pngBytes()) > 0);
    QVERIFY(m4a.open(QIODevice::WriteOnly) && m4a.write(test::m4aBytes()) > 0);
}

QString HardenedAccountTest::fill(const QString& computer) {
    const CliOutcome folder = as(computer, {"--json", "folder", "add", "Bank"});
    if (folder.code != 0)
        return QString::fromUtf8(folder.err);
    const QString folderId = QString::number(folder.json()["id"].toInteger());
    const CliOutcome mail = as(computer,
                               {"item", "add", "--folder", folderId, "--title", "Mail", "--login", "ann",
                                "--password-stdin", "--image", root_.filePath("pic.png"), "--audio", root_.filePath("note.m4a")},
                               "same-secret\n");
    const CliOutcome shop =
        as(computer, {"item", "add", "--folder", "none", "--title", "Shop", "--password-stdin"}, "same-secret\n");
    const CliOutcome synced = as(computer, {"sync"});
    return QString::fromUtf8(mail.err + shop.err + synced.err);
}

QStringList HardenedAccountTest::itemsOf(const QString& computer) {
    // (Few runs: each one of a hardened vault derives its key, on purpose slowly.)
    const QString csv = root_.filePath(computer + QStringLiteral("-export.csv"));
    QFile::remove(csv);
    if (as(computer, {"export", "--output", csv}).code != 0)
        return {QStringLiteral("<no export>")};
    QFile file(csv);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no export>")};
    QStringList out;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> cells = lines.at(i).trimmed().split(',');
        if (cells.size() >= 8) // title, login name, password (no value here needs quoting)
            out << QString::fromUtf8(cells.at(5) + '|' + cells.at(6) + '|' + cells.at(7));
    }
    for (const QJsonValue& item : as(computer, {"--json", "item", "list"}).json().toArray()) {
        if (item["title"].toString() != u"Mail")
            continue;
        const QString id = QString::number(item["id"].toInteger());
        for (const char* kind : {"image", "audio"}) {
            const CliOutcome attached = as(computer, {"item", "attachment", id, kind});
            out << QStringLiteral("Mail %1: %2").arg(QLatin1String(kind)).arg(attached.code == 0 ? attached.out.size() : -1);
        }
    }
    out.sort();
    return out;
}

qint64 HardenedAccountTest::originalSignIn(const QString& email) {
    protocol::Fields fields{{"email", email.toStdString()},
                            {"password", QCryptographicHash::hash(kMaster.toUtf8(), QCryptographicHash::Sha256)
                                             .toHex()
                                             .toStdString()},
                            {"device_id", "an-older-program"},
                            {"name", "sorvel_mac"}};
    protocol::addTimestamp(fields);
    const std::string sign = protocol::signFields(fields, test::ServiceProcess::kSecret);
    QUrlQuery query;
    for (const auto& [name, value] : fields)
        query.addQueryItem(QString::fromStdString(name), QString::fromStdString(value));
    QUrl url(service_.url() + QStringLiteral("v2/api/apps/userLogin"));
    url.setQuery(query);
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setRawHeader("SIGN", QByteArray::fromStdString(sign));
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const Json envelope = Json::parse(reply->readAll().toStdString(), nullptr, false);
    reply->deleteLater();
    return envelope.is_object() && envelope["error_code"].is_number() ? envelope["error_code"].get<qint64>() : -1;
}

void HardenedAccountTest::hardenedAccountOnTwoComputers() {
    const QString email = QStringLiteral("hardened@example.com");
    const CliOutcome created = as({}, {"account", "create", email, "--hardened"});
    QVERIFY2(created.code == 0, created.err.constData());
    QCOMPARE(as("one", {"sign-in", email}).code, 0);
    const QString failures = fill("one");
    QVERIFY2(failures.isEmpty(), qPrintable(failures));

    const CliOutcome second = as("two", {"sign-in", email});
    QVERIFY2(second.code == 0, second.err.constData());
    const QStringList expected{QStringLiteral("Mail audio: %1").arg(test::m4aBytes().size()),
                               QStringLiteral("Mail image: %1").arg(test::pngBytes().size()),
                               QStringLiteral("Mail|ann|same-secret"), QStringLiteral("Shop||same-secret")};
    QCOMPARE(itemsOf("two"), expected);
    QCOMPARE(as("two", {"sign-in", email}, {}).code, 0); // an unlock of the vault here
    QCOMPARE(itemsOf("one"), expected);

    // An older program is told to update, and its form of the password is never accepted.
    QCOMPARE(originalSignIn(email), protocol::UPDATE_REQUIRED_CODE);

    // Neither computer's files nor the service's database hold a digest of the master password, and
    // equal passwords do not show as equal cipher texts.
    const QByteArray local = filesUnder(root_.filePath("one")) + filesUnder(root_.filePath("two"));
    const QByteArray remote = dumpTables(storage_, {"accounts", "tokens", "vault_rows", "files"});
    QVERIFY(remote.contains("v2:"));
    for (const QByteArray& form : digestForms(kMaster)) {
        QVERIFY2(!local.contains(form), form.toHex().constData());
        QVERIFY2(!remote.contains(form), form.toHex().constData());
    }
    QStringList passwords;
    QCOMPARE(titleForms(storage_, email), std::make_pair(2, 0));
    for (const Json& item : serviceItems(storage_, email))
        if (item.value("password", std::string()).starts_with("v2:"))
            passwords << QString::fromStdString(item["password"].get<std::string>());
    QCOMPARE(passwords.size(), 2);
    QVERIFY(passwords.at(0) != passwords.at(1));
}

void HardenedAccountTest::upgradeReachesEveryComputer() {
    const QString email = QStringLiteral("upgrading@example.com");
    QCOMPARE(as({}, {"account", "create", email}).code, 0);
    QCOMPARE(as("up-one", {"sign-in", email}).code, 0);
    const QString failures = fill("up-one");
    QVERIFY2(failures.isEmpty(), qPrintable(failures));
    QCOMPARE(as("up-two", {"sign-in", email}).code, 0);
    const QStringList before = itemsOf("up-two");
    QCOMPARE(before.size(), 4);
    // The second computer changes something before it hears of the upgrade.
    QString shop;
    for (const QJsonValue& item : as("up-two", {"--json", "item", "list"}).json().toArray())
        if (item["title"].toString() == u"Shop")
            shop = QString::number(item["id"].toInteger());
    QCOMPARE(as("up-two", {"item", "edit", shop, "--login", "bob"}).code, 0);

    const CliOutcome upgraded = as("up-one", {"account", "harden"});
    QVERIFY2(upgraded.code == 0, upgraded.err.constData());
    QCOMPARE(originalSignIn(email), protocol::UPDATE_REQUIRED_CODE);
    QCOMPARE(titleForms(storage_, email), std::make_pair(2, 0));
    QCOMPARE(itemsOf("up-one"), before);

    // The second computer keeps no session (a data folder of its own): it signs in afresh, in the
    // original form once, which the service refuses (2007); then it asks for the derivation, signs
    // in the hardened way and converts its vault. (A window with a session learns it from its pass
    // and never sends that form: SignInFlowTest.)
    const auto refusedOriginalForms = [this] {
        return service_.log().count("userLogin refused with code 2007");
    };
    const qsizetype refusedBefore = refusedOriginalForms();
    const CliOutcome follows = as("up-two", {"sync"});
    QVERIFY2(follows.code == 0, follows.err.constData());
    QCOMPARE(refusedOriginalForms(), refusedBefore + 1);
    QStringList after = before;
    after.replaceInStrings(QStringLiteral("Shop||"), QStringLiteral("Shop|bob|"));
    QVERIFY(after != before);
    QCOMPARE(itemsOf("up-two"), after);
    QCOMPARE(as("up-one", {"sync"}).code, 0);
    QCOMPARE(itemsOf("up-one"), after);
    const QByteArray local = filesUnder(root_.filePath("up-one")) + filesUnder(root_.filePath("up-two"));
    for (const QByteArray& form : digestForms(kMaster))
        QVERIFY2(!local.contains(form), form.toHex().constData());
    QCOMPARE(as("up-one", {"account", "harden"}).code, 1); // once is enough
}

// The crash harness's approach: the upgrade is killed at each of its steps, and after each kill the
// service holds the account wholly in one form; the service is killed once mid-upgrade as well.
// Whatever was cut off, the next run of the program finishes it and nothing is lost, on this
// computer or on the other. A relay between the program and the service tells when a step's
// request goes out.
void HardenedAccountTest::aKilledUpgradeLeavesOneWholeAccount() {
    const QString email = QStringLiteral("killed@example.com");
    QCOMPARE(as({}, {"account", "create", email}).code, 0);
    QCOMPARE(as("k-one", {"sign-in", email}).code, 0);
    const QString failures = fill("k-one");
    QVERIFY2(failures.isEmpty(), qPrintable(failures));
    const QStringList expected = itemsOf("k-one");
    QCOMPARE(as("k-two", {"sign-in", email}).code, 0);

    test::ForwardingProxy relay(quint16(QUrl(service_.url()).port()));
    QVERIFY(relay.isListening());
    const auto wholeForm = [this, &email](bool& hardened) {
        const auto [newer, original] = titleForms(storage_, email);
        hardened = newer > 0;
        return newer + original == 2 && (original == 0) != (newer == 0);
    };
    struct Step {
        const char* name;
        QByteArray progressLine; // dies when the program says this
        QString request;         // or when this request goes out
        bool serviceDies = false;
        bool requestArrives = false; // the request still reaches the service
    };
    const QString api = QStringLiteral("/v2/api/apps/");
    const Step steps[] = {
        {"deriving", "Making the new keys", {}},
        {"beginning", {}, api + "userUpgradeBegin"},
        {"staging items", {}, api + "dataItemUpload"},
        {"staging a file, the service dies", {}, api + "dataFileUpload", true},
        {"switching, no answer heard", {}, api + "userUpgradeCommit", false, true},
    };
    bool hardened = false;
    for (const Step& step : steps) {
        QVERIFY2(!hardened, step.name);
        QProcess upgrade;
        upgrade.setProcessEnvironment(test::cliEnvironment(relay.baseUrl()));
        relay.canned.clear();
        bool fired = false;
        relay.onRequest = [&](const QString& path) {
            if (fired || step.request.isEmpty() || path != step.request)
                return;
            fired = true;
            if (step.serviceDies) {
                service_.kill();
                return;
            }
            upgrade.kill();
            if (!step.requestArrives)
                relay.canned.insert(path, {503, "gone"});
        };
        upgrade.start(test::cliPath(), test::cliArguments(root_.filePath("k-one"), {"--progress", "--master-password-stdin",
                                                                                     "account", "harden"}));
        QVERIFY(upgrade.waitForStarted());
        upgrade.write(kMaster.toUtf8() + '\n');
        upgrade.closeWriteChannel();
        QByteArray told;
        const bool ended = QTest::qWaitFor(
            [&] {
                told += upgrade.readAllStandardError();
                if (!step.progressLine.isEmpty() && told.contains(step.progressLine) && !fired) {
                    fired = true;
                    upgrade.kill();
                }
                return upgrade.state() == QProcess::NotRunning;
            },
            60000);
        relay.onRequest = nullptr;
        QVERIFY2(ended, step.name);
        QVERIFY2(fired, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(step.name), QString::fromUtf8(told))));
        if (step.serviceDies) {
            QVERIFY(service_.start({}, storage_));
            relay.setTargetPort(quint16(QUrl(service_.url()).port()));
        }
        // A request the program no longer waits for is still on its way to the service.
        if (step.requestArrives)
            QVERIFY(QTest::qWaitFor([&] { return relay.pendingRelays() == 0; }, 30000));
        QVERIFY2(wholeForm(hardened), step.name);
        QCOMPARE(originalSignIn(email), hardened ? protocol::UPDATE_REQUIRED_CODE : 0);
        qInfo("%s: the account is %s", step.name, hardened ? "hardened" : "as it was");
    }
    QVERIFY(hardened);
    const CliOutcome finished = as("k-one", {"sync"});
    QVERIFY2(finished.code == 0, finished.err.constData());
    QCOMPARE(itemsOf("k-one"), expected);
    const CliOutcome follows = as("k-two", {"sync"});
    QVERIFY2(follows.code == 0, follows.err.constData());
    QCOMPARE(itemsOf("k-two"), expected);
    const QByteArray local = filesUnder(root_.filePath("k-one")) + filesUnder(root_.filePath("k-two"));
    for (const QByteArray& form : digestForms(kMaster))
        QVERIFY2(!local.contains(form), form.toHex().constData());
}

QTEST_GUILESS_MAIN(HardenedAccountTest)
#include "HardenedAccountTest.moc"
