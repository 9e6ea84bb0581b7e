// Times the synchronisation against a real sorvel-server on loopback: a vault
// of 10,000 items in 100 folders uploaded to an empty account, a second, empty
// vault of the same account running its first pass (everything downloaded),
// then a pass with nothing to do.
//
// Runs in a throw-away home; prints one final "RESULT" line.

#include "SyncEngine.h"

#include "../../tests/support/AwaitTask.h"
#include "../../tests/support/ServiceProcess.h"
#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "FieldCipher.h"
#include "SessionPrefs.h"
#include "SqliteStatement.h"
#include "TimeStamp.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel;
using sorvel::test::await;

namespace {

// The folder count has to divide ITEM_COUNT without a remainder, because fillVault derives both
// the folder and the position of an item from the quotient, here 100 items per folder.
constexpr int FOLDER_COUNT = 100;
constexpr int ITEM_COUNT = 10000;
// An odd count, so that the sorted list has one true middle value for the median.
constexpr int IDLE_RUNS = 9;

// Answers every connection check with yes, so the state of the machine's network cannot stop a
// pass that only needs loopback.
class Online : public service::Reachability {
public:
    bool hasConnection() override { return true; }
};

QString newGuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Switches this process to the data folder of another computer. The old vault is closed and the
// worker drained before XDG_DATA_HOME changes, so no queued job of the first vault is still
// running when the second one opens. The sign-in is not repeated, since only the data folder
// differs.
void useComputer(const QString& home) {
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    qputenv("XDG_DATA_HOME", home.toUtf8());
    await(storage::VaultDatabase::openVault());
}

// Fills the current vault as the stores would, but in one transaction: the
// filling is not what is measured.
void fillVault() {
    // Both row lists are built and encrypted here, before the transaction opens, so the write job
    // only binds and steps.
    QList<QVariantList> folders;
    QList<QVariantList> items;
    const double now = storage::TimeStamp::now();
    QList<QString> folderGuids;
    for (int f = 0; f < FOLDER_COUNT; ++f) {
        folderGuids << newGuid();
        // The values stand in the column order of the folder insert below.
        folders << QVariantList{storage::FieldCipher::encryptField(QStringLiteral("Folder %1").arg(f)),
                                folderGuids.last(),
                                QStringLiteral("42A5F5"),
                                QStringLiteral("F"),
                                qint64(f + 1),
                                now};
    }
    for (int i = 0; i < ITEM_COUNT; ++i) {
        const auto enc = [](const QString& text) {
            return storage::FieldCipher::encryptField(text);
        };
        // The folder id is computed, not read back, so it relies on the folder rows getting ids 1
        // to 100 in insertion order, as in a fresh table. Item 250 goes to folder 250 / 100 + 1 =
        // 3 at position 250 % 100 + 1 = 51. Each stamp is 0.001 later than the one before, so no
        // two items share one.
        items << QVariantList{qint64(i / (ITEM_COUNT / FOLDER_COUNT) + 1),
                              enc(QStringLiteral("Service %1 account").arg(i)),
                              enc(QStringLiteral("person.%1@example.com").arg(i)),
                              enc(QStringLiteral("pw-%1-Zq8#rT5!kLm2").arg(i)),
                              enc(QStringLiteral("https://login.service-%1.example.com/signin").arg(i)),
                              enc(i % 5 == 0 ? QStringLiteral("A note about account %1").arg(i) : QString()),
                              enc(QString()),
                              enc(QString()),
                              newGuid(),
                              QStringLiteral("42A5F5"),
                              QStringLiteral("S"),
                              qint64(i % (ITEM_COUNT / FOLDER_COUNT) + 1),
                              now + i * 1e-3};
    }
    auto db = await(storage::VaultDatabase::database());
    await(db->run([folders, items](sqlite3* handle) {
        sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& values : folders) {
            storage::SqliteStatement statement(
                handle, QStringLiteral(
                            "insert into PassClass (PassClassName, PassClassGUID, PassClassColor, "
                            "PassClassIcon, PassClassOrder, PassClassLastUpdate) values (?, ?, ?, ?, ?, ?)"));
            statement.bindAll(values);
            statement.step();
        }
        for (const auto& values : items) {
            // Thirteen values fill sixteen columns: the image, audio and photo columns reuse
            // parameter 13, the item's last-update stamp. Adding a column before that one shifts
            // the number.
            storage::SqliteStatement statement(
                handle, QStringLiteral(
                            "insert into PassItem (PassItemClassID, PassItemName, PassItemLoginName, "
                            "PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, PassItemOther3, "
                            "PassItemGUID, PassItemColor, PassItemIcon, PassItemOrder, PassItemLastUpdate, "
                            "PassItemImage, PassItemAudio, PassItemPhoto) "
                            "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?13, ?13, ?13)"));
            statement.bindAll(values);
            statement.step();
        }
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    }));
}

