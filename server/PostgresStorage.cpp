/*
 * Keeps accounts, sign-in tokens, vault rows, files and failed attempts in PostgreSQL through
 * libpq. A method borrows a pooled connection, lets ready() reconnect it if it was dropped, and
 * sends its SQL through run(), which prepares parameterized statements on first use and turns
 * errors into StorageError or StorageBusy. Writes to an account's rows, files or staging lock its
 * accounts row first, so they happen one after another, and the counts kept in that row or in the
 * pending upgrade stay right. A switch to hardened protection runs beginUpgrade, stageRows,
 * stageFile, commitUpgrade: the new data gathers in staging tables and replaces the live data in
 * one transaction.
 */
#include "server/PostgresStorage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace sorvel::server {

namespace {

// Several statements in one string, so run() has to send it without parameters. CREATE TABLE IF
// NOT EXISTS leaves an existing table as it is; a column added here also needs an ALTER TABLE in
// the constructor. In vault_rows and staged_rows, kind 0 is a folder and 1 an item; protection 2
// is hardened. NULL in the three counts of accounts means "not counted yet". The "C" collation
// makes guid sort by bytes, whatever the locale of the database, which gives the manifest a fixed
// order.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
    id BIGSERIAL PRIMARY KEY,
    email_key TEXT NOT NULL UNIQUE,
    user_guid TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    hint TEXT NOT NULL,
    revision BIGINT NOT NULL DEFAULT 0,
    created DOUBLE PRECISION NOT NULL,
    row_count BIGINT,
    file_count BIGINT,
    file_bytes BIGINT,
    protection INTEGER NOT NULL DEFAULT 1,
    kdf_salt TEXT,
    kdf_ops INTEGER,
    kdf_mem INTEGER,
    generation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    device_id TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created DOUBLE PRECISION NOT NULL,
    last_used DOUBLE PRECISION,
    client TEXT,
    generation INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(account_id, device_id));
CREATE INDEX IF NOT EXISTS tokens_by_hash ON tokens(account_id, token_hash);
CREATE TABLE IF NOT EXISTS vault_rows(
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    kind SMALLINT NOT NULL,
    guid TEXT COLLATE "C" NOT NULL,
    body TEXT NOT NULL,
    manifest TEXT NOT NULL,
    PRIMARY KEY(account_id, kind, guid));
CREATE TABLE IF NOT EXISTS files(
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    name TEXT NOT NULL,
    content BYTEA NOT NULL,
    PRIMARY KEY(account_id, name));
CREATE TABLE IF NOT EXISTS attempts(
    key TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_at DOUBLE PRECISION NOT NULL);
CREATE TABLE IF NOT EXISTS service_keys(
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL);
-- An account's switch to hardened protection while its client stages the re-encrypted rows and
-- files, with the staging's counts for the quota.
CREATE TABLE IF NOT EXISTS pending_upgrades(
    account_id BIGINT PRIMARY KEY REFERENCES accounts(id),
    token_hash TEXT NOT NULL,
    generation INTEGER NOT NULL,
    base_revision BIGINT NOT NULL,
    salt TEXT NOT NULL,
    ops INTEGER NOT NULL,
    mem INTEGER NOT NULL,
    password_hash TEXT NOT NULL,
    started DOUBLE PRECISION NOT NULL,
    row_count BIGINT NOT NULL DEFAULT 0,
    file_count BIGINT NOT NULL DEFAULT 0,
    file_bytes BIGINT NOT NULL DEFAULT 0);
-- needs: the names of the files the row's raised flags announce, separated by spaces.
CREATE TABLE IF NOT EXISTS staged_rows(
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    kind SMALLINT NOT NULL,
    guid TEXT COLLATE "C" NOT NULL,
    body TEXT NOT NULL,
    manifest TEXT NOT NULL,
    needs TEXT NOT NULL,
    PRIMARY KEY(account_id, kind, guid));
CREATE TABLE IF NOT EXISTS staged_files(
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    name TEXT NOT NULL,
    content BYTEA NOT NULL,
    PRIMARY KEY(account_id, name));
)sql";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The stored rows of a list of GUIDs ($3, a text[] literal), each looked up by its whole key. As a
// join, or as "guid = ANY($3)", the planner may read all the account's rows and match them against
// the list, which for a large account costs seconds per batch; a plan made once for the prepared
// statement, while the account was small, keeps doing so. The lateral LIMIT leaves it no choice.
const char* const LOOKUP = "SELECT r.guid, r.body FROM unnest($3::text[]) AS g(guid) CROSS JOIN LATERAL "
                           "(SELECT guid, body FROM vault_rows WHERE account_id = $1 AND kind = $2 AND "
                           "guid = g.guid LIMIT 1) r";
// The same lookup, holding the rows it finds until the transaction ends. A GUID without a row
// locks nothing; against a concurrent insert of it, putRows relies on its lock on the account row.
const char* const LOOKUP_FOR_UPDATE = "SELECT r.guid, r.body FROM unnest($3::text[]) AS g(guid) CROSS JOIN "
                                      "LATERAL (SELECT guid, body FROM vault_rows WHERE account_id = $1 AND "
                                      "kind = $2 AND guid = g.guid LIMIT 1 FOR UPDATE) r";
// The same for the staged rows of a pending upgrade, and for staged files by name.
const char* const STAGED_LOOKUP = "SELECT r.guid FROM unnest($3::text[]) AS g(guid) CROSS JOIN LATERAL "
                                  "(SELECT guid FROM staged_rows WHERE account_id = $1 AND kind = $2 AND "
                                  "guid = g.guid LIMIT 1) r";
// Counts entries of the list, not distinct files: a name listed twice and present counts twice.
// The result equals the length of the list exactly when each listed name is staged.
const char* const STAGED_FILES_FOUND = "SELECT count(*) FROM unnest($2::text[]) AS n(name) CROSS JOIN "
                                       "LATERAL (SELECT 1 FROM staged_files WHERE account_id = $1 AND "
                                       "name = n.name LIMIT 1) f";

} // namespace

// One connection with the statements prepared on it (named after the address of their SQL literal).
struct PgConnection {
    // Owned: closed by the destructor, which accepts a null pointer too.
    pg_conn* conn = nullptr;
    // Keyed by pointer, not by text, so the SQL given to run() with parameters must be a literal
    // or another string that keeps its address and content for the life of the program. A reused
    // buffer would find the statement of its earlier content.
    std::unordered_map<const char*, std::string> prepared;

    ~PgConnection() { PQfinish(conn); }
};

