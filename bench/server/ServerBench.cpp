// Manifest throughput of sorvel-server against its own /healthz: 16 keep-alive connections on
// loopback, an account of 1,000 items.
//
//   server_bench [--storage SPEC] [--seconds N] [--connections N]
//
// Without --storage the server uses a fresh SQLite file in a temporary folder.

#include "protocol/Signing.h"
#include "protocol/WireObjects.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

// Passed to posix_spawn, so the server inherits this program's environment, including the signing
// secret set just before.
extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace protocol = sorvel::protocol;

// The server gets this through its environment and the requests here are signed with it, so both
// sides must use the same value.
const std::string SECRET = "bench-Secret-123";

// A pid of -1 means that no server is running; the error path in main tests for it before sending
// a signal.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Starts the server with its standard output on a pipe and takes the port from the first line it
// prints. Throws when the pipe or the process cannot be made, or when that line has another form.
Server startServer(const std::string& storage) {
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    // Has to come before the spawn, since the child gets a copy of the environment as it is at
    // that moment.
    setenv("SORVEL_SIGNING_SECRET", SECRET.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Port 0 lets the system pick a free one. The high keep-alive limit keeps the server from
    // closing a connection in the middle of a phase.
    std::vector<std::string> args{SORVEL_SERVER_PATH,      "--listen", "127.0.0.1:0", "--storage", storage,
                                  "--keep-alive-requests", "100000000"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
    // null pointer marks the end of the list.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Server server;
    if (posix_spawn(&server.pid, SORVEL_SERVER_PATH, &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start sorvel-server");
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below sees the end of the pipe if the server
    // exits without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
        throw std::runtime_error("sorvel-server did not start: " + line);
    server.port = std::atoi(line.c_str() + colon + 1);
    return server;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0xAF is written as "af"; the 32 bytes give 64
        // lower-case digits.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Makes one signed call for the setup and returns the parsed reply. Throws when there is no reply,
// when the status is not 200 or when error_code is not 0, so the callers can use the data
// directly. The fields come by value because the timestamp is added to them.
Json call(httplib::Client& client, const std::string& operation, protocol::Fields fields, bool post) {
    // The timestamp must be in place before signing, because the signature is computed over the
    // fields with it included.
    protocol::addTimestamp(fields);
    const httplib::Headers headers{{"SIGN", protocol::signFields(fields, SECRET)}};
    const auto send = [&]() -> httplib::Result {
        if (post) {
            // A POST carries the fields as multipart parts and a GET as the query; the signature
            // is made from the same fields in both cases.
            httplib::MultipartFormDataItems items;
            for (const auto& [k, v] : fields)
                items.push_back({k, v, "", ""});
            return client.Post("/v2/api/apps/" + operation, headers, items);
        }
        return client.Get("/v2/api/apps/" + operation + "?" + protocol::encodeQuery(fields), headers);
    };
    const httplib::Result result = send();
    if (!result || result->status != 200)
        throw std::runtime_error(operation + " failed");
    Json reply = Json::parse(result->body);
    if (reply["error_code"] != 0)
        throw std::runtime_error(operation + ": " + reply["error_message"].dump());
    return reply;
}

// Builds 36 characters in groups of 8, 4, 4, 4 and 12 digits. With the fixed seed in main the
// sequence is the same in each run.
std::string guid(std::mt19937_64& rng) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            out.push_back('-');
        out.push_back(hex[rng() & 15]);
    }
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a GUID holds its
    // version.
    out[14] = '4';
    return out;
}

// CPU seconds (user + system) used so far by a process.
double cpuSeconds(pid_t pid) {
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char buffer[1024] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    std::string text(buffer, n);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // split into fields starts after the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Fields after the command name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    // Skips the parenthesis and the space after it, so fields[0] is field 3, and fields 14 and 15
    // are found at indexes 11 and 12.
    size_t pos = close + 2;
    while (pos < text.size()) {
        const auto space = text.find(' ', pos);
        fields.push_back(text.substr(pos, space - pos));
        if (space == std::string::npos)
            break;
        pos = space + 1;
    }
    if (fields.size() < 13)
        return 0;
    // Converts clock ticks to seconds: at 100 ticks a second, 250 user and 50 system ticks give
    // 3.0.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A lean keep-alive HTTP/1.1 client for the load phases, so that the two cores measure the server
// rather than a client library.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Turns off Nagle's algorithm, so that a small request goes out at once and no delay of
        // the client's own enters the latencies.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
        buffer_.resize(1 << 20);
    }
    // The object owns its socket; a copy would close the same descriptor a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { close(fd_); }

    // Sends one request and reads its reply; the status, or -1 when the connection failed.
    int exchange(const std::string& request, size_t& bodySize) {
        // send() may take only part of the request, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a connection closed by the server into an error return, where SIGPIPE
        // would end the whole program.
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return -1;
            sent += static_cast<size_t>(n);
        }
        size_t headerEnd = std::string::npos;
        while (true) {
            // The view is made anew in each pass, because receive() may move the buffer when it
            // grows.
            const std::string_view seen(buffer_.data(), filled_);
            headerEnd = seen.find("\r\n\r\n");
            if (headerEnd != std::string::npos)
                break;
            if (!receive())
                return -1;
        }
        // Points into buffer_, so it may be used only until the resize further down.
        const std::string_view head(buffer_.data(), headerEnd);
        // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi reads from index 9 and stops
        // after 200.
        const int status = std::atoi(head.data() + head.find(' ') + 1);
        size_t length = 0;
        // Each pass takes the line that follows one line break. The last header has no break after
        // it, so the computed length is huge and substr cuts it to what is left.
        for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
            const std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
            // Header names do not depend on case, hence the comparison without it. When there is
            // no such line, the length stays 0 and the reply counts as having no body.
            if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
                length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        }
        // The headers, the four bytes of the blank line that ends them, and the body.
        const size_t total = headerEnd + 4 + length;
        // Growing to twice the size leaves room, so later replies of this size need no further
        // growth.
        if (total > buffer_.size())
            buffer_.resize(total * 2);
        while (filled_ < total) {
            if (!receive())
                return -1;
        }
        // Moves bytes received beyond this reply to the front, where the next exchange looks
        // first. The ranges may overlap, hence memmove.
        std::memmove(buffer_.data(), buffer_.data() + total, filled_ - total);
        filled_ -= total;
        bodySize = length;
        return status;
    }

private:
    // Appends what the socket has to the buffer; false when the server closed the connection or
    // the read failed.
    bool receive() {
        // A full buffer must grow first: recv() with no room returns 0, which would look like a
        // closed connection.
        if (filled_ == buffer_.size())
            buffer_.resize(buffer_.size() * 2);
        const ssize_t n = recv(fd_, buffer_.data() + filled_, buffer_.size() - filled_, 0);
        if (n <= 0)
            return false;
        filled_ += static_cast<size_t>(n);
        return true;
    }

    int fd_ = -1;
    std::vector<char> buffer_;
    // Only this many bytes at the start of buffer_ hold received data; the rest is spare room.
    size_t filled_ = 0;
};

