#pragma once

#include "FileTransfer.h"

#include "Reachability.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace sorvel::sync {

// Keeps the signed-in user's vault and the service in step, both ways, for
// folders, items and attachment files. Everything runs on the UI thread.
class SyncEngine {
public:
    // Hands requestSync and the folder upload to the stores.
    static void install();

    // Starts one pass unless one is running or there is no network; returns
    // at once. Two calls in the same moment start one pass.
    static void requestSync();
    // Whether a pass is running (syncRunning).
    static bool isRunning();
    // Runs a pass after any running one and waits for its end: whether it went
    // through (false offline, or when anything failed).
    static QCoro::Task<bool> syncAndWait();
    // While held, requestSync starts nothing (an upgrade of the account's
    // protection must see the service as it left it).
    static void setHeld(bool held);
    // Where requestSync asks whether a connection exists; the platform's by default.
    static void setReachability(std::shared_ptr<service::Reachability> source);

    // A failure notice is shown again for the same failure only after this
    // long; meanwhile passes run without progress notices (nothing would
    // replace them) and tell the user only of a success or another failure.
    static constexpr std::chrono::minutes FAILURE_NOTICE_REPEAT{60};
    // The clock of that rule (a monotonic one by default); forgets the
    // failure last shown.
    static void setClock(std::function<std::chrono::steady_clock::time_point()> clock);

    // One pass. Ends normally, or throws: SyncError for a failure of its own
    // (including a step that did not go through, after the others ran),
    // anything else for a reply value of the wrong type or a database error.
    static QCoro::Task<void> runSyncPass();

    // The steps of a pass. Each returns the failures it met (a failed
    // request or a service error), already printed to the debug console;
    // an empty list when everything went through.
    // Both in batches of at most a few thousand rows and a few MiB each; the
    // batches sent before a failure stay sent.
    static QCoro::Task<QStringList> uploadFolders(QStringList folderGuids);
    static QCoro::Task<QStringList> uploadItems(QStringList itemGuids);
    // Attachments in `newerHere` (files added here and still to be uploaded)
    // outlive a row from the service that lacks them.
    static QCoro::Task<QStringList> downloadRows(QStringList folderGuids, QStringList itemGuids,
                                                 QList<FileTransfer> newerHere = {});
    static QCoro::Task<QStringList> uploadFiles(QList<FileTransfer> transfers);
    static QCoro::Task<QStringList> downloadFiles(QList<FileTransfer> transfers, QString userGuid);

    static QCoro::Task<QStringList> uploadRows(bool items, QStringList guids);

    // Starts uploadFolders without waiting, beside any pass; failures are printed.
    static void startFolderUpload(const QStringList& folderGuids);

private:
    static QCoro::Task<void> runRequestedPass();
    static QCoro::Task<void> runFolderUpload(QStringList folderGuids);
};

} // namespace sorvel::sync
