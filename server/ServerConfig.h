#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::server {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string storage; // "sqlite:PATH" or "postgresql://..."
    std::string secret;
    std::string tlsCert;
    std::string tlsKey;
    nlohmann::ordered_json versionData;
    int threads = 8;   // workers for storage and hashing
    int ioThreads = 2; // sockets and HTTP parsing only
    std::size_t queueLimit = 256;
    std::size_t maxBody = 16u * 1024u * 1024u;     // every signed operation
    std::size_t maxFileBody = 32u * 1024u * 1024u; // "dataFileUpload"
    // Request bytes read and not yet answered: in all, and from one client address.
    std::size_t maxRequestBytes = 512u * 1024u * 1024u;
    std::size_t maxRequestBytesPerAddress = 64u * 1024u * 1024u;
    std::size_t maxUrl = 64u * 1024u;
    std::size_t maxHeaderCount = 64;
    std::size_t maxHeaderSize = 8u * 1024u;
    int requestSeconds = 30; // to receive one whole request
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerAddress = 128;
    // Reverse proxies whose X-Forwarded-For names the client; limits count that client.
    std::vector<std::string> trustedProxies;
    std::size_t keepAliveRequests = 1000;
    int tsWindowSeconds = 24 * 3600;
    int accountsPerHour = 10;    // per client address
    std::size_t maxRows = 20000; // per upload; a sync pass of a 10,000-item vault sends 10,000
    int signInFailures = 10;     // per client address before throttling; ten times that per account
    int tokenIdleDays = 90;
    int tokenLifetimeDays = 365;
    int tokensPerAccount = 20;
    std::int64_t maxRowsPerAccount = 50000;
    std::int64_t maxFilesPerAccount = 150000;
    std::int64_t maxFileBytesPerAccount = 2LL << 30;
    // An administrator command instead of serving ("revoke-tokens"), and its argument.
    std::string command;
    std::string commandArgument;
    bool help = false;

    // The most a request's line and header fields may take besides its body.
    std::size_t headRoom() const { return maxUrl + maxHeaderCount * 2 * maxHeaderSize + 4096; }

    // Reads the command line, the secret (file or environment) and the version file. Throws
    // std::runtime_error with a message for the operator.
    static ServerConfig fromArguments(const std::vector<std::string>& args);

    static std::string usage();

    // The data of the version reply: the file's values over the defaults, each type-checked.
    static nlohmann::ordered_json readVersionFile(const std::optional<std::string>& path);
};

} // namespace sorvel::server
