#include "server/SqliteStorage.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace sorvel::server {

namespace {

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
    id INTEGER PRIMARY KEY,
    email_key TEXT NOT NULL UNIQUE,
    user_guid TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    hint TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0,
    created REAL NOT NULL,
    row_count INTEGER,
    file_count INTEGER,
    file_bytes INTEGER);
CREATE TABLE IF NOT EXISTS tokens(
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device_id TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created REAL NOT NULL,
    last_used REAL,
    client TEXT,
    PRIMARY KEY(account_id, device_id));
CREATE INDEX IF NOT EXISTS tokens_by_hash ON tokens(account_id, token_hash);
-- Rows in the order they arrived, found by their key through the index: an upload appends its rows
-- and writes only small index entries in GUID order, where a table ordered by the random GUIDs
-- themselves rewrote pages all over a large account at every upload.
CREATE TABLE IF NOT EXISTS vault_rows(
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    kind INTEGER NOT NULL,
    guid TEXT NOT NULL,
    body TEXT NOT NULL,
    manifest TEXT NOT NULL,
    UNIQUE(account_id, kind, guid));
CREATE TABLE IF NOT EXISTS files(
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    name TEXT NOT NULL,
    content BLOB NOT NULL,
    PRIMARY KEY(account_id, name));
CREATE TABLE IF NOT EXISTS attempts(
    key TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_at REAL NOT NULL);
)sql";

// The database held by another writer past the busy timeout: worth trying again shortly.
bool isLocked(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

[[noreturn]] void fail(sqlite3* db, const char* what) {
    if (isLocked(sqlite3_extended_errcode(db)))
        throw StorageBusy(std::string(what) + ": the database stayed locked");
    throw StorageError(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Statements without results; BEGIN IMMEDIATE and COMMIT among them wait for other writers.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        if (isLocked(code))
            throw StorageBusy(std::string("SQLite: ") + text);
        throw StorageError(std::string("SQLite: ") + text);
    }
}

} // namespace

// One open database with its prepared statements, kept for the connection's life (the SQL texts
// are literals, so their addresses identify them).
struct SqliteConnection {
    sqlite3* db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    ~SqliteConnection() {
        for (auto& [sql, stmt] : statements)
            sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
};

namespace {

class Statement {
public:
    Statement(SqliteConnection* connection, const char* sql)
        : db_(connection->db) {
        auto& cached = connection->statements[sql];
        if (!cached &&
            sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr) != SQLITE_OK) {
            connection->statements.erase(sql);
            fail(db_, "SQLite prepare");
        }
        stmt_ = cached;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { reset(); }

