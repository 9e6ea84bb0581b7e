#pragma once

#include "FileTransfer.h"

#include "SyncStore.h"
#include "protocol/SyncMessages.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace sorvel::sync {

// What one pass moves: the six lists that the comparison of the service's
// manifest with the local rows fills.
struct SyncPlan {
    QStringList foldersToServer;
    QStringList foldersToLocal;
    QStringList itemsToServer;
    QStringList itemsToLocal;
    QList<FileTransfer> filesToServer;
    QList<FileTransfer> filesToLocal;

    // Folders, then items: manifest entries in manifest order, then the local
    // rows the service lacks in database order. The side with the later
    // "lastUpdate" wins the row; files are compared on their own, also when
    // the rows are equal. GUIDs are matched through an index, which changes
    // no list's order.
    static SyncPlan compare(const protocol::ServerManifest& manifest,
                            const QList<storage::SyncFolderStamp>& localFolders,
                            const QList<storage::SyncItemStamp>& localItems);

    // True when a is newer than b once both are cut (not rounded) after the
    // second decimal place, so that stamps differing only further down count
    // as the same.
    static bool sameToHundredths(double a, double b);

    // A stored stamp read as a decimal number from its text form. NULL counts
    // as 0 (an attachment that never had a time); anything else that is not a
    // number throws.
    static double stampValue(const QVariant& stored);

    // "Sync data: CTS0, CTL0, ITS0, ITL0, FTS0, FTL0"
    QString countsLine() const;
};

} // namespace sorvel::sync
