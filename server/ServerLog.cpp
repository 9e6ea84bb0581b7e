#include "server/ServerLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace sorvel::server {

namespace {

std::mutex logMutex;

// Messages quote what clients sent (request paths are decoded, so "%0A" arrives as a line break);
// control characters are written as escapes so that no client can start a log line of its own.
std::string escaped(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void write(const char* level, const std::string& message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = escaped(message);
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
