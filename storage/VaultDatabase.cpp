#include "VaultDatabase.h"

#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "HardenedKeys.h"
#include "ItemHistory.h"
#include "SqliteStatement.h"
#include "StorageLog.h"
#include "TimeStamp.h"

#include "Preferences.h"
#include "PrivateFiles.h"
#include "SessionState.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

// Lives on the worker: only jobs touch the handle.
struct VaultDatabase::Connection {
    QString path;
    sqlite3* handle = nullptr;
    std::string failure; // why opening failed, when it did
    bool closed = false;

    ~Connection() {
        if (handle) {
            SqliteStatement::dropKept(handle);
            sqlite3_close_v2(handle);
        }
    }
};

namespace {

std::shared_ptr<VaultDatabase>& currentVault() {
    static std::shared_ptr<VaultDatabase> vault;
    return vault;
}

// One connection per file: every open of a path that is still held returns it.
QHash<QString, std::weak_ptr<VaultDatabase>>& openFiles() {
    static QHash<QString, std::weak_ptr<VaultDatabase>> files;
    return files;
}

QString normalisedPath(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void runScript(sqlite3* handle, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DatabaseError("SQLite error: " + text, rc);
    }
}

qint64 pragmaValue(sqlite3* handle, const char* pragma) {
    SqliteStatement statement(handle, QString::fromLatin1(pragma));
    if (!statement.step())
        return 0;
    return statement.columnInt64(0);
}

qint64 readUserVersion(sqlite3* handle) {
    return pragmaValue(handle, "PRAGMA user_version");
}

// The columns every vault has; a file without them is not one of ours.
constexpr const char* SCHEMA_PROBES[] = {
    "select PassClassID, PassClassName, PassClassLastUpdate, PassClassGUID, PassClassOrder, PassClassColor, "
    "PassClassIcon, Status from PassClass limit 1",
    "select PassItemID, PassItemName, PassItemClassID, PassItemLoginName, PassItemPassword, PassItemURL, "
    "PassItemOther1, PassItemOther2, PassItemOther3, PassItemImage, PassItemIsImage, PassItemAudio, "
    "PassItemIsAudio, PassItemPhoto, PassItemIsPhoto, PassItemLastUpdate, PassItemGUID, PassItemOrder, "
    "PassItemColor, PassItemIcon, Status from PassItem limit 1",
    "select SettingID, SettingName, SettingValue, SettingEncrypt, LastUpdate from Setting limit 1"};

// How long a clean vault goes without a check of every page.
constexpr qint64 FULL_CHECK_INTERVAL_SECS = 24 * 60 * 60;

// Whether opening must read the whole file: when the last close was not
// clean (SQLite removes the write-ahead log when the last connection closes
// cleanly, so one left behind means a crash, a kill or another process still
// open), or when the last full check is a day old or unknown. Otherwise the
// header, the schema and each table's first page are what is read.
bool needsFullCheck(const QString& path) {
    if (QFileInfo::exists(path + u"-wal"_s))
        return true;
    const QFileInfo marker(VaultDatabase::checkedMarkerPath(path));
    if (!marker.exists())
        return true;
    const qint64 age = marker.lastModified().secsTo(QDateTime::currentDateTime());
    return age < -3600 || age > FULL_CHECK_INTERVAL_SECS;
}

void markFullyChecked(const QString& path) {
    const QString marker = VaultDatabase::checkedMarkerPath(path);
    QFile file(marker);
    // Touched: a write of nothing does not move the time, so it is rewritten.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFile::ReadOwner | QFile::WriteOwner))
        file.close();
    else
        qCWarning(lcStorage) << "the vault's check time could not be recorded";
}

void syncPath(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Makes a new vault at path, whole or not at all: it is set up under another name and then linked
// into place. A vault file that is empty or was never set up is therefore never ours, and is
// refused rather than set up again with whatever password is typed.
void createVaultFile(const QString& path, const QString& sql) {
    const QFileInfo target(path);
    // Left by a creation that was cut off; another process's creation under way is younger.
    const QString prefix = target.fileName() + QLatin1String(".new-");
    const QDateTime stale = QDateTime::currentDateTimeUtc().addSecs(-600);
    for (const QFileInfo& old : target.dir().entryInfoList({prefix + u'*'}, QDir::Files | QDir::Hidden))
        if (old.lastModified().toUTC() < stale)
            QFile::remove(old.absoluteFilePath());

    const QString staging = target.dir().filePath(prefix + QString::number(QCoreApplication::applicationPid()) +
                                                  u'-' + QString::number(QDateTime::currentMSecsSinceEpoch()));
    QFile fresh(staging);
    if (!fresh.open(QIODevice::ReadWrite | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
        throw DatabaseError("Could not create the vault file");
    fresh.close();
    const QByteArray stagingName = QFile::encodeName(staging);
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(stagingName.constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    try {
        if (rc != SQLITE_OK)
            throw DatabaseError(std::string("Could not open the new vault: ") + sqlite3_errstr(rc), rc);
        runScript(handle, "BEGIN IMMEDIATE");
        runScript(handle, sql.toUtf8().constData());
        runScript(handle, "PRAGMA user_version = 1");
        runScript(handle, "COMMIT");
        rc = sqlite3_close(handle);
        handle = nullptr;
        if (rc != SQLITE_OK)
            throw DatabaseError(std::string("Could not close the new vault: ") + sqlite3_errstr(rc), rc);
        syncPath(staging);
        // link() never replaces: a vault another process made meanwhile is the one kept. A file
        // system without hard links (a memory stick) gets a rename, checked just before.
        const QByteArray finalName = QFile::encodeName(path);
        if (::link(stagingName.constData(), finalName.constData()) != 0 && errno != EEXIST) {
            const bool noLinks = errno == EPERM || errno == ENOTSUP || errno == EMLINK;
            if (!noLinks || (!QFileInfo::exists(path) &&
                             ::rename(stagingName.constData(), finalName.constData()) != 0))
                throw DatabaseError(std::string("Could not put the new vault in place: ") + std::strerror(errno));
        }
        QFile::remove(staging);
        syncPath(target.absolutePath());
    } catch (...) {
        if (handle)
            sqlite3_close_v2(handle);
        QFile::remove(staging);
        QFile::remove(staging + QLatin1String("-journal"));
        throw;
    }
}

} // namespace

// --- Worker ------------------------------------------------------------------

QThreadPool& VaultDatabase::worker() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        // The thread never retires, so one thread uses every handle for the whole run.
        p->setExpiryTimeout(-1);
        // At exit the current vault is let go and its close finishes before
        // the process ends, not during the teardown of static objects.
        qAddPostRoutine([] {
            currentVault().reset();
            worker().waitForDone();
        });
        return p;
    }();
    return *pool;
}

sqlite3* VaultDatabase::handleOf(Connection& connection) {
    if (connection.handle)
        return connection.handle;
    if (!connection.failure.empty())
        throw DatabaseError(connection.failure);
    throw DatabaseError("The vault database is closed");
}

VaultDatabase::VaultDatabase(QString path)
    : m_path(std::move(path))
    , m_connection(std::make_shared<Connection>()) {
    m_connection->path = m_path;
}

VaultDatabase::~VaultDatabase() {
    shutDown();
}

void VaultDatabase::shutDown() {
    // Close after every job already issued; jobs issued later find no handle
    // and fail. Nothing waits for it.
    worker().start([connection = m_connection] {
        if (connection->handle) {
            SqliteStatement::dropKept(connection->handle);
            const int rc = sqlite3_close_v2(connection->handle);
            if (rc != SQLITE_OK)
                qCWarning(lcStorage) << "Closing the vault database failed:" << sqlite3_errstr(rc);
            connection->handle = nullptr;
        }
        connection->closed = true;
    });
}

void VaultDatabase::retire(const QString& path) {
    // A holder that outlives the close (a store operation in flight) must not
    // write on into a file that is about to be deleted or reopened; and the
    // next open of the path must get a connection of its own.
    const QString key = normalisedPath(path);
    if (auto db = openFiles().take(key).lock())
        db->shutDown();
}

// --- Current vault -------------------------------------------------------------

QString VaultDatabase::databaseFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/databases"_s;
}

QString VaultDatabase::vaultFilePath(const QString& email) {
    // QString::toLower applies the full Unicode case mapping.
    return databaseFolder() + QLatin1Char('/') + FieldCipher::md5Hex(email.toLower()) + u"_sorvel.db"_s;
}

std::shared_ptr<VaultDatabase> VaultDatabase::current() {
    return currentVault();
}

namespace {

// A save killed half-way leaves a pending attachment file: finished when its
// item row was written with the pending stamp, dropped otherwise. One job on
// the worker, run before the vault is handed out, so no save interleaves. A
// plain function handing back run()'s task (GCC 12 and coroutine captures).
QCoro::Task<std::pair<int, int>> settlePendingAttachments(const std::shared_ptr<VaultDatabase>& db,
                                                          const QString& folder) {
    return db->run([folder](sqlite3* handle) {
        SqliteStatement select(handle, u"select PassItemImage, PassItemAudio, PassItemPhoto, "
                                       "PassItemIsImage, PassItemIsAudio, PassItemIsPhoto "
                                       "from PassItem where PassItemGUID = ?"_s);
        return AttachmentFiles::settlePending(
            folder,
            [&select](const QString& guid,
                      AttachmentKind kind) -> std::optional<AttachmentFiles::RowAttachment> {
                select.reset();
                select.bindAll(QVariantList{guid});
                std::optional<AttachmentFiles::RowAttachment> row;
                if (select.step()) {
                    const int column = kind == AttachmentKind::Image   ? 0
                                       : kind == AttachmentKind::Audio ? 1
                                                                       : 2;
                    if (const auto time = TimeStamp::toDateTime(select.columnValue(column)))
                        row = AttachmentFiles::RowAttachment{time->toMSecsSinceEpoch(),
                                                             select.columnValue(column + 3).toInt() == 1};
                }
                while (select.step()) {
                }
                return row;
            });
    });
}

} // namespace

QCoro::Task<void> VaultDatabase::openVault() {
    const auto& user = app::SessionState::instance().currentUser;
    if (!user)
        co_return;
    const double now = TimeStamp::now();
    // A hardened account's vault keeps its check and its derivation instead of the digest.
    const QString digest = FieldCipher::localCheck();
    const QString path = vaultFilePath(user->email);
    // (Made before the co_await: GCC 12 mishandles a conditional inside one.)
    std::optional<QString> kdf;
    if (user->hardened)
        kdf = user->hardened->kdf;
    auto db = co_await open(path, digest, now, kdf);
    try {
        const std::pair<int, int> settled =
            co_await settlePendingAttachments(db, AttachmentFiles::userFolder());
        if (settled.first + settled.second > 0)
            qCInfo(lcStorage) << "unfinished attachment saves: finished" << settled.first << "dropped"
                              << settled.second;
    } catch (const StorageError& e) {
        // The vault still opens; the next opening tries again.
        qCWarning(lcStorage) << "unfinished attachment saves not settled:" << e.what();
    }
    currentVault() = std::move(db);
}

QCoro::Task<std::shared_ptr<VaultDatabase>> VaultDatabase::database() {
    if (auto db = currentVault())
        co_return db;
    co_await openVault();
    if (auto db = currentVault())
        co_return db;
    throw DatabaseError("No vault database is open because nobody is signed in");
}

void VaultDatabase::closeVault() {
    // The key of its values goes with the vault.
    FieldCipher::forgetKeys();
    if (auto db = std::exchange(currentVault(), nullptr))
        retire(db->path());
}

QCoro::Task<bool> VaultDatabase::vaultExists(const QString& email) {
    const QString path = vaultFilePath(email);
    qCDebug(lcStorage).noquote() << "DB path " + path;
    co_return QFileInfo(path).isFile();
}

namespace {
QCoro::Task<QHash<QString, QString>> awaitSettings(QFuture<QHash<QString, QString>> future) {
    co_return co_await future;
}
} // namespace

// Not a coroutine itself: GCC 12 destroys the captures of a lambda in a co_await expression twice.
QCoro::Task<QHash<QString, QString>> VaultDatabase::peekSettings(QString email, QStringList names) {
    const QString path = vaultFilePath(email);
    return awaitSettings(QtConcurrent::run(&worker(), [path, names]() {
        QHash<QString, QString> found;
        if (!QFileInfo(path).isFile())
            return found;
        sqlite3* handle = nullptr;
        // Without a write-ahead log every row is in the file itself, which is then read as it lies:
        // a plain open would make the log and its index beside it, and looking must change nothing.
        const bool logged = QFileInfo(path + u"-wal"_s).size() > 0;
        const QByteArray file =
            logged ? QFile::encodeName(path)
                   : QUrl::fromLocalFile(path).toEncoded() + QByteArrayLiteral("?immutable=1");
        if (sqlite3_open_v2(file.constData(), &handle,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                            nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(handle, 5000);
            try {
                SqliteStatement select(handle, u"select SettingName, SettingValue from Setting"_s);
                while (select.step()) {
                    const QString name = select.columnText(0);
                    if (names.contains(name) && !found.contains(name))
                        found.insert(name, select.columnText(1));
                }
            } catch (const std::exception& e) {
                qCWarning(lcStorage) << "the vault's settings could not be read:" << e.what();
            }
        }
        sqlite3_close(handle);
        return found;
    }));
}

QCoro::Task<void> VaultDatabase::deleteVault() {
    closeVault();
    const QString userName = app::preferences().value(u"username"_s).toString();
    if (userName.isEmpty())
        co_return;
    const QString path = vaultFilePath(userName);
    retire(path);
    // Runs on the worker behind the close of the connection, so the file is not
    // removed under statements still in flight. The WAL and shared-memory files
    // go too: a stale WAL would be replayed into the next vault of that name.
    auto future = QtConcurrent::run(&worker(), [path]() -> QString {
        const QString history = ItemHistory::historyPath(path);
        QStringList files{path, path + u"-wal"_s, path + u"-shm"_s, checkedMarkerPath(path), history,
                          history + u"-wal"_s, history + u"-shm"_s};
        // Histories set aside as unreadable hold old values too.
        const QFileInfo historyFile(history);
        for (const QFileInfo& aside :
             historyFile.dir().entryInfoList({historyFile.fileName() + u".unreadable-*"_s}, QDir::Files | QDir::Hidden))
            files << aside.absoluteFilePath();
        for (const QString& file : std::as_const(files)) {
            if (QFileInfo::exists(file) && !QFile::remove(file))
                return file;
        }
        return {};
    });
    const QString failed = co_await future;
    if (!failed.isEmpty())
        throw FileError("Could not delete the vault file " + failed.toStdString());
}

// --- One file --------------------------------------------------------------------

QString VaultDatabase::createStepSql(const QString& passwordDigest, double now,
                                     const std::optional<QString>& kdf) {
    // The values are spliced into the text, so only their exact forms pass: a digest, or a hardened
    // account's check with its derivation.
    static const QRegularExpression hex64(u"^(v2:)?[0-9a-f]{64}$"_s);
    if (!hex64.match(passwordDigest).hasMatch())
        throw DatabaseError("The password digest must be 64 lower-case hexadecimal digits");
    if (passwordDigest.startsWith(u"v2:"_s) != kdf.has_value() || (kdf && !KdfParams::fromSetting(*kdf)))
        throw DatabaseError("A hardened vault's check goes with its derivation, and only it");
    if (!std::isfinite(now))
        throw DatabaseError("The creation time is not a number");
    const QString stamp = TimeStamp::toText(now);
    const QString tail = stamp + u");"_s;
    QString sql;
    sql += u"CREATE TABLE PassClass (PassClassID integer PRIMARY KEY AUTOINCREMENT,PassClassName text,"
           "PassClassLastUpdate date,PassClassGUID text, PassClassOrder integer DEFAULT NULL, PassClassColor "
           "VARCHAR(10) DEFAULT NULL, PassClassIcon VARCHAR(10) DEFAULT NULL, Status integer DEFAULT 1);"_s;
    sql +=
        u"CREATE TABLE PassItem (PassItemID integer PRIMARY KEY AUTOINCREMENT,PassItemName "
        "text,PassItemClassID "
        "integer,PassItemLoginName text,PassItemPassword text,PassItemURL text,PassItemOther1 "
        "text,PassItemOther2 "
        "text,PassItemOther3 text,PassItemImage date, PassItemIsImage integer DEFAULT 0, PassItemAudio date, "
        "PassItemIsAudio integer DEFAULT 0,PassItemPhoto date, PassItemIsPhoto integer DEFAULT 0, "
        "PassItemLastUpdate date,PassItemGUID text, PassItemOrder integer DEFAULT NULL, PassItemColor "
        "VARCHAR(10) "
        "DEFAULT NULL, PassItemIcon VARCHAR(10) DEFAULT NULL, Status integer DEFAULT 1);"_s;
    sql += u"CREATE TABLE Setting (SettingID integer PRIMARY KEY AUTOINCREMENT,SettingName "
           "text,SettingValue text,SettingEncrypt boolean,LastUpdate date);"_s;
    sql += u"INSERT INTO \"Setting\" VALUES (1, 'Password', '"_s + passwordDigest + u"', 1, "_s + tail;
    static const char* const rest[] = {
        "INSERT INTO \"Setting\" VALUES (2, 'Version', 1.0, 0, ",
        "INSERT INTO \"Setting\" VALUES (3, 'Rule', 1, 0, ",
        "INSERT INTO \"Setting\" VALUES (4, 'Conflict', 0, 0, ",
        "INSERT INTO \"Setting\" VALUES (5, 'IsLocalPassword', 1, 0, ",
        "INSERT INTO \"Setting\" VALUES (6, 'IsFastLogin', 1, 0, ",
        "INSERT INTO \"Setting\" VALUES (7, 'AutoDestruct', 0, 0, ",
        "INSERT INTO \"Setting\" VALUES (8, 'AutoDestruct_Times', 0, 0, ",
        "INSERT INTO \"Setting\" VALUES (9, 'LastBackupTime', NULL, 0, ",
        "INSERT INTO \"Setting\" VALUES (10, 'PasswordHint', '', 1, ",
        "INSERT INTO \"Setting\" VALUES (11, 'DefaultColor', '42A5F5', 0, ",
    };
    for (const char* head : rest)
        sql += QLatin1String(head) + tail;
    if (kdf)
        sql += u"INSERT INTO \"Setting\" VALUES (12, 'Kdf', '"_s + *kdf + u"', 0, "_s + tail;
    return sql;
}

QCoro::Task<std::shared_ptr<VaultDatabase>> VaultDatabase::open(QString path, QString passwordDigest,
                                                                double now, std::optional<QString> kdf) {
    const QString key = normalisedPath(path);
    auto& files = openFiles();
    files.removeIf([](const auto& entry) { return entry.value().expired(); });
    if (auto existing = files.value(key).lock()) {
        // Behind the open job of whoever opened it first; fails the same way if that did.
        co_await existing->run([](sqlite3*) {});
        co_return existing;
    }

    // Built before the job runs, so a second open of the path meanwhile joins this one.
    const QString sql = createStepSql(passwordDigest, now, kdf);
    std::shared_ptr<VaultDatabase> db(new VaultDatabase(key));
    files.insert(key, db);

    auto connection = db->m_connection;
    auto future = QtConcurrent::run(&worker(), [connection, sql, now]() -> std::string {
        try {
            const QString folder = QFileInfo(connection->path).absolutePath();
            if (!app::PrivateFiles::makeFolder(folder))
                throw DatabaseError("Could not create the database folder");
            // The vault holds the password digest and all cipher text: created
            // private (SQLite gives its journal files the same mode), and made
            // private when an older one is not.
            if (!QFileInfo::exists(connection->path))
                createVaultFile(connection->path, sql);
            for (const char* suffix : {"", "-wal", "-shm"})
                app::PrivateFiles::makeFile(connection->path + QLatin1String(suffix));
            // Decided before this connection makes a log of its own.
            const bool fullCheck = needsFullCheck(connection->path);
            sqlite3* handle = nullptr;
            const QByteArray fileName = QFile::encodeName(connection->path);
            int rc =
                sqlite3_open_v2(fileName.constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
            if (rc != SQLITE_OK) {
                std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
                sqlite3_close_v2(handle);
                throw DatabaseError("Could not open the vault database: " + text, rc);
            }
            sqlite3_extended_result_codes(handle, 1);
            sqlite3_busy_timeout(handle, 5000);
            try {
                // Read before anything is written: a file that is not a database
                // (or whose header is damaged) fails here and stays as it is.
                try {
                    // Vaults are made whole (createVaultFile): one never set up did not come from here.
                    if (readUserVersion(handle) == 0)
                        throw DatabaseError("it is empty or was never set up", SQLITE_NOTADB);
                    // A file cut short is refused here, before the missing pages are looked for.
                    const qint64 pages = pragmaValue(handle, "PRAGMA page_count");
                    const qint64 pageSize = pragmaValue(handle, "PRAGMA page_size");
                    if (QFileInfo(connection->path).size() < pages * pageSize)
                        throw DatabaseError("the file is shorter than its header says", SQLITE_CORRUPT);
                    for (const char* probe : SCHEMA_PROBES) {
                        SqliteStatement first(handle, QString::fromLatin1(probe));
                        first.step();
                    }
                    if (fullCheck) {
                        SqliteStatement check(handle, u"PRAGMA quick_check(1)"_s);
                        if (!check.step() || check.columnText(0) != QLatin1String("ok"))
                            throw DatabaseError("integrity check failed", SQLITE_CORRUPT);
                    }
                } catch (const DatabaseError& e) {
                    // Closing may take the log that called for the full check away with
                    // it: without the record of a check, the next opening checks fully too.
                    QFile::remove(checkedMarkerPath(connection->path));
                    throw DatabaseError(std::string("The vault file is not a usable database (") + e.what() +
                                            "); it was left untouched",
                                        e.sqliteCode());
                }
                runScript(handle, "PRAGMA journal_mode=WAL");
                runScript(handle, "PRAGMA synchronous=NORMAL");
                // Sorting a search's rows went to a temporary file, even in a read-only command.
                runScript(handle, "PRAGMA temp_store=MEMORY");
                runScript(handle, "BEGIN IMMEDIATE");
                try {
                    const qint64 version = readUserVersion(handle);
                    if (version > 1) {
                        runScript(handle, "PRAGMA user_version = 1");
                    }
                    runScript(handle, ITEM_INDEX);
                    runScript(handle, GUID_INDEX);
                    runScript(handle, REHOME_ORPHANED_ITEMS);
                    runScript(handle, "COMMIT");
                } catch (...) {
                    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
                    throw;
                }
            } catch (...) {
                sqlite3_close_v2(handle);
                throw;
            }
            if (fullCheck)
                markFullyChecked(connection->path);
            // The history is the vault's own business: trouble with it is
            // warned inside and never keeps the vault shut.
            ItemHistory::attach(handle, connection->path);
            try {
                ItemHistory::settle(handle, now);
            } catch (const std::exception& e) {
                qCWarning(lcStorage) << "The item history was not tidied:" << e.what();
            }
            connection->handle = handle;
            return {};
        } catch (const std::exception& e) {
            connection->failure = e.what();
            return connection->failure;
        }
    });
    const std::string failure = co_await future;
    if (!failure.empty())
        throw DatabaseError(failure);
    co_return db;
}

QCoro::Task<QueryResult> VaultDatabase::query(QString sql, QVariantList params) {
    // Plain functions returning the task of run(), for the same GCC reason.
    return run([sql = std::move(sql), params = std::move(params)](sqlite3* handle) {
        SqliteStatement statement(handle, sql);
        statement.bindAll(params);
        QueryResult result;
        statement.readRows(result);
        return result;
    });
}

QCoro::Task<qint64> VaultDatabase::execute(QString sql, QVariantList params) {
    return run([sql = std::move(sql), params = std::move(params)](sqlite3* handle) -> qint64 {
        SqliteStatement statement(handle, sql);
        statement.bindAll(params);
        while (statement.step()) {
        }
        return sqlite3_changes64(handle);
    });
}

QCoro::Task<qint64> VaultDatabase::insert(QString sql, QVariantList params) {
    return run([sql = std::move(sql), params = std::move(params)](sqlite3* handle) -> qint64 {
        SqliteStatement statement(handle, sql);
        statement.bindAll(params);
        while (statement.step()) {
        }
        return sqlite3_last_insert_rowid(handle);
    });
}

} // namespace sorvel::storage
