/*
 * Keeps each attachment as an encrypted file of its own in the remembered user's folder, and plain
 * working copies in a private scratch folder. The ordinary write, read and delete calls work out
 * path and key on the calling thread, then queue the cipher and disk work on the database worker
 * and hand back a task. A change tied to a database row takes two steps instead: a stamped pending
 * file is put beside the final one, then moved into place or turned into a deletion. After an
 * interruption, settlePending compares the pending files left over with the rows and finishes or
 * drops them. Errors travel as exceptions, through the worker as well; removeScratchFiles reports
 * a failed cleanup by its result instead.
 */
#include "AttachmentFiles.h"

#include "FieldCipher.h"
#include "Preferences.h"
#include "StorageError.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

QString dataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::string describe(const QString& path) {
    return QDir::toNativeSeparators(path).toStdString();
}

// A file that is already missing counts as success, so a deletion cut off part way can simply be
// repeated.
void removeIfExists(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.remove())
        throw FileError("Could not delete " + describe(path) + ": " + file.errorString().toStdString());
}

} // namespace

// A missing preference reads as an empty text, so both cases give none.
std::optional<QString> AttachmentFiles::rememberedUserName() {
    const QString name = app::preferences().value(u"username"_s).toString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// Without a remembered name this is the shared base folder, which is not created here. With one,
// the call has a side effect: the folder is made on first use, so even asking for a path can touch
// the disk and throw.
QString AttachmentFiles::userFolder() {
    const QString base = dataFolder() + u"/Sorvel"_s;
    const auto user = rememberedUserName();
    if (!user)
        return base;
    // Lower-casing first gives "Ann@x" and "ann@x" the same folder; changing this step would leave
    // existing folders unfound.
    const QString folder = base + QLatin1Char('/') + FieldCipher::md5Hex(user->toLower());
    if (!QFileInfo(folder).isDir()) {
        if (!QDir().mkpath(folder))
            throw FileError("Could not create the user folder " + describe(folder));
        // Narrowed to the owner only when the folder has just been made; an existing folder keeps
        // its permissions.
        QFile::setPermissions(folder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return folder;
}

// Takes 8-4-4-4-12 hexadecimal digits in either case, without braces. As slashes and dots do not
// match, a name built from the guid stays inside the user's folder.
bool AttachmentFiles::isWellFormedGuid(const QString& guid) {
    static const QRegularExpression pattern(
        u"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"_s);
    return pattern.match(guid).hasMatch();
}

QString AttachmentFiles::filePath(AttachmentKind kind, const QString& guid) {
    if (!isWellFormedGuid(guid))
        throw FileError("An attachment name must be a GUID");
    // The letters i, a and p are read back by the pattern in settlePending, so both places must
    // change together.
    const char* suffix = kind == AttachmentKind::Image   ? "_i.l"
                         : kind == AttachmentKind::Audio ? "_a.l"
                                                         : "_p.l";
    return userFolder() + QLatin1Char('/') + guid + QLatin1String(suffix);
}

QString AttachmentFiles::imageFilePath(const QString& guid) {
    return filePath(AttachmentKind::Image, guid);
}
QString AttachmentFiles::audioFilePath(const QString& guid) {
    return filePath(AttachmentKind::Audio, guid);
}
QString AttachmentFiles::photoFilePath(const QString& guid) {
    return filePath(AttachmentKind::Photo, guid);
}

// QSaveFile writes to a temporary file and renames it in commit(). When the write comes up short
// or the commit fails, the previous file stays as it was.
void AttachmentFiles::writeFileAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError("Could not write " + describe(path) + ": " + file.errorString().toStdString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw FileError("Could not write " + describe(path) + ": " + file.errorString().toStdString());
}

namespace {

// The cipher and the disk work of attachments (a recording or a picture may
// be megabytes) run on the database worker: off the UI thread, and in the
// order issued together with the statements of the same operation.
template <typename R> struct FileJobOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template <typename F> auto runFileJob(F job) -> QFuture<FileJobOutcome<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    // The job is queued at this call, not when the result is awaited, which is what keeps the
    // order of issue.
    return QtConcurrent::run(&VaultDatabase::worker(), [job = std::move(job)]() mutable {
        FileJobOutcome<R> outcome;
        try {
            outcome.value.emplace(job());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

template <typename R> QCoro::Task<R> awaitFileJob(QFuture<FileJobOutcome<R>> future) {
    FileJobOutcome<R> outcome = co_await future;
    // The error has to be looked at first, because value is empty when the job threw. Rethrowing
    // here brings the exception, with its original type, to whoever awaits the task.
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

// For jobs without a result: they return true as a filler, since an optional cannot hold void.
QCoro::Task<void> awaitDone(QFuture<FileJobOutcome<bool>> future) {
    co_await awaitFileJob(std::move(future));
}

} // namespace

// Not coroutines themselves: the jobs are built from the arguments before
// anything is awaited (GCC 12 mishandles lambda captures that move from
// coroutine parameters), and the path and key are read here on the UI
// thread, which owns the session.
QCoro::Task<void> AttachmentFiles::writeAttachment(AttachmentKind kind, QString guid,
                                                   std::optional<QByteArray> clear) {
    // Throws at the call itself, before any task exists, when the guid is malformed. The path is
    // copied into the job, so a change of user before the job runs does not redirect the file.
    const QString path = filePath(kind, guid);
    // No content means deletion, which needs no key and so works without a session. Present but
    // empty content is still encrypted and written. This test must come before clear is moved into
    // the job below.
    const FieldCipher::SharedKey key = clear ? FieldCipher::sessionKey() : nullptr;
    return awaitDone(runFileJob([path, key, kind, guid, clear = std::move(clear)] {
        if (!clear)
            removeIfExists(path);
        else
            writeFileAtomically(path, FieldCipher::encryptFile(*clear, *key, kindName(kind), guid));
        return true;
    }));
}

QCoro::Task<std::optional<QByteArray>> AttachmentFiles::readAttachment(AttachmentKind kind, QString guid) {
    const QString path = filePath(kind, guid);
    // Without a signed-in user only a missing file can be read (as none).
    FieldCipher::SharedKey key;
    // The missing key is carried along rather than thrown at once, because only the worker finds
    // out whether there is a file to decrypt.
    std::exception_ptr noPassphrase;
    try {
        key = FieldCipher::sessionKey();
    } catch (const StorageError&) {
        noPassphrase = std::current_exception();
    }
    return awaitFileJob(runFileJob([path, key, kind, guid, noPassphrase]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.exists())
            return std::nullopt;
        // Must stay ahead of the decryption: the key is null in this case.
        if (noPassphrase)
            std::rethrow_exception(noPassphrase);
        if (!file.open(QIODevice::ReadOnly))
            throw FileError("Could not read " + describe(path) + ": " + file.errorString().toStdString());
        const QByteArray cipher = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw FileError("Could not read " + describe(path) + ": " + file.errorString().toStdString());
        // Needs the same kind name and guid that writeAttachment passed to the encryption.
        return FieldCipher::decryptFile(cipher, *key, kindName(kind), guid);
    }));
}

QCoro::Task<void> AttachmentFiles::deleteAttachment(AttachmentKind kind, QString guid) {
    const QString path = filePath(kind, guid);
    return awaitDone(runFileJob([path] {
        removeIfExists(path);
        return true;
    }));
}

namespace {

const QString pendingTag = u".pending-"_s;
const QString removalTag = u".removal-"_s;

} // namespace

// The stamp ties the file to one version of its row. An audio removal stamped 1500 becomes
// "<guid>_a.l.removal-1500", next to the "<guid>_a.l" it will delete.
QString AttachmentFiles::pendingPath(AttachmentKind kind, const QString& guid, qint64 stampMs, bool removal) {
    return filePath(kind, guid) + (removal ? removalTag : pendingTag) + QString::number(stampMs);
}

// The bytes are stored as given, so they must be encrypted already. Without any, an empty file is
// written, which is enough for a removal: finishPending goes by the name alone.
void AttachmentFiles::writePending(const QString& pendingPath, const std::optional<QByteArray>& cipher) {
    writeFileAtomically(pendingPath, cipher ? *cipher : QByteArray());
}

void AttachmentFiles::finishPending(const QString& pendingPath) {
    const bool removal = pendingPath.contains(removalTag);
    const QString finalPath = pendingPath.left(pendingPath.lastIndexOf(removal ? removalTag : pendingTag));
    if (removal) {
        // The marker goes last. If the program stops between the two deletions, the marker is
        // still there for settlePending and the removal is repeated.
        removeIfExists(finalPath);
        removeIfExists(pendingPath);
        return;
    }
    // rename(2) replaces the old file in one step; QFile::rename would refuse.
    if (::rename(QFile::encodeName(pendingPath).constData(), QFile::encodeName(finalPath).constData()) != 0)
        throw FileError("Could not move " + describe(pendingPath) + " into place: " + std::strerror(errno));
}

// Returns how many changes were finished and how many dropped. It relies on the given folder and
// the file names alone, so it needs no remembered user name. Files that do not match the pending
// pattern are left untouched.
std::pair<int, int> AttachmentFiles::settlePending(
    const QString& folder,
    const std::function<std::optional<RowAttachment>(const QString& guid, AttachmentKind kind)>& rowOf) {
    static const QRegularExpression pattern(u"^(.{36})_([iap])\\.l\\.(pending|removal)-(-?[0-9]{1,19})$"_s);
    int finished = 0;
    int dropped = 0;
    if (!QFileInfo(folder).isDir())
        return {finished, dropped};
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        const auto match = pattern.match(name);
        if (!match.hasMatch() || !isWellFormedGuid(match.captured(1)))
            continue;
        const QChar letter = match.captured(2).at(0);
        const AttachmentKind kind = letter == u'i'   ? AttachmentKind::Image
                                    : letter == u'a' ? AttachmentKind::Audio
                                                     : AttachmentKind::Photo;
        bool ok = false;
        // Nineteen digits can exceed a qint64: 9999999999999999999 fails to convert, and the file
        // is then dropped instead of compared with a wrong stamp.
        const qint64 stamp = match.captured(4).toLongLong(&ok);
        const QString path = folder + QLatin1Char('/') + name;
        const bool removal = match.captured(3) == u"removal";
        const auto row = rowOf(match.captured(1), kind);
        // The row must carry the same stamp and agree on the outcome: flagged for new content, not
        // flagged for a removal. With a row at stamp 1500 and flagged, "pending-1500" is moved
        // into place, while "pending-1400" and "removal-1500" are dropped.
        if (ok && row && row->stampMs == stamp && row->flagged != removal) {
            finishPending(path);
            ++finished;
        } else {
            // The row was not written, so the old file is still the right one.
            removeIfExists(path);
            ++dropped;
        }
    }
    return {finished, dropped};
}

QString AttachmentFiles::scratchFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    if (!QDir().mkpath(base))
        throw FileError("The temporary folder " + describe(base) + " does not exist and cannot be created");
    // The user id in the name keeps users who share one temporary folder apart.
    const QString folder = base + u"/sorvel-"_s + QString::number(static_cast<qulonglong>(::geteuid()));
    const QByteArray name = QFile::encodeName(folder);
    // An existing entry is no error, since an earlier run normally leaves the folder behind; what
    // it really is gets checked next.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        throw FileError("Could not create the scratch folder " + describe(folder) + ": " +
                        std::strerror(errno));
    // Someone else may have made the name first: accept only our own real folder.
    struct stat info {};
    // lstat does not follow a symbolic link, so a link placed under this name fails the folder
    // test below even when it points to a folder.
    if (::lstat(name.constData(), &info) != 0)
        throw FileError("Could not inspect the scratch folder " + describe(folder) + ": " +
                        std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw FileError("The scratch folder " + describe(folder) + " is not a folder owned by this user");
    // Only the permission bits count: a folder found with 0755 is narrowed to 0700, one already at
    // 0700 is left alone.
    if ((info.st_mode & 0777) != 0700 && ::chmod(name.constData(), 0700) != 0)
        throw FileError("Could not make the scratch folder " + describe(folder) + " private");
    return folder;
}

// The name is fixed, so the next picture uses the same path. Like the two below, this creates the
// scratch folder when needed and may throw.
QString AttachmentFiles::tempImagePath() {
    return scratchFolder() + u"/temp.png"_s;
}
QString AttachmentFiles::tempAudioPath() {
    return scratchFolder() + u"/temp.m4a"_s;
}
QString AttachmentFiles::newAudioPath() {
    return scratchFolder() + u"/new.m4a"_s;
}

// True when none of the three files is left, also when there were none. The folder itself stays.
bool AttachmentFiles::removeScratchFiles() {
    QString folder;
    try {
        folder = scratchFolder();
    } catch (const std::exception&) {
        return false;
    }
    bool removed = true;
    // These names must match the three path methods above. A file that cannot be deleted does not
    // stop the attempt on the rest.
    for (const char* name : {"/temp.png", "/temp.m4a", "/new.m4a"}) {
        QFile file(folder + QString::fromUtf8(name));
        if (file.exists() && !file.remove())
            removed = false;
    }
    return removed;
}

} // namespace sorvel::storage
