#pragma once

#include <string>

namespace sorvel::server {

// Lines of the service's log on standard error, tagged "sorvel.server". Callers pass texts that
// hold no secret: no digest, token, signature or query string.
class ServerLog {
public:
    static void info(const std::string& message);
    static void warning(const std::string& message);
};

} // namespace sorvel::server