    Statement& bind(int index, const std::string& text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    Statement& bindBlob(int index, const std::string& bytes) {
        check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(db_, "SQLite step");
    }
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            fail(db_, "SQLite bind");
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back unless committed, so a failed write leaves nothing behind.
class Transaction {
public:
    Transaction(sqlite3* db, bool write)
        : db_(db) {
        exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!done_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(db_, "COMMIT");
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

SqliteConnection* openConnection(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw StorageError("Cannot open the database " + path + ": " + message);
    }
    sqlite3_busy_timeout(db, 10000);
    auto* connection = new SqliteConnection;
    connection->db = db;
    try {
        // A page cache of 16 MiB per connection holds the row index of an account of 100,000 items,
        // which every upload and download walks at random (SQLite's default holds 2 MiB).
        exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                 "PRAGMA cache_size=-16384;");
    } catch (...) {
        delete connection;
        throw;
    }
    return connection;
}

// Columns added after the first release: the time of last use of each token (it starts out as the
// creation) and the client address it was issued to; each account's counts of rows, files and file
// bytes (left empty until the account's next write counts them once), so that the quota of a large
// account is not checked by reading all its rows.
void addLaterColumns(SqliteConnection* connection) {
    const std::tuple<const char*, const char*, const char*> added[] = {
        {"tokens", "last_used", "ALTER TABLE tokens ADD COLUMN last_used REAL"},
        {"tokens", "client", "ALTER TABLE tokens ADD COLUMN client TEXT"},
        {"accounts", "row_count", "ALTER TABLE accounts ADD COLUMN row_count INTEGER"},
        {"accounts", "file_count", "ALTER TABLE accounts ADD COLUMN file_count INTEGER"},
        {"accounts", "file_bytes", "ALTER TABLE accounts ADD COLUMN file_bytes INTEGER"},
    };
    for (const auto& [table, column, alter] : added) {
        Statement columns(connection, "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
        columns.bind(1, std::string(table)).bind(2, std::string(column));
        const bool missing = columns.step() && columns.integer(0) == 0;
        columns.reset();
        if (missing)
            exec(connection->db, alter);
    }
}

// Databases made before the rows were kept in arrival order hold them in a table ordered by key;
// they are copied over once, in one transaction, so that a failure leaves the old table as it was.
void keepRowsInArrivalOrder(SqliteConnection* connection) {
    const auto keyed = [connection] {
        Statement columns(connection,
                          "SELECT count(*) FROM pragma_table_info('vault_rows') WHERE name = 'id'");
        return columns.step() && columns.integer(0) == 0;
    };
    if (!keyed())
        return;
    Transaction tx(connection->db, true);
    if (!keyed())
        return; // another instance moved them meanwhile
    exec(connection->db, R"sql(
CREATE TABLE vault_rows_moved(
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    kind INTEGER NOT NULL,
    guid TEXT NOT NULL,
    body TEXT NOT NULL,
    manifest TEXT NOT NULL,
    UNIQUE(account_id, kind, guid));
INSERT INTO vault_rows_moved(account_id, kind, guid, body, manifest)
    SELECT account_id, kind, guid, body, manifest FROM vault_rows ORDER BY account_id, kind, guid;
DROP TABLE vault_rows;
ALTER TABLE vault_rows_moved RENAME TO vault_rows;
)sql");
    tx.commit();
}

} // namespace

SqliteStorage::SqliteStorage(const std::string& path, int connections)
    : pool_([](SqliteConnection* connection) { delete connection; }) {
    // Create the file private to the service's user before SQLite opens it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StorageError("Cannot create the database file " + path);
    ::close(fd);
    for (int i = 0; i < std::max(1, connections); ++i) {
        SqliteConnection* connection = openConnection(path);
        pool_.add(connection);
        if (i == 0) {
            exec(connection->db, SCHEMA);
            addLaterColumns(connection);
            keepRowsInArrivalOrder(connection);
        }
    }
}

SqliteStorage::~SqliteStorage() = default;

std::optional<AccountRecord> SqliteStorage::findAccount(const std::string& emailKey) {
    auto lease = pool_.acquire();
    Statement st(lease.get(), "SELECT id, user_guid, password_hash, hint FROM accounts WHERE email_key = ?1");
    st.bind(1, emailKey);
    if (!st.step())
        return std::nullopt;
    return AccountRecord{st.integer(0), st.text(1), st.text(2), st.text(3)};
}

bool SqliteStorage::createAccount(const std::string& emailKey, const std::string& userGuid,
                                  const std::string& passwordHash, const std::string& hint, double now) {
    auto lease = pool_.acquire();
    Statement st(lease.get(), "INSERT INTO accounts(email_key, user_guid, password_hash, hint, created) "
                              "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(email_key) DO NOTHING");
    st.bind(1, emailKey).bind(2, userGuid).bind(3, passwordHash).bind(4, hint).bind(5, now).run();
    return sqlite3_changes(lease.get()->db) == 1;
}

void SqliteStorage::putToken(std::int64_t accountId, const std::string& deviceId,
                             const std::string& tokenHash, const std::string& clientAddress, double now,
                             const TokenPolicy& policy) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    Statement st(db, "INSERT INTO tokens(account_id, device_id, token_hash, created, last_used, client) "
                     "VALUES(?1, ?2, ?3, ?4, ?4, ?5) ON CONFLICT(account_id, device_id) DO UPDATE SET "
                     "token_hash = excluded.token_hash, created = excluded.created, "
                     "last_used = excluded.last_used, client = excluded.client");
    st.bind(1, accountId).bind(2, deviceId).bind(3, tokenHash).bind(4, now).bind(5, clientAddress).run();
    Statement expired(db, "DELETE FROM tokens WHERE account_id = ?1 AND (coalesce(last_used, created) < ?2 "
                          "OR created < ?3)");
    expired.bind(1, accountId).bind(2, now - policy.idleSeconds).bind(3, now - policy.lifetimeSeconds).run();
    Statement evict(db,
                    "DELETE FROM tokens WHERE account_id = ?1 AND device_id NOT IN (SELECT device_id FROM "
                    "tokens WHERE account_id = ?1 ORDER BY coalesce(last_used, created) DESC, created DESC "
                    "LIMIT ?2)");
    evict.bind(1, accountId).bind(2, static_cast<std::int64_t>(policy.perAccount)).run();
    tx.commit();
}

std::optional<AccountRef> SqliteStorage::accountForToken(const std::string& emailKey,
                                                         const std::string& tokenHash, double now,
                                                         const TokenPolicy& policy) {
    auto lease = pool_.acquire();
    Statement st(lease.get(),
                 "SELECT a.id, a.user_guid, a.revision, coalesce(t.last_used, t.created) FROM "
                 "accounts a JOIN tokens t ON t.account_id = a.id WHERE a.email_key = ?1 AND "
                 "t.token_hash = ?2 AND coalesce(t.last_used, t.created) >= ?3 AND t.created >= ?4 "
                 "LIMIT 1");
    st.bind(1, emailKey)
        .bind(2, tokenHash)
        .bind(3, now - policy.idleSeconds)
        .bind(4, now - policy.lifetimeSeconds);
    if (!st.step())
        return std::nullopt;
    AccountRef account{st.integer(0), st.text(1), st.integer(2)};
    const double lastUsed = st.real(3);
    st.reset();
    if (now - lastUsed > tokenTouchInterval(policy)) {
        Statement touch(lease.get(),
                        "UPDATE tokens SET last_used = ?3 WHERE account_id = ?1 AND token_hash = ?2");
        touch.bind(1, account.id).bind(2, tokenHash).bind(3, now).run();
    }
    return account;
}

bool SqliteStorage::signedInFrom(std::int64_t accountId, const std::string& clientAddress, double since) {
    auto lease = pool_.acquire();
    Statement st(lease.get(),
                 "SELECT 1 FROM tokens WHERE account_id = ?1 AND client = ?2 AND created >= ?3 LIMIT 1");
    st.bind(1, accountId).bind(2, clientAddress).bind(3, since);
    return st.step();
}

bool SqliteStorage::revokeToken(std::int64_t accountId, const std::string& tokenHash) {
    auto lease = pool_.acquire();
    Statement st(lease.get(), "DELETE FROM tokens WHERE account_id = ?1 AND token_hash = ?2");
    st.bind(1, accountId).bind(2, tokenHash).run();
    return sqlite3_changes(lease.get()->db) > 0;
}

int SqliteStorage::revokeTokens(const std::string& emailKey) {
    auto lease = pool_.acquire();
    Statement st(lease.get(),
                 "DELETE FROM tokens WHERE account_id IN (SELECT id FROM accounts WHERE email_key = ?1)");
    st.bind(1, emailKey).run();
    return sqlite3_changes(lease.get()->db);
}

void SqliteStorage::putRows(std::int64_t accountId, RowKind kind, const std::vector<RowWrite>& rows,
                            const RowMerge& merge) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    Statement counted(db,
                      "SELECT coalesce(row_count, (SELECT count(*) FROM vault_rows WHERE account_id = ?1)) "
                      "FROM accounts WHERE id = ?1");
    counted.bind(1, accountId);
    std::int64_t stored = counted.step() ? counted.integer(0) : 0;
    counted.reset();
    Statement find(db, "SELECT body FROM vault_rows WHERE account_id = ?1 AND kind = ?2 AND guid = ?3");
    Statement st(db,
                 "INSERT INTO vault_rows(account_id, kind, guid, body, manifest) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(account_id, kind, guid) DO UPDATE SET body = excluded.body, "
                 "manifest = excluded.manifest");
    for (size_t i = 0; i < rows.size(); ++i) {
        // Read inside the write transaction, so that the stored row cannot change before it is merged;
        // an earlier row of this upload is found as stored.
        find.bind(1, accountId).bind(2, static_cast<std::int64_t>(kind)).bind(3, rows[i].guid);
        std::optional<std::string> body;
        if (find.step())
            body = find.text(0);
        find.reset();
        if (!body)
            ++stored;
        std::optional<RowWrite> merged;
        if (merge)
            merged = merge(i, body ? &*body : nullptr);
        const RowWrite& row = merged ? *merged : rows[i];
        st.bind(1, accountId).bind(2, static_cast<std::int64_t>(kind)).bind(3, row.guid).bind(4, row.body);
        st.bind(5, row.manifestEntry).run();
        st.reset();
    }
    checkQuota(stored, 0, 0);
    Statement bump(db, "UPDATE accounts SET revision = revision + 1, row_count = ?2 WHERE id = ?1");
    bump.bind(1, accountId).bind(2, stored).run();
    tx.commit();
}

std::vector<std::string> SqliteStorage::getRows(std::int64_t accountId, RowKind kind,
                                                const std::vector<std::string>& guids) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, false);
    Statement st(db, "SELECT body FROM vault_rows WHERE account_id = ?1 AND kind = ?2 AND guid = ?3");
    std::vector<std::string> bodies;
    std::unordered_set<std::string> seen;
    for (const auto& guid : guids) {
        if (!seen.insert(guid).second)
            continue;
        st.bind(1, accountId).bind(2, static_cast<std::int64_t>(kind)).bind(3, guid);
        if (st.step())
            bodies.push_back(st.text(0));
        st.reset();
    }
    tx.commit();
    return bodies;
}

