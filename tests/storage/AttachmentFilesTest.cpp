/*
 * Checks where attachment files of a vault item are stored, what bytes they hold, and how they are
 * replaced and removed. Before each test a user is signed in: the remembered name picks the folder
 * and the session password encrypts the contents. Reads, writes and deletes come back as tasks
 * that a test must await before it looks at the disk, while path and scratch folder calls answer
 * at once. The last two tests work under the temporary location, outside the tree that cleanup
 * removes.
 */
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "Preferences.h"
#include "StorageError.h"
#include "TestSupport.h"
#include "VaultDatabase.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>
#include <unistd.h>

using namespace sorvel::storage;
using sorvel::storage::test::await;

namespace {
const QString guid = QStringLiteral("0F8B2C4E-9A1D-4E7B-8C3F-2D5A6B7C8D9E");

// Sets two separate places that must agree: the session holds the password the cipher uses, and
// the "username" preference decides the folder. Changing only one of them lets a test show which
// of the two a result depends on.
void signInUser(const QString& email, const QString& password) {
    sorvel::app::SessionState::instance().currentUser = sorvel::app::CurrentUser{email, password, QString()};
    sorvel::app::preferences().setValue(QStringLiteral("username"), email);
}

// A file that can't be opened gives an empty array, just like an empty file, so compare the result
// only with content that is not empty.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class AttachmentFilesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::initStorageTests(); }
    void init() { signInUser(QStringLiteral("Files@Example.com"), QStringLiteral("master")); }
    // Qt Test runs this after each data row as well, so a row never finds files that an earlier
    // one left in the user's folder.
    void cleanup() {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Sorvel"))
            .removeRecursively();
        sorvel::app::preferences().remove(QStringLiteral("username"));
    }

    void userFolderFollowsTheRememberedName() {
        const QString base =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Sorvel");
        const QString first = AttachmentFiles::userFolder();
        QCOMPARE(first, base + QLatin1Char('/') + FieldCipher::md5Hex(QStringLiteral("files@example.com")));
        QVERIFY(QFileInfo(first).isDir());
        // Qt writes permissions as hex digits, so 0x0700 is read, write and execute for the user.
        // The mask drops the separate owner bits (0x7000), which Qt may also report.
        QCOMPARE(QFileInfo(first).permissions() & 0x0777, QFileDevice::Permissions(0x0700) & 0x0777);

        // Only the preference changes here; the session still holds the first user. A new folder
        // therefore proves that the path follows the preference.
        sorvel::app::preferences().setValue(QStringLiteral("username"), QStringLiteral("other@example.com"));
        const QString second = AttachmentFiles::userFolder();
        QCOMPARE(QFileInfo(second).fileName(), FieldCipher::md5Hex(QStringLiteral("other@example.com")));
        QVERIFY(first != second);

        // The tree goes first, so that the check below can tell whether asking for the folder
        // without a remembered name creates it again. It must only return the base path.
        QDir(base).removeRecursively();
        sorvel::app::preferences().remove(QStringLiteral("username"));
        QCOMPARE(AttachmentFiles::userFolder(), base);
        QVERIFY(!QFileInfo::exists(base));
        QCOMPARE(AttachmentFiles::imageFilePath(guid),
                 base + QLatin1Char('/') + guid + QStringLiteral("_i.l"));
    }

