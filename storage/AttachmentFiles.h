#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace sorvel::storage {

enum class AttachmentKind { Image, Audio, Photo };

// The kind as a hardened file names it in what its cipher text is bound to.
inline QLatin1StringView kindName(AttachmentKind kind) {
    return kind == AttachmentKind::Image   ? QLatin1StringView("image")
           : kind == AttachmentKind::Audio ? QLatin1StringView("audio")
                                           : QLatin1StringView("photo");
}

// The encrypted attachment files of the signed-in user, one per item and kind,
// named by the item's GUID; and the names of the unencrypted scratch files that
// the editor and its dialogs pass between each other.
class AttachmentFiles {
public:
    // The remembered user name (preference "username"), or none.
    static std::optional<QString> rememberedUserName();

    // data folder + "/Sorvel/" + md5 of the lower-cased user name, created when
    // missing; without a remembered user, data folder + "/Sorvel" (not created).
    static QString userFolder();

    // userFolder + "/" + guid + "_i.l" / "_a.l" / "_p.l". The GUID must be a
    // well-formed UUID text, so that no name leads outside the folder.
    static QString imageFilePath(const QString& guid);
    static QString audioFilePath(const QString& guid);
    static QString photoFilePath(const QString& guid);
    static QString filePath(AttachmentKind kind, const QString& guid);

    // Encrypts and writes the bytes (through a temporary file and a rename, so a
    // crash leaves the old file or the new one, never half of one); without
    // bytes deletes the file.
    static QCoro::Task<void> writeAttachment(AttachmentKind kind, QString guid,
                                             std::optional<QByteArray> clear);
    // The decrypted bytes, or none when the file does not exist.
    static QCoro::Task<std::optional<QByteArray>> readAttachment(AttachmentKind kind, QString guid);
    // Deletes the file; a missing file is no error.
    static QCoro::Task<void> deleteAttachment(AttachmentKind kind, QString guid);

    // The private scratch folder (mode 0700, owned by this user) inside the
    // platform temporary folder, created when missing.
    static QString scratchFolder();
    static QString tempImagePath();
    static QString tempAudioPath();
    static QString newAudioPath();
    // Removes the clear scratch files (temp.png, temp.m4a, new.m4a): on lock,
    // sign-out and quit, and at start for what a killed program left. Returns
    // false when the folder cannot be found or a file cannot be removed; the
    // others still go.
    static bool removeScratchFiles();

    // Writes bytes as a file's whole content through a temporary file in the
    // same folder and a rename.
    static void writeFileAtomically(const QString& path, const QByteArray& bytes);

    static bool isWellFormedGuid(const QString& guid);

    // --- Changing an attachment together with its item row ---------------------
    // A changed attachment is first written beside its file under a name that
    // carries the row's new stamp (encrypted bytes, or an empty marker when the
    // file is to go), then the row is written, then the pending file takes the
    // file's place. A kill between the steps is settled when the vault opens:
    // a pending file whose stamp the row carries is finished, any other is
    // dropped, so the file always matches the row's stamp.

    // filePath + ".pending-<stamp in ms>" (bytes) or ".removal-<stamp in ms>" (no bytes).
    static QString pendingPath(AttachmentKind kind, const QString& guid, qint64 stampMs, bool removal);
    // Writes the pending file: the cipher bytes, or an empty marker without them.
    // Worker-side, like the rest of the disk work.
    static void writePending(const QString& pendingPath, const std::optional<QByteArray>& cipher);
    // Puts a pending file in its final place (or deletes the final file for a
    // removal marker) and removes the marker.
    static void finishPending(const QString& pendingPath);
    // What an item row says of one attachment kind.
    struct RowAttachment {
        qint64 stampMs; // its stamp in ms
        bool flagged;   // its flag is raised
    };
    // Finishes or drops every pending file of the folder. A pending file was
    // committed when its row carries its stamp and its flag says what it holds
    // (raised for bytes, lowered for a removal): a save that keeps the stamp
    // still tells apart a removal written from one that was not. rowOf gives
    // the row's state for a GUID and kind, or none without a row. Returns how
    // many were finished and how many dropped.
    static std::pair<int, int> settlePending(
        const QString& folder,
        const std::function<std::optional<RowAttachment>(const QString& guid, AttachmentKind kind)>& rowOf);
};

} // namespace sorvel::storage