std::int64_t SqliteStorage::manifest(std::int64_t accountId, ManifestWriter& out) {
    auto lease = pool_.acquire();
    // One statement reads revision and rows from the same snapshot.
    Statement st(lease.get(), "SELECT a.revision, r.kind, r.manifest FROM accounts a LEFT JOIN vault_rows r "
                              "ON r.account_id = a.id WHERE a.id = ?1 ORDER BY r.kind, r.guid");
    st.bind(1, accountId);
    std::int64_t revision = 0;
    while (st.step()) {
        revision = st.integer(0);
        if (st.isNull(2))
            continue;
        out.add(st.integer(1) == static_cast<std::int64_t>(RowKind::Folder) ? RowKind::Folder : RowKind::Item,
                st.text(2));
    }
    out.finish();
    return revision;
}

bool SqliteStorage::putFile(std::int64_t accountId, const StoredFile& file,
                            const std::function<RowWrite(const std::string& body)>& update) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    Statement find(db, "SELECT body FROM vault_rows WHERE account_id = ?1 AND kind = 1 AND guid = ?2");
    find.bind(1, accountId).bind(2, file.itemGuid);
    if (!find.step())
        return false;
    const RowWrite row = update(find.text(0));
    Statement rewrite(db, "UPDATE vault_rows SET body = ?1, manifest = ?2 WHERE account_id = ?3 AND kind = 1 "
                          "AND guid = ?4");
    rewrite.bind(1, row.body).bind(2, row.manifestEntry).bind(3, accountId).bind(4, file.itemGuid).run();
    // The account's file count and bytes after this one replaces any file of the same name.
    Statement usage(db, "SELECT coalesce(a.file_count, (SELECT count(*) FROM files WHERE account_id = ?1)), "
                        "coalesce(a.file_bytes, (SELECT coalesce(sum(length(content)), 0) FROM files "
                        "WHERE account_id = ?1)), (SELECT length(content) FROM files WHERE account_id = ?1 "
                        "AND name = ?2) FROM accounts a WHERE a.id = ?1");
    usage.bind(1, accountId).bind(2, file.name);
    usage.step();
    std::int64_t files = usage.integer(0);
    std::int64_t bytes = usage.integer(1) + static_cast<std::int64_t>(file.content.size());
    if (usage.isNull(2))
        ++files;
    else
        bytes -= usage.integer(2);
    usage.reset();
    checkQuota(0, files, bytes);
    Statement store(db, "INSERT INTO files(account_id, name, content) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(account_id, name) DO UPDATE SET content = excluded.content");
    store.bind(1, accountId).bind(2, file.name).bindBlob(3, file.content).run();
    Statement bump(db, "UPDATE accounts SET revision = revision + 1, file_count = ?2, file_bytes = ?3 "
                       "WHERE id = ?1");
    bump.bind(1, accountId).bind(2, files).bind(3, bytes).run();
    tx.commit();
    return true;
}

