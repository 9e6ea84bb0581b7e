/*
 * Moves a signed-in account to the hardened form by re-encrypting a copy of its folders, items and
 * attachment files, uploading that copy under one generation number, and asking the service to
 * switch to it in a single commit. The local vault's rows stay as they are until the commit is
 * settled; only then does the session take the new keys and the vault get converted. The pending
 * setting, holding the new derivation parameters, is stored before the first upgrade request, and
 * decides what a later unlock has to ask. The order sync, derive, mark, begin, stage, commit,
 * convert must be kept.
 */
#include "AccountUpgrade.h"

#include "SyncEngine.h"
#include "SyncLog.h"
#include "SyncProtocol.h"

#include "AccountOps.h"
#include "ApiClient.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "HardenedKeys.h"
#include "ReplyFields.h"
#include "SessionState.h"
#include "SettingStore.h"
#include "SyncStore.h"
#include "Translations.h"
#include "VaultConversion.h"

#include "protocol/Envelope.h"
#include "protocol/Signing.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

namespace sorvel::sync {

namespace {

using service::AccountOps;
using service::ApiClient;
using service::ApiResult;
using storage::FieldCipher;
using storage::KdfParams;
using storage::SettingStore;
using storage::VaultConversion;

// Rows per staged upload: well inside the service's limit of rows and body bytes.
constexpr qsizetype STAGE_BATCH = 1000;

// The view's length is passed on explicitly because a string_view need not end in a null
// character.
QString path(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A request of the upgrade: its reply's data, or the failure (logged; the user was told of a
// transport failure by the service client).
struct Answer {
    // Set only on success, so callers test this alone. The other two fields have meaning only when
    // it is empty.
    std::optional<protocol::Json> data;
    QString failure;
    // Taken from the service's own error reply. It stays empty when the request itself failed,
    // which is how the commit step tells a refusal from a missing answer.
    std::optional<std::int64_t> code;
};

// Folds two layers of failure into one Answer: the transport result is checked first, then the
// envelope inside the body. The parameters are taken by value because the coroutine still needs
// them after it has suspended.
QCoro::Task<Answer> send(QString requestPath, protocol::Fields fields) {
    Answer answer;
    ApiResult result = co_await ApiClient::instance().sendRequest(requestPath, std::move(fields), true);
    if (!result.ok) {
        answer.failure = QStringLiteral("%1 failed (%2)").arg(requestPath, result.text);
        co_return answer;
    }
    const protocol::ApiResponse response = protocol::readEnvelope(std::move(result.body));
    if (response.isServiceError()) {
        answer.code = response.errorCode;
        answer.failure = QString::fromStdString(*response.errorMessage);
        co_return answer;
    }
    // A successful reply without data becomes an empty object, so it is not mistaken for a failure
    // by callers that test data.
    answer.data = response.data.value_or(protocol::Json::object());
    co_return answer;
}

// Puts the count into the translated text's {0} placeholder, for instance "1000/2500". An empty
// callback is skipped.
void report(const AccountUpgrade::Progress& progress, const char* key, qsizetype done, qsizetype total) {
    if (progress)
        progress(app::tr(key).replace(QStringLiteral("{0}"), QStringLiteral("%1/%2").arg(done).arg(total)));
}

// The original form's key with the account's value key beside it: what re-encrypts for staging.
// A failure before the switch: the mark goes, unless the switch may have happened (the next unlock
// asks the service then).
QCoro::Task<std::optional<QString>> failed(QString details, bool switchUnknown) {
    // Every path through here returns a message, never nullopt, so the caller can hand the result
    // on as its own. Details go to the logs only; the user sees one of two translated texts.
    qCWarning(lcSync).noquote() << "Upgrade failed:" << details;
    app::AppLog::writeLog(QStringLiteral("sync error"), QStringLiteral("upgrade: ") + details);
    if (!switchUnknown) {
        // An error while clearing the mark is logged and swallowed, so that the caller still gets
        // the message about the upgrade's own failure.
        try {
            co_await SettingStore::setSetting(QString::fromLatin1(VaultConversion::PENDING_SETTING),
                                              QString());
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "The upgrade's mark was not dropped:" << e.what();
        }
    }
    co_return switchUnknown ? app::tr("upgrade_unconfirmed") : app::tr("upgrade_failed");
}

// The one key object built here serves both the rows and the attachment files of a run.
std::shared_ptr<const FieldCipher::Key> stagingKey(const QString& password, const app::AccountKeys& keys) {
    FieldCipher::KeyAndIv material = FieldCipher::deriveKeyAndIv(password);
    return std::make_shared<const FieldCipher::Key>(material, &keys.valueKey);
}

} // namespace

// A folder of its own is needed because staged files keep the names of the originals in the user
// folder and would otherwise overwrite them.
QString AccountUpgrade::stagingFolder() {
    return storage::AttachmentFiles::userFolder() + QStringLiteral("/.hardening");
}

// Returns nullopt on success and a translated message otherwise. Early exits before the mark is
// stored return directly; later ones up to the commit go through failed(), which also clears the
// mark.
QCoro::Task<std::optional<QString>> AccountUpgrade::harden(Progress progress) {
    auto& session = app::SessionState::instance();
    if (!session.currentUser)
        co_return app::tr("upgrade_failed");
    if (session.currentUser->hardened)
        co_return app::tr("upgrade_already");
    // Copied out because the session can change while this coroutine is suspended; the email is
    // compared again before the new keys are installed.
    const QString email = session.currentUser->email;
    const QString password = session.currentUser->masterPassword;

    // Passes of the timer or of an edit would move the service's revision under the switch.
    SyncEngine::setHeld(true);
    // Lifts the hold on every way out, exceptions included. Being declared before cleanUp it is
    // destroyed after it, so passes stay held until the staging folder is gone, and also
    // throughout the vault's conversion.
    auto release = qScopeGuard([] { SyncEngine::setHeld(false); });
    if (progress)
        progress(app::tr("sync_server"));
    // The staged copy is built from local rows, so they must first match what the service holds.
    // Nothing has been marked or sent yet, so a failure needs no undoing.
    if (!co_await SyncEngine::syncAndWait())
        co_return app::tr("upgrade_sync_first");

    const KdfParams params = KdfParams::fresh();
    if (progress)
        progress(app::tr("upgrade_deriving"));
    const std::optional<storage::DerivedAccount> derived = co_await AccountOps::derive(password, params);
    if (!derived)
        co_return app::tr("upgrade_failed");
    const auto key = stagingKey(password, *derived->keys);
    const QString pending = QString::fromLatin1(VaultConversion::PENDING_SETTING);
    const QString staging = stagingFolder();

    // Captures staging by reference, which works because staging is declared earlier and so
    // outlives the guard.
    auto cleanUp = qScopeGuard([&staging] { QDir(staging).removeRecursively(); });
    const auto fail = [](const QString& details) {
        return failed(details, false);
    };

    // Must come before the requests: if the program stops around the commit, these parameters are
    // still on disk for the next unlock to compare with the service.
    co_await SettingStore::setSetting(pending, params.settingText());
    protocol::Fields begin = SyncProtocol::accountFields();
    // The begin request carries the current password digest together with the new salt, costs and
    // authentication value. The commit later sends only the generation and counts.
    begin.emplace_back("old_password", FieldCipher::sha256Hex(password).toStdString());
    begin.emplace_back("salt", params.saltBase64().toStdString());
    begin.emplace_back("ops", std::to_string(params.ops));
    begin.emplace_back("mem", std::to_string(params.mem));
    begin.emplace_back("password", derived->auth.toStdString());
    const Answer started = co_await send(path(protocol::PATH_UPGRADE_BEGIN), std::move(begin));
    if (!started.data)
        co_return co_await fail(started.failure);
    // Without this number the uploads could not be tied to this run, so its absence ends the
    // upgrade.
    const std::optional<qint64> generation = service::optionalInt(*started.data, "generation");
    if (!generation)
        co_return co_await fail(QStringLiteral("the service gave no generation"));
    const std::string stagedGeneration = std::to_string(*generation);

    // Every folder and item, re-encrypted here and staged.
    const QList<storage::SyncFolderStamp> folders = co_await storage::SyncStore::folderStamps();
    const QList<storage::SyncItemStamp> items = co_await storage::SyncStore::itemStamps();
    QStringList folderGuids, itemGuids;
    for (const auto& folder : folders)
        folderGuids << folder.guid;
    for (const auto& item : items)
        itemGuids << item.guid;
    // Leaves each GUID once, so that it is fetched in one batch only and the counts sent at commit
    // are of distinct GUIDs: three stamps of which two share a GUID count as 2.
    folderGuids.removeDuplicates();
    itemGuids.removeDuplicates();
    // Pass 0 stages the folders, pass 1 the items. An empty list sends no upload and counts as 0
    // in the commit.
    for (int pass = 0; pass < 2; ++pass) {
        const bool itemRows = pass == 1;
        const QStringList& guids = itemRows ? itemGuids : folderGuids;
        // With 2500 GUIDs the slices start at 0, 1000 and 2000 and hold 1000, 1000 and 500; mid()
        // stops at the list's end.
        for (qsizetype from = 0; from < guids.size(); from += STAGE_BATCH) {
            const QStringList slice = guids.mid(from, STAGE_BATCH);
            // (Not one conditional expression: GCC 12 miscompiles a co_await on each side.)
            storage::QueryResult rows;
            if (itemRows)
                rows = co_await storage::SyncStore::itemsByGuid(slice);
            else
                rows = co_await storage::SyncStore::foldersByGuid(slice);
            // The error text is carried out of the handler because C++ does not allow co_await
            // inside a catch block.
            QString unreadable;
            try {
                // Changes the fetched result in place, not the vault. One value that cannot be
                // decrypted ends the whole upgrade, so no partial copy is committed.
                VaultConversion::hardenRows(rows, *key, itemRows);
            } catch (const std::exception& e) {
                unreadable = QString::fromUtf8(e.what());
            }
            if (!unreadable.isEmpty())
                co_return co_await fail(QStringLiteral("a value does not decrypt: ") + unreadable);
            protocol::Fields request =
                itemRows ? SyncProtocol::itemUploadRequest(rows) : SyncProtocol::folderUploadRequest(rows);
            request.emplace_back("generation", stagedGeneration);
            const Answer staged = co_await send(
                path(itemRows ? protocol::PATH_DATA_ITEM_UPLOAD : protocol::PATH_DATA_CLASS_UPLOAD),
                std::move(request));
            if (!staged.data)
                co_return co_await fail(staged.failure);
            // The minimum caps the last batch: for 2500 rows it reports 2500, not 3000.
            report(progress, itemRows ? "upgrade_items" : "upgrade_folders",
                   std::min(guids.size(), from + STAGE_BATCH), guids.size());
        }
    }

    // Every file an item's raised flag announces, re-encrypted into the staging folder and sent.
    QList<FileTransfer> files;
    for (const auto& item : items) {
        const std::pair<qint64, protocol::Attachment> flags[] = {{item.isImage, protocol::Attachment::Image},
                                                                 {item.isAudio, protocol::Attachment::Audio},
                                                                 {item.isPhoto, protocol::Attachment::Photo}};
        // Runs parallel to flags, so both must keep the same order. An item with image and photo
        // flags of 1 and an audio flag of 0 yields two transfers.
        const QVariant* stamps[] = {&item.image, &item.audio, &item.photo};
        for (int k = 0; k < 3; ++k)
            if (flags[k].first == 1)
                files << FileTransfer::of(item.guid, flags[k].second, stamps[k]->toDouble());
    }
    if (!QDir().mkpath(staging))
        co_return co_await fail(QStringLiteral("the staging folder could not be made"));
    const QString userFolder = storage::AttachmentFiles::userFolder();
    for (qsizetype i = 0; i < files.size(); ++i) {
        const FileTransfer& transfer = files.at(i);
        // Checked before the transfer's file name is used in any path.
        if (!storage::AttachmentFiles::isWellFormedGuid(transfer.guid))
            co_return co_await fail(QStringLiteral("an item's GUID is not well formed"));
        QFile source(userFolder + QLatin1Char('/') + transfer.file);
        // A flagged file that cannot be opened here stops the upgrade, since the staged copy would
        // lack it.
        if (!source.open(QIODevice::ReadOnly))
            co_return co_await fail(QStringLiteral("an attachment file is not on this computer yet"));
        const QByteArray cipher = source.readAll();
        source.close();
        QString unreadable;
        try {
            storage::AttachmentFiles::writeFileAtomically(
                staging + QLatin1Char('/') + transfer.file,
                VaultConversion::hardenFile(cipher, *key, QLatin1StringView(transfer.type.toLatin1()),
                                            transfer.guid));
        } catch (const std::exception& e) {
            unreadable = QString::fromUtf8(e.what());
        }
        if (!unreadable.isEmpty())
            co_return co_await fail(QStringLiteral("an attachment file does not decrypt: ") + unreadable);
        protocol::Fields fields = SyncProtocol::fileUploadRequest(transfer);
        fields.emplace_back("generation", stagedGeneration);
        const ApiResult result = co_await ApiClient::instance().sendFileUpload(SyncProtocol::fileUploadUrl(),
                                                                               std::move(fields), staging);
        if (!result.ok)
            co_return co_await fail(QStringLiteral("a file upload failed (%1)").arg(result.text));
        const protocol::ApiResponse response = protocol::readEnvelope(result.body);
        if (response.isServiceError())
            co_return co_await fail(QString::fromStdString(*response.errorMessage));
        // Dropped as soon as it is uploaded, so the folder does not grow to a second copy of all
        // attachments.
        QFile::remove(staging + QLatin1Char('/') + transfer.file);
        report(progress, "upgrade_files", i + 1, files.size());
    }

    // The switch: one transaction on the service.
    protocol::Fields commit = SyncProtocol::accountFields();
    commit.emplace_back("generation", stagedGeneration);
    commit.emplace_back("classes", std::to_string(folderGuids.size()));
    commit.emplace_back("items", std::to_string(itemGuids.size()));
    commit.emplace_back("files", std::to_string(files.size()));
    const Answer committed = co_await send(path(protocol::PATH_UPGRADE_COMMIT), std::move(commit));
    if (!committed.data) {
        // Refused: nothing was switched.
        if (committed.code)
            co_return co_await fail(committed.failure);
        // No answer: the service's salt says whether it switched. Until that is known the mark
        // stays, and the next unlock asks.
        const AccountOps::Protection now = co_await AccountOps::askProtection(email, true);
        // The only failure that keeps the mark: neither the commit's reply nor the service's
        // protection is known.
        if (now.failed)
            co_return co_await failed(committed.failure, true);
        // Matching salts mean this run's commit took effect although its reply was lost, and the
        // code goes on as after a normal success. No hardening, or another salt, means it did not.
        if (!now.hardened || now.hardened->salt != params.salt)
            co_return co_await fail(committed.failure);
    }

    // The service is hardened now: so is this session, and the vault follows.
    if (progress)
        progress(app::tr("upgrade_converting"));
    // The user may have signed out or changed during the awaits, and these keys must not reach
    // another account's session. The mark is left in place.
    if (!session.currentUser || session.currentUser->email != email)
        co_return app::tr("upgrade_unconfirmed");
    // Set before the conversion and kept if that throws, because the service already expects the
    // hardened form.
    session.currentUser->hardened = derived->keys;
    try {
        co_await AccountOps::finishConversion();
    } catch (const std::exception& e) {
        // The vault still opens (both forms read); the next unlock finishes it.
        qCWarning(lcSync) << "The vault's conversion did not finish:" << e.what();
    }
    co_return std::nullopt;
}

} // namespace sorvel::sync