namespace {

// Parameters are passed as text, except those marked binary (file contents).
struct Param {
    // Text parameters reach libpq as C strings, so one ends at its first zero byte; the length
    // counts for binary ones only.
    std::string value;
    bool binary = false;
};

// The factories text, number and blob choose the wire format, so a call site cannot send file
// bytes as text by forgetting the flag.
Param text(std::string value) {
    return {std::move(value), false};
}
// Overloaded for int64 and double. A plain int converts equally well to both and is ambiguous,
// hence the casts to int64 at some callers.
Param number(std::int64_t value) {
    return {std::to_string(value), false};
}
// std::to_chars without a precision writes the shortest text that reads back as the same double,
// and ignores the locale. 1700000000.0 becomes "1.7e+09", which PostgreSQL accepts for double
// precision. A fixed number of decimals could shift a stored time and so the comparisons made with
// it.
Param number(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return {std::string(buffer, end), false};
}
// Sent in binary format with its length, so zero bytes survive and nothing needs escaping.
Param blob(std::string bytes) {
    return {std::move(bytes), true};
}

// Only the primary message: the detail lines may quote stored values.
std::string primaryMessage(const PGresult* result, pg_conn* conn) {
    // Without a result, as after a failed connection, the text comes from the connection instead.
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return primary;
    }
    // The connection's message may run over several lines, with details after the first; keeping
    // the first line holds to the same rule as the primary field.
    std::string message = PQerrorMessage(conn);
    if (const auto newline = message.find('\n'); newline != std::string::npos)
        message.resize(newline);
    return message;
}

// Sends one statement and returns its result, or throws. With parameters it is prepared once per
// connection and then run by name; without them it goes through PQexec, which also takes several
// statements at once and ignores binaryResult. Within a Transaction, a throw from here leaves the
// scope and so rolls everything back.
Result run(PgConnection* connection, const char* sql, const std::vector<Param>& params = {},
           bool binaryResult = false) {
    pg_conn* conn = connection->conn;
    // These vectors point into params, which must outlive the call that executes the statement.
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& p : params) {
        values.push_back(p.value.data());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    Result result(nullptr, &PQclear);
    if (params.empty()) {
        // BEGIN, COMMIT and the schema come this way.
        result.reset(PQexec(conn, sql));
    } else {
        auto found = connection->prepared.find(sql);
        if (found == connection->prepared.end()) {
            // Names follow the number of statements already prepared: s0, s1, s2. Entries are
            // added one at a time and removed only all together in ready(), when the session ends
            // too, so a name is not used twice in one session.
            const std::string name = "s" + std::to_string(connection->prepared.size());
            Result prepared(PQprepare(conn, name.c_str(), sql, static_cast<int>(params.size()), nullptr),
                            &PQclear);
            // The name is recorded only after this check. A statement that failed to prepare is
            // thus prepared again on its next use rather than executed under an unknown name.
            if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
                throw StorageError("PostgreSQL: " + primaryMessage(prepared.get(), conn));
            found = connection->prepared.emplace(sql, name).first;
        }
        result.reset(PQexecPrepared(conn, found->second.c_str(), static_cast<int>(params.size()),
                                    values.data(), lengths.data(), formats.data(), binaryResult ? 1 : 0));
    }
    // libpq returns null when it cannot even build a result, for example when out of memory; that
    // counts as a fatal error.
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // A lock not had in time (lock_timeout, NOWAIT) or a statement cut off by statement_timeout.
        const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
        // 55P03 is "lock not available" and 57014 "query canceled". They get a type of their own
        // so that callers can tell a passing collision from a real failure.
        if (state && (std::string_view(state) == "55P03" || std::string_view(state) == "57014"))
            throw StorageBusy("PostgreSQL: " + primaryMessage(result.get(), conn));
        throw StorageError("PostgreSQL: " + primaryMessage(result.get(), conn));
    }
    return result;
}

// Copies by length, so binary contents with zero bytes stay whole. SQL NULL comes back as an empty
// string; where the difference matters, test PQgetisnull first.
std::string field(const Result& result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<size_t>(PQgetlength(result.get(), row, column)));
}

// The column must not be NULL: its empty text would make std::stoll throw. Queries therefore wrap
// nullable columns in coalesce, or the caller tests PQgetisnull before reading.
std::int64_t integerField(const Result& result, int row, int column) {
    return std::stoll(PQgetvalue(result.get(), row, column));
}

// Commands that report no row count yield an empty text, which becomes 0.
int affected(const Result& result) {
    const char* count = PQcmdTuples(result.get());
    return count && *count ? std::atoi(count) : 0;
}

// Rolls back unless commit() succeeded, so an early return or an exception undoes everything since
// the start. Several methods below rely on this when they return "not found" after having already
// written. Declare it after the lease: locals are destroyed in reverse order, so the rollback ends
// before the connection goes back to the pool.
class Transaction {
public:
    Transaction(PgConnection* conn, const char* begin = "BEGIN")
        : conn_(conn) {
        run(conn, begin);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Calls libpq directly rather than run(), which could throw out of a destructor while another
    // exception is on its way.
    ~Transaction() {
        if (!done_)
            PQclear(PQexec(conn_->conn, "ROLLBACK"));
    }
    void commit() {
        // If COMMIT fails, run() throws with done_ still false, and the destructor sends a
        // ROLLBACK.
        run(conn_, "COMMIT");
        done_ = true;
    }

private:
    // Borrowed; the lease of the calling method keeps it alive.
    PgConnection* conn_;
    bool done_ = false;
};

// Opens a connection and returns it to a caller who takes ownership; the constructor hands it to
// the pool. The timeouts are part of the connection parameters, so PQreset in ready() applies them
// again.
PgConnection* connect(const std::string& connectionString) {
    // No statement waits long for a lock or runs for long; a waiting request ties up a connection
    // and a worker that other accounts need. These override any "options" of the connection string.
    const char* const keywords[] = {"dbname", "options", nullptr};
    const char* const values[] = {connectionString.c_str(),
                                  "-c lock_timeout=5s -c statement_timeout=60s "
                                  "-c idle_in_transaction_session_timeout=60s",
                                  nullptr};
    // The final 1 makes libpq expand dbname as a full connection string. "options" stands after it
    // in the list because later keywords win over earlier ones.
    pg_conn* conn = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied out before PQfinish frees it.
        std::string message = primaryMessage(nullptr, conn);
        PQfinish(conn);
        throw StorageError("Cannot connect to PostgreSQL: " + message);
    }
    // Otherwise libpq prints notices to stderr, such as "relation already exists, skipping" for
    // each table at every start.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    auto* connection = new PgConnection;
    connection->conn = conn;
    return connection;
}

