#pragma once

#include "QueryResult.h"
#include "StorageError.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QThreadPool>
#include <QVariantList>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

struct sqlite3;

namespace sorvel::storage {

// The SQLite database of one account. Every statement runs as a job on the one
// database worker thread, in the order issued; the awaiting coroutine resumes
// on the thread that issued it. A file has at most one open connection; the
// connection closes once the last holder lets go, or when the vault is closed
// or deleted.
//
// The process-wide current vault (the signed-in account's) is managed by the
// static operations.
class VaultDatabase : public std::enable_shared_from_this<VaultDatabase> {
public:
    ~VaultDatabase();
    VaultDatabase(const VaultDatabase&) = delete;
    VaultDatabase& operator=(const VaultDatabase&) = delete;

    // --- The current vault ---------------------------------------------------

    // Where the vault files live: "databases" inside the application data folder.
    static QString databaseFolder();
    // databaseFolder + "/" + md5 of the lower-cased address + "_sorvel.db".
    static QString vaultFilePath(const QString& email);
    // Opens (creating on first use) the vault of the signed-in user and makes it
    // current; does nothing when nobody is signed in.
    static QCoro::Task<void> openVault();
    // The current vault, opened first when none is. Throws when nobody is signed in.
    static QCoro::Task<std::shared_ptr<VaultDatabase>> database();
    // Forgets the current vault; its connection closes once the work already
    // issued is done, and refuses any work issued after. The next open of the
    // file gets a new connection.
    static void closeVault();
    static QCoro::Task<bool> vaultExists(const QString& email);
    // The named settings of an address's vault, read without opening it for a
    // session (they are not encrypted): what a sign-in needs to know before it
    // has a key. Empty when there is no vault or it cannot be read.
    static QCoro::Task<QHash<QString, QString>> peekSettings(QString email, QStringList names);
    // closeVault, then closes any connection to the vault file of the
    // remembered user name and deletes that file.
    static QCoro::Task<void> deleteVault();
    // The current vault without opening one.
    static std::shared_ptr<VaultDatabase> current();

    // --- One file ------------------------------------------------------------

    // Opens the file at path with schema version 1, running the create step on
    // an empty file. Opening a path that is already open yields that database.
    // A hardened account's vault keeps its check in place of the digest and its
    // derivation ("Kdf") beside it.
    static QCoro::Task<std::shared_ptr<VaultDatabase>> open(QString path, QString passwordDigest, double now,
                                                            std::optional<QString> kdf = std::nullopt);
    // The create step: the three tables and the eleven settings, in one SQL text.
    static QString createStepSql(const QString& passwordDigest, double now,
                                 const std::optional<QString>& kdf = std::nullopt);
    // Puts every item whose folder row is deleted (or missing) under "no
    // folder", where a folder deleted here puts its items: a folder deleted on
    // one computer while another filled it must not hide those items. Run at
    // every opening, which mends vaults stored before passes did the same. It
    // walks the distinct folder ids of the items through ITEM_INDEX (one seek
    // per folder) rather than every item.
    static constexpr const char* REHOME_ORPHANED_ITEMS =
        "update PassItem set PassItemClassID = 0 where PassItemClassID in (with recursive f(id) as (select "
        "min(PassItemClassID) from PassItem union all select (select min(PassItemClassID) from PassItem where "
        "PassItemClassID > f.id) from f where f.id is not null) select id from f where id is not null and id <> 0 "
        "and not exists (select 1 from PassClass c where c.PassClassID = f.id and c.Status = 1))";
    // The index of the item listings (a folder's live items by order), made at
    // every opening when missing, so vaults made before it gain it too. An
    // index only: the three tables stay as they are.
    static constexpr const char* ITEM_INDEX =
        "create index if not exists PassItemByFolder on PassItem (PassItemClassID, Status, PassItemOrder)";
    // The synchronisation finds rows by GUID: without this index every batch
    // of a large download read the whole table.
    static constexpr const char* GUID_INDEX =
        "create index if not exists PassItemByGuid on PassItem (PassItemGUID)";
    // The file beside a vault whose age tells when the whole file was last
    // checked (see open).
    static QString checkedMarkerPath(const QString& path) { return path + QStringLiteral("-checked"); }

    QString path() const { return m_path; }

    // A statement with bound parameters; every value reaches SQL as a parameter.
    QCoro::Task<QueryResult> query(QString sql, QVariantList params = {});
    // A statement that changes rows; the result is the number of rows changed.
    QCoro::Task<qint64> execute(QString sql, QVariantList params = {});
    // An insert; the result is the new row's id.
    QCoro::Task<qint64> insert(QString sql, QVariantList params = {});

    // Runs job(sqlite3*) on the database worker, after every job issued before it.
    template <typename F> auto run(F job) -> QCoro::Task<std::invoke_result_t<F&, sqlite3*>>;

    // The single database worker; exposed so that tests can wait for it to drain.
    static QThreadPool& worker();

private:
    struct Connection;
    explicit VaultDatabase(QString path);
    void shutDown();
    static void retire(const QString& path);

    template <typename R> struct Outcome {
        std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
        std::exception_ptr error;
    };
    static sqlite3* handleOf(Connection& connection);
    template <typename R>
    static QCoro::Task<R> awaitOutcome(std::shared_ptr<VaultDatabase> keepAlive,
                                       QFuture<std::shared_ptr<Outcome<R>>> future);

    QString m_path;
    std::shared_ptr<Connection> m_connection;
};

template <typename F> auto VaultDatabase::run(F job) -> QCoro::Task<std::invoke_result_t<F&, sqlite3*>> {
    // Deliberately not a coroutine itself: GCC 12 mishandles lambda captures
    // that move from coroutine parameters.
    using R = std::invoke_result_t<F&, sqlite3*>;
    auto future = QtConcurrent::run(&worker(), [connection = m_connection, job = std::move(job)]() mutable {
        auto outcome = std::make_shared<Outcome<R>>();
        try {
            sqlite3* handle = handleOf(*connection);
            if constexpr (std::is_void_v<R>)
                job(handle);
            else
                outcome->value.emplace(job(handle));
        } catch (...) {
            outcome->error = std::current_exception();
        }
        return outcome;
    });
    return awaitOutcome<R>(shared_from_this(), std::move(future));
}

template <typename R>
QCoro::Task<R> VaultDatabase::awaitOutcome(std::shared_ptr<VaultDatabase> keepAlive,
                                           QFuture<std::shared_ptr<Outcome<R>>> future) {
    // keepAlive holds this database (and so its connection) until the answer is in.
    auto outcome = co_await future;
    keepAlive.reset();
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome->value);
}

} // namespace sorvel::storage