// The table name is joined into the SQL because an identifier cannot be bound as a parameter, so
// pass literals only. A count query yields exactly one row, which makes the two first() calls
// valid even for an empty table.
qint64 count(const char* table) {
    auto db = await(storage::VaultDatabase::database());
    const auto result = await(db->query(QStringLiteral("select count(*) from ") + QLatin1String(table)));
    return result.rows.first().first().toLongLong();
}

// One requested pass; the seconds it took, or -1 when it did not end with success.
double timedPass(QString* notice = nullptr) {
    // The spy is connected before the pass is requested, so that a notice sent early is not
    // missed.
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    QElapsedTimer timer;
    timer.start();
    sync::SyncEngine::requestSync();
    // Waits in an event loop for at most 300,000 ms, five minutes. On a timeout the caller's
    // notice text stays as it was.
    if (!info.wait(300000))
        return -1;
    // The clock is read as soon as the wait returns, before the text is looked at.
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const QString text = info.first().first().toString();
    if (notice)
        *notice = text;
    // Success is recognised by the translated text, so the translations must be loaded before the
    // first pass.
    return text == app::tr("sync_done") ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    // A throw-away home, set before Qt reads any folder.
    QTemporaryDir scratch;
    // Folders a and b are the data homes of the two computers.
    for (const char* sub : {"config", "a", "b", "tmp"})
        QDir(scratch.path()).mkpath(QString::fromLatin1(sub));
    qputenv("HOME", scratch.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (scratch.path() + "/config").toUtf8());
    qputenv("TMPDIR", (scratch.path() + "/tmp").toUtf8());
    // A binary folder already given in the environment wins over the build's own.
    if (qEnvironmentVariableIsEmpty("SORVEL_BINARY_DIR"))
        qputenv("SORVEL_BINARY_DIR", SORVEL_BUILD_DIR);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "sorvel.*.debug=false;sorvel.*.info=false");
    // SQLite accepts this setting only before it is initialised, so it comes ahead of any database
    // use. In this mode a connection may not be used by two threads at the same time.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));

    test::ServiceProcess service;
    if (!service.start()) {
        std::fprintf(stderr, "sorvel-server did not start\n");
        return 1;
    }
    // The client signs with the same secret the test service holds.
    service::ServiceConfig config;
    config.serviceBaseUrl = QUrl(service.url());
    config.signingSecret = test::ServiceProcess::kSecret;
    service::ApiClient::instance().setConfig(config);
    auto online = std::make_shared<Online>();
    service::ApiClient::instance().setReachability(online);
    sync::SyncEngine::setReachability(online);
    service::SessionPrefs::setCredentialStoreEnabled(false);
    app::Translations::instance().loadTranslations({"en", {}, "US"});

    const QString email = QStringLiteral("bench@example.com");
    const QString homeA = scratch.path() + "/a";
    const QString homeB = scratch.path() + "/b";
    // Set ahead of the account calls, so that data they may store goes to the first computer's
    // folder.
    qputenv("XDG_DATA_HOME", homeA.toUtf8());
    if (!await(service::AccountOps::createAccount(email, "bench password", "")) ||
        await(service::AccountOps::signIn(email, "bench password", false)) !=
            service::AccountOps::SignInOutcome::SignedIn) {
        std::fprintf(stderr, "could not create and sign in the bench account\n");
        return 1;
    }
    useComputer(homeA);
    fillVault();
    std::printf("vault: %lld folders, %lld items\n", count("PassClass"), count("PassItem"));

    QString notice;
    const double upload = timedPass(&notice);
    std::printf("upload of everything: %.3f s (%s)\n", upload, qPrintable(notice));

    useComputer(homeB);
    const double firstDownload = timedPass(&notice);
    const qint64 folders = count("PassClass");
    const qint64 items = count("PassItem");
    std::printf("first pass of an empty vault: %.3f s (%s), %lld folders, %lld items\n", firstDownload,
                qPrintable(notice), folders, items);
    // Catches a pass that reports success but leaves rows behind.
    if (folders != FOLDER_COUNT || items != ITEM_COUNT) {
        std::fprintf(stderr, "the second vault did not receive everything\n");
        return 1;
    }

    std::vector<double> idle;
    // A failed pass enters the list as -1000 and sorts to the front, where the exit code finds it.
    for (int i = 0; i < IDLE_RUNS; ++i)
        idle.push_back(timedPass() * 1000.0);
    std::sort(idle.begin(), idle.end());
    // With nine runs this is idle[4], which has four values on either side.
    const double idleMedian = idle[idle.size() / 2];
    std::printf("pass with nothing to do: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
                idleMedian, idle.front(), idle.back(), IDLE_RUNS);
    std::printf("targets: first download <= 5 s, idle pass <= 300 ms\n");

    // The vault is closed and its worker drained before the scratch folder is deleted at the end
    // of main.
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    std::printf("RESULT upload_s=%.3f first_download_s=%.3f idle_pass_ms=%.1f\n", upload, firstDownload,
                idleMedian);
    // Only failed passes change the exit code; the targets are printed but not enforced.
    return upload < 0 || firstDownload < 0 || idle.front() < 0 ? 1 : 0;
}
