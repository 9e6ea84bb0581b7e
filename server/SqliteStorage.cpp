/*
 * Keeps accounts, tokens, vault rows, files and failed attempts in one SQLite file. A method
 * leases a connection from the pool, takes cached statements from it and, where several statements
 * must agree, wraps them in a Transaction that rolls back unless committed. Writes to rows and
 * files raise the account's revision and keep its counts for the quota. An upgrade collects its
 * data in staging tables under a generation number, and commitUpgrade swaps it for the live data
 * only if the revision has not moved since beginUpgrade.
 */
#include "server/SqliteStorage.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace sorvel::server {

namespace {

// Rows in the order they arrived, found by their key through the index: an upload appends its rows
// and writes only small index entries in GUID order, where a table ordered by the random GUIDs
// themselves rewrote pages all over a large account at every upload.
#define VAULT_ROWS_COLUMNS                                                                                 \
    "(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id), kind INTEGER NOT NULL, " \
    "guid TEXT NOT NULL, body TEXT NOT NULL, manifest TEXT NOT NULL, UNIQUE(account_id, kind, guid))"

// Run at each start; IF NOT EXISTS leaves older tables as they are. A new column therefore has to
// be added both here and in addLaterColumns, and an index on such a column cannot stand here,
// since this text runs before the column is added to an older database.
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
    file_bytes INTEGER,
    protection INTEGER NOT NULL DEFAULT 1,
    kdf_salt TEXT,
    kdf_ops INTEGER,
    kdf_mem INTEGER,
    generation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device_id TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created REAL NOT NULL,
    last_used REAL,
    client TEXT,
    generation INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(account_id, device_id));