// The result of one load phase. The rate, the percentiles in milliseconds and the request count
// cover replies with status 200 only; others go into failures.
struct Phase {
    double rps = 0;
    double p50 = 0;
    double p95 = 0;
    long requests = 0;
    long failures = 0;
    size_t bytes = 0;
    double serverCpuUs = 0; // server CPU time per request, microseconds
};

// Runs one thread per connection, each sending its next request as soon as the last reply is in,
// and merges their results after the time is up. The threads call make at the same time, so it may
// only read what it shares with them.
template <typename MakeRequest>
Phase measure(pid_t pid, int port, int connections, double seconds, MakeRequest make) {
    const double cpuBefore = cpuSeconds(pid);
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // Each thread writes only to its own index, and the outer vectors keep their size while
    // threads run, so no lock is needed. The results are read after the joins.
    std::vector<std::vector<double>> latencies(connections);
    std::vector<long> failures(connections, 0);
    std::vector<size_t> bytes(connections, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            RawConnection connection(port);
            // The connection is made before this wait, so connecting is not part of a measured
            // latency.
            while (!go)
                std::this_thread::yield();
            while (!stop) {
                // The request is built and signed before the clock starts, which leaves that work
                // out of the latency, though it still lowers the rate.
                const std::string request = make();
                size_t size = 0;
                const auto start = Clock::now();
                const int status = connection.exchange(request, size);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (status != 200) {
                    ++failures[t];
                    // A negative status means that the connection is broken, so its thread ends;
                    // after any other failed status the connection is used again.
                    if (status < 0)
                        return;
                    continue;
                }
                // Keeps the size of the last good reply; the phase reports the largest of these.
                bytes[t] = size;
                latencies[t].push_back(ms);
            }
        });
    }
    const auto begin = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads)
        thread.join();
    // Taken after the joins, so the time includes the requests still under way at the stop, which
    // are counted as well.
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    Phase phase;
    for (int t = 0; t < connections; ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        phase.failures += failures[t];
        phase.bytes = std::max(phase.bytes, bytes[t]);
    }
    std::sort(all.begin(), all.end());
    phase.requests = static_cast<long>(all.size());
    if (!all.empty())
        phase.serverCpuUs = (cpuSeconds(pid) - cpuBefore) * 1e6 / static_cast<double>(all.size());
    phase.rps = all.size() / elapsed;
    if (!all.empty()) {
        // Indexes into the sorted latencies: with 10 samples p50 is at index 5 and p95 at index 9
        // (9.5 cut down).
        phase.p50 = all[all.size() / 2];
        phase.p95 = all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.95))];
    }
    return phase;
}

} // namespace

