/*
 * Picks the storage backend from the prefix of a location string and holds the rules that do not
 * depend on the backend: how often a token's last use is written, and the quota test.
 */
#include "server/Storage.h"

#include "server/ErrorCodes.h"

#include "server/PostgresStorage.h"
#include "server/SqliteStorage.h"

#include <algorithm>

namespace sorvel::server {

double tokenTouchInterval(const TokenPolicy& policy) {
    // 90 idle days give min(3600, 777600) = 3600 seconds; an idle limit of 600 seconds gives 60,
    // so the lag stays within a tenth of it.
    return std::min(3600.0, policy.idleSeconds / 10);
}

std::unique_ptr<Storage> openStorage(const std::string& location, int connections) {
    // rfind at position 0 tests for a prefix; 7 is the length of "sqlite:".
    if (location.rfind("sqlite:", 0) == 0) {
        const std::string path = location.substr(7);
        if (path.empty())
            throw StorageError("sqlite: needs a file path");
        return std::make_unique<SqliteStorage>(path, connections);
    }
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return std::make_unique<PostgresStorage>(location, connections);
    throw StorageError("--storage must be sqlite:PATH or a postgresql:// connection URI");
}

// A count equal to its limit passes. Callers pass totals taken after their writes, and 0 for what
// they did not touch, and rely on the throw to roll back.
void Storage::checkQuota(std::int64_t rows, std::int64_t files, std::int64_t fileBytes) const {
    if (rows > quota_.rows)
        throw ApiError(ErrorCode::QuotaExceeded, "The account would hold more than " +
                                                     std::to_string(quota_.rows) +
                                                     " folders and items; nothing was stored.");
    if (files > quota_.files || fileBytes > quota_.fileBytes)
        throw ApiError(ErrorCode::QuotaExceeded,
                       "The account's attachment files would go past their limit on this service (" +
                           std::to_string(quota_.files) + " files, " + std::to_string(quota_.fileBytes) +
                           " bytes); the file was not stored.");
}

} // namespace sorvel::server