// A connection that the database dropped is re-established (without its prepared statements).
PgConnection* ready(PgConnection* connection) {
    // PQstatus tells what libpq last noticed and sends nothing. A connection that broke while idle
    // may still look good here; its next statement then throws, and the borrower after that
    // reconnects.
    if (PQstatus(connection->conn) != CONNECTION_OK) {
        // Prepared statements end with the server session. Left in the map, their names would be
        // executed in a new session that doesn't know them. Clearing comes before the reset, so
        // the map is also empty when the reset fails and a later borrower tries again.
        connection->prepared.clear();
        PQreset(connection->conn);
        if (PQstatus(connection->conn) != CONNECTION_OK)
            throw StorageError("PostgreSQL: " + primaryMessage(nullptr, connection->conn));
    }
    return connection;
}

} // namespace

// Opens the connections up front, at least one even for 0 or a negative number, so an unreachable
// database shows at startup. The first connection creates or extends the tables before the others
// are opened. The ALTER statements use IF NOT EXISTS and can run at every start.
PostgresStorage::PostgresStorage(const std::string& connectionString, int connections)
    : pool_([](PgConnection* connection) { delete connection; }) {
    for (int i = 0; i < std::max(1, connections); ++i) {
        PgConnection* conn = connect(connectionString);
        pool_.add(conn);
        if (i == 0) {
            // Instances starting together must not race on creating the tables.
            Transaction tx(conn);
            // An advisory lock of the transaction: the commit or rollback releases it. A second
            // instance waits here and then finds the tables in place.
            run(conn, "SELECT pg_advisory_xact_lock(7302214)");
            run(conn, SCHEMA);
            // Databases made before tokens expired lack the time of last use, and those made before
            // the quotas were counted per account lack the counts (left empty until the account's
            // next write counts them once).
            run(conn, "ALTER TABLE tokens ADD COLUMN IF NOT EXISTS last_used DOUBLE PRECISION, "
                      "ADD COLUMN IF NOT EXISTS client TEXT");
            run(conn,
                "ALTER TABLE accounts ADD COLUMN IF NOT EXISTS row_count BIGINT, "
                "ADD COLUMN IF NOT EXISTS file_count BIGINT, ADD COLUMN IF NOT EXISTS file_bytes BIGINT");
            // Every account made before hardened protection is legacy, of generation 0.
            run(conn, "ALTER TABLE accounts ADD COLUMN IF NOT EXISTS protection INTEGER NOT NULL DEFAULT 1, "
                      "ADD COLUMN IF NOT EXISTS kdf_salt TEXT, ADD COLUMN IF NOT EXISTS kdf_ops INTEGER, "
                      "ADD COLUMN IF NOT EXISTS kdf_mem INTEGER, "
                      "ADD COLUMN IF NOT EXISTS generation INTEGER NOT NULL DEFAULT 0");
            run(conn, "ALTER TABLE tokens ADD COLUMN IF NOT EXISTS generation INTEGER NOT NULL DEFAULT 0");
            tx.commit();
        }
    }
}

PostgresStorage::~PostgresStorage() = default;

// Gives all instances that share a database the same value for a name: the first candidate
// inserted wins, and later ones are ignored. Reading the row back is what makes them agree, since
// the caller's own candidate may have lost. The read is a separate statement, so it sees a row
// that another instance committed while the insert was waiting.
std::string PostgresStorage::serviceKey(const std::string& name, const std::string& candidate) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    run(conn, "INSERT INTO service_keys(name, value) VALUES($1, $2) ON CONFLICT(name) DO NOTHING",
        {text(name), text(candidate)});
    auto r = run(conn, "SELECT value FROM service_keys WHERE name = $1", {text(name)});
    if (PQntuples(r.get()) == 0)
        throw StorageError("The service key " + name + " was not kept");
    return field(r, 0, 0);
}

// Returns nothing for an unknown key. Legacy accounts have NULL key derivation columns, which
// coalesce turns into an empty salt and zeros, because integerField cannot read NULL. A protection
// value other than 2 counts as legacy.
std::optional<AccountRecord> PostgresStorage::findAccount(const std::string& emailKey) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()),
                 "SELECT id, user_guid, password_hash, hint, protection, coalesce(kdf_salt, ''), "
                 "coalesce(kdf_ops, 0), coalesce(kdf_mem, 0), generation FROM accounts WHERE email_key = $1",
                 {text(emailKey)});
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    return AccountRecord{integerField(r, 0, 0),
                         field(r, 0, 1),
                         field(r, 0, 2),
                         field(r, 0, 3),
                         integerField(r, 0, 4) == 2 ? Protection::Hardened : Protection::Legacy,
                         {field(r, 0, 5), integerField(r, 0, 6), integerField(r, 0, 7)},
                         integerField(r, 0, 8)};
}

// Returns false, changing nothing, when the e-mail key is taken, also when two requests race, as
// the unique constraint decides. Only email_key is the conflict target: a user GUID already in use
// raises StorageError instead. Without hardened parameters the columns keep their defaults,
// protection 1 and no key derivation values.
bool PostgresStorage::createAccount(const std::string& emailKey, const std::string& userGuid,
                                    const std::string& passwordHash, const std::string& hint, double now,
                                    const std::optional<KdfParameters>& hardened) {
    auto lease = pool_.acquire();
    if (!hardened) {
        auto r = run(ready(lease.get()),
                     "INSERT INTO accounts(email_key, user_guid, password_hash, hint, created) "
                     "VALUES($1, $2, $3, $4, $5) ON CONFLICT(email_key) DO NOTHING",
                     {text(emailKey), text(userGuid), text(passwordHash), text(hint), number(now)});
        return affected(r) == 1;
    }
    auto r =
        run(ready(lease.get()),
            "INSERT INTO accounts(email_key, user_guid, password_hash, hint, created, protection, kdf_salt, "
            "kdf_ops, kdf_mem) VALUES($1, $2, $3, $4, $5, 2, $6, $7, $8) ON CONFLICT(email_key) DO NOTHING",
            {text(emailKey), text(userGuid), text(passwordHash), text(hint), number(now),
             text(hardened->salt), number(hardened->ops), number(hardened->mem)});
    return affected(r) == 1;
}

