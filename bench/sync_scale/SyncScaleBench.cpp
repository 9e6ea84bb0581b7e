// Synchronisation at scale, against real sorvel-server instances on loopback
// (SQLite, or PostgreSQL through scripts/pg-test-cluster with --backend
// postgres), their quotas raised for the run. For 10,000 and then 100,000
// items (in 50 / 500 folders, with 100 / 1,000 small pictures), each in an
// account of its own:
//   - the first upload from a filled vault, and the first download into an
//     empty one (a second computer signing in);
//   - a pass with nothing to do (median of 5), and one with one change;
//   - the peak resident memory of this process (the client) and of the
//     service over those passes;
//   - the manifest: its size plain and gzipped, the service's time to build
//     it (the first request after a change), and the client's time to
//     compare it with the vault.
// Prints figures and one final "RESULT" line; linear_worst is the largest
// 100k/10k ratio of the five timed or measured figures that should grow
// linearly (targets: each at most 12). The 10,000-item figures are the
// medians of three accounts.
//
//   bench_sync_scale [--backend sqlite|postgres] [--items N]   (N: the large size, 100000)

#include "../support/BenchSupport.h"
#include "../support/SyncPass.h"
#include "LoadServer.h"
#include "SyncEngine.h"
#include "SyncPlan.h"
#include "SyncProtocol.h"

#include "../../tests/support/AwaitTask.h"
#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "ItemStore.h"
#include "SessionPrefs.h"
#include "SqliteStatement.h"
#include "SyncStore.h"
#include "TimeStamp.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "protocol/Signing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace sorvel;
using sorvel::test::await;

