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
    int threads = 32;
    std::size_t maxBody = 32u * 1024u * 1024u;
    int keepAliveSeconds = 5;
    bool help = false;

    // Reads the command line, the secret (file or environment) and the version file. Throws
    // std::runtime_error with a message for the operator.
    static ServerConfig fromArguments(const std::vector<std::string>& args);

    static std::string usage();

    // The data of the version reply: the file's values over the defaults, each type-checked.
    static nlohmann::ordered_json readVersionFile(const std::optional<std::string>& path);
};

} // namespace sorvel::server