// Stores a device's token and trims the account's others, in one transaction. A device has one
// row, so signing in again replaces its old token. Expired tokens go first, then the least
// recently used beyond policy.perAccount. With a limit of 3 and tokens last used at 10, 20 and 30,
// a new one at 40 removes the one from 10.
void PostgresStorage::putToken(std::int64_t accountId, const std::string& deviceId,
                               const std::string& tokenHash, const std::string& clientAddress, double now,
                               const TokenPolicy& policy, std::int64_t generation) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    run(conn,
        "INSERT INTO tokens(account_id, device_id, token_hash, created, last_used, client, generation) "
        "VALUES($1, $2, $3, $4, $4, $5, $6) ON CONFLICT(account_id, device_id) DO UPDATE SET "
        "token_hash = excluded.token_hash, created = excluded.created, last_used = excluded.last_used, "
        "client = excluded.client, generation = excluded.generation",
        {number(accountId), text(deviceId), text(tokenHash), number(now), text(clientAddress),
         number(generation)});
    // Two separate limits: time since the last use and time since creation. At now = 1000 with
    // idleSeconds = 300, a token last used at 699 goes and one used at 700 stays, matching the >=
    // in accountForToken. Tokens without a last use count from their creation.
    run(conn,
        "DELETE FROM tokens WHERE account_id = $1 AND (coalesce(last_used, created) < $2 OR created < $3)",
        {number(accountId), number(now - policy.idleSeconds), number(now - policy.lifetimeSeconds)});
    run(conn,
        "DELETE FROM tokens WHERE account_id = $1 AND device_id NOT IN (SELECT device_id FROM tokens WHERE "
        "account_id = $1 ORDER BY coalesce(last_used, created) DESC, created DESC LIMIT $2)",
        {number(accountId), number(static_cast<std::int64_t>(policy.perAccount))});
    tx.commit();
}

// Resolves a token to its account, or to nothing when the e-mail key, the hash or either age limit
// does not fit. An expired token is refused here even though its row stays until the account's
// next putToken. The result carries the account's generation and the token's own, so the caller
// can see whether they differ.
std::optional<AccountRef> PostgresStorage::accountForToken(const std::string& emailKey,
                                                           const std::string& tokenHash, double now,
                                                           const TokenPolicy& policy) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    auto r =
        run(conn,
            "SELECT a.id, a.user_guid, a.revision, coalesce(t.last_used, t.created), a.generation, "
            "t.generation FROM accounts a JOIN tokens t ON t.account_id = a.id WHERE a.email_key = $1 "
            "AND t.token_hash = $2 AND coalesce(t.last_used, t.created) >= $3 AND t.created >= $4 LIMIT 1",
            {text(emailKey), text(tokenHash), number(now - policy.idleSeconds),
             number(now - policy.lifetimeSeconds)});
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    // The order follows the fields of AccountRef, not the columns: column 3, the last use, is
    // skipped here and read just below.
    AccountRef account{integerField(r, 0, 0), field(r, 0, 1), integerField(r, 0, 2), integerField(r, 0, 4),
                       integerField(r, 0, 5)};
    // Writes the time of use only once the stored one is older than the interval, which spares a
    // database write on most requests of a busy client. With an interval of 60, a request 40
    // seconds after the stored time writes nothing and one after 61 seconds does. The stored time
    // may thus lag behind the real use by up to the interval, and the idle limit counts from the
    // stored one. If the token was revoked in between, the update matches no row.
    if (now - std::stod(field(r, 0, 3)) > tokenTouchInterval(policy))
        run(conn, "UPDATE tokens SET last_used = $3 WHERE account_id = $1 AND token_hash = $2",
            {number(account.id), text(tokenHash), number(now)});
    return account;
}

// Looks at when tokens were issued, not when they were used. As a device keeps one row, only its
// latest sign-in can be found, and a token since revoked or trimmed no longer counts.
bool PostgresStorage::signedInFrom(std::int64_t accountId, const std::string& clientAddress, double since) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()),
                 "SELECT 1 FROM tokens WHERE account_id = $1 AND client = $2 AND created >= $3 LIMIT 1",
                 {number(accountId), text(clientAddress), number(since)});
    return PQntuples(r.get()) > 0;
}

// False when the account has no such token, for example on a second sign-out.
bool PostgresStorage::revokeToken(std::int64_t accountId, const std::string& tokenHash) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()), "DELETE FROM tokens WHERE account_id = $1 AND token_hash = $2",
                 {number(accountId), text(tokenHash)});
    return affected(r) > 0;
}

// Returns how many tokens were removed; an unknown e-mail key gives 0, the same as an account
// without tokens.
int PostgresStorage::revokeTokens(const std::string& emailKey) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()),
                 "DELETE FROM tokens WHERE account_id IN (SELECT id FROM accounts WHERE email_key = $1)",
                 {text(emailKey)});
    return affected(r);
}

namespace {

// A text[] literal of the values, each quoted, for one array parameter.
std::string textArray(const std::vector<const std::string*>& values) {
    // Two braces, and for each value two quotes and a comma. The extra eighth reserved below
    // leaves room for escapes, so large bodies rarely make the string grow.
    std::size_t size = 2;
    for (const std::string* value : values)
        size += value->size() + 3;
    std::string array;
    array.reserve(size + size / 8);
    array += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            array += ',';
        array += '"';
        for (const char c : *values[i]) {
            if (c == '"' || c == '\\')
                array += '\\';
            array += c;
        }
        array += '"';
    }
    array += '}';
    return array;
}

} // namespace