namespace {

// Upper case without braces, the form in which this bench writes GUIDs to both tables.
QString newGuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Closing and draining come before the change of XDG_DATA_HOME, so that jobs of the old vault
// finish against the old folder. The home is created here because its name depends on the item
// count.
void useComputer(const QString& home) {
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    QDir().mkpath(home);
    qputenv("XDG_DATA_HOME", home.toUtf8());
    await(storage::VaultDatabase::openVault());
}

// Folders and items in transactions of 10,000 rows, each batch built and let
// go in turn, so the filling does not set the peak; then the pictures.
void fillVault(int items, int folders, int pictures) {
    // Expects a freshly opened vault: items point to their folders by computed ids from 1 up to
    // the folder count, and those ids are not read back after the insert.
    auto db = await(storage::VaultDatabase::database());
    const double now = storage::TimeStamp::now();
    QList<QVariantList> folderRows;
    for (int f = 0; f < folders; ++f)
        folderRows << QVariantList{storage::FieldCipher::encryptField(QStringLiteral("Folder %1").arg(f)), newGuid(),
                                   qint64(f + 1), now};
    await(db->run([folderRows](sqlite3* handle) {
        storage::runInTransaction(handle, [&] {
            // Prepared once for the whole transaction; only the bindings change from row to row.
            storage::SqliteStatement insert(handle, QStringLiteral("insert into PassClass (PassClassName, "
                                                                   "PassClassGUID, PassClassOrder, PassClassColor, "
                                                                   "PassClassIcon, PassClassLastUpdate) values (?, ?, "
                                                                   "?, '42A5F5', 'F', ?)"));
            for (const QVariantList& row : folderRows) {
                // A stepped statement has to be reset before SQLite accepts new bindings for it.
                insert.reset();
                insert.bindAll(row);
                insert.step();
            }
        });
    }));
    QStringList pictured;
    for (int start = 0; start < items; start += 10000) {
        QList<QVariantList> rows;
        // The minimum cuts the last batch short: 25,000 items give batches of 10,000, 10,000 and
        // 5,000.
        for (int i = start; i < std::min(items, start + 10000); ++i) {
            const auto enc = [](const QString& text) {
                return storage::FieldCipher::encryptField(text);
            };
            const QString guid = newGuid();
            // The first items get the pictures, and their GUIDs are kept because the files are
            // written only after all rows are in.
            if (i < pictures)
                pictured << guid;
            // Items are dealt out to the folders in turn, so positions inside a folder run without
            // gaps. With 50 folders, item 120 lands in folder 120 % 50 + 1 = 21 at position 120 /
            // 50 + 1 = 3. The stamps rise by 0.0001 per item, which keeps them distinct.
            rows << QVariantList{qint64(i % folders + 1),
                                 enc(QStringLiteral("Service %1 account").arg(i)),
                                 enc(QStringLiteral("person.%1@example.com").arg(i)),
                                 enc(QStringLiteral("pw-%1-Zq8#rT5!kLm2").arg(i)),
                                 enc(QStringLiteral("https://login.service-%1.example.com/signin").arg(i)),
                                 enc(i % 5 == 0 ? QStringLiteral("A note about account %1").arg(i) : QString()),
                                 guid,
                                 qint64(i / folders + 1),
                                 now + i * 1e-4,
                                 i < pictures ? 1 : 0};
        }
        // The job is awaited inside the loop, so one batch is written before the next is built and
        // at most one batch of rows is held at a time.
        await(db->run([rows](sqlite3* handle) {
            storage::runInTransaction(handle, [&] {
                // The ten plain placeholders are numbered 1 to 10, and the three attachment
                // columns reuse number 9, the last-update stamp. Number 10 is the image flag,
                // which is 1 just for the items that get a picture below. Reordering the columns
                // means renumbering the ?9.
                storage::SqliteStatement insert(
                    handle, QStringLiteral("insert into PassItem (PassItemClassID, PassItemName, PassItemLoginName, "
                                           "PassItemPassword, PassItemURL, PassItemOther1, PassItemGUID, "
                                           "PassItemOrder, PassItemLastUpdate, PassItemIsImage, PassItemImage, "
                                           "PassItemAudio, PassItemPhoto) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?9, "
                                           "?9, ?9)"));
                for (const QVariantList& row : rows) {
                    insert.reset();
                    insert.bindAll(row);
                    insert.step();
                }
            });
        }));
    }
    // A small picture each, as the editor would store it.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2000, 'p');
    for (const QString& guid : pictured)
        await(storage::AttachmentFiles::writeAttachment(storage::AttachmentKind::Image, guid, png));
}

// The table name becomes part of the SQL text, so it must be a literal from this code.
qint64 count(const char* table) {
    auto db = await(storage::VaultDatabase::database());
    return await(db->query(QStringLiteral("select count(*) from ") + QLatin1String(table))).rows[0][0].toLongLong();
}

// Compresses in memory and returns only the length. The input length is narrowed to zlib's uInt,
// so the text must stay below 4 GiB.
std::size_t gzipSize(const std::string& text) {
    z_stream stream{};
    // Window bits of 15 plus 16 tell zlib to write a gzip header and trailer instead of its own; 6
    // is the compression level.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound covers the worst case for this stream, so a single deflate call with Z_FINISH can
    // complete without a loop.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    // Read before deflateEnd, which releases the stream's state.
    const std::size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// The results for one vault size. A value of -1 means the figure was not obtained, and main tests
// the transfer times for being above zero.
struct Figures {
    double firstUploadS = -1;
    double firstDownloadS = -1;
    double idlePassMs = -1;
    double oneChangePassMs = -1;
    double clientPeakMb = -1;
    double serverPeakMb = -1;
    double manifestKb = -1;
    double manifestGzipKb = -1;
    double manifestBuildMs = -1;
    double compareMs = -1;
};

Figures measure(bench::load::LoadServers& servers, const QString& scratch, int items, int round = 0) {
    Figures f;
    const int folders = std::max(1, items / 200);
    const int pictures = std::max(1, items / 100);
    const QString email = QStringLiteral("scale-%1-%2@example.com").arg(items).arg(round);
    const QString homeA = scratch + QStringLiteral("/a-%1-%2").arg(items).arg(round);
    const QString homeB = scratch + QStringLiteral("/b-%1-%2").arg(items).arg(round);
    qputenv("XDG_DATA_HOME", homeA.toUtf8());
    if (!await(service::AccountOps::createAccount(email, "bench password", "")) ||
        await(service::AccountOps::signIn(email, "bench password", false)) !=
            service::AccountOps::SignInOutcome::SignedIn) {
        std::fprintf(stderr, "could not create and sign in the %d-item account\n", items);
        return f;
    }
    useComputer(homeA);
    fillVault(items, folders, pictures);
    std::printf("%d items in %d folders, %d pictures\n", items, folders, pictures);

    bench::resetPeakMemory(QStringLiteral("self"));
    servers.resetPeak(0);
    f.firstUploadS = bench::timedPass();
    useComputer(homeB);
    f.firstDownloadS = bench::timedPass();
    if (count("PassItem") != items)
        f.firstDownloadS = -1;
    std::vector<double> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(bench::timedPass() * 1000);
    std::sort(idle.begin(), idle.end());
    f.idlePassMs = idle[idle.size() / 2];
    {
        auto db = await(storage::VaultDatabase::database());
        const qint64 id = await(db->query(QStringLiteral("select max(PassItemID) from PassItem"))).rows[0][0].toLongLong();
        storage::ItemRecord item = *await(storage::ItemStore::getItem(id));
        item.password = QStringLiteral("changed");
        await(storage::ItemStore::updateItem(item));
    }
    f.oneChangePassMs = bench::timedPass() * 1000;
    f.clientPeakMb = bench::memoryMb(QStringLiteral("self"), "VmHWM");
    f.serverPeakMb = servers.peakMb(0);

    // The manifest: the first request after the change above builds it.
    QElapsedTimer timer;
    timer.start();
    const service::ApiResult result = await(service::ApiClient::instance().sendRequest(
        QString::fromLatin1(protocol::PATH_DATA_BASE), sync::SyncProtocol::manifestRequest()));
    f.manifestBuildMs = double(timer.nsecsElapsed()) / 1e6;
    if (result.ok) {
        const std::string plain = result.body.dump();
        f.manifestKb = double(plain.size()) / 1024;
        f.manifestGzipKb = double(gzipSize(plain)) / 1024;
        const protocol::ServerManifest manifest =
            protocol::readManifest(protocol::readEnvelope(result.body).data.value_or(protocol::Json()),
                                   protocol::NullStamp::AsZero);
        const auto localFolders = await(storage::SyncStore::folderStamps());
        const auto localItems = await(storage::SyncStore::itemStamps());
        timer.restart();
        const sync::SyncPlan plan = sync::SyncPlan::compare(manifest, localFolders, localItems);
        f.compareMs = double(timer.nsecsElapsed()) / 1e6;
        if (!plan.itemsToServer.isEmpty() || !plan.itemsToLocal.isEmpty())
            std::printf("  (the compare after the passes still found rows to move)\n");
    }
    std::printf("  first upload %.2f s, first download %.2f s, idle pass %.0f ms, one-change pass %.0f ms\n",
                f.firstUploadS, f.firstDownloadS, f.idlePassMs, f.oneChangePassMs);
    std::printf("  peak memory: client %.0f MB, service %.0f MB\n", f.clientPeakMb, f.serverPeakMb);
    std::printf("  manifest: %.0f KB plain, %.0f KB gzip, built in %.0f ms, compared in %.1f ms\n", f.manifestKb,
                f.manifestGzipKb, f.manifestBuildMs, f.compareMs);
    storage::VaultDatabase::closeVault();
    storage::VaultDatabase::worker().waitForDone();
    return f;
}

} // namespace

int main(int argc, char** argv) {
    QString backend = QStringLiteral("sqlite");
    int large = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray arg(argv[i]);
        if (arg == "--backend")
            backend = QString::fromLatin1(argv[i + 1]);
        else if (arg == "--items")
            large = QByteArray(argv[i + 1]).toInt();
    }
    if ((backend != u"sqlite" && backend != u"postgres") || large <= 10000) {
        std::fprintf(stderr, "usage: bench_sync_scale [--backend sqlite|postgres] [--items N>10000]\n");
        return 2;
    }
    QTemporaryDir scratch;
    QDir(scratch.path()).mkpath(QStringLiteral("service"));
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();
    if (!bench::initSqlite())
        return 1;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));

    bench::load::LoadServers servers(scratch.path() + "/service");
    // Room for the run: the quotas and the per-address byte budget a real
    // service keeps lower.
    servers.setExtraArgs({QStringLiteral("--max-rows-per-account"), QStringLiteral("10000000"),
                          QStringLiteral("--max-files-per-account"), QStringLiteral("10000000"),
                          QStringLiteral("--max-request-bytes-per-address"), QStringLiteral("1099511627776"),
                          QStringLiteral("--max-request-bytes"), QStringLiteral("1099511627776")});
    if (!servers.start(backend))
        return 1;
    bench::useService(servers.urls().first(), bench::load::LoadServers::SECRET);

    std::printf("backend: %s\n", qPrintable(backend));
    // The small size is measured in three accounts of its own and each figure taken as their
    // median: its passes last well under a second, where one run on a shared machine strays by a
    // fifth and with it every ratio.
    std::vector<Figures> rounds;
    for (int round = 0; round < 3; ++round)
        rounds.push_back(measure(servers, scratch.path(), 10000, round));
    const auto median = [&rounds](double Figures::*figure) {
        std::vector<double> values;
        for (const Figures& f : rounds)
            values.push_back(f.*figure);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Figures small;
    small.firstUploadS = median(&Figures::firstUploadS);
    small.firstDownloadS = median(&Figures::firstDownloadS);
    small.idlePassMs = median(&Figures::idlePassMs);
    small.oneChangePassMs = median(&Figures::oneChangePassMs);
    small.clientPeakMb = median(&Figures::clientPeakMb);
    const Figures big = measure(servers, scratch.path(), large);
    const double ratios[] = {big.firstUploadS / small.firstUploadS, big.firstDownloadS / small.firstDownloadS,
                             big.idlePassMs / small.idlePassMs, big.oneChangePassMs / small.oneChangePassMs,
                             big.clientPeakMb / small.clientPeakMb};
    const double worst = *std::max_element(std::begin(ratios), std::end(ratios));
    std::printf("ratios %d/10000: upload %.1f, download %.1f, idle %.1f, one change %.1f, client memory %.1f\n",
                large, ratios[0], ratios[1], ratios[2], ratios[3], ratios[4]);
    std::printf("targets: each ratio <= 12; at %d items idle pass <= 1000 ms, one-change pass <= 1500 ms, "
                "client <= 400 MB, service <= 300 MB\n",
                large);
    std::printf("RESULT items=%d first_upload_s=%.2f first_download_s=%.2f idle_pass_ms=%.0f one_change_pass_ms=%.0f "
                "client_peak_rss_mb=%.0f server_peak_rss_mb=%.0f manifest_gzip_kb=%.0f linear_worst=%.1f\n",
                large, big.firstUploadS, big.firstDownloadS, big.idlePassMs, big.oneChangePassMs, big.clientPeakMb,
                big.serverPeakMb, big.manifestGzipKb, worst);
    const bool ok = small.firstUploadS > 0 && small.firstDownloadS > 0 && big.firstUploadS > 0 &&
                    big.firstDownloadS > 0 && big.oneChangePassMs > 0;
    return ok ? 0 : 1;
}
