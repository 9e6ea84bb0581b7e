/*
 * Works out what a sync pass has to move by comparing the service's manifest with the stamps of
 * the local rows. Local stamps are turned into numbers and indexed by GUID, the manifest is walked
 * against that index, and then the local rows are walked against the set of GUIDs the manifest
 * named. Row stamps are compared exactly, file stamps only to two decimal places. A local stamp
 * that is not a number throws, and then no plan comes out at all.
 */
#include "SyncPlan.h"

#include "StorageError.h"

#include <QHash>
#include <QSet>

#include <array>
#include <charconv>
#include <cmath>

namespace sorvel::sync {

namespace {

using protocol::Attachment;

// The order in which the comparison looks at the kinds.
constexpr std::array<Attachment, 3> COMPARE_ORDER{Attachment::Audio, Attachment::Image, Attachment::Photo};

// One local row with its stamps already turned into numbers, so that the comparison loops work on
// plain doubles.
struct LocalItem {
    double image = 0;
    double audio = 0;
    double photo = 0;
    qint64 isImage = 0;
    qint64 isAudio = 0;
    qint64 isPhoto = 0;
    double lastUpdate = 0;

    // Any kind other than Image and Audio falls through to photo, so a new kind needs its own
    // branch here, in flag, and in the two manifest counterparts below.
    double stamp(Attachment kind) const {
        return kind == Attachment::Image ? image : kind == Attachment::Audio ? audio : photo;
    }
    qint64 flag(Attachment kind) const {
        return kind == Attachment::Image ? isImage : kind == Attachment::Audio ? isAudio : isPhoto;
    }
};

double stampOf(const protocol::ManifestItem& item, Attachment kind) {
    return kind == Attachment::Image ? item.image : kind == Attachment::Audio ? item.audio : item.photo;
}

qint64 flagOf(const protocol::ManifestItem& item, Attachment kind) {
    return kind == Attachment::Image ? item.isImage : kind == Attachment::Audio ? item.isAudio : item.isPhoto;
}

// The number cut after the second decimal place of its shortest decimal text.
double cutToHundredths(double value) {
    // Fixed notation of a double can run to over 300 characters, for very large and very small
    // values alike, hence the size.
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (written.ec != std::errc())
        return value;
    std::string text(buffer, written.ptr);
    const size_t point = text.find('.');
    if (point == std::string::npos)
        return value; // a whole number has nothing to cut
    // The padding guarantees two digits after the point, so the resize only ever shortens: "1.5"
    // becomes "1.500" and then "1.50". Working on the text avoids binary rounding: 0.29 * 100 is
    // slightly below 29 and would be cut to 0.28, while the text "0.29" stays as it is.
    text += "00";
    text.resize(point + 3);
    double cut = value;
    std::from_chars(text.data(), text.data() + text.size(), cut);
    return cut;
}

} // namespace

// A strict "newer than", so it cannot hold in both directions for one pair of stamps, and compare
// therefore never sends the same file both ways. 100.129 against 100.121 is false, as both are cut
// to 100.12; 100.13 against 100.129 is true.
bool SyncPlan::sameToHundredths(double a, double b) {
    return cutToHundredths(a) > cutToHundredths(b);
}

double SyncPlan::stampValue(const QVariant& stored) {
    if (!stored.isValid() || stored.isNull())
        return 0;
    switch (stored.typeId()) {
    case QMetaType::Double:
    case QMetaType::LongLong:
    case QMetaType::Int:
        return stored.toDouble();
    default:
        break;
    }
    // Stamps may also be stored as text, which has to parse as a decimal number.
    const std::string text = stored.toString().toStdString();
    if (const auto number = protocol::parseDecimal(text))
        return *number;
    throw storage::StorageError("A time stamp in the vault is not a number");
}

SyncPlan SyncPlan::compare(const protocol::ServerManifest& manifest,
                           const QList<storage::SyncFolderStamp>& localFolders,
                           const QList<storage::SyncItemStamp>& localItems) {
    SyncPlan plan;

    // Folders.
    QHash<QString, double> folderIndex;
    folderIndex.reserve(localFolders.size());
    for (const auto& local : localFolders) {
        if (!folderIndex.contains(local.guid)) // the first row of a GUID, as a scan would find it
            folderIndex.insert(local.guid, stampValue(local.lastUpdate));
    }
    QSet<QString> remoteFolders;
    remoteFolders.reserve(static_cast<qsizetype>(manifest.classes.size()));
    for (const auto& remote : manifest.classes) {
        const QString guid = QString::fromStdString(remote.guid);
        remoteFolders.insert(guid);
        const auto local = folderIndex.constFind(guid);
        // Equal stamps put the folder in neither list.
        if (local == folderIndex.constEnd() || remote.lastUpdate > *local)
            plan.foldersToLocal << guid;
        else if (remote.lastUpdate < *local)
            plan.foldersToServer << guid;
    }
    for (const auto& local : localFolders) {
        if (!remoteFolders.contains(local.guid))
            plan.foldersToServer << local.guid;
    }

    // Items.
    QHash<QString, LocalItem> itemIndex;
    itemIndex.reserve(localItems.size());
    for (const auto& local : localItems) {
        if (itemIndex.contains(local.guid))
            continue;
        // All three attachment stamps are converted whatever the flags say, so a malformed stamp
        // throws even for an attachment that is not flagged.
        LocalItem item;
        item.image = stampValue(local.image);
        item.audio = stampValue(local.audio);
        item.photo = stampValue(local.photo);
        item.isImage = local.isImage;
        item.isAudio = local.isAudio;
        item.isPhoto = local.isPhoto;
        item.lastUpdate = stampValue(local.lastUpdate);
        itemIndex.insert(local.guid, item);
    }
    QSet<QString> remoteItems;
    remoteItems.reserve(static_cast<qsizetype>(manifest.items.size()));
    for (const auto& remote : manifest.items) {
        const QString guid = QString::fromStdString(remote.guid);
        remoteItems.insert(guid);
        const auto found = itemIndex.constFind(guid);
        if (found == itemIndex.constEnd()) {
            plan.itemsToLocal << guid;
            for (const Attachment kind : COMPARE_ORDER) {
                // With no local row there is no stamp to compare with, so each attachment flagged
                // in the manifest is fetched.
                if (flagOf(remote, kind) > 0)
                    plan.filesToLocal << FileTransfer::of(guid, kind, stampOf(remote, kind));
            }
            continue;
        }
        const LocalItem& local = *found;
        if (remote.lastUpdate > local.lastUpdate)
            plan.itemsToLocal << guid;
        else if (remote.lastUpdate < local.lastUpdate)
            plan.itemsToServer << guid;
        for (const Attachment kind : COMPARE_ORDER) {
            // The flag is taken from the side that is newer: a newer stamp with a flag of 0 moves
            // nothing. The row's own lastUpdate plays no part here.
            if (flagOf(remote, kind) > 0 && sameToHundredths(stampOf(remote, kind), local.stamp(kind)))
                plan.filesToLocal << FileTransfer::of(guid, kind, stampOf(remote, kind));
        }
        for (const Attachment kind : COMPARE_ORDER) {
            if (local.flag(kind) > 0 && sameToHundredths(local.stamp(kind), stampOf(remote, kind)))
                plan.filesToServer << FileTransfer::of(guid, kind, local.stamp(kind));
        }
    }
    for (const auto& local : localItems) {
        if (remoteItems.contains(local.guid))
            continue;
        // Must stay in the order of COMPARE_ORDER, because the loop below pairs the two arrays by
        // index.
        const std::array<std::pair<qint64, const QVariant*>, 3> files{
            {{local.isAudio, &local.audio}, {local.isImage, &local.image}, {local.isPhoto, &local.photo}}};
        for (size_t k = 0; k < COMPARE_ORDER.size(); ++k) {
            if (files[k].first > 0)
                plan.filesToServer << FileTransfer::of(local.guid, COMPARE_ORDER[k],
                                                       stampValue(*files[k].second));
        }
        plan.itemsToServer << local.guid;
    }
    return plan;
}

QString SyncPlan::countsLine() const {
    // Each arg call fills the lowest-numbered marker still left, so the order of the calls decides
    // which count lands where.
    return QStringLiteral("Sync data: CTS%1, CTL%2, ITS%3, ITL%4, FTS%5, FTL%6")
        .arg(foldersToServer.size())
        .arg(foldersToLocal.size())
        .arg(itemsToServer.size())
        .arg(itemsToLocal.size())
        .arg(filesToServer.size())
        .arg(filesToLocal.size());
}

} // namespace sorvel::sync
