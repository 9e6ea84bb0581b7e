#include "server/Storage.h"

#include "server/PostgresStorage.h"
#include "server/SqliteStorage.h"

#include <algorithm>

namespace sorvel::server {

double tokenTouchInterval(const TokenPolicy& policy) {
    return std::min(3600.0, policy.idleSeconds / 10);
}

std::unique_ptr<Storage> openStorage(const std::string& location, int connections) {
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

} // namespace sorvel::server