    void filesHoldRawCipherBytes_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("stored");
        // The cipher pads to whole blocks of 16 bytes and adds at least one byte: 0 becomes 16,
        // 100 becomes 112 (7 blocks), and 32 gains a full block and becomes 48. Nothing else, such
        // as a header, is stored.
        QTest::newRow("empty") << 0 << 16;
        QTest::newRow("100 bytes") << 100 << 112;
        QTest::newRow("multiple of 16") << 32 << 48;
    }
    void filesHoldRawCipherBytes() {
        QFETCH(int, size);
        QFETCH(int, stored);
        QByteArray clear(size, Qt::Uninitialized);
        // The pattern starts with a zero byte and passes 127 at i = 19 (133), so content cut at a
        // null or handled as text would not compare equal.
        for (int i = 0; i < size; ++i)
            clear[i] = static_cast<char>(i * 7);
        await(AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, clear));
        const QString path = AttachmentFiles::imageFilePath(guid);
        QCOMPARE(QFileInfo(path).size(), stored);
        // Comparing with a second encryption works because the same clear bytes and password give
        // the same cipher bytes.
        QCOMPARE(fileBytes(path), FieldCipher::encryptWith(clear, QStringLiteral("master")));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)), clear);
        // Only the finished file is left: the write went through a renamed temporary file.
        QCOMPARE(QDir(AttachmentFiles::userFolder()).entryList(QDir::Files),
                 QStringList{guid + QStringLiteral("_i.l")});
    }

    void writingNothingDeletesAndMissingFilesAreNone() {
        await(AttachmentFiles::writeAttachment(AttachmentKind::Audio, guid, QByteArray("first take")));
        await(AttachmentFiles::writeAttachment(AttachmentKind::Audio, guid, QByteArray("second")));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Audio, guid)), QByteArray("second"));
        QVERIFY(QFileInfo::exists(AttachmentFiles::audioFilePath(guid)));
        // No value means delete, which differs from an empty array: that one is stored as a file
        // of 16 bytes.
        await(AttachmentFiles::writeAttachment(AttachmentKind::Audio, guid, std::nullopt));
        QVERIFY(!QFileInfo::exists(AttachmentFiles::audioFilePath(guid)));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Audio, guid)), std::nullopt);
        await(AttachmentFiles::deleteAttachment(AttachmentKind::Photo, guid)); // missing: no error
        await(AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, QByteArray("x")));
        await(AttachmentFiles::deleteAttachment(AttachmentKind::Image, guid));
        QVERIFY(!QFileInfo::exists(AttachmentFiles::imageFilePath(guid)));
    }

    // A large picture must not stall the window: the cipher and the disk work
    // wait behind the database worker's queue, in the order issued.
    void workRunsOffTheUiThreadInIssueOrder() {
        // The semaphore starts at zero, so the job below holds the worker until the test releases
        // it, and whatever is queued behind it can't start.
        QSemaphore gate;
        bool released = false;
        // A failed check returns from the test early. Without this release the worker would stay
        // blocked and later tests that await it would hang.
        const auto unblock = qScopeGuard([&] {
            if (!released)
                gate.release();
        });
        const auto busy = QtConcurrent::run(&VaultDatabase::worker(), [&gate] { gate.acquire(); });
        const QByteArray picture(4 << 20, 'p');
        auto first = AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, picture);
        // The removal sits between two writes of the same file. If it ran last, the read would
        // find nothing, and if the first write ran last, the read would return the 4 MiB picture.
        auto removed = AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, std::nullopt);
        auto second = AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, QByteArray("second"));
        auto read = AttachmentFiles::readAttachment(AttachmentKind::Image, guid);
        auto audio = AttachmentFiles::writeAttachment(AttachmentKind::Audio, guid, QByteArray("take"));
        auto gone = AttachmentFiles::deleteAttachment(AttachmentKind::Audio, guid);
        // Back on the UI thread with nothing done yet.
        QVERIFY(!QFileInfo::exists(AttachmentFiles::imageFilePath(guid)));
        QVERIFY(!QFileInfo::exists(AttachmentFiles::audioFilePath(guid)));
        released = true;
        gate.release();
        // These five share one type and can be awaited in a loop; the read returns a value and is
        // awaited on its own below. Awaiting consumes a task, hence the move.
        for (auto* task : {&first, &removed, &second, &audio, &gone})
            await(std::move(*task));
        QCOMPARE(await(std::move(read)), QByteArray("second"));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)), QByteArray("second"));
        QVERIFY(!QFileInfo::exists(AttachmentFiles::audioFilePath(guid)));
        Q_UNUSED(busy);
    }

    void fileOfAnotherPasswordFailsToDecrypt() {
        await(AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, QByteArray("picture")));
        // The same address keeps the same folder, so the file is found and only the key differs.
        // The read must throw and not hand back wrongly decrypted bytes.
        signInUser(QStringLiteral("Files@Example.com"), QStringLiteral("changed"));
        QVERIFY_THROWS_EXCEPTION(CipherError,
                                 await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)));
    }

    void namesThatAreNoGuidAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << QStringLiteral("../../escape");
        QTest::newRow("slash") << QStringLiteral("0F8B2C4E-9A1D-4E7B-8C3F/2D5A6B7C8D9");
        QTest::newRow("empty") << QString();
        // A valid name has 36 characters; this one has 37, so matching just the beginning of the
        // name is not enough.
        QTest::newRow("too long") << guid + QLatin1Char('0');
    }
    void namesThatAreNoGuidAreRefused() {
        QFETCH(QString, name);
        // The path call throws directly. For the two tasks below the whole expression is wrapped,
        // so it doesn't matter whether the error comes from the call or from the await.
        QVERIFY_THROWS_EXCEPTION(FileError, AttachmentFiles::imageFilePath(name));
        QVERIFY_THROWS_EXCEPTION(
            FileError, await(AttachmentFiles::writeAttachment(AttachmentKind::Image, name, QByteArray("x"))));
        QVERIFY_THROWS_EXCEPTION(FileError,
                                 await(AttachmentFiles::deleteAttachment(AttachmentKind::Photo, name)));
    }

    void scratchFilesLiveInAPrivateFolder() {
        const QString folder = AttachmentFiles::scratchFolder();
        QVERIFY(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::TempLocation) +
                                  QLatin1Char('/')));
        struct stat info {};
        // lstat describes the entry itself, so a link to a folder would fail the directory check
        // below, where stat would follow it and pass.
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(AttachmentFiles::tempImagePath(), folder + QStringLiteral("/temp.png"));
        QCOMPARE(AttachmentFiles::tempAudioPath(), folder + QStringLiteral("/temp.m4a"));
        QCOMPARE(AttachmentFiles::newAudioPath(), folder + QStringLiteral("/new.m4a"));

        // A folder left open to others is closed again.
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        // Called for its effect alone: asking for the folder sets the mode back to 0700, as the
        // next two checks confirm.
        AttachmentFiles::scratchFolder();
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);

        // A link planted under the name is not followed.
        QDir(folder).removeRecursively();
        const QString elsewhere = QDir::tempPath() + QStringLiteral("/elsewhere");
        QDir().mkpath(elsewhere);
        QVERIFY(QFile::link(elsewhere, folder));
        QVERIFY_THROWS_EXCEPTION(FileError, AttachmentFiles::tempImagePath());
        // Removes the link, not the folder it points to. The call after it then makes a real
        // scratch folder again, so the next test has one to write in.
        QFile::remove(folder);
        AttachmentFiles::scratchFolder();
    }

    void atomicWriteReplacesWholeContent() {
        const QString path = AttachmentFiles::scratchFolder() + QStringLiteral("/temp.png");
        AttachmentFiles::writeFileAtomically(path, QByteArray(1000, 'a'));
        // The second content is shorter on purpose: writing 5 bytes over 1000 without replacing
        // the file would leave 995 old ones behind.
        AttachmentFiles::writeFileAtomically(path, QByteArray("short"));
        QCOMPARE(fileBytes(path), QByteArray("short"));
        // Missing parent folders are not created; the write reports an error instead.
        QVERIFY_THROWS_EXCEPTION(
            FileError, AttachmentFiles::writeFileAtomically(
                           AttachmentFiles::scratchFolder() + QStringLiteral("/no/such/dir/x"), "x"));
    }
};

QTEST_GUILESS_MAIN(AttachmentFilesTest)
#include "AttachmentFilesTest.moc"