CREATE INDEX IF NOT EXISTS tokens_by_hash ON tokens(account_id, token_hash);
CREATE TABLE IF NOT EXISTS vault_rows)sql" VAULT_ROWS_COLUMNS R"sql(;
CREATE TABLE IF NOT EXISTS files(
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    name TEXT NOT NULL,
    content BLOB NOT NULL,
    PRIMARY KEY(account_id, name));
CREATE TABLE IF NOT EXISTS attempts(
    key TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS service_keys(
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL);
-- An account's switch to hardened protection while its client stages the re-encrypted rows and
-- files, with the staging's counts for the quota.
CREATE TABLE IF NOT EXISTS pending_upgrades(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
    token_hash TEXT NOT NULL,
    generation INTEGER NOT NULL,
    base_revision INTEGER NOT NULL,
    salt TEXT NOT NULL,
    ops INTEGER NOT NULL,
    mem INTEGER NOT NULL,
    password_hash TEXT NOT NULL,
    started REAL NOT NULL,
    row_count INTEGER NOT NULL DEFAULT 0,
    file_count INTEGER NOT NULL DEFAULT 0,
    file_bytes INTEGER NOT NULL DEFAULT 0);
-- needs: the names of the files the row's raised flags announce, separated by spaces.
CREATE TABLE IF NOT EXISTS staged_rows(
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    kind INTEGER NOT NULL,
    guid TEXT NOT NULL,
    body TEXT NOT NULL,
    manifest TEXT NOT NULL,
    needs TEXT NOT NULL,
    UNIQUE(account_id, kind, guid));
CREATE TABLE IF NOT EXISTS staged_files(
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    name TEXT NOT NULL,
    content BLOB NOT NULL,
    PRIMARY KEY(account_id, name));
)sql";

// The database held by another writer past the busy timeout: worth trying again shortly.
bool isLocked(int code) {
    // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xff is 5, SQLITE_BUSY. Comparing the whole code would miss such variants.
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Reads the error from the connection, so it has to be called before any other SQLite call on db
// replaces that error. Being noreturn, it lets step() end without a return value.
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
        // The message is SQLite's allocation: it is copied and freed before either throw, which
        // would otherwise leak it. It can be null, for instance when memory ran out.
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
    // Keyed by pointer, not by content. The same text at two addresses just gets two entries, but
    // a buffer that is reused for other SQL would find the wrong statement.
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    ~SqliteConnection() {
        // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any is left, and the
        // connection would stay open.
        for (auto& [sql, stmt] : statements)
            sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
};

namespace {

// Borrows a cached statement for one scope and resets it at the end, so the next user finds it
// idle and unbound. Two live objects made from the same literal on one connection would share
// cursor and bindings, so their scopes must not overlap.
class Statement {
public:
    Statement(SqliteConnection* connection, const char* sql)
        : db_(connection->db) {
        // The lookup inserts a null entry for a new text and cached refers to it, so preparing
        // fills the map directly. On failure the entry is removed again before fail throws.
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

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as a substr result may be
    // bound. An empty string is bound as '' and not as NULL, because data() is never null. The
    // overloads take int64 or double; a plain int would be ambiguous, hence the casts at the
    // callers.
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
    // Takes a 64-bit length, and an empty file becomes a blob of length zero, which the NOT NULL
    // content columns accept.
    Statement& bindBlob(int index, const std::string& bytes) {
        check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is available.
    bool step() {
        // After a row or the end, the statement must be reset before it is bound again, or SQLite
        // answers SQLITE_MISUSE; the loops that reuse a statement reset it in each round for this
        // reason.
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
        // The result of sqlite3_reset is ignored because it repeats the error of the last step,
        // which step() has already thrown, and the destructor calls this. Clearing the bindings
        // frees the copied texts and blobs instead of keeping them with the cached statement.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    std::string text(int column) const {
        // Reads text and blob columns alike by length, so zero bytes inside a file survive. The
        // pointer is null for NULL and for an empty blob; both give an empty string, so callers
        // that must tell NULL apart ask isNull first.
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
        // BEGIN IMMEDIATE takes the write lock at once, so what is read afterwards cannot be
        // changed by another writer before the commit. A plain BEGIN that read first and wrote
        // later could fail when another connection had committed in between.
        exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        // Errors are ignored, since SQLite may already have rolled back by itself. Statements
        // declared after the transaction are destroyed before it, so they are reset by the time
        // this runs.
        if (!done_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        // If COMMIT throws, done_ is still false and the destructor rolls back.
        exec(db_, "COMMIT");
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

// Returns a connection that the caller owns. NOMUTEX drops SQLite's own locking per connection,
// which requires that one thread at a time uses it; the leases from the pool provide that.
SqliteConnection* openConnection(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it holds the message and
        // must be closed. It is null only when memory ran out, and closing null does nothing.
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
        // Deleted content is overwritten: the rows an upgrade replaces are cipher texts of the
        // original form, which a copy of the file must not still hold in its free pages.
        exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                 "PRAGMA cache_size=-16384; PRAGMA secure_delete=ON;");
    } catch (...) {
        delete connection;
        throw;
    }
    return connection;
}

// Columns added after the first release: the time of last use of each token (it starts out as the
// creation) and the client address it was issued to; each account's counts of rows, files and file
// bytes (left empty until the account's next write counts them once), so that the quota of a large
// account is not checked by reading all its rows; each account's protection and generation, and
// the generation of each token (every earlier account is legacy, generation 0).
void addLaterColumns(SqliteConnection* connection) {
    // Table, column and the statement that adds it. SQLite accepts a new NOT NULL column only with
    // a default that is not null, so a column either has a default or may be null; the queries
    // meet null counts and a null last_used with coalesce.
    const std::tuple<const char*, const char*, const char*> added[] = {
        {"tokens", "last_used", "ALTER TABLE tokens ADD COLUMN last_used REAL"},
        {"tokens", "client", "ALTER TABLE tokens ADD COLUMN client TEXT"},
        {"accounts", "row_count", "ALTER TABLE accounts ADD COLUMN row_count INTEGER"},
        {"accounts", "file_count", "ALTER TABLE accounts ADD COLUMN file_count INTEGER"},
        {"accounts", "file_bytes", "ALTER TABLE accounts ADD COLUMN file_bytes INTEGER"},
        {"accounts", "protection", "ALTER TABLE accounts ADD COLUMN protection INTEGER NOT NULL DEFAULT 1"},
        {"accounts", "kdf_salt", "ALTER TABLE accounts ADD COLUMN kdf_salt TEXT"},
        {"accounts", "kdf_ops", "ALTER TABLE accounts ADD COLUMN kdf_ops INTEGER"},
        {"accounts", "kdf_mem", "ALTER TABLE accounts ADD COLUMN kdf_mem INTEGER"},
        {"accounts", "generation", "ALTER TABLE accounts ADD COLUMN generation INTEGER NOT NULL DEFAULT 0"},
        {"tokens", "generation", "ALTER TABLE tokens ADD COLUMN generation INTEGER NOT NULL DEFAULT 0"},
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
    // True for the older table, which has no id column. The statement ends with the lambda, so no
    // open read stands in the way of dropping the table.
    const auto keyed = [connection] {
        Statement columns(connection,
                          "SELECT count(*) FROM pragma_table_info('vault_rows') WHERE name = 'id'");
        return columns.step() && columns.integer(0) == 0;
    };
    // Checked first without a lock, so that a usual start does not wait for writers, and again
    // under the write lock, because another process may have finished the move in between.
    // Returning there rolls back an empty transaction.
    if (!keyed())
        return;
    Transaction tx(connection->db, true);
    if (!keyed())
        return; // another instance moved them meanwhile
    exec(connection->db, "CREATE TABLE vault_rows_moved" VAULT_ROWS_COLUMNS R"sql(;
INSERT INTO vault_rows_moved(account_id, kind, guid, body, manifest)
    SELECT account_id, kind, guid, body, manifest FROM vault_rows ORDER BY account_id, kind, guid;
DROP TABLE vault_rows;
ALTER TABLE vault_rows_moved RENAME TO vault_rows;
)sql");
    tx.commit();
}

} // namespace

// Opens the file and at least one connection, even for a count of 0 or less. The mode 0600 applies
// only when the file is created here; an existing file keeps its mode and content.
SqliteStorage::SqliteStorage(const std::string& path, int connections)
    : pool_([](SqliteConnection* connection) { delete connection; }) {
    // Create the file private to the service's user before SQLite opens it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StorageError("Cannot create the database file " + path);
    ::close(fd);
    for (int i = 0; i < std::max(1, connections); ++i) {
        SqliteConnection* connection = openConnection(path);
        // Handed to the pool before the schema work, so the connection has an owner if that
        // throws. Only the first connection brings the tables up to date, and it does so before
        // the others are opened.
        pool_.add(connection);
        if (i == 0) {
            exec(connection->db, SCHEMA);
            addLaterColumns(connection);
            keepRowsInArrivalOrder(connection);
        }
    }
}

SqliteStorage::~SqliteStorage() = default;

// Insert first, read afterwards: when several instances offer different candidates for one name,
// the first insert wins and the others change nothing, so all read back the same value. The
// candidate may thus differ from the result, which is the one to use.
std::string SqliteStorage::serviceKey(const std::string& name, const std::string& candidate) {
    auto lease = pool_.acquire();
    Statement keep(lease.get(),
                   "INSERT INTO service_keys(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO NOTHING");
    keep.bind(1, name).bind(2, candidate).run();
    Statement st(lease.get(), "SELECT value FROM service_keys WHERE name = ?1");
    st.bind(1, name);
    if (!st.step())
        throw StorageError("The service key " + name + " was not kept");
    return st.text(0);
}

// For a legacy account the kdf columns are null, so the parameters come back as an empty salt and
// zeros; the protection field tells whether they mean anything. A protection other than 2 is read
// as legacy.
std::optional<AccountRecord> SqliteStorage::findAccount(const std::string& emailKey) {
    auto lease = pool_.acquire();
    Statement st(lease.get(),
                 "SELECT id, user_guid, password_hash, hint, protection, kdf_salt, kdf_ops, kdf_mem, "
                 "generation FROM accounts WHERE email_key = ?1");
    st.bind(1, emailKey);
    if (!st.step())
        return std::nullopt;
    return AccountRecord{st.integer(0),
                         st.text(1),
                         st.text(2),
                         st.text(3),
                         st.integer(4) == 2 ? Protection::Hardened : Protection::Legacy,
                         {st.text(5), st.integer(6), st.integer(7)},
                         st.integer(8)};
}

// Returns false when the email key is taken, leaving the existing account untouched: DO NOTHING
// then changes 0 rows. The conflict clause covers email_key alone, so a userGuid already in use
// violates its own UNIQUE rule and throws StorageError.
bool SqliteStorage::createAccount(const std::string& emailKey, const std::string& userGuid,
                                  const std::string& passwordHash, const std::string& hint, double now,
                                  const std::optional<KdfParameters>& hardened) {
    auto lease = pool_.acquire();
    if (!hardened) {
        Statement st(lease.get(), "INSERT INTO accounts(email_key, user_guid, password_hash, hint, created) "
                                  "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(email_key) DO NOTHING");
        st.bind(1, emailKey).bind(2, userGuid).bind(3, passwordHash).bind(4, hint).bind(5, now).run();
        return sqlite3_changes(lease.get()->db) == 1;
    }
    Statement st(
        lease.get(),
        "INSERT INTO accounts(email_key, user_guid, password_hash, hint, created, protection, kdf_salt, "
        "kdf_ops, kdf_mem) VALUES(?1, ?2, ?3, ?4, ?5, 2, ?6, ?7, ?8) ON CONFLICT(email_key) DO NOTHING");
    st.bind(1, emailKey).bind(2, userGuid).bind(3, passwordHash).bind(4, hint).bind(5, now);
    st.bind(6, hardened->salt).bind(7, hardened->ops).bind(8, hardened->mem).run();
    return sqlite3_changes(lease.get()->db) == 1;
}

void SqliteStorage::putToken(std::int64_t accountId, const std::string& deviceId,
                             const std::string& tokenHash, const std::string& clientAddress, double now,
                             const TokenPolicy& policy, std::int64_t generation) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    // One token per device: signing in again replaces the device's row and restarts both its
    // times. The new token is written before the clean-up, so it counts towards the limit and,
    // being used just now, ranks among the latest.
    Statement st(db, "INSERT INTO tokens(account_id, device_id, token_hash, created, last_used, client, "
                     "generation) VALUES(?1, ?2, ?3, ?4, ?4, ?5, ?6) ON CONFLICT(account_id, device_id) DO "
                     "UPDATE SET token_hash = excluded.token_hash, created = excluded.created, "
                     "last_used = excluded.last_used, client = excluded.client, "
                     "generation = excluded.generation");
    st.bind(1, accountId).bind(2, deviceId).bind(3, tokenHash).bind(4, now).bind(5, clientAddress);
    st.bind(6, generation).run();
    Statement expired(db, "DELETE FROM tokens WHERE account_id = ?1 AND (coalesce(last_used, created) < ?2 "
                          "OR created < ?3)");
    expired.bind(1, accountId).bind(2, now - policy.idleSeconds).bind(3, now - policy.lifetimeSeconds).run();
    // Keeps the perAccount tokens used last. With a limit of 20, a 21st device pushes out the one
    // idle longest; for equal times of use the later sign-in stays. Expired tokens were deleted
    // just before, so they take no place.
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
    // A token counts while both its last use and its creation are recent enough, so steady use
    // extends the idle time but not the lifetime. The account's generation and the token's are
    // returned side by side and not compared here; they differ for a token issued before an
    // upgrade by another device.
    auto lease = pool_.acquire();
    Statement st(lease.get(),
                 "SELECT a.id, a.user_guid, a.revision, coalesce(t.last_used, t.created), a.generation, "
                 "t.generation FROM accounts a JOIN tokens t ON t.account_id = a.id WHERE a.email_key = ?1 "
                 "AND t.token_hash = ?2 AND coalesce(t.last_used, t.created) >= ?3 AND t.created >= ?4 "
                 "LIMIT 1");
    st.bind(1, emailKey)
        .bind(2, tokenHash)
        .bind(3, now - policy.idleSeconds)
        .bind(4, now - policy.lifetimeSeconds);
    if (!st.step())
        return std::nullopt;
    AccountRef account{st.integer(0), st.text(1), st.integer(2), st.integer(4), st.integer(5)};
    const double lastUsed = st.real(3);
    // Ends the read before the update below. With it still open, the connection would have to turn
    // an old snapshot into a write, which SQLite refuses if another connection has written
    // meanwhile.
    st.reset();
    // The time of use is written only once it is older than the touch interval, so that most
    // requests in a busy stretch need no write lock. The stored time can lag behind the real last
    // use by up to that interval.
    if (now - lastUsed > tokenTouchInterval(policy)) {
        Statement touch(lease.get(),
                        "UPDATE tokens SET last_used = ?3 WHERE account_id = ?1 AND token_hash = ?2");
        touch.bind(1, account.id).bind(2, tokenHash).bind(3, now).run();
    }
    return account;
}

// Looks at tokens still stored, so a sign-in whose token was revoked, replaced or evicted no
// longer counts. Tokens from before the client column hold null there, which equals no address.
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

// Returns how many tokens were deleted; an unknown email key matches no account and gives 0.
int SqliteStorage::revokeTokens(const std::string& emailKey) {
    auto lease = pool_.acquire();
    Statement st(lease.get(),
                 "DELETE FROM tokens WHERE account_id IN (SELECT id FROM accounts WHERE email_key = ?1)");
    st.bind(1, emailKey).run();
    return sqlite3_changes(lease.get()->db);
}

// Merges and stores the upload in one write transaction: if the merge, a statement or the quota
// check throws, neither rows nor revision change. An empty upload still raises the revision.
void SqliteStorage::putRows(std::int64_t accountId, RowKind kind, const std::vector<RowWrite>& rows,
                            const RowMerge& merge) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    Statement counted(db,
                      "SELECT coalesce(row_count, (SELECT count(*) FROM vault_rows WHERE account_id = ?1)) "
                      "FROM accounts WHERE id = ?1");
    counted.bind(1, accountId);
    // The kept count, or a real count when the column is still null. Each row not found adds one:
    // with 100 stored, an upload of one known guid and one new guid sent twice gives 101, as the
    // second copy finds the first.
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
        // An empty merge function stores the rows as sent; otherwise it gets the index and the
        // stored body, or null for a new row. The count above goes by rows[i].guid while the
        // insert uses the merged row's guid, so a merge has to keep the guid.
        std::optional<RowWrite> merged;
        if (merge)
            merged = merge(i, body ? &*body : nullptr);
        const RowWrite& row = merged ? *merged : rows[i];
        st.bind(1, accountId).bind(2, static_cast<std::int64_t>(kind)).bind(3, row.guid).bind(4, row.body);
        st.bind(5, row.manifestEntry).run();
        st.reset();
    }
    // Checked after the inserts, when the final count is known; the rollback takes them back if it
    // throws. File count and bytes are passed as 0 because this write does not change them.
    checkQuota(stored, 0, 0);
    Statement bump(db, "UPDATE accounts SET revision = revision + 1, row_count = ?2 WHERE id = ?1");
    bump.bind(1, accountId).bind(2, stored).run();
    tx.commit();
}

std::vector<std::string> SqliteStorage::getRows(std::int64_t accountId, RowKind kind,
                                                const std::vector<std::string>& guids) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    // A read transaction gives all the lookups one snapshot, so an upload in between cannot mix
    // old and new rows. Repeated guids are answered once and unknown ones are left out, so the
    // result can be shorter than guids and does not match it by index.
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
    // The left join gives an account without rows one line with null row columns, so its revision
    // is still read while nothing is added. For an unknown account no line comes back: the result
    // is 0 and the manifest is finished empty.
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
    // Replaces the item's row and stores the file in one transaction, so an item never announces a
    // file that was not kept. Without the item nothing is written and the result is false. The
    // update callback runs while the write lock is held, so it should be quick.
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
    // Example: 3 files of 1000 bytes in all and a new content of 500 bytes. If it replaces a file
    // of 200 bytes, the result is 3 files and 1300 bytes; under a new name it is 4 files and 1500
    // bytes.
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

// Finds the file by the user's guid instead of the account id. An empty file gives an empty
// string, a missing one nullopt.
std::optional<std::string> SqliteStorage::getFile(const std::string& userGuid, const std::string& name) {
    auto lease = pool_.acquire();
    Statement st(lease.get(), "SELECT f.content FROM files f JOIN accounts a ON a.id = f.account_id "
                              "WHERE a.user_guid = ?1 AND f.name = ?2");
    st.bind(1, userGuid).bind(2, name);
    if (!st.step())
        return std::nullopt;
    return st.text(0);
}

namespace {

// The account's pending upgrade when it is of that generation and the token began it.
struct Pending {
    // The account's revision when the upgrade began. commitUpgrade compares it with the current
    // one to notice writes made since.
    std::int64_t baseRevision = 0;
    PendingUpgrade upgrade;
    std::int64_t rows = 0;
    std::int64_t files = 0;
    std::int64_t fileBytes = 0;
};

std::optional<Pending> findPending(SqliteConnection* db, std::int64_t accountId, const std::string& tokenHash,
                                   std::int64_t generation) {
    // All three values must match, so another device's token or an outdated generation finds
    // nothing, and the staging calls answer NoUpgrade. Callers look this up inside their write
    // transaction, so the counts stay true until they store new ones.
    Statement st(db, "SELECT base_revision, salt, ops, mem, password_hash, row_count, file_count, file_bytes "
                     "FROM pending_upgrades WHERE account_id = ?1 AND token_hash = ?2 AND generation = ?3");
    st.bind(1, accountId).bind(2, tokenHash).bind(3, generation);
    if (!st.step())
        return std::nullopt;
    return Pending{st.integer(0),
                   {{st.text(1), st.integer(2), st.integer(3)}, st.text(4)},
                   st.integer(5),
                   st.integer(6),
                   st.integer(7)};
}

// Empties the staging tables but leaves the pending_upgrades row with its counts. Callers delete
// that row themselves in the same transaction, or the counts would no longer fit the staged data.
void dropStaging(SqliteConnection* db, std::int64_t accountId) {
    Statement rows(db, "DELETE FROM staged_rows WHERE account_id = ?1");
    rows.bind(1, accountId).run();
    Statement files(db, "DELETE FROM staged_files WHERE account_id = ?1");
    files.bind(1, accountId).run();
}

std::string joinNames(const std::vector<std::string>& names) {
    // Two names a and b become "a b", and an empty list becomes an empty text. commitUpgrade
    // splits at each space, so a name must not contain one.
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

} // namespace

std::optional<std::int64_t> SqliteStorage::beginUpgrade(std::int64_t accountId, const std::string& tokenHash,
                                                        const PendingUpgrade& upgrade, double now) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    Statement account(db, "SELECT protection, generation, revision FROM accounts WHERE id = ?1");
    account.bind(1, accountId);
    // Only an existing legacy account can begin; an unknown or already hardened one gets nullopt.
    if (!account.step() || account.integer(0) != static_cast<std::int64_t>(Protection::Legacy))
        return std::nullopt;
    // The next generation is only reserved here; the account takes it over in commitUpgrade.
    // Beginning again before that gives the same number, so an account at 0 gets 1 each time, and
    // the token hash is what tells two devices' attempts apart.
    const std::int64_t generation = account.integer(1) + 1;
    const std::int64_t revision = account.integer(2);
    account.reset();
    // A new beginning throws away what any earlier one had staged. The pending row must go as
    // well, since its primary key allows one per account.
    dropStaging(db, accountId);
    Statement earlier(db, "DELETE FROM pending_upgrades WHERE account_id = ?1");
    earlier.bind(1, accountId).run();
    Statement st(db,
                 "INSERT INTO pending_upgrades(account_id, token_hash, generation, base_revision, salt, ops, "
                 "mem, password_hash, started) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    st.bind(1, accountId).bind(2, tokenHash).bind(3, generation).bind(4, revision).bind(5, upgrade.kdf.salt);
    st.bind(6, upgrade.kdf.ops).bind(7, upgrade.kdf.mem).bind(8, upgrade.passwordHash).bind(9, now).run();
    tx.commit();
    return generation;
}

StagingResult SqliteStorage::stageRows(std::int64_t accountId, const std::string& tokenHash,
                                       std::int64_t generation, RowKind kind,
                                       const std::vector<StagedRow>& rows) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    // Rows go to the staging table alone, so other devices keep reading the live rows until the
    // switch.
    const auto pending = findPending(db, accountId, tokenHash, generation);
    if (!pending)
        return StagingResult::NoUpgrade;
    // Counts staged rows by themselves, as they will replace the live ones and not join them. With
    // 5 staged, a batch of 3 that sends one of them again gives 7, so a repeated batch does no
    // harm.
    std::int64_t staged = pending->rows;
    Statement find(db, "SELECT 1 FROM staged_rows WHERE account_id = ?1 AND kind = ?2 AND guid = ?3");
    Statement st(db, "INSERT INTO staged_rows(account_id, kind, guid, body, manifest, needs) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account_id, kind, guid) DO UPDATE SET "
                     "body = excluded.body, manifest = excluded.manifest, needs = excluded.needs");
    for (const StagedRow& staging : rows) {
        const RowWrite& row = staging.row;
        find.bind(1, accountId).bind(2, static_cast<std::int64_t>(kind)).bind(3, row.guid);
        if (!find.step())
            ++staged;
        find.reset();
        st.bind(1, accountId).bind(2, static_cast<std::int64_t>(kind)).bind(3, row.guid).bind(4, row.body);
        st.bind(5, row.manifestEntry).bind(6, joinNames(staging.neededFiles)).run();
        st.reset();
    }
    checkQuota(staged, 0, 0);
    Statement count(db, "UPDATE pending_upgrades SET row_count = ?2 WHERE account_id = ?1");
    count.bind(1, accountId).bind(2, staged).run();
    tx.commit();
    return StagingResult::Stored;
}

StagingResult SqliteStorage::stageFile(std::int64_t accountId, const std::string& tokenHash,
                                       std::int64_t generation, const StoredFile& file) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    const auto pending = findPending(db, accountId, tokenHash, generation);
    if (!pending)
        return StagingResult::NoUpgrade;
    // Files come after their items: the item's row must already be staged, or the client gets
    // NoItem. A live row of the same guid is not enough.
    Statement item(db, "SELECT 1 FROM staged_rows WHERE account_id = ?1 AND kind = 1 AND guid = ?2");
    item.bind(1, accountId).bind(2, file.itemGuid);
    if (!item.step())
        return StagingResult::NoItem;
    item.reset();
    Statement replaced(db, "SELECT length(content) FROM staged_files WHERE account_id = ?1 AND name = ?2");
    replaced.bind(1, accountId).bind(2, file.name);
    std::int64_t files = pending->files;
    std::int64_t bytes = pending->fileBytes + static_cast<std::int64_t>(file.content.size());
    // Same reckoning as in putFile: a file staged again under its name gives back its old size and
    // is not counted twice.
    if (replaced.step())
        bytes -= replaced.integer(0);
    else
        ++files;
    replaced.reset();
    checkQuota(0, files, bytes);
    Statement store(db, "INSERT INTO staged_files(account_id, name, content) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(account_id, name) DO UPDATE SET content = excluded.content");
    store.bind(1, accountId).bind(2, file.name).bindBlob(3, file.content).run();
    Statement count(db, "UPDATE pending_upgrades SET file_count = ?2, file_bytes = ?3 WHERE account_id = ?1");
    count.bind(1, accountId).bind(2, files).bind(3, bytes).run();
    tx.commit();
    return StagingResult::Stored;
}

// Checks the staging against the account and the client's counts, then replaces the live data in
// the same write transaction. Incomplete leaves the staging as it is, so the client can add what
// is missing and commit again.
CommitResult SqliteStorage::commitUpgrade(std::int64_t accountId, const std::string& tokenHash,
                                          std::int64_t generation, const StagedCounts& expected) {
    auto lease = pool_.acquire();
    SqliteConnection* db = lease.get();
    Transaction tx(db->db, true);
    const auto pending = findPending(db, accountId, tokenHash, generation);
    if (!pending)
        return CommitResult::NoUpgrade;
    Statement account(db, "SELECT revision FROM accounts WHERE id = ?1");
    account.bind(1, accountId);
    // A missing account gives -1, which no stored revision equals, as they start at 0 and only
    // rise. Since putRows and putFile raise the revision, an upgrade begun at 41 fails once
    // another device has uploaded and made it 42.
    const std::int64_t revision = account.step() ? account.integer(0) : -1;
    account.reset();
    // Rows written meanwhile were encrypted the old way and may be missing from the staging: the
    // client must start over from a sync.
    if (revision != pending->baseRevision) {
        dropStaging(db, accountId);
        Statement drop(db, "DELETE FROM pending_upgrades WHERE account_id = ?1");
        drop.bind(1, accountId).run();
        tx.commit();
        return CommitResult::AccountChanged;
    }
    // A comparison counts as 0 or 1 in SQLite, so each sum counts the rows of one kind. The sum
    // over no rows is null, hence the coalesce for an account without any.
    Statement counted(db, "SELECT coalesce(sum(kind = 0), 0), coalesce(sum(kind = 1), 0) FROM staged_rows "
                          "WHERE account_id = ?1");
    counted.bind(1, accountId);
    counted.step();
    const std::int64_t folders = counted.integer(0);
    const std::int64_t items = counted.integer(1);
    counted.reset();
    if (folders != expected.folders || items != expected.items || pending->files != expected.files)
        return CommitResult::Incomplete;
    // Equal counts do not prove that the right rows were staged: if a live row was left out and a
    // new one sent instead, the totals still agree. Each live row therefore needs a staged one of
    // the same kind and guid, or the switch would lose it.
    Statement uncovered(db, "SELECT EXISTS(SELECT 1 FROM vault_rows v WHERE v.account_id = ?1 AND NOT EXISTS("
                            "SELECT 1 FROM staged_rows s WHERE s.account_id = ?1 AND s.kind = v.kind AND "
                            "s.guid = v.guid))");
    uncovered.bind(1, accountId);
    if (!uncovered.step() || uncovered.integer(0) != 0)
        return CommitResult::Incomplete;
    uncovered.reset();
    Statement needs(db, "SELECT needs FROM staged_rows WHERE account_id = ?1 AND needs <> ''");
    Statement staged(db, "SELECT 1 FROM staged_files WHERE account_id = ?1 AND name = ?2");
    needs.bind(1, accountId);
    while (needs.step()) {
        const std::string names = needs.text(0);
        // Splits at the spaces: for "a b" the first round takes 0 to 1, the second starts at 2,
        // finds no space and ends at the size, 3; start becomes 4 and the loop stops. A file
        // announced by a row but not staged ends the commit.
        for (std::size_t start = 0; start < names.size();) {
            const std::size_t end = std::min(names.find(' ', start), names.size());
            staged.bind(1, accountId).bind(2, names.substr(start, end - start));
            const bool found = staged.step();
            staged.reset();
            if (!found)
                return CommitResult::Incomplete;
            start = end + 1;
        }
    }
    needs.reset();

    // The old rows and files go first, because the staged ones mostly carry the same keys and
    // would collide. Moving the rows by id keeps the order in which they were staged.
    Statement dropRows(db, "DELETE FROM vault_rows WHERE account_id = ?1");
    dropRows.bind(1, accountId).run();
    Statement dropFiles(db, "DELETE FROM files WHERE account_id = ?1");
    dropFiles.bind(1, accountId).run();
    Statement moveRows(db,
                       "INSERT INTO vault_rows(account_id, kind, guid, body, manifest) SELECT account_id, "
                       "kind, guid, body, manifest FROM staged_rows WHERE account_id = ?1 ORDER BY id");
    moveRows.bind(1, accountId).run();
    Statement moveFiles(db, "INSERT INTO files(account_id, name, content) SELECT account_id, name, content "
                            "FROM staged_files WHERE account_id = ?1");
    moveFiles.bind(1, accountId).run();
    const PendingUpgrade& upgrade = pending->upgrade;
    // From here the account signs in with the new password hash and parameters. The counts are set
    // from the staging, which also fills them in if they were still null, and the raised revision
    // tells other devices that the data changed.
    Statement switched(db, "UPDATE accounts SET protection = 2, kdf_salt = ?2, kdf_ops = ?3, kdf_mem = ?4, "
                           "password_hash = ?5, generation = ?6, revision = revision + 1, row_count = ?7, "
                           "file_count = ?8, file_bytes = ?9 WHERE id = ?1");
    switched.bind(1, accountId).bind(2, upgrade.kdf.salt).bind(3, upgrade.kdf.ops).bind(4, upgrade.kdf.mem);
    switched.bind(5, upgrade.passwordHash).bind(6, generation).bind(7, folders + items);
    switched.bind(8, pending->files).bind(9, pending->fileBytes).run();
    // Only the token that did the upgrade moves to the new generation. The account's other tokens
    // stay stored with their old number, which accountForToken reports next to the account's.
    Statement current(db, "UPDATE tokens SET generation = ?3 WHERE account_id = ?1 AND token_hash = ?2");
    current.bind(1, accountId).bind(2, tokenHash).bind(3, generation).run();
    dropStaging(db, accountId);
    Statement done(db, "DELETE FROM pending_upgrades WHERE account_id = ?1");
    done.bind(1, accountId).run();
    // Must come before the checkpoint, which SQLite refuses inside a transaction. The checkpoint's
    // result is ignored: the switch is already committed, and a busy reader merely leaves the log
    // for later.
    tx.commit();
    // The log's older frames still hold the pages as they were: they go when nobody reads them.
    sqlite3_exec(db->db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return CommitResult::Switched;
}

// True when the caller may try now. The update claims a throttled attempt and moves last_at to
// now, so a second caller at the same moment no longer matches. The wait doubles with each further
// failure: with 10 free failures, 30 seconds and at most 6 doublings, 13 failures wait 30 * 8 =
// 240 seconds and 20 failures 30 * 64 = 1920.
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
    // No claim was made, so either the key is not throttled or its wait is not over. An unknown
    // key, a forgotten one or one below the free failures may go on; the rest are refused without
    // moving last_at, so asking too early does not lengthen the wait.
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
    // A failure after the forget time starts again at 1 instead of adding to the old count. Count
    // and time change in one statement, so failures arriving together are all counted.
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
    // With the row gone, claimAttempt treats the key as unknown and allows the next attempt at
    // once. Clearing a key without failures deletes nothing.
    Statement st(lease.get(), "DELETE FROM attempts WHERE key = ?1");
    st.bind(1, key).run();
}

} // namespace sorvel::server
