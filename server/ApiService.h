#pragma once

#include "protocol/Signing.h"
#include "server/ErrorCodes.h"
#include "server/RequestParsing.h"
#include "server/Storage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace sorvel::server {

// One operation request as the HTTP front hands it over: the fields exactly as received (each name
// at most once), the "SIGN" header if there was exactly one, and the client's address.
struct ApiRequest {
    std::string operation; // the text after "v2/api/apps/"
    protocol::Fields fields;
    std::optional<std::string> sign;
    std::string clientAddress;
    std::optional<FilePart> file;
    bool acceptsGzip = false; // the client sent "Accept-Encoding: gzip"
};

// A reply body, gzip-compressed when `gzipped` (only the manifest, whose compressed form is cached).
struct ApiReply {
    std::shared_ptr<const std::string> body;
    bool gzipped = false;
    bool busy = false; // worth trying again shortly: HTTP 503 with Retry-After
};

// The operations of the service, independent of HTTP. Every reply is an envelope in JSON text.
class ApiService {
public:
    ApiService(Storage& storage, std::string secret, nlohmann::ordered_json versionData,
               AttemptPolicy policy = {});

    // How far "ts" may be from this server's clock, either way.
    void setTimestampWindow(double seconds) { timestampWindow_ = seconds; }
    // Accounts one client address may create per hour.
    void setAccountsPerHour(int count) { accountsPerHour_ = count; }
    void setTokenPolicy(const TokenPolicy& policy) { tokenPolicy_ = policy; }
    void setMaxRowsPerUpload(std::size_t rows) { maxRowsPerUpload_ = rows; }

    // Names of the operations and whether each is a form post (the others are GET with a query).
    static bool isOperation(const std::string& operation, bool post);

    // Manifest replies are shared with the cache rather than copied.
    ApiReply handle(const ApiRequest& request);

    static std::string errorBody(ErrorCode code, const std::string& message);

private:
    std::string userCreate(const ApiRequest& request);
    std::string userLogin(const ApiRequest& request);
    std::string userKdf(const ApiRequest& request);
    std::string upgradeBegin(const ApiRequest& request);
    std::string upgradeCommit(const ApiRequest& request);
    std::string versionInfo(const ApiRequest& request);
    ApiReply dataBase(const ApiRequest& request);
    std::string data(const ApiRequest& request);
    std::string rowUpload(const ApiRequest& request, RowKind kind);
    std::string fileUpload(const ApiRequest& request);
    std::string signOut(const ApiRequest& request);

    // Refuses a token of an earlier generation than its account's unless `earlierGeneration`.
    AccountRef authenticate(const ApiRequest& request, std::string* tokenHash = nullptr,
                            bool earlierGeneration = false);
    void checkRateLimit(const std::string& emailKey, const std::string& client, bool knownClient);
    bool isKnownClient(const ApiRequest& request, const std::string& emailKey, std::int64_t accountId);
    void recordFailure(const std::string& emailKey, const std::string& client);
    AttemptPolicy addressPolicy() const;

    // One write at a time per account in this instance; a second is refused, not queued, so that
    // one account's uploads cannot take every worker. Released when the returned guard goes.
    std::shared_ptr<void> takeWriteTurn(std::int64_t accountId);

    Storage& storage_;
    std::mutex writersMutex_;
    std::unordered_set<std::int64_t> writers_;
    std::string secret_;
    nlohmann::ordered_json versionData_;
    AttemptPolicy policy_;
    std::string decoyHash_;
    std::string kdfKey_; // the service key of the made-up answers to userKdf
    double timestampWindow_ = 24 * 3600;
    int accountsPerHour_ = 10;
    TokenPolicy tokenPolicy_;
    std::size_t maxRowsPerUpload_ = 20000;

    // Manifest replies by account, valid while the account's revision in storage is unchanged.
    struct CachedManifest {
        std::int64_t revision = 0;
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const std::string> gzipBody; // made on the first request that accepts it
    };
    std::mutex cacheMutex_;
    std::unordered_map<std::int64_t, CachedManifest> manifestCache_;
    std::size_t cacheBytes_ = 0;
};

} // namespace sorvel::server
