#include "server/PostgresStorage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace sorvel::server {

namespace {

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
    file_bytes BIGINT);
CREATE TABLE IF NOT EXISTS tokens(
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    device_id TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created DOUBLE PRECISION NOT NULL,
    last_used DOUBLE PRECISION,
    client TEXT,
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
)sql";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The stored rows of a list of GUIDs ($3, a text[] literal), each looked up by its whole key. As a
// join, or as "guid = ANY($3)", the planner may read all the account's rows and match them against
// the list, which for a large account costs seconds per batch; a plan made once for the prepared
// statement, while the account was small, keeps doing so. The lateral LIMIT leaves it no choice.
const char* const LOOKUP = "SELECT r.guid, r.body FROM unnest($3::text[]) AS g(guid) CROSS JOIN LATERAL "
                           "(SELECT guid, body FROM vault_rows WHERE account_id = $1 AND kind = $2 AND "
                           "guid = g.guid LIMIT 1) r";
const char* const LOOKUP_FOR_UPDATE = "SELECT r.guid, r.body FROM unnest($3::text[]) AS g(guid) CROSS JOIN "
                                      "LATERAL (SELECT guid, body FROM vault_rows WHERE account_id = $1 AND "
                                      "kind = $2 AND guid = g.guid LIMIT 1 FOR UPDATE) r";

} // namespace

// One connection with the statements prepared on it (named after the address of their SQL literal).
struct PgConnection {
    pg_conn* conn = nullptr;
    std::unordered_map<const char*, std::string> prepared;

    ~PgConnection() { PQfinish(conn); }
};

namespace {

// Parameters are passed as text, except those marked binary (file contents).
struct Param {
    std::string value;
    bool binary = false;
};

Param text(std::string value) {
    return {std::move(value), false};
}
Param number(std::int64_t value) {
    return {std::to_string(value), false};
}
Param number(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return {std::string(buffer, end), false};
}
Param blob(std::string bytes) {
    return {std::move(bytes), true};
}

// Only the primary message: the detail lines may quote stored values.
std::string primaryMessage(const PGresult* result, pg_conn* conn) {
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return primary;
    }
    std::string message = PQerrorMessage(conn);
    if (const auto newline = message.find('\n'); newline != std::string::npos)
        message.resize(newline);
    return message;
}

Result run(PgConnection* connection, const char* sql, const std::vector<Param>& params = {},
           bool binaryResult = false) {
    pg_conn* conn = connection->conn;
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
        result.reset(PQexec(conn, sql));
    } else {
        auto found = connection->prepared.find(sql);
        if (found == connection->prepared.end()) {
            const std::string name = "s" + std::to_string(connection->prepared.size());
            Result prepared(PQprepare(conn, name.c_str(), sql, static_cast<int>(params.size()), nullptr),
                            &PQclear);
            if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
                throw StorageError("PostgreSQL: " + primaryMessage(prepared.get(), conn));
            found = connection->prepared.emplace(sql, name).first;
        }
        result.reset(PQexecPrepared(conn, found->second.c_str(), static_cast<int>(params.size()),
                                    values.data(), lengths.data(), formats.data(), binaryResult ? 1 : 0));
    }
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // A lock not had in time (lock_timeout, NOWAIT) or a statement cut off by statement_timeout.
        const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && (std::string_view(state) == "55P03" || std::string_view(state) == "57014"))
            throw StorageBusy("PostgreSQL: " + primaryMessage(result.get(), conn));
        throw StorageError("PostgreSQL: " + primaryMessage(result.get(), conn));
    }
    return result;
}

std::string field(const Result& result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<size_t>(PQgetlength(result.get(), row, column)));
}

std::int64_t integerField(const Result& result, int row, int column) {
    return std::stoll(PQgetvalue(result.get(), row, column));
}

int affected(const Result& result) {
    const char* count = PQcmdTuples(result.get());
    return count && *count ? std::atoi(count) : 0;
}

class Transaction {
public:
    Transaction(PgConnection* conn, const char* begin = "BEGIN")
        : conn_(conn) {
        run(conn, begin);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!done_)
            PQclear(PQexec(conn_->conn, "ROLLBACK"));
    }
    void commit() {
        run(conn_, "COMMIT");
        done_ = true;
    }

private:
    PgConnection* conn_;
    bool done_ = false;
};

PgConnection* connect(const std::string& connectionString) {
    // No statement waits long for a lock or runs for long; a waiting request ties up a connection
    // and a worker that other accounts need. These override any "options" of the connection string.
    const char* const keywords[] = {"dbname", "options", nullptr};
    const char* const values[] = {connectionString.c_str(),
                                  "-c lock_timeout=5s -c statement_timeout=60s "
                                  "-c idle_in_transaction_session_timeout=60s",
                                  nullptr};
    pg_conn* conn = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = primaryMessage(nullptr, conn);
        PQfinish(conn);
        throw StorageError("Cannot connect to PostgreSQL: " + message);
    }
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    auto* connection = new PgConnection;
    connection->conn = conn;
    return connection;
}

