#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace sorvel::storage {

enum class AttachmentKind { Image, Audio, Photo };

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

    // Writes bytes as a file's whole content through a temporary file in the
    // same folder and a rename.
    static void writeFileAtomically(const QString& path, const QByteArray& bytes);

    static bool isWellFormedGuid(const QString& guid);
};

} // namespace sorvel::storage