// Merges and stores an upload of one kind in one transaction: lock the account, read the stored
// bodies, merge in memory, check the quota, write all rows with one statement, then raise the
// revision. An exception from the merge or the quota check leaves the account as it was.
void PostgresStorage::putRows(std::int64_t accountId, RowKind kind, const std::vector<RowWrite>& rows,
                              const RowMerge& merge) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    // Taking the account row first orders concurrent uploads (and file uploads) of one account, so
    // the rows read below stay as they are until this transaction ends. Another instance writing
    // the same account makes this one answer "busy" at once rather than hold a connection waiting.
    auto counted = run(conn,
                       "SELECT coalesce(row_count, (SELECT count(*) FROM vault_rows WHERE account_id = $1)) "
                       "FROM accounts WHERE id = $1 FOR UPDATE NOWAIT",
                       {number(accountId)});
    // The subquery counts the rows only when row_count is still NULL; the update at the end stores
    // the number, so that happens once per account. An account that doesn't exist gives 0.
    std::int64_t storedRows = PQntuples(counted.get()) ? integerField(counted, 0, 0) : 0;
    const Param kindParam = number(static_cast<std::int64_t>(kind));
    // The current body for each GUID: first as stored, then as merged so far.
    std::unordered_map<std::string, std::string> stored;
    if (!rows.empty()) {
        // One array parameter for all GUIDs; the caller has checked them to be plain GUID texts.
        std::string array = "{";
        for (size_t i = 0; i < rows.size(); ++i)
            array += (i ? "," : "") + rows[i].guid;
        array += "}";
        auto found = run(conn, LOOKUP_FOR_UPDATE, {number(accountId), kindParam, text(array)});
        for (int i = 0; i < PQntuples(found.get()); ++i)
            stored.insert_or_assign(field(found, i, 0), field(found, i, 1));
    }
    // The row to write for each GUID, the last of the upload winning; all go in one statement.
    std::vector<RowWrite> written;
    // Index in "written" for each GUID. PostgreSQL refuses an ON CONFLICT DO UPDATE that touches
    // the same row twice in one statement, so repeated GUIDs must be folded into one entry.
    std::unordered_map<std::string, std::size_t> slot;
    // Example: 10 rows are stored, among them B, and the upload is A, B, A. The first A is new, so
    // the count becomes 11 and it merges against null; B merges against its stored body; the
    // second A merges against the first one's result and takes its slot. Written are the second A
    // and B, and the count is 11.
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto it = stored.find(rows[i].guid);
        if (it == stored.end())
            ++storedRows;
        // Without a merge function the row is taken as uploaded. The merge has to keep the GUID:
        // the lookup and the count go by the uploaded one, the slot by the returned one. The
        // pointer it receives is good for this call only, since the next statement overwrites that
        // body.
        RowWrite row = merge ? merge(i, it != stored.end() ? &it->second : nullptr) : rows[i];
        // A later row of the same GUID in this upload merges against this one.
        stored.insert_or_assign(row.guid, row.body);
        if (const auto [at, added] = slot.emplace(row.guid, written.size()); added)
            written.push_back(std::move(row));
        else
            written[at->second] = std::move(row);
    }
    // Checked on the count after the upload and before the insert. The zeros stand for files and
    // bytes, which this write does not change.
    checkQuota(storedRows, 0, 0);
    if (!written.empty()) {
        // Pointers into "written", which must not change from here on. The three lists run in
        // parallel: unnest pairs them by position, so each row must add one entry to each.
        std::vector<const std::string*> guids, bodies, entries;
        for (const RowWrite& row : written) {
            guids.push_back(&row.guid);
            bodies.push_back(&row.body);
            entries.push_back(&row.manifestEntry);
        }
        run(conn,
            "INSERT INTO vault_rows(account_id, kind, guid, body, manifest) SELECT $1::bigint, $2::smallint, "
            "g, b, m FROM "
            "unnest($3::text[], $4::text[], $5::text[]) AS t(g, b, m) ON CONFLICT(account_id, kind, guid) "
            "DO UPDATE SET body = excluded.body, manifest = excluded.manifest",
            {number(accountId), kindParam, text(textArray(guids)), text(textArray(bodies)),
             text(textArray(entries))});
    }
    // The revision rises even for an empty upload. A rise also makes commitUpgrade reject a
    // staging begun before it.
    run(conn, "UPDATE accounts SET revision = revision + 1, row_count = $2 WHERE id = $1",
        {number(accountId), number(storedRows)});
    tx.commit();
}

// Returns the bodies in the order of the first request for each GUID. Unknown GUIDs are left out
// and repeated ones answered once, so the result cannot be matched to the list by position: asking
// for A, B, A when B isn't stored gives one body.
std::vector<std::string> PostgresStorage::getRows(std::int64_t accountId, RowKind kind,
                                                  const std::vector<std::string>& guids) {
    std::vector<std::string> bodies;
    if (guids.empty())
        return bodies;
    // The GUIDs travel as one array parameter; they have been checked to be plain GUID texts.
    std::string array = "{";
    for (size_t i = 0; i < guids.size(); ++i)
        array += (i ? "," : "") + guids[i];
    array += "}";
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()), LOOKUP,
                 {number(accountId), number(static_cast<std::int64_t>(kind)), text(array)});
    // The database may return the rows in another order, and a GUID listed twice comes back twice;
    // the map restores order and uniqueness.
    std::unordered_map<std::string, std::string> found;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        found.emplace(field(r, i, 0), field(r, i, 1));
    std::unordered_set<std::string> seen;
    for (const auto& guid : guids) {
        if (!seen.insert(guid).second)
            continue;
        if (const auto it = found.find(guid); it != found.end())
            bodies.push_back(it->second);
    }
    return bodies;
}

// Streams the manifest entries to the writer, folders before items and each kind by GUID in byte
// order, and returns the revision they belong to. An unknown account gives revision 0 and an empty
// manifest.
std::int64_t PostgresStorage::manifest(std::int64_t accountId, ManifestWriter& out) {
    auto lease = pool_.acquire();
    // One statement reads revision and rows from the same snapshot.
    auto r = run(ready(lease.get()),
                 "SELECT a.revision, r.kind, r.manifest FROM accounts a LEFT JOIN vault_rows r "
                 "ON r.account_id = a.id WHERE a.id = $1 ORDER BY r.kind, r.guid",
                 {number(accountId)});
    std::int64_t revision = 0;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        revision = integerField(r, i, 0);
        // The left join yields one row with a NULL kind for an account without vault rows, so its
        // revision still arrives.
        if (PQgetisnull(r.get(), i, 1))
            continue;
        // The view points into the query result, which is freed when this method returns; the
        // writer must not hold on to it.
        out.add(integerField(r, i, 1) == static_cast<std::int64_t>(RowKind::Folder) ? RowKind::Folder
                                                                                    : RowKind::Item,
                std::string_view(PQgetvalue(r.get(), i, 2), std::size_t(PQgetlength(r.get(), i, 2))));
    }
    out.finish();
    return revision;
}

