#include "SyncEngine.h"

#include "SyncError.h"
#include "SyncLog.h"
#include "SyncPlan.h"
#include "SyncProtocol.h"

#include "ApiClient.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "ItemHistory.h"
#include "NoticeRelay.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "SyncHooks.h"
#include "SyncStore.h"
#include "Translations.h"
#include "VaultConversion.h"
#include "VaultDatabase.h"

#include "protocol/ProtocolError.h"
#include "protocol/SyncMessages.h"

#include <QCoroTimer>
#include <QMultiHash>
#include <QSet>

namespace sorvel::sync {

namespace {

// Whose vault a pass works on: the user signed in when it began, and the
// vault that was open then.
struct PassOwner {
    QString user;
    std::weak_ptr<storage::VaultDatabase> vault;
};

std::optional<PassOwner>& runningPassOwner() {
    static std::optional<PassOwner> owner;
    return owner;
}

QString signedInUser() {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        throw SyncError("Nobody is signed in.");
    return user->email.toLower();
}

// The owner of the running pass, or of a step run on its own.
PassOwner passOwner() {
    if (const auto& owner = runningPassOwner())
        return *owner;
    return {signedInUser(), storage::VaultDatabase::current()};
}

// A step may write only while the vault still belongs to the pass's user. A
// lock leaves the vault open and the user's files in place, so the pass goes
// on; a sign-out closes the vault (and the user's folder goes), and another
// account brings another user: then no step may recreate the vault or drop
// files outside the user's folder.
void stayWithUser(const PassOwner& owner) {
    if (const auto& user = app::SessionState::instance().currentUser) {
        if (user->email.toLower() != owner.user)
            throw SyncError("The signed-in user changed during synchronisation.");
        return;
    }
    const auto vault = owner.vault.lock();
    if (!vault || vault != storage::VaultDatabase::current())
        throw SyncError("The user signed out during synchronisation.");
}

using service::ApiClient;
using service::ApiResult;

bool syncRunning = false;
bool syncHeld = false;
// Passes ended so far, and whether the last one went through.
quint64 passesEnded = 0;
bool lastPassOk = false;

// The failure whose notice was shown last, and when.
struct ShownFailure {
    QString details;
    std::chrono::steady_clock::time_point at;
};
std::optional<ShownFailure> shownFailure;
std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
};
// The running pass shows no progress: the failure it may repeat is not shown again.
bool quietPass = false;
// The service refused this pass's token: the session has ended.
bool sessionEnded = false;
// The token is of an earlier generation: the account's protection was upgraded on another computer.
bool protectionChanged = false;

// The service refused a write of this pass for a limit of the account: which one.
enum class QuotaKind { Rows, Files };
std::optional<QuotaKind> quotaRefused;

// Rows the service refused for the account's row limit, not sent again by the
// passes of the next hour (the timer's among them) unless others join them:
// each would be refused the same way. A change of other rows (a deletion that
// frees room) sends them all again.
struct QuotaHold {
    QString user;
    QSet<QString> guids;
    QStringList failures; // what the refused upload reported, reported again
    std::chrono::steady_clock::time_point at;
};
std::optional<QuotaHold> quotaHold;

// At most this many rows and bytes go in one upload: the service refuses more
// than its --max-rows rows per request (20,000 by default), and one request
// of a whole vault held all of it in memory at both ends.
constexpr qsizetype UPLOAD_BATCH_ROWS = 2000;
constexpr qsizetype UPLOAD_BATCH_BYTES = 4 * 1024 * 1024;

void noteRefusal(const protocol::ApiResponse& response) {
    if (response.errorCode == protocol::SESSION_ENDED_CODE)
        sessionEnded = true;
    if (response.errorCode == protocol::PROTECTION_CHANGED_CODE)
        protectionChanged = sessionEnded = true;
}

void showProgress(const QString& text) {
    if (!quietPass)
        app::AppEvents::instance().fireProgressNotice(text);
}

std::shared_ptr<service::Reachability>& reachabilitySource() {
    static std::shared_ptr<service::Reachability> source = std::make_shared<service::PlatformReachability>();
    return source;
}

QString path(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString countText(const std::optional<std::int64_t>& count) {
    return count ? QString::number(*count) : QStringLiteral("null");
}

QString progress(const char* key, qsizetype i, qsizetype n) {
    return app::tr(key).replace(QStringLiteral("{0}"), QStringLiteral("%1/%2").arg(i).arg(n));
}

storage::AttachmentKind storageKind(protocol::Attachment kind) {
    switch (kind) {
    case protocol::Attachment::Image:
        return storage::AttachmentKind::Image;
    case protocol::Attachment::Audio:
        return storage::AttachmentKind::Audio;
    case protocol::Attachment::Photo:
        return storage::AttachmentKind::Photo;
    }
    return storage::AttachmentKind::Image;
}

// A failed request: its code goes to the debug console; the user has already
// been told by the service client.
QString requestFailed(const char* step, const ApiResult& result) {
    qCWarning(lcSync).noquote() << step << "failed, code" << result.code;
    return QStringLiteral("%1 failed (%2)").arg(QLatin1String(step), result.text);
}

QString serviceRefused(const char* step, const protocol::ApiResponse& response) {
    noteRefusal(response);
    if (response.errorCode == protocol::QUOTA_EXCEEDED_CODE)
        quotaRefused = std::string_view(step) == "file upload" ? QuotaKind::Files : QuotaKind::Rows;
    const QString message = QString::fromStdString(response.errorMessage.value_or(std::string()));
    qCWarning(lcSync).noquote() << step << "refused:" << message;
    return QStringLiteral("%1 refused (%2)").arg(QLatin1String(step), message);
}

QString summary(const QStringList& failures) {
    constexpr qsizetype shown = 3;
    QString text = QStringLiteral("Not everything was synchronised: ") +
                   failures.mid(0, shown).join(QStringLiteral("; "));
    if (failures.size() > shown)
        text += QStringLiteral("; and %1 more").arg(failures.size() - shown);
    return text;
}

} // namespace

void SyncEngine::install() {
    storage::SyncHooks::install([] { requestSync(); },
                                [](const QStringList& folderGuids) { startFolderUpload(folderGuids); });
}

bool SyncEngine::isRunning() {
    return syncRunning;
}

void SyncEngine::setClock(std::function<std::chrono::steady_clock::time_point()> source) {
    clock = source ? std::move(source) : [] {
        return std::chrono::steady_clock::now();
    };
    shownFailure.reset();
}

void SyncEngine::setReachability(std::shared_ptr<service::Reachability> source) {
    reachabilitySource() = source ? std::move(source) : std::make_shared<service::PlatformReachability>();
}

void SyncEngine::setHeld(bool held) {
    syncHeld = held;
}

QCoro::Task<bool> SyncEngine::syncAndWait() {
    using namespace std::chrono_literals;
    while (syncRunning)
        co_await QCoro::sleepFor(20ms);
    const quint64 before = passesEnded;
    const bool held = std::exchange(syncHeld, false);
    requestSync();
    syncHeld = held;
    while (syncRunning)
        co_await QCoro::sleepFor(20ms);
    co_return (passesEnded != before) && lastPassOk;
}

void SyncEngine::requestSync() {
    // Test and set before anything is awaited: a second call meanwhile returns here.
    if (syncRunning || syncHeld)
        return;
    syncRunning = true;
    bool online = false;
    try {
        online = reachabilitySource()->hasConnection();
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "Reachability check failed:" << e.what();
    }
    if (!online) {
        syncRunning = false;
        return;
    }
    quietPass = shownFailure && clock() - shownFailure->at < FAILURE_NOTICE_REPEAT;
    showProgress(app::tr("sync_server"));
    // Nobody waits for the pass; it reports through the events.
    runRequestedPass();
}

QCoro::Task<void> SyncEngine::runRequestedPass() {
    std::optional<QString> failure;
    // What the user is shown of a failure: a short translated text; the
    // details, which may be a service's or a library's English, go to the log.
    std::optional<QString> failureNotice;
    sessionEnded = false;
    protectionChanged = false;
    quotaRefused.reset();
    try {
        // The vault is opened first if need be, so that the pass knows it.
        const QString user = signedInUser();
        SyncProtocol::setPassAccount(true);
        auto vault = co_await storage::VaultDatabase::database();
        runningPassOwner() = PassOwner{user, vault};
        vault.reset();
        co_await runSyncPass();
    } catch (const SyncIncomplete& e) {
        failure = QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
        failureNotice = app::tr("sync_incomplete");
        if (quotaRefused)
            failureNotice = app::tr(*quotaRefused == QuotaKind::Rows ? "sync_quota_rows" : "sync_quota_files");
    } catch (const SyncError& e) {
        const QString message = QString::fromUtf8(e.what());
        failure = message.isEmpty() ? QStringLiteral("Exception") : QStringLiteral("Exception: ") + message;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("Exception");
    }
    try {
        if (!failure) {
            shownFailure.reset();
            app::SessionState::instance().unlockedOffline = false;
            app::AppEvents::instance().fireInfoNotice(app::tr("sync_done"));
        } else {
            qCWarning(lcSync).noquote() << "Sync failed:" << *failure;
            app::AppLog::writeLog(QStringLiteral("sync error"), *failure);
            if (sessionEnded && app::SessionState::instance().currentUser) {
                // Every further pass would fail the same way. Locking makes the
                // next unlock sign in afresh; signing in again here with the
                // password in memory would undo a revocation.
                shownFailure.reset();
                app::showFailureNotice(app::tr(protectionChanged ? "protection_changed" : "session_ended"));
                app::AppEvents::instance().fireLockRequested();
            } else if (!(quietPass && shownFailure && shownFailure->details == *failure)) {
                // A permanent refusal fails every pass the same way: told once an hour.
                shownFailure = ShownFailure{*failure, clock()};
                app::AppEvents::instance().fireFailureNotice(
                    app::SessionState::instance().unlockedOffline ? app::tr("vault_offline")
                                                                  : failureNotice.value_or(app::tr("sync_failed")));
            }
        }
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "Reporting the sync pass failed:" << e.what();
    }
    runningPassOwner().reset();
    SyncProtocol::setPassAccount(false);
    lastPassOk = !failure;
    ++passesEnded;
    syncRunning = false;
}

QCoro::Task<void> SyncEngine::runSyncPass() {
    auto& client = ApiClient::instance();

    // 1. What the service holds.
    ApiResult result =
        co_await client.sendRequest(path(protocol::PATH_DATA_BASE), SyncProtocol::manifestRequest());
    if (!result.ok)
        throw SyncError(result.text.toStdString());
    const protocol::ApiResponse response = protocol::readEnvelope(std::move(result.body));
    if (response.isServiceError()) {
        noteRefusal(response);
        // The account was upgraded on another computer: the vault is marked, so that the next sign-in
        // asks the service for the account's derivation before it sends anything.
        if (response.errorCode == protocol::PROTECTION_CHANGED_CODE) {
            try {
                co_await storage::SettingStore::setSetting(
                    QString::fromLatin1(storage::VaultConversion::CHANGED_SETTING), QStringLiteral("1"));
            } catch (const std::exception& e) {
                qCWarning(lcSync) << "The vault could not be marked for its new protection:" << e.what();
            }
        }
        throw SyncError(*response.errorMessage);
    }
    static const protocol::Json noData;
    const protocol::ServerManifest manifest =
        protocol::readManifest(response.data ? *response.data : noData, protocol::NullStamp::AsZero);

    // 2. and 3. What is here, and what moves.
    const QList<storage::SyncFolderStamp> folders = co_await storage::SyncStore::folderStamps();
    const QList<storage::SyncItemStamp> items = co_await storage::SyncStore::itemStamps();
    const SyncPlan plan = SyncPlan::compare(manifest, folders, items);

    // 4.
    qCInfo(lcSync).noquote() << plan.countsLine();

    // 5. Every step runs even when one before it failed; the pass then ends as a failure.
    // Every step reads or writes the vault; none may touch another user's.
    const PassOwner owner = passOwner();
    QStringList failures;
    if (!plan.foldersToServer.isEmpty()) {
        stayWithUser(owner);
        const QStringList stepFailures = co_await uploadFolders(plan.foldersToServer);
        failures << stepFailures;
    }
    if (quotaHold && (quotaHold->user != owner.user || clock() - quotaHold->at >= FAILURE_NOTICE_REPEAT))
        quotaHold.reset();
    const bool held = quotaHold && !plan.itemsToServer.isEmpty() &&
                      std::all_of(plan.itemsToServer.cbegin(), plan.itemsToServer.cend(),
                                  [](const QString& guid) { return quotaHold->guids.contains(guid); });
    if (held) {
        // The same rows the service refused for the account's limit: not sent
        // again, and the pass ends as that one did (its notice is not repeated).
        quotaRefused = QuotaKind::Rows;
        qCInfo(lcSync) << "item upload held back: the account is at its row limit on the service";
        failures << quotaHold->failures;
    } else if (!plan.itemsToServer.isEmpty()) {
        stayWithUser(owner);
        const QStringList stepFailures = co_await uploadItems(plan.itemsToServer);
        failures << stepFailures;
        if (quotaRefused == QuotaKind::Rows)
            quotaHold = QuotaHold{owner.user, QSet<QString>(plan.itemsToServer.cbegin(), plan.itemsToServer.cend()),
                                  stepFailures, clock()};
        else
            quotaHold.reset();
    }
    if (!plan.foldersToLocal.isEmpty() || !plan.itemsToLocal.isEmpty()) {
        const QStringList stepFailures =
            co_await downloadRows(plan.foldersToLocal, plan.itemsToLocal, plan.filesToServer);
        failures << stepFailures;
    }
    if (!plan.filesToServer.isEmpty()) {
        stayWithUser(owner);
        const QStringList stepFailures = co_await uploadFiles(plan.filesToServer);
        failures << stepFailures;
    }
    if (!plan.filesToLocal.isEmpty()) {
        const QStringList stepFailures =
            co_await downloadFiles(plan.filesToLocal, QString::fromStdString(manifest.userGuid));
        failures << stepFailures;
    }
    auto& events = app::AppEvents::instance();
    if (!plan.itemsToLocal.isEmpty())
        events.fireItemsSynced(plan.itemsToLocal);
    events.fireSyncApplied();
    if (!failures.isEmpty())
        throw SyncIncomplete(summary(failures).toStdString());
    // Only while the vault is still the pass's user's: a sign-out meanwhile
    // erased the preference, and it must not come back.
    try {
        stayWithUser(owner);
        service::SessionPrefs::setLastSync(QDateTime::currentDateTimeUtc());
    } catch (const SyncError&) {
    }
}

namespace {

// The encoded size of a request's values, what its body carries.
qsizetype bodySize(const protocol::Fields& fields) {
    qsizetype size = 0;
    for (const auto& field : fields)
        size += qsizetype(field.first.size() + field.second.size()) + 2;
    return size;
}

QCoro::Task<storage::QueryResult> rowsByGuid(bool items, QStringList guids) {
    // (Not one conditional expression: GCC 12 miscompiles a co_await on each side.)
    if (items)
        co_return co_await storage::SyncStore::itemsByGuid(std::move(guids));
    co_return co_await storage::SyncStore::foldersByGuid(std::move(guids));
}

} // namespace

QCoro::Task<QStringList> SyncEngine::uploadRows(bool items, QStringList guids) {
    const char* step = items ? "item upload" : "folder upload";
    const qsizetype total = guids.size();
    qsizetype sent = 0;
    qsizetype batch = UPLOAD_BATCH_ROWS;
    while (sent < total) {
        const QStringList slice = guids.mid(sent, batch);
        const storage::QueryResult rows = co_await rowsByGuid(items, slice);
        const protocol::Fields request =
            items ? SyncProtocol::itemUploadRequest(rows) : SyncProtocol::folderUploadRequest(rows);
        // Long notes or many of them: fewer rows in this request.
        if (bodySize(request) > UPLOAD_BATCH_BYTES && slice.size() > 1) {
            batch = std::max<qsizetype>(1, slice.size() / 2);
            continue;
        }
        const ApiResult result = co_await ApiClient::instance().sendRequest(
            path(items ? protocol::PATH_DATA_ITEM_UPLOAD : protocol::PATH_DATA_CLASS_UPLOAD), request, true);
        // The batches sent stay sent; the rest go with the next pass, which finds them newer here.
        if (!result.ok)
            co_return QStringList{requestFailed(step, result)};
        const protocol::ApiResponse response = protocol::readEnvelope(result.body);
        if (response.isServiceError()) {
            qCWarning(lcSync).noquote() << (items ? QStringLiteral("item to server error: ")
                                                  : QStringLiteral("class to server error: ")) +
                                               QString::fromStdString(*response.errorMessage);
            co_return QStringList{serviceRefused(step, response)};
        }
        qCInfo(lcSync).noquote() << (items ? QStringLiteral("item to server ") : QStringLiteral("class to server ")) +
                                        countText(protocol::readCount(response.data));
        sent += slice.size();
        batch = UPLOAD_BATCH_ROWS;
        if (total > UPLOAD_BATCH_ROWS)
            showProgress(progress(items ? "sync_upload_items" : "sync_upload_folders", sent, total));
    }
    co_return QStringList();
}

QCoro::Task<QStringList> SyncEngine::uploadFolders(QStringList folderGuids) {
    co_return co_await uploadRows(false, std::move(folderGuids));
}

QCoro::Task<QStringList> SyncEngine::uploadItems(QStringList itemGuids) {
    co_return co_await uploadRows(true, std::move(itemGuids));
}

namespace {

// Drops the rows whose GUID is not in asked, and repeats of one; returns how many went.
template <typename Row> qsizetype keepAsked(QList<Row>& rows, const QStringList& asked) {
    QSet<QString> open(asked.cbegin(), asked.cend());
    const qsizetype before = rows.size();
    rows.removeIf([&](const Row& row) { return !open.remove(row.guid); });
    return before - rows.size();
}

} // namespace

QCoro::Task<QStringList> SyncEngine::downloadRows(QStringList folderGuids, QStringList itemGuids,
                                                  QList<FileTransfer> newerHere) {
    const PassOwner owner = passOwner();
    const QString requestPath = path(protocol::PATH_DATA);
    // Every folder first, written once all have arrived: an item must not
    // land before the folder it belongs to. Then the items, each request's
    // written as it arrives, so that a large first download never holds more
    // than one request's rows; one that fails leaves the rest to the next pass.
    // (Named, not temporaries of the loops: GCC 12 loses those across co_await.)
    const QList<protocol::Fields> folderRequests = SyncProtocol::rowDownloadRequests(requestPath, folderGuids, {});
    const QList<protocol::Fields> itemRequests = SyncProtocol::rowDownloadRequests(requestPath, {}, itemGuids);
    // A row edited on another computer arrives without the file added here
    // meanwhile; its flag 0 would delete that file before this pass uploads it.
    // A raised flag makes the upsert keep the local flag, stamp and file.
    QMultiHash<QString, protocol::Attachment> kept;
    for (const FileTransfer& transfer : newerHere)
        kept.insert(transfer.guid, transfer.kind);

    QList<storage::SyncFolderRow> folderRows;
    for (const protocol::Fields& fields : folderRequests) {
        ApiResult result = co_await ApiClient::instance().sendRequest(requestPath, fields);
        if (!result.ok)
            co_return QStringList{requestFailed("row download", result)};
        const protocol::ApiResponse response = protocol::readEnvelope(std::move(result.body));
        if (response.isServiceError())
            co_return QStringList{serviceRefused("row download", response)};
        static const protocol::Json noData;
        protocol::RowDownload part = protocol::readRowDownload(response.data ? *response.data : noData);
        folderRows << SyncProtocol::folderRows(part.classes);
    }
    // Only the rows this pass asked for are stored, each once: a reply cannot plant others.
    qsizetype unasked = keepAsked(folderRows, folderGuids);
    if (!folderRows.isEmpty()) {
        stayWithUser(owner);
        co_await storage::SyncStore::upsertFolders(std::move(folderRows));
    }

    QSet<QString> open(itemGuids.cbegin(), itemGuids.cend());
    for (const protocol::Fields& fields : itemRequests) {
        ApiResult result = co_await ApiClient::instance().sendRequest(requestPath, fields);
        if (!result.ok)
            co_return QStringList{requestFailed("row download", result)};
        const protocol::ApiResponse response = protocol::readEnvelope(std::move(result.body));
        if (response.isServiceError())
            co_return QStringList{serviceRefused("row download", response)};
        static const protocol::Json noData;
        protocol::RowDownload part = protocol::readRowDownload(response.data ? *response.data : noData);
        unasked += qsizetype(part.classes.size());
        QList<storage::SyncItemRow> itemRows = SyncProtocol::itemRows(part.items);
        const qsizetype before = itemRows.size();
        itemRows.removeIf([&open](const storage::SyncItemRow& row) { return !open.remove(row.guid); });
        unasked += before - itemRows.size();
        for (storage::SyncItemRow& row : itemRows) {
            for (auto it = kept.constFind(row.guid); it != kept.cend() && it.key() == row.guid; ++it)
                (*it == protocol::Attachment::Image   ? row.isImage
                 : *it == protocol::Attachment::Audio ? row.isAudio
                                                      : row.isPhoto) = 1;
        }
        if (itemRows.isEmpty())
            continue;
        stayWithUser(owner);
        const QList<storage::SyncStaleFile> stale = co_await storage::SyncStore::upsertItems(std::move(itemRows));
        for (const auto& file : stale) {
            // A name that is not a GUID never had a file here.
            if (storage::AttachmentFiles::isWellFormedGuid(file.guid))
                co_await storage::AttachmentFiles::deleteAttachment(file.kind, file.guid);
        }
    }
    if (unasked > 0)
        qCWarning(lcSync) << "Row download: left out" << unasked << "rows that were not asked for";
    co_return QStringList();
}

QCoro::Task<QStringList> SyncEngine::uploadFiles(QList<FileTransfer> transfers) {
    const PassOwner owner = passOwner();
    QStringList failures;
    const qsizetype n = transfers.size();
    const QUrl url = SyncProtocol::fileUploadUrl();
    for (qsizetype i = 0; i < n; ++i) {
        const FileTransfer& transfer = transfers.at(i);
        std::optional<ApiResult> result;
        if (!storage::AttachmentFiles::isWellFormedGuid(transfer.guid)) {
            qCWarning(lcSync) << "File upload skipped: the item's GUID is not well formed";
            failures << QStringLiteral("file upload skipped (the item's GUID is not well formed)");
        } else {
            stayWithUser(owner);
            try {
                result = co_await ApiClient::instance().sendFileUpload(
                    url, SyncProtocol::fileUploadRequest(transfer), storage::AttachmentFiles::userFolder());
            } catch (const std::exception& e) {
                // The local file could not be read: this transfer fails, the others go on.
                qCWarning(lcSync) << "File upload failed:" << e.what();
                failures << QStringLiteral("file upload failed (%1)").arg(QString::fromUtf8(e.what()));
            }
        }
        if (result) {
            if (!result->ok) {
                failures << requestFailed("file upload", *result);
            } else {
                const protocol::ApiResponse response = protocol::readEnvelope(result->body);
                if (response.isServiceError())
                    failures << serviceRefused("file upload", response);
                else
                    qCInfo(lcSync).noquote() << QStringLiteral("File upload! count = ") +
                                                    countText(protocol::readCount(response.data));
            }
        }
        showProgress(progress("sync_upload", i + 1, n));
    }
    co_return failures;
}

QCoro::Task<QStringList> SyncEngine::downloadFiles(QList<FileTransfer> transfers, QString userGuid) {
    const PassOwner owner = passOwner();
    QStringList failures;
    const qsizetype n = transfers.size();
    for (qsizetype i = 0; i < n; ++i) {
        const FileTransfer& transfer = transfers.at(i);
        // Checked before any request: the GUID names the file written here.
        if (!storage::AttachmentFiles::isWellFormedGuid(transfer.guid)) {
            qCWarning(lcSync) << "File download skipped: the item's GUID is not well formed";
            failures << QStringLiteral("file download skipped (the item's GUID is not well formed)");
        } else {
            stayWithUser(owner);
            const QString target = storage::AttachmentFiles::userFolder() + QLatin1Char('/') + transfer.file;
            // The file this one replaces stays in the history.
            try {
                co_await storage::ItemHistory::keepFileBeforeDownload(transfer.guid, storageKind(transfer.kind));
            } catch (const std::exception& e) {
                qCWarning(lcSync) << "The replaced file was not kept in the history:" << e.what();
            }
            stayWithUser(owner);
            const ApiResult result = co_await ApiClient::instance().downloadFile(
                SyncProtocol::fileDownloadUrl(userGuid, transfer), target);
            stayWithUser(owner);
            if (!result.ok)
                failures << requestFailed("file download", result);
            else
                co_await storage::SyncStore::setAttachmentReceived(transfer.guid, storageKind(transfer.kind),
                                                                   transfer.timestamp);
        }
        showProgress(progress("sync_download", i + 1, n));
    }
    co_return failures;
}

void SyncEngine::startFolderUpload(const QStringList& folderGuids) {
    runFolderUpload(folderGuids);
}

QCoro::Task<void> SyncEngine::runFolderUpload(QStringList folderGuids) {
    try {
        co_await uploadFolders(std::move(folderGuids));
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "Folder upload failed:" << e.what();
    } catch (...) {
        qCWarning(lcSync) << "Folder upload failed";
    }
}

} // namespace sorvel::sync