std::optional<std::string> SqliteStorage::getFile(const std::string& userGuid, const std::string& name) {
    auto lease = pool_.acquire();
    Statement st(lease.get(), "SELECT f.content FROM files f JOIN accounts a ON a.id = f.account_id "
                              "WHERE a.user_guid = ?1 AND f.name = ?2");
    st.bind(1, userGuid).bind(2, name);
    if (!st.step())
        return std::nullopt;
    return st.text(0);
}

bool SqliteStorage::claimAttempt(const std::string& key, double now, const AttemptPolicy& policy) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    // Once throttled, the one attempt of each interval goes to whoever moves last_at first.
    Statement claim(db,
                    "UPDATE attempts SET last_at = ?2 WHERE key = ?1 AND failures >= ?3 "
                    "AND last_at <= ?2 - ?4 * (1 << min(max(failures - ?3, 0), ?6)) AND last_at >= ?2 - ?5");
    claim.bind(1, key).bind(2, now).bind(3, static_cast<std::int64_t>(policy.freeFailures));
    claim.bind(4, policy.intervalSeconds).bind(5, policy.forgetSeconds);
    claim.bind(6, static_cast<std::int64_t>(policy.maxDoublings)).run();
    if (sqlite3_changes(db->db) == 1)
        return true;
    Statement st(db, "SELECT failures, last_at FROM attempts WHERE key = ?1");
    st.bind(1, key);
    if (!st.step())
        return true;
    const std::int64_t failures = st.integer(0);
    const double last = st.real(1);
    return now - last > policy.forgetSeconds || failures < policy.freeFailures;
}

void SqliteStorage::recordFailure(const std::string& key, double now, const AttemptPolicy& policy) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Statement st(db,
                 "INSERT INTO attempts(key, failures, last_at) VALUES(?1, 1, ?2) ON CONFLICT(key) DO UPDATE "
                 "SET failures = CASE WHEN attempts.last_at < ?2 - ?3 THEN 1 ELSE attempts.failures + 1 END, "
                 "last_at = ?2");
    st.bind(1, key).bind(2, now).bind(3, policy.forgetSeconds).run();
    // Forgotten keys are swept now and then so that the table stays small.
    if (++failureWrites_ % 512 == 0) {
        Statement sweep(db, "DELETE FROM attempts WHERE last_at < ?1");
        sweep.bind(1, now - policy.forgetSeconds).run();
    }
}

void SqliteStorage::clearFailures(const std::string& key) {
    auto lease = pool_.acquire();
    Statement st(lease.get(), "DELETE FROM attempts WHERE key = ?1");
    st.bind(1, key).run();
}

} // namespace sorvel::server