// A connection that the database dropped is re-established (without its prepared statements).
PgConnection* ready(PgConnection* connection) {
    if (PQstatus(connection->conn) != CONNECTION_OK) {
        connection->prepared.clear();
        PQreset(connection->conn);
        if (PQstatus(connection->conn) != CONNECTION_OK)
            throw StorageError("PostgreSQL: " + primaryMessage(nullptr, connection->conn));
    }
    return connection;
}

} // namespace

PostgresStorage::PostgresStorage(const std::string& connectionString, int connections)
    : pool_([](PgConnection* connection) { delete connection; }) {
    for (int i = 0; i < std::max(1, connections); ++i) {
        PgConnection* conn = connect(connectionString);
        pool_.add(conn);
        if (i == 0) {
            // Instances starting together must not race on creating the tables.
            Transaction tx(conn);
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
            tx.commit();
        }
    }
}

PostgresStorage::~PostgresStorage() = default;

std::optional<AccountRecord> PostgresStorage::findAccount(const std::string& emailKey) {
    auto lease = pool_.acquire();
    auto r =
        run(ready(lease.get()),
            "SELECT id, user_guid, password_hash, hint FROM accounts WHERE email_key = $1", {text(emailKey)});
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    return AccountRecord{integerField(r, 0, 0), field(r, 0, 1), field(r, 0, 2), field(r, 0, 3)};
}

bool PostgresStorage::createAccount(const std::string& emailKey, const std::string& userGuid,
                                    const std::string& passwordHash, const std::string& hint, double now) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()),
                 "INSERT INTO accounts(email_key, user_guid, password_hash, hint, created) "
                 "VALUES($1, $2, $3, $4, $5) ON CONFLICT(email_key) DO NOTHING",
                 {text(emailKey), text(userGuid), text(passwordHash), text(hint), number(now)});
    return affected(r) == 1;
}

void PostgresStorage::putToken(std::int64_t accountId, const std::string& deviceId,
                               const std::string& tokenHash, const std::string& clientAddress, double now,
                               const TokenPolicy& policy) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    run(conn,
        "INSERT INTO tokens(account_id, device_id, token_hash, created, last_used, client) "
        "VALUES($1, $2, $3, $4, $4, $5) ON CONFLICT(account_id, device_id) DO UPDATE SET "
        "token_hash = excluded.token_hash, created = excluded.created, last_used = excluded.last_used, "
        "client = excluded.client",
        {number(accountId), text(deviceId), text(tokenHash), number(now), text(clientAddress)});
    run(conn,
        "DELETE FROM tokens WHERE account_id = $1 AND (coalesce(last_used, created) < $2 OR created < $3)",
        {number(accountId), number(now - policy.idleSeconds), number(now - policy.lifetimeSeconds)});
    run(conn,
        "DELETE FROM tokens WHERE account_id = $1 AND device_id NOT IN (SELECT device_id FROM tokens WHERE "
        "account_id = $1 ORDER BY coalesce(last_used, created) DESC, created DESC LIMIT $2)",
        {number(accountId), number(static_cast<std::int64_t>(policy.perAccount))});
    tx.commit();
}

std::optional<AccountRef> PostgresStorage::accountForToken(const std::string& emailKey,
                                                           const std::string& tokenHash, double now,
                                                           const TokenPolicy& policy) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    auto r = run(conn,
                 "SELECT a.id, a.user_guid, a.revision, coalesce(t.last_used, t.created) FROM accounts a "
                 "JOIN tokens t ON t.account_id = a.id WHERE a.email_key = $1 AND t.token_hash = $2 "
                 "AND coalesce(t.last_used, t.created) >= $3 AND t.created >= $4 LIMIT 1",
                 {text(emailKey), text(tokenHash), number(now - policy.idleSeconds),
                  number(now - policy.lifetimeSeconds)});
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    AccountRef account{integerField(r, 0, 0), field(r, 0, 1), integerField(r, 0, 2)};
    if (now - std::stod(field(r, 0, 3)) > tokenTouchInterval(policy))
        run(conn, "UPDATE tokens SET last_used = $3 WHERE account_id = $1 AND token_hash = $2",
            {number(account.id), text(tokenHash), number(now)});
    return account;
}

bool PostgresStorage::signedInFrom(std::int64_t accountId, const std::string& clientAddress, double since) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()),
                 "SELECT 1 FROM tokens WHERE account_id = $1 AND client = $2 AND created >= $3 LIMIT 1",
                 {number(accountId), text(clientAddress), number(since)});
    return PQntuples(r.get()) > 0;
}