// Stores a file and the changed item row that goes with it in one transaction, so neither appears
// without the other. Returns false when the item does not exist. The update callback gets the
// item's current body and runs while the account is locked.
bool PostgresStorage::putFile(std::int64_t accountId, const StoredFile& file,
                              const std::function<RowWrite(const std::string& body)>& update) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    run(conn, "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE NOWAIT", {number(accountId)});
    // Raised before the item is known to exist; the early return below rolls it back.
    run(conn, "UPDATE accounts SET revision = revision + 1 WHERE id = $1", {number(accountId)});
    auto found =
        run(conn, "SELECT body FROM vault_rows WHERE account_id = $1 AND kind = 1 AND guid = $2 FOR UPDATE",
            {number(accountId), text(file.itemGuid)});
    if (PQntuples(found.get()) == 0)
        return false;
    // Only the body and manifest entry are used; the GUID stays the one from the file.
    const RowWrite row = update(field(found, 0, 0));
    run(conn,
        "UPDATE vault_rows SET body = $1, manifest = $2 WHERE account_id = $3 AND kind = 1 AND guid = $4",
        {text(row.body), text(row.manifestEntry), number(accountId), text(file.itemGuid)});
    // The account's file count and bytes after this one replaces any file of the same name.
    auto usage =
        run(conn,
            "SELECT coalesce(a.file_count, (SELECT count(*) FROM files WHERE account_id = $1)), "
            "coalesce(a.file_bytes, (SELECT coalesce(sum(octet_length(content)), 0) FROM files "
            "WHERE account_id = $1)), (SELECT octet_length(content) FROM files WHERE account_id = $1 "
            "AND name = $2) FROM accounts a WHERE a.id = $1",
            {number(accountId), text(file.name)});
    // The account row must exist at this point, since the vault row found above references it.
    // Example: with 3 files of 900 bytes in total, 100 new bytes under a new name make 4 files and
    // 1000 bytes; replacing a 40-byte file makes 3 files and 960 bytes.
    std::int64_t files = integerField(usage, 0, 0);
    std::int64_t bytes = integerField(usage, 0, 1) + static_cast<std::int64_t>(file.content.size());
    // NULL means that no file of this name is stored yet.
    if (PQgetisnull(usage.get(), 0, 2))
        ++files;
    else
        bytes -= integerField(usage, 0, 2);
    checkQuota(0, files, bytes);
    run(conn,
        "INSERT INTO files(account_id, name, content) VALUES($1, $2, $3) "
        "ON CONFLICT(account_id, name) DO UPDATE SET content = excluded.content",
        {number(accountId), text(file.name), blob(file.content)});
    // Also fills the counts of an account that had none, so later uploads need not add up its
    // files.
    run(conn, "UPDATE accounts SET file_count = $2, file_bytes = $3 WHERE id = $1",
        {number(accountId), number(files), number(bytes)});
    tx.commit();
    return true;
}

// Asks for a binary result: as text, bytea would arrive in an escaped form instead of the raw
// bytes.
std::optional<std::string> PostgresStorage::getFile(const std::string& userGuid, const std::string& name) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()),
                 "SELECT f.content FROM files f JOIN accounts a ON a.id = f.account_id "
                 "WHERE a.user_guid = $1 AND f.name = $2",
                 {text(userGuid), text(name)}, true);
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    return field(r, 0, 0);
}

namespace {

// The account's pending upgrade when it is of that generation and the token began it.
struct Pending {
    // The account's revision when the upgrade began; commitUpgrade goes ahead only if it is still
    // the same.
    std::int64_t baseRevision = 0;
    PendingUpgrade upgrade;
    // Running totals of what is staged, kept in pending_upgrades and updated by stageRows and
    // stageFile.
    std::int64_t rows = 0;
    std::int64_t files = 0;
    std::int64_t fileBytes = 0;
};

// Gives nothing when the token or the generation differs, so another device cannot add to or
// commit this upgrade. Call it with the account locked: the totals it returns are changed in
// memory and written back, and a concurrent staging would otherwise be lost from them.
std::optional<Pending> findPending(PgConnection* conn, std::int64_t accountId, const std::string& tokenHash,
                                   std::int64_t generation) {
    auto r =
        run(conn,
            "SELECT base_revision, salt, ops, mem, password_hash, row_count, file_count, file_bytes FROM "
            "pending_upgrades WHERE account_id = $1 AND token_hash = $2 AND generation = $3",
            {number(accountId), text(tokenHash), number(generation)});
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    return Pending{integerField(r, 0, 0),
                   {{field(r, 0, 1), integerField(r, 0, 2), integerField(r, 0, 3)}, field(r, 0, 4)},
                   integerField(r, 0, 5),
                   integerField(r, 0, 6),
                   integerField(r, 0, 7)};
}

// Leaves the pending_upgrades row, which holds the totals of what is deleted here; callers delete
// that row in the same transaction.
void dropStaging(PgConnection* conn, std::int64_t accountId) {
    run(conn, "DELETE FROM staged_rows WHERE account_id = $1", {number(accountId)});
    run(conn, "DELETE FROM staged_files WHERE account_id = $1", {number(accountId)});
}

// Taken first by every write of the account, as in putRows.
void lockAccount(PgConnection* conn, std::int64_t accountId) {
    run(conn, "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE NOWAIT", {number(accountId)});
}

} // namespace

// Starts a staging and returns its generation, which the client must give with the later steps;
// nothing when the account is unknown or no longer legacy. The account itself stays as it is, and
// clients go on using the old data. An earlier staging is discarded, also one begun by another
// token.
std::optional<std::int64_t> PostgresStorage::beginUpgrade(std::int64_t accountId,
                                                          const std::string& tokenHash,
                                                          const PendingUpgrade& upgrade, double now) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    auto account =
        run(conn, "SELECT protection, generation, revision FROM accounts WHERE id = $1 FOR UPDATE NOWAIT",
            {number(accountId)});
    if (PQntuples(account.get()) == 0 ||
        integerField(account, 0, 0) != static_cast<std::int64_t>(Protection::Legacy))
        return std::nullopt;
    // An account of generation 0 gives 1. Beginning again before a commit gives 1 again, since
    // only commitUpgrade stores the new number in the account.
    const std::int64_t generation = integerField(account, 0, 1) + 1;
    dropStaging(conn, accountId);
    // account_id is the primary key, so the old row has to go before the insert.
    run(conn, "DELETE FROM pending_upgrades WHERE account_id = $1", {number(accountId)});
    run(conn,
        "INSERT INTO pending_upgrades(account_id, token_hash, generation, base_revision, salt, ops, mem, "
        "password_hash, started) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        {number(accountId), text(tokenHash), number(generation), number(integerField(account, 0, 2)),
         text(upgrade.kdf.salt), number(upgrade.kdf.ops), number(upgrade.kdf.mem), text(upgrade.passwordHash),
         number(now)});
    tx.commit();
    return generation;
}

