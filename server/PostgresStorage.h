/*
 * Declares a Storage whose calls name the account, token, key or file they act on, so an object
 * keeps no session between them: its state is a connection pool and one atomic counter. The
 * longest path is an upgrade, where the generation returned by beginUpgrade is passed, with a
 * token hash, to stageRows and stageFile and at last to commitUpgrade. Times come in as arguments.
 */
#pragma once

#include "server/ConnectionPool.h"
#include "server/Storage.h"

#include <atomic>

// Declared in the global namespace, where libpq defines it; inside sorvel::server the same line
// would declare a different, unrelated type.
struct pg_conn;

namespace sorvel::server {
struct PgConnection;
}

namespace sorvel::server {

// The shared store for deployments with several instances: every request goes to PostgreSQL, and
// the instances agree through its transactions alone.
class PostgresStorage : public Storage {
public:
    PostgresStorage(const std::string& connectionString, int connections);
    // Defined out of line, so that the pool's destruction is compiled where PgConnection can be a
    // complete type.
    ~PostgresStorage() override;

    std::string serviceKey(const std::string& name, const std::string& candidate) override;
    std::optional<AccountRecord> findAccount(const std::string& emailKey) override;
    bool createAccount(const std::string& emailKey, const std::string& userGuid,
                       const std::string& passwordHash, const std::string& hint, double now,
                       const std::optional<KdfParameters>& hardened) override;
    void putToken(std::int64_t accountId, const std::string& deviceId, const std::string& tokenHash,
                  const std::string& clientAddress, double now, const TokenPolicy& policy,
                  std::int64_t generation) override;
    bool signedInFrom(std::int64_t accountId, const std::string& clientAddress, double since) override;
    std::optional<AccountRef> accountForToken(const std::string& emailKey, const std::string& tokenHash,
                                              double now, const TokenPolicy& policy) override;
    bool revokeToken(std::int64_t accountId, const std::string& tokenHash) override;
    int revokeTokens(const std::string& emailKey) override;
    void putRows(std::int64_t accountId, RowKind kind, const std::vector<RowWrite>& rows,
                 const RowMerge& merge) override;
    std::vector<std::string> getRows(std::int64_t accountId, RowKind kind,
                                     const std::vector<std::string>& guids) override;
    std::int64_t manifest(std::int64_t accountId, ManifestWriter& out) override;
    // The new row depends on a stored one: update gets a body and returns the row to write, which
    // saves the caller a read and a separate write of its own.
    bool putFile(std::int64_t accountId, const StoredFile& file,
                 const std::function<RowWrite(const std::string& body)>& update) override;
    std::optional<std::string> getFile(const std::string& userGuid, const std::string& name) override;
    std::optional<std::int64_t> beginUpgrade(std::int64_t accountId, const std::string& tokenHash,
                                             const PendingUpgrade& upgrade, double now) override;
    StagingResult stageRows(std::int64_t accountId, const std::string& tokenHash, std::int64_t generation,
                            RowKind kind, const std::vector<StagedRow>& rows) override;
    StagingResult stageFile(std::int64_t accountId, const std::string& tokenHash, std::int64_t generation,
                            const StoredFile& file) override;
    CommitResult commitUpgrade(std::int64_t accountId, const std::string& tokenHash, std::int64_t generation,
                               const StagedCounts& expected) override;
    bool claimAttempt(const std::string& key, double now, const AttemptPolicy& policy) override;
    void recordFailure(const std::string& key, double now, const AttemptPolicy& policy) override;
    void clearFailures(const std::string& key) override;

private:
    ConnectionPool<PgConnection> pool_;
    // Atomic because a pool of several connections lets several threads call at once. It starts at
    // 0 with each object, so instances sharing one database count separately, and being unsigned
    // it wraps to 0 instead of overflowing.
    std::atomic<unsigned> failureWrites_{0};
};

} // namespace sorvel::server