bool PostgresStorage::revokeToken(std::int64_t accountId, const std::string& tokenHash) {
    auto lease = pool_.acquire();
    auto r = run(ready(lease.get()), "DELETE FROM tokens WHERE account_id = $1 AND token_hash = $2",
                 {number(accountId), text(tokenHash)});
    return affected(r) > 0;
}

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
    std::int64_t storedRows = PQntuples(counted.get()) ? integerField(counted, 0, 0) : 0;
    const Param kindParam = number(static_cast<std::int64_t>(kind));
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
    std::unordered_map<std::string, std::size_t> slot;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto it = stored.find(rows[i].guid);
        if (it == stored.end())
            ++storedRows;
        RowWrite row = merge ? merge(i, it != stored.end() ? &it->second : nullptr) : rows[i];
        // A later row of the same GUID in this upload merges against this one.
        stored.insert_or_assign(row.guid, row.body);
        if (const auto [at, added] = slot.emplace(row.guid, written.size()); added)
            written.push_back(std::move(row));
        else
            written[at->second] = std::move(row);
    }
    checkQuota(storedRows, 0, 0);
    if (!written.empty()) {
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
    run(conn, "UPDATE accounts SET revision = revision + 1, row_count = $2 WHERE id = $1",
        {number(accountId), number(storedRows)});
    tx.commit();
}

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
        if (PQgetisnull(r.get(), i, 1))
            continue;
        out.add(integerField(r, i, 1) == static_cast<std::int64_t>(RowKind::Folder) ? RowKind::Folder
                                                                                    : RowKind::Item,
                std::string_view(PQgetvalue(r.get(), i, 2), std::size_t(PQgetlength(r.get(), i, 2))));
    }
    out.finish();
    return revision;
}

bool PostgresStorage::putFile(std::int64_t accountId, const StoredFile& file,
                              const std::function<RowWrite(const std::string& body)>& update) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    Transaction tx(conn);
    run(conn, "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE NOWAIT", {number(accountId)});
    run(conn, "UPDATE accounts SET revision = revision + 1 WHERE id = $1", {number(accountId)});
    auto found =
        run(conn, "SELECT body FROM vault_rows WHERE account_id = $1 AND kind = 1 AND guid = $2 FOR UPDATE",
            {number(accountId), text(file.itemGuid)});
    if (PQntuples(found.get()) == 0)
        return false;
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
    std::int64_t files = integerField(usage, 0, 0);
    std::int64_t bytes = integerField(usage, 0, 1) + static_cast<std::int64_t>(file.content.size());
    if (PQgetisnull(usage.get(), 0, 2))
        ++files;
    else
        bytes -= integerField(usage, 0, 2);
    checkQuota(0, files, bytes);
    run(conn,
        "INSERT INTO files(account_id, name, content) VALUES($1, $2, $3) "
        "ON CONFLICT(account_id, name) DO UPDATE SET content = excluded.content",
        {number(accountId), text(file.name), blob(file.content)});
    run(conn, "UPDATE accounts SET file_count = $2, file_bytes = $3 WHERE id = $1",
        {number(accountId), number(files), number(bytes)});
    tx.commit();
    return true;
}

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
    if (affected(claimed) == 1)
        return true;
    auto r = run(conn, "SELECT failures, last_at FROM attempts WHERE key = $1", {text(key)});
    if (PQntuples(r.get()) == 0)
        return true;
    const std::int64_t failures = integerField(r, 0, 0);
    const double last = std::stod(field(r, 0, 1));
    return now - last > policy.forgetSeconds || failures < policy.freeFailures;
}

void PostgresStorage::recordFailure(const std::string& key, double now, const AttemptPolicy& policy) {
    auto lease = pool_.acquire();
    PgConnection* conn = ready(lease.get());
    run(conn,
        "INSERT INTO attempts(key, failures, last_at) VALUES($1, 1, $2) ON CONFLICT(key) DO UPDATE "
        "SET failures = CASE WHEN attempts.last_at < $2::float8 - $3::float8 THEN 1 ELSE attempts.failures + "
        "1 END, "
        "last_at = $2",
        {text(key), number(now), number(policy.forgetSeconds)});
    if (++failureWrites_ % 512 == 0)
        run(conn, "DELETE FROM attempts WHERE last_at < $1", {number(now - policy.forgetSeconds)});
}

void PostgresStorage::clearFailures(const std::string& key) {
    auto lease = pool_.acquire();
    run(ready(lease.get()), "DELETE FROM attempts WHERE key = $1", {text(key)});
}

} // namespace sorvel::server