// Collects re-encrypted rows beside the live ones. Sending a batch again is harmless to the
// totals: rows already staged are replaced and not counted anew. There is no merge with stored
// bodies, as the staged row takes their place whole.
StagingResult PostgresStorage::stageRows(std::int64_t accountId, const std::string& tokenHash,
                                         std::int64_t generation, RowKind kind,
                                         const std::vector<StagedRow>& rows) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    lockAccount(conn, accountId);
    const auto pending = findPending(conn, accountId, tokenHash, generation);
    if (!pending)
        return StagingResult::NoUpgrade;
    const Param kindParam = number(static_cast<std::int64_t>(kind));
    std::unordered_set<std::string> stored;
    if (!rows.empty()) {
        // The caller has checked the GUIDs to be plain GUID texts.
        std::string array = "{";
        for (size_t i = 0; i < rows.size(); ++i)
            array += (i ? "," : "") + rows[i].row.guid;
        array += "}";
        auto found = run(conn, STAGED_LOOKUP, {number(accountId), kindParam, text(array)});
        for (int i = 0; i < PQntuples(found.get()); ++i)
            stored.insert(field(found, i, 0));
    }
    // One row per GUID, the last of the upload winning, so that one statement writes them all.
    std::int64_t staged = pending->rows;
    std::vector<const StagedRow*> written;
    std::unordered_map<std::string, std::size_t> slot;
    for (const StagedRow& row : rows) {
        // insert() reports true only for a GUID neither staged before nor seen earlier in this
        // upload. With 5 rows staged, among them A, an upload of A, C, C makes 6.
        if (stored.insert(row.row.guid).second)
            ++staged;
        if (const auto [at, added] = slot.emplace(row.row.guid, written.size()); added)
            written.push_back(&row);
        else
            written[at->second] = &row;
    }
    // Measures the staging alone, since it will replace the live rows rather than add to them.
    checkQuota(staged, 0, 0);
    if (!written.empty()) {
        // Owns the joined names that "needed" points to, which is why the pointers are taken in a
        // loop of their own, after the last push_back.
        std::vector<std::string> needs;
        needs.reserve(written.size());
        std::vector<const std::string*> guids, bodies, entries, needed;
        for (const StagedRow* row : written) {
            std::string names;
            // Joined with single spaces, which commitUpgrade splits again, so a file name must not
            // contain one. A row that needs no files gets an empty text.
            for (const std::string& name : row->neededFiles)
                names += (names.empty() ? "" : " ") + name;
            needs.push_back(std::move(names));
            guids.push_back(&row->row.guid);
            bodies.push_back(&row->row.body);
            entries.push_back(&row->row.manifestEntry);
        }
        for (const std::string& names : needs)
            needed.push_back(&names);
        run(conn,
            "INSERT INTO staged_rows(account_id, kind, guid, body, manifest, needs) SELECT $1::bigint, "
            "$2::smallint, g, b, m, n FROM unnest($3::text[], $4::text[], $5::text[], $6::text[]) AS t(g, b, "
            "m, n) "
            "ON CONFLICT(account_id, kind, guid) DO UPDATE SET body = excluded.body, manifest = "
            "excluded.manifest, "
            "needs = excluded.needs",
            {number(accountId), kindParam, text(textArray(guids)), text(textArray(bodies)),
             text(textArray(entries)), text(textArray(needed))});
    }
    // Touches only the pending upgrade. Raising the account's revision here would make the commit
    // see a changed account.
    run(conn, "UPDATE pending_upgrades SET row_count = $2 WHERE account_id = $1",
        {number(accountId), number(staged)});
    tx.commit();
    return StagingResult::Stored;
}

// Stages one file for an item that is already staged, so a client sends its rows before its files;
// otherwise the answer is NoItem and nothing is kept. Counts and bytes are worked out as in
// putFile, but from the totals of the pending upgrade.
StagingResult PostgresStorage::stageFile(std::int64_t accountId, const std::string& tokenHash,
                                         std::int64_t generation, const StoredFile& file) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    lockAccount(conn, accountId);
    const auto pending = findPending(conn, accountId, tokenHash, generation);
    if (!pending)
        return StagingResult::NoUpgrade;
    auto item = run(conn, "SELECT 1 FROM staged_rows WHERE account_id = $1 AND kind = 1 AND guid = $2",
                    {number(accountId), text(file.itemGuid)});
    if (PQntuples(item.get()) == 0)
        return StagingResult::NoItem;
    auto replaced =
        run(conn, "SELECT octet_length(content) FROM staged_files WHERE account_id = $1 AND name = $2",
            {number(accountId), text(file.name)});
    std::int64_t files = pending->files;
    std::int64_t bytes = pending->fileBytes + static_cast<std::int64_t>(file.content.size());
    if (PQntuples(replaced.get()) > 0)
        bytes -= integerField(replaced, 0, 0);
    else
        ++files;
    checkQuota(0, files, bytes);
    run(conn,
        "INSERT INTO staged_files(account_id, name, content) VALUES($1, $2, $3) "
        "ON CONFLICT(account_id, name) DO UPDATE SET content = excluded.content",
        {number(accountId), text(file.name), blob(file.content)});
    run(conn, "UPDATE pending_upgrades SET file_count = $2, file_bytes = $3 WHERE account_id = $1",
        {number(accountId), number(files), number(bytes)});
    tx.commit();
    return StagingResult::Stored;
}