int main(int argc, char** argv) {
    std::string storage;
    double seconds = 5;
    int connections = 16;
    // Options come in pairs of name and value. A last name without a value is not read, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--storage")
            storage = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--connections")
            connections = std::atoi(argv[i + 1]);
    }
    std::filesystem::path scratch;
    if (storage.empty()) {
        // mkdtemp writes the real name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/sorvel-bench.XXXXXX";
        scratch = mkdtemp(pattern);
        storage = "sqlite:" + (scratch / "bench.db").string();
    }
    const std::string backend = storage.rfind("sqlite:", 0) == 0 ? "sqlite" : "postgresql";

    // Stands outside the try block, so that the error path can reach the process and stop it.
    Server server;
    try {
        server = startServer(storage);
        httplib::Client setup("127.0.0.1", server.port);
        setup.set_read_timeout(60, 0);
        std::mt19937_64 rng(42);
        // A new address in each run keeps userCreate clear of accounts left in a lasting database
        // given with --storage.
        const std::string email = "bench-" + std::to_string(std::random_device{}()) + "@example.org";
        const std::string digest = sha256Hex("bench master password");
        call(setup, "userCreate", {{"email", email}, {"password", digest}, {"hit", ""}}, true);
        const Json login = call(
            setup, "userLogin",
            {{"email", email}, {"password", digest}, {"device_id", "bench"}, {"name", "sorvel_mac"}}, false);
        // The later calls carry this token together with the address.
        const std::string token = login["data"]["token"];

        Json folders = Json::array();
        std::vector<std::string> folderGuids;
        for (int f = 0; f < 20; ++f) {
            folderGuids.push_back(guid(rng));
            folders.push_back(Json{{"GUID", folderGuids.back()},
                                   {"name", std::string(24, 'f')},
                                   {"order", f + 1},
                                   {"color", "42A5F5"},
                                   {"icon", nullptr},
                                   {"lastUpdate", 1700000000.0 + f * 0.5},
                                   {"status", 1}});
        }
        // The folders go up before the items, which refer to them by GUID.
        call(setup, "dataClassUpload",
             {{"email", email}, {"token", token}, {"classes", protocol::encodeRowsField("classes", folders)}},
             true);
        for (int batch = 0; batch < 10; ++batch) {
            Json items = Json::array();
            for (int i = 0; i < 100; ++i) {
                // Numbers the items from 0 to 999 over the ten batches: batch 3, i = 7 gives 307,
                // which lands in folder 7 (307 % 20) and has no image, since only multiples of 5
                // do.
                const int n = batch * 100 + i;
                const bool image = n % 5 == 0;
                items.push_back(Json{{"classGUID", folderGuids[n % 20]},
                                     {"GUID", guid(rng)},
                                     {"name", std::string(44, 'n')},
                                     {"order", n + 1},
                                     {"color", "FFF44336"},
                                     {"icon", "key"},
                                     {"loginName", std::string(44, 'l')},
                                     {"password", std::string(64, 'p')},
                                     {"url", std::string(64, 'u')},
                                     {"other1", std::string(24, 'o')},
                                     {"other2", nullptr},
                                     {"other3", ""},
                                     {"image", image ? Json(1700000000.123456 + n) : Json(nullptr)},
                                     {"audio", nullptr},
                                     {"photo", nullptr},
                                     {"isImage", image ? 1 : 0},
                                     {"isAudio", 0},
                                     {"isPhoto", 0},
                                     {"lastUpdate", 1700000000.654321 + n},
                                     {"status", 1}});
            }
            call(setup, "dataItemUpload",
                 {{"email", email}, {"token", token}, {"items", protocol::encodeRowsField("items", items)}},
                 true);
        }
        // The reference for both later checks. The ordered JSON type keeps the keys in the order
        // received, so dump() can be compared with a reply byte by byte.
        const Json manifest = call(setup, "dataBase", {{"email", email}, {"token", token}}, false);
        std::printf("backend: %s\naccount: %zu folders, %zu items\nconnections: %d, %.1f s per phase\n",
                    backend.c_str(), manifest["data"]["classes"].size(), manifest["data"]["items"].size(),
                    connections, seconds);

        // The baseline for both ratios: a request without fields or signature.
        const Phase health = measure(server.pid, server.port, connections, seconds, [] {
            return std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        });
        // Makes a fresh timestamp and signature for each request. The threads share it, but it
        // changes only its own local fields.
        const auto manifestRequest = [&](bool gzip) {
            protocol::Fields fields{{"email", email}, {"token", token}};
            protocol::addTimestamp(fields);
            return "GET /v2/api/apps/dataBase?" + protocol::encodeQuery(fields) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                   std::string(protocol::REQUEST_CONTENT_TYPE) +
                   "\r\nSIGN: " + protocol::signFields(fields, SECRET) + "\r\n" +
                   (gzip ? "Accept-Encoding: gzip, deflate\r\n" : "") + "\r\n";
        };
        // The compressed reply must hold exactly the manifest read before.
        {
            httplib::Client check("127.0.0.1", server.port);
            protocol::Fields fields{{"email", email}, {"token", token}};
            protocol::addTimestamp(fields);
            const auto result = check.Get("/v2/api/apps/dataBase?" + protocol::encodeQuery(fields),
                                          httplib::Headers{{"SIGN", protocol::signFields(fields, SECRET)},
                                                           {"Accept-Encoding", "gzip"}});
            // The header shows that the reply was compressed, and the client has unpacked the body
            // by the time it is compared.
            if (!result || result->get_header_value("Content-Encoding") != "gzip" ||
                result->body != manifest.dump())
                throw std::runtime_error("the compressed manifest differs from the plain one");
        }
        // The phases run one after the other, so each has the server to itself.
        const Phase rows =
            measure(server.pid, server.port, connections, seconds, [&] { return manifestRequest(false); });
        const Phase packed =
            measure(server.pid, server.port, connections, seconds, [&] { return manifestRequest(true); });
        // Only the plain phase can be compared by size, as the gzip replies are counted in
        // compressed bytes. A phase with no good reply has size 0 and fails here too.
        if (rows.bytes != manifest.dump().size())
            throw std::runtime_error("the manifest under load differs from the one read before");
        std::printf("healthz:         %8.0f req/s  p50 %.2f ms  p95 %.2f ms  server CPU %.0f us/request  "
                    "(%ld requests, "
                    "%ld failed)\n",
                    health.rps, health.p50, health.p95, health.serverCpuUs, health.requests, health.failures);
        std::printf("manifest plain:  %8.0f req/s  p50 %.2f ms  p95 %.2f ms  server CPU %.0f us/request  "
                    "(%ld requests, "
                    "%ld failed, %zu bytes each)\n",
                    rows.rps, rows.p50, rows.p95, rows.serverCpuUs, rows.requests, rows.failures, rows.bytes);
        std::printf("manifest gzip:   %8.0f req/s  p50 %.2f ms  p95 %.2f ms  server CPU %.0f us/request  "
                    "(%ld requests, "
                    "%ld failed, %zu bytes each)\n",
                    packed.rps, packed.p50, packed.p95, packed.serverCpuUs, packed.requests, packed.failures,
                    packed.bytes);
        // A baseline without any good reply gives a ratio of 0 and avoids a division by zero.
        const double ratio = health.rps > 0 ? packed.rps / health.rps : 0;
        const double plainRatio = health.rps > 0 ? rows.rps / health.rps : 0;
        kill(server.pid, SIGTERM);
        int status = 0;
        // Waits for the server to exit before its database folder is removed.
        waitpid(server.pid, &status, 0);
        if (!scratch.empty())
            std::filesystem::remove_all(scratch);
        // manifest_rps is what the desktop program gets (it asks for gzip); plain_* without compression.
        std::printf(
            "RESULT backend=%s manifest_rps=%.0f healthz_rps=%.0f ratio=%.2f p95_ms=%.2f plain_rps=%.0f "
            "plain_ratio=%.2f plain_p95_ms=%.2f\n",
            backend.c_str(), packed.rps, health.rps, ratio, packed.p95, rows.rps, plainRatio, rows.p95);
        // One failed request in any phase makes the exit code 1, even though the results were
        // printed.
        return rows.failures + packed.failures + health.failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "server_bench: %s\n", error.what());
        // A pid of -1 must not reach kill(), where it would stand for every process this user may
        // signal.
        if (server.pid > 0) {
            kill(server.pid, SIGTERM);
            waitpid(server.pid, nullptr, 0);
        }
        if (!scratch.empty())
            std::filesystem::remove_all(scratch);
        return 1;
    }
}
