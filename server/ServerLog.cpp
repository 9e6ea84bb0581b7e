#include "server/ServerLog.h"

#include "protocol/LogText.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace sorvel::server {

namespace {

std::mutex logMutex;

void write(const char* level, const std::string& message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Messages quote what clients sent (request paths are decoded, so "%0A" arrives as a line break).
    const std::string line = protocol::escapeControlCharacters(message);
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s sorvel.server %s: %s\n", stamp, level, line.c_str());
}

} // namespace

void ServerLog::info(const std::string& message) {
    write("info", message);
}
void ServerLog::warning(const std::string& message) {
    write("warning", message);
}

} // namespace sorvel::server