// Checks that the staging is complete, then swaps it in for the live data within one transaction;
// other connections see the old data until the commit. Incomplete and NoUpgrade return without a
// commit and leave the staging in place, so after Incomplete the client can send what is lacking
// and try again.
CommitResult PostgresStorage::commitUpgrade(std::int64_t accountId, const std::string& tokenHash,
                                            std::int64_t generation, const StagedCounts& expected) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    // Locks the account before the pending upgrade is read, so neither the revision nor the
    // staging can change during the checks.
    auto account =
        run(conn, "SELECT revision FROM accounts WHERE id = $1 FOR UPDATE NOWAIT", {number(accountId)});
    const auto pending = findPending(conn, accountId, tokenHash, generation);
    if (!pending || PQntuples(account.get()) == 0)
        return CommitResult::NoUpgrade;
    // Rows written meanwhile were encrypted the old way and may be missing from the staging: the
    // client must start over from a sync.
    if (integerField(account, 0, 0) != pending->baseRevision) {
        dropStaging(conn, accountId);
        run(conn, "DELETE FROM pending_upgrades WHERE account_id = $1", {number(accountId)});
        // Committed, unlike the other refusals: a rollback would bring back the staging that was
        // just dropped.
        tx.commit();
        return CommitResult::AccountChanged;
    }
    auto counted = run(conn,
                       "SELECT count(*) FILTER (WHERE kind = 0), count(*) FILTER (WHERE kind = 1) FROM "
                       "staged_rows WHERE account_id = $1",
                       {number(accountId)});
    const std::int64_t folders = integerField(counted, 0, 0);
    const std::int64_t items = integerField(counted, 0, 1);
    // Rows are counted afresh in the table, while the files are compared through the running
    // total.
    if (folders != expected.folders || items != expected.items || pending->files != expected.files)
        return CommitResult::Incomplete;
    // Looks for a live row without a staged counterpart, which the swap would delete for good.
    // Matching totals alone don't rule that out, as a staged row may be a new one. Staged rows
    // without a live counterpart are allowed.
    auto uncovered = run(conn,
                         "SELECT EXISTS(SELECT 1 FROM vault_rows v WHERE v.account_id = $1 AND NOT EXISTS("
                         "SELECT 1 FROM staged_rows s WHERE s.account_id = $1 AND s.kind = v.kind AND "
                         "s.guid = v.guid))",
                         {number(accountId)});
    // A boolean arrives as the text "t" or "f".
    if (field(uncovered, 0, 0) != "f")
        return CommitResult::Incomplete;
    auto needs =
        run(conn, "SELECT needs FROM staged_rows WHERE account_id = $1 AND needs <> ''", {number(accountId)});
    std::vector<std::string> names;
    for (int i = 0; i < PQntuples(needs.get()); ++i) {
        const std::string list = field(needs, i, 0);
        // For "a.bin b.bin" the first round takes positions 0 to 5 and goes on at 6; there find()
        // gives npos, std::min turns it into the length 11, and start becomes 12, which ends the
        // loop.
        for (std::size_t start = 0; start < list.size();) {
            const std::size_t end = std::min(list.find(' ', start), list.size());
            names.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    if (!names.empty()) {
        std::vector<const std::string*> listed;
        for (const std::string& name : names)
            listed.push_back(&name);
        auto found = run(conn, STAGED_FILES_FOUND, {number(accountId), text(textArray(listed))});
        // A name needed by two rows is in the list twice and is counted twice by the query, so the
        // comparison holds without removing duplicates.
        if (integerField(found, 0, 0) != static_cast<std::int64_t>(names.size()))
            return CommitResult::Incomplete;
    }

    // The old rows and files go first, as the staged ones have the same keys and the inserts have
    // no ON CONFLICT. Live files that were not staged are gone afterwards.
    run(conn, "DELETE FROM vault_rows WHERE account_id = $1", {number(accountId)});
    run(conn, "DELETE FROM files WHERE account_id = $1", {number(accountId)});
    run(conn,
        "INSERT INTO vault_rows(account_id, kind, guid, body, manifest) SELECT account_id, kind, guid, body, "
        "manifest FROM staged_rows WHERE account_id = $1",
        {number(accountId)});
    run(conn,
        "INSERT INTO files(account_id, name, content) SELECT account_id, name, content FROM staged_files "
        "WHERE account_id = $1",
        {number(accountId)});
    const PendingUpgrade& upgrade = pending->upgrade;
    // The new password hash, key derivation values and generation take effect together with the
    // rows encrypted for them. The totals come from the staging, so the next write need not count.
    run(conn,
        "UPDATE accounts SET protection = 2, kdf_salt = $2, kdf_ops = $3, kdf_mem = $4, password_hash = $5, "
        "generation = $6, revision = revision + 1, row_count = $7, file_count = $8, file_bytes = $9 WHERE id "
        "= $1",
        {number(accountId), text(upgrade.kdf.salt), number(upgrade.kdf.ops), number(upgrade.kdf.mem),
         text(upgrade.passwordHash), number(generation), number(folders + items), number(pending->files),
         number(pending->fileBytes)});
    // Moves only the token that made the upgrade to the new generation. The account's other tokens
    // keep their old number, which accountForToken returns beside the account's.
    run(conn, "UPDATE tokens SET generation = $3 WHERE account_id = $1 AND token_hash = $2",
        {number(accountId), text(tokenHash), number(generation)});
    dropStaging(conn, accountId);
    run(conn, "DELETE FROM pending_upgrades WHERE account_id = $1", {number(accountId)});
    tx.commit();
    return CommitResult::Switched;
}

// Decides whether an attempt for this key may go ahead. Below freeFailures, or after forgetSeconds
// without a change, the answer is yes. Beyond that, the wait since last_at is intervalSeconds,
// doubled for each further failure up to maxDoublings times. With 5 free failures, an interval of
// 10 and 4 doublings, 5 failures wait 10 seconds, 7 wait 40, and 9 or more wait 160. The shift
// works on a 32-bit integer, so maxDoublings must not exceed 30.
bool PostgresStorage::claimAttempt(const std::string& key, double now, const AttemptPolicy& policy) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    // Once throttled, the one attempt of each interval goes to whoever moves last_at first.
    auto claimed = run(conn,
                       "UPDATE attempts SET last_at = $2 WHERE key = $1 AND failures >= $3 "
                       "AND last_at <= $2::float8 - $4::float8 * (1 << LEAST(GREATEST(failures - $3, 0), "
                       "$6::int)) AND last_at >= $2::float8 - $5::float8",
                       {text(key), number(now), number(static_cast<std::int64_t>(policy.freeFailures)),
                        number(policy.intervalSeconds), number(policy.forgetSeconds),
                        number(static_cast<std::int64_t>(policy.maxDoublings))});
    // Of two simultaneous requests, the second waits for the first one's row lock, then tests the
    // condition against the new last_at and matches nothing. Checking first and updating
    // afterwards would let both through.
    if (affected(claimed) == 1)
        return true;
    // The update also matches nothing for a key without failures, with few failures or with old
    // ones, so the row is read to tell these from one that has to wait.
    auto r = run(conn, "SELECT failures, last_at FROM attempts WHERE key = $1", {text(key)});
    if (PQntuples(r.get()) == 0)
        return true;
    const std::int64_t failures = integerField(r, 0, 0);
    const double last = std::stod(field(r, 0, 1));
    // The strict comparison completes the >= in the update: an age of exactly forgetSeconds is
    // still throttled.
    return now - last > policy.forgetSeconds || failures < policy.freeFailures;
}

// Counts a failure in a single statement, so simultaneous failures all add up. When the last one
// is older than forgetSeconds, the count starts at 1 again: 8 old failures and a new one make 1,
// not 9.
void PostgresStorage::recordFailure(const std::string& key, double now, const AttemptPolicy& policy) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    run(conn,
        "INSERT INTO attempts(key, failures, last_at) VALUES($1, 1, $2) ON CONFLICT(key) DO UPDATE "
        "SET failures = CASE WHEN attempts.last_at < $2::float8 - $3::float8 THEN 1 ELSE attempts.failures + "
        "1 END, "
        "last_at = $2",
        {text(key), number(now), number(policy.forgetSeconds)});
    // Each 512th failure recorded by this object also removes the forgotten entries of all keys,
    // which keeps the table from growing with keys that don't come back. claimAttempt already
    // treats such entries as if they weren't there.
    if (++failureWrites_ % 512 == 0)
        run(conn, "DELETE FROM attempts WHERE last_at < $1", {number(now - policy.forgetSeconds)});
}

// Without a row, claimAttempt lets the next attempt through at once, with the full number of free
// failures.
void PostgresStorage::clearFailures(const std::string& key) {
    auto lease = pool_.acquire();
    run(ready(lease.get()), "DELETE FROM attempts WHERE key = $1", {text(key)});
}

} // namespace sorvel::server
