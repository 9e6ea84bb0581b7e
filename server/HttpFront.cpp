#include "server/HttpFront.h"

#include "protocol/WireObjects.h"
#include "server/Credentials.h"
#include "server/RequestBudget.h"
#include "server/RequestParsing.h"
#include "server/ServerLog.h"
#include "server/WorkerPool.h"

#include <restinio/all.hpp>
#include <restinio/tls.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sorvel::server {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr std::string_view API_PREFIX = "/v2/api/apps/";
constexpr std::string_view UPLOAD_PREFIX = "/upload/";
// Requests larger than this leave freed memory behind in the allocator's arenas; it is handed
// back to the system afterwards, so that resident memory does not ratchet up to the worst case.
constexpr std::size_t TRIM_AFTER_BYTES = 1u << 20;
// Forms up to this size (and MAX_FORM_PARTS parts) are read at once on the I/O thread; larger ones
// are read on a worker, as heavy work.
constexpr std::size_t LARGE_FORM_BYTES = 64u << 10;
// Forward-secret key exchange only on TLS 1.2; TLS 1.3 suites are all forward secret.
constexpr const char* TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

using Request = restinio::request_handle_t;
using Body = std::shared_ptr<const std::string>;

// Connections as they arrive: open ones in all and per client address, the TLS handshakes under
// way, and the requests each connection has carried, for the keep-alive limit. A connection over a
// cap is let through the accept and closed at once. The HTTP library's own connection count is not
// used: a connection it refuses, or one reset before it has looked at it, keeps its place there for
// good.
class ConnectionGate {
public:
    ConnectionGate(std::size_t perAddress, std::vector<std::string> exempt, bool tls,
                   std::chrono::seconds handshakeDeadline, std::shared_ptr<RequestBudget> budget,
                   RequestMeter::Limits limits)
        : perAddress_(perAddress)
        , exempt_(exempt.begin(), exempt.end())
        , tls_(tls)
        , handshakeDeadline_(handshakeDeadline)
        , budget_(std::move(budget))
        , limits_(std::move(limits)) {}

    ~ConnectionGate() {
        for (const auto& [key, handshake] : handshakes_)
            ::close(handshake.descriptor);
    }

    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // A connection just accepted, with its socket's descriptor; false when the caller is to close
    // it because its address holds as many as it may.
    bool admit(int descriptor, const restinio::endpoint_t& remote) noexcept {
        try {
            std::lock_guard lock(mutex_);
            ++accepted_;
            if (counted_.size() >= capacity_)
                return false;
            const std::string address = remote.address().to_string();
            // A trusted proxy carries many clients on its connections.
            if (!exempt_.count(address)) {
                auto& open = open_[address];
                if (open >= perAddress_)
                    return false;
                ++open;
            }
            const std::string key = keyOf(remote);
            counted_[key] = address;
            // The TLS layer reads the handshake without a deadline of its own: a copy of the
            // descriptor lets it be ended from outside, and stays valid whatever the connection does.
            if (tls_) {
                const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
                if (copy >= 0)
                    handshakes_[key] = {copy, std::chrono::steady_clock::now() + handshakeDeadline_};
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    // The meter of an admitted connection, which its socket holds; the gate keeps a weak reference
    // to find it again when the connection's request reaches its handler.
    std::shared_ptr<RequestMeter> meterFor(const restinio::endpoint_t& remote) noexcept {
        try {
            const std::string address = remote.address().to_string();
            auto meter =
                std::make_shared<RequestMeter>(budget_, address, exempt_.count(address) == 0, limits_);
            std::lock_guard lock(mutex_);
            meters_[keyOf(remote)] = meter;
            return meter;
        } catch (...) {
            return nullptr;
        }
    }

    // The request just read from remote has reached its handler: the hold keeps its bytes counted.
    std::shared_ptr<void> handOver(const restinio::endpoint_t& remote) {
        std::shared_ptr<RequestMeter> meter;
        {
            std::lock_guard lock(mutex_);
            const auto it = meters_.find(keyOf(remote));
            if (it != meters_.end())
                meter = it->second.lock();
        }
        return meter ? meter->handOver() : nullptr;
    }

    void setCapacity(std::size_t connections) {
        std::lock_guard lock(mutex_);
        capacity_ = connections;
    }

    // What the HTTP library asks of an IP blocker; the holder below calls admit() instead.
    restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t&) noexcept {
        return restinio::ip_blocker::allow();
    }

    void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
        try {
            std::lock_guard lock(mutex_);
            const std::string key = keyOf(notice.remote_endpoint());
            endHandshake(key);
            if (!restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause()))
                return;
            requests_.erase(notice.connection_id());
            meters_.erase(key);
            const auto counted = counted_.find(key);
            if (counted == counted_.end())
                return;
            const auto it = open_.find(counted->second);
            if (it != open_.end() && --it->second == 0)
                open_.erase(it);
            counted_.erase(counted);
        } catch (...) {
        }
    }

    // The number of this request on its connection, counting from 1.
    std::size_t countRequest(restinio::connection_id_t connection) {
        std::lock_guard lock(mutex_);
        return ++requests_[connection];
    }

    // Cuts the connections whose handshake has outlived its deadline; the TLS layer then fails
    // them and they close as any other.
    void expireHandshakes() {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = handshakes_.begin(); it != handshakes_.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            ::shutdown(it->second.descriptor, SHUT_RDWR);
            ::close(it->second.descriptor);
            it = handshakes_.erase(it);
        }
    }

    std::size_t openConnections() {
        std::lock_guard lock(mutex_);
        return counted_.size();
    }

    std::uint64_t acceptedSoFar() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    struct Handshake {
        int descriptor;
        std::chrono::steady_clock::time_point deadline;
    };

    static std::string keyOf(const restinio::endpoint_t& remote) {
        return remote.address().to_string() + " " + std::to_string(remote.port());
    }

    void endHandshake(const std::string& key) {
        const auto it = handshakes_.find(key);
        if (it == handshakes_.end())
            return;
        ::close(it->second.descriptor);
        handshakes_.erase(it);
    }

    const std::size_t perAddress_;
    const std::set<std::string> exempt_;
    const bool tls_;
    const std::chrono::seconds handshakeDeadline_;
    const std::shared_ptr<RequestBudget> budget_;
    const RequestMeter::Limits limits_;
    std::mutex mutex_;
    std::uint64_t accepted_ = 0;
    std::size_t capacity_ = 0;
    std::unordered_map<std::string, std::size_t> open_;
    std::unordered_map<std::string, std::string> counted_; // "address port" -> address
    std::unordered_map<std::string, Handshake> handshakes_;
    std::unordered_map<restinio::connection_id_t, std::size_t> requests_;
    std::unordered_map<std::string, std::weak_ptr<RequestMeter>> meters_;
};

// A reply written straight to a socket that is then closed, for a request refused while it is still
// being read: the HTTP library has nothing to answer yet.
std::string refusal(bool busy) {
    const std::string body = ApiService::errorBody(busy ? ErrorCode::Busy : ErrorCode::TooLarge,
                                                   defaultMessage(busy ? ErrorCode::Busy : ErrorCode::TooLarge));
    return std::string(busy ? "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                            : "HTTP/1.1 413 Payload Too Large\r\n") +
           "Content-Type: " + JSON_TYPE + "\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection's socket that counts what it reads against the request budget (through its meter),
// and refuses a request that passes its own limit or the budget, before the HTTP library has
// buffered it.
template <typename Base> class MeteredSocket : public Base {
public:
    using Base::Base;
    MeteredSocket(MeteredSocket&&) = default;
    MeteredSocket& operator=(MeteredSocket&&) = default;

    void attach(std::shared_ptr<RequestMeter> meter) { meter_ = std::move(meter); }

    template <typename Handler> void async_read_some(restinio::asio_ns::mutable_buffer buffer, Handler&& handler) {
        auto executor = restinio::asio_ns::get_associated_executor(handler, this->get_executor());
        Base::async_read_some(
            buffer, restinio::asio_ns::bind_executor(
                        executor, [this, buffer, handler = std::forward<Handler>(handler)](
                                      const restinio::asio_ns::error_code& ec, std::size_t length) mutable {
                            if (ec || !meter_ || length == 0) {
                                handler(ec, length);
                                return;
                            }
                            const auto verdict =
                                meter_->received({static_cast<const char*>(buffer.data()), length});
                            if (verdict == RequestMeter::Verdict::Go) {
                                handler(ec, length);
                                return;
                            }
                            refuse(verdict == RequestMeter::Verdict::Busy);
                            drain(std::move(handler), std::make_shared<Drain>(meter_->drainLimit()));
                        }));
    }

private:
    struct Drain {
        explicit Drain(std::size_t limit)
            : left(limit) {}
        std::size_t left;
        std::array<char, 16384> scratch;
    };

    // Reads and drops what the peer still sends of the refused request, so that closing does not
    // reset the connection and lose the reply, for a client that reads it only once it has sent
    // everything. Memory stays at one small buffer; the request deadline still ends it.
    template <typename Handler> void drain(Handler handler, std::shared_ptr<Drain> state) {
        auto executor = restinio::asio_ns::get_associated_executor(handler, this->get_executor());
        Drain& d = *state;
        Base::async_read_some(
            restinio::asio_ns::buffer(d.scratch),
            restinio::asio_ns::bind_executor(
                executor, [this, handler = std::move(handler), state = std::move(state)](
                              const restinio::asio_ns::error_code& ec, std::size_t length) mutable {
                    if (ec || length == 0 || length >= state->left) {
                        handler(restinio::asio_ns::error::connection_aborted, 0);
                        return;
                    }
                    state->left -= length;
                    drain(std::move(handler), std::move(state));
                }));
    }

    // Best effort: the reply is small and nothing else is being written, so it fits the socket's
    // buffer; a peer that does not read loses it. The sending side is closed after it.
    void refuse(bool busy) {
        static const std::string busyReply = refusal(true);
        static const std::string largeReply = refusal(false);
        const std::string& reply = busy ? busyReply : largeReply;
        restinio::asio_ns::error_code ignored;
        auto& tcp = this->lowest_layer();
        tcp.non_blocking(true, ignored);
        if constexpr (std::is_base_of_v<restinio::impl::tls_socket_t, Base>)
            restinio::asio_ns::write(this->asio_ssl_stream(), restinio::asio_ns::buffer(reply), ignored);
        else
            ::send(tcp.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        tcp.shutdown(restinio::asio_ns::ip::tcp::socket::shutdown_send, ignored);
    }

    std::shared_ptr<RequestMeter> meter_;
};

using PlainSocket = MeteredSocket<restinio::asio_ns::ip::tcp::socket>;
using TlsSocket = MeteredSocket<restinio::impl::tls_socket_t>;

} // namespace

} // namespace sorvel::server

// The acceptor hands each new socket to its IP blocker holder; this one gives the gate the socket
// itself, and never answers "deny", whose connection would never be given back to the count.
template <> struct restinio::impl::acceptor_details::ip_blocker_holder_t<sorvel::server::ConnectionGate> {
    std::shared_ptr<sorvel::server::ConnectionGate> gate;

    template <typename Settings>
    explicit ip_blocker_holder_t(const Settings& settings)
        : gate{settings.ip_blocker()} {}

    template <typename Socket>
    restinio::ip_blocker::inspection_result_t inspect_incoming(Socket& socket) const noexcept {
        auto& tcp = socket.lowest_layer();
        asio::error_code failed;
        const auto remote = tcp.remote_endpoint(failed);
        if (failed || !gate->admit(tcp.native_handle(), remote)) {
            // Read and handshake fail at once, and the connection goes the ordinary way.
            asio::error_code ignored;
            tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            return restinio::ip_blocker::inspection_result_t::allow;
        }
        if (auto meter = gate->meterFor(remote))
            socket.attach(std::move(meter));
        else {
            asio::error_code ignored;
            tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        }
        return restinio::ip_blocker::inspection_result_t::allow;
    }
};

// The metered TLS socket takes the TLS context from the settings as the library's own does.
template <typename Settings>
class restinio::socket_type_dependent_settings_t<Settings, sorvel::server::TlsSocket>
    : public restinio::socket_type_dependent_settings_t<Settings, restinio::tls_socket_t> {
protected:
    ~socket_type_dependent_settings_t() = default;

public:
    socket_type_dependent_settings_t() = default;
    socket_type_dependent_settings_t(socket_type_dependent_settings_t&&) = default;
};

template <> class restinio::impl::socket_supplier_t<sorvel::server::TlsSocket> {
protected:
    template <typename Settings>
    socket_supplier_t(Settings& settings, asio_ns::io_context& io_context)
        : context_{settings.giveaway_tls_context()}
        , io_context_{io_context} {
        while (sockets_.size() < settings.concurrent_accepts_count())
            sockets_.emplace_back(io_context_, context_);
    }
    virtual ~socket_supplier_t() = default;

    sorvel::server::TlsSocket& socket(std::size_t index) { return sockets_.at(index); }

    sorvel::server::TlsSocket move_socket(std::size_t index) {
        sorvel::server::TlsSocket fresh{io_context_, context_};
        std::swap(fresh, sockets_.at(index));
        return fresh;
    }

    auto concurrent_accept_sockets_count() const { return sockets_.size(); }

private:
    std::shared_ptr<asio_ns::ssl::context> context_;
    asio_ns::io_context& io_context_;
    std::vector<sorvel::server::TlsSocket> sockets_;
};

namespace sorvel::server {

namespace {

template <typename Base, typename Socket> struct LimitedTraits : Base {
    using ip_blocker_t = ConnectionGate;
    using connection_state_listener_t = ConnectionGate;
    using stream_socket_t = Socket;
};

using PlainTraits = LimitedTraits<restinio::default_traits_t, PlainSocket>;
using TlsTraits =
    LimitedTraits<restinio::tls_traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t>, TlsSocket>;

// True when the Accept-Encoding header lists gzip without refusing it by q=0.
bool acceptsGzip(std::string_view header) {
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos)
            end = header.size();
        std::string token(header.substr(start, end - start));
        start = end + 1;
        token.erase(0, token.find_first_not_of(" \t"));
        const auto semicolon = token.find(';');
        std::string name = token.substr(0, semicolon);
        name.erase(name.find_last_not_of(" \t") + 1);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "gzip")
            continue;
        if (semicolon == std::string::npos)
            return true;
        std::string params = token.substr(semicolon + 1);
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        return params.rfind("q=0", 0) != 0 || params.find_first_of("123456789", 3) != std::string::npos;
    }
    return false;
}

bool isLetters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Body shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

Body errorBody(ErrorCode code) {
    return shared(ApiService::errorBody(code, defaultMessage(code)));
}

// An I/O context whose queued handlers can be destroyed before the objects they refer to; its own
// destructor would destroy them only after the members declared below it had gone.
class IoContext : public restinio::asio_ns::io_context {
public:
    void dropHandlers() { shutdown(); }
};

// One reply as the handlers produce it.
struct Reply {
    restinio::http_status_line_t status = restinio::status_ok();
    Body body;
    const char* contentType = JSON_TYPE;
    bool gzipped = false;
    bool varies = false; // the body depends on Accept-Encoding
    int retryAfter = 0;  // seconds, for a 503
};

Reply apiError(restinio::http_status_line_t status, ErrorCode code) {
    return Reply{std::move(status), errorBody(code)};
}

} // namespace

class HttpFront::Impl {
public:
    virtual ~Impl() = default;
    virtual std::string bind() = 0;
    virtual bool run() = 0;
    virtual bool stop() = 0;
};

namespace {

template <typename Traits> class RestServer final : public HttpFront::Impl {
public:
    RestServer(const ServerConfig& config, ApiService& service, Storage& storage)
        : config_(config)
        , service_(service)
        , storage_(storage)
        , gate_(std::make_shared<ConnectionGate>(
              config.maxConnectionsPerAddress, config.trustedProxies, !config.tlsCert.empty(),
              std::chrono::seconds(config.requestSeconds),
              std::make_shared<RequestBudget>(config.maxRequestBytes, config.maxRequestBytesPerAddress),
              RequestMeter::Limits{config.maxBody + config.headRoom(), config.maxFileBody + config.headRoom(),
                                   "POST " + std::string(API_PREFIX) + "dataFileUpload"}))
        , workers_(config.threads, config.queueLimit) {}

    ~RestServer() override {
        workers_.stop();
        // Handlers still queued own connections, and a connection going away reports to the
        // acceptor's connection count: they must go while the server, and its acceptor, exist.
        io_.dropHandlers();
    }

    std::string bind() override {
        maxConnections_ = connectionCap();
        gate_->setCapacity(maxConnections_);
        restinio::server_settings_t<Traits> settings;
        settings.address(config_.host)
            .port(static_cast<std::uint16_t>(config_.port))
            .request_handler([this](Request req) { return handle(std::move(req)); })
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                          .max_url_size(config_.maxUrl)
                                          .max_field_name_size(config_.maxHeaderSize)
                                          .max_field_value_size(config_.maxHeaderSize)
                                          .max_field_count(config_.maxHeaderCount)
                                          .max_body_size(config_.maxFileBody))
            .read_next_http_message_timelimit(std::chrono::seconds(config_.requestSeconds))
            .write_http_response_timelimit(std::chrono::seconds(60))
            // Above the worker queue's worst case; a request still unanswered then is dropped.
            .handle_request_timeout(std::chrono::seconds(300))
            .ip_blocker(gate_)
            .connection_state_listener(gate_)
            .acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& acceptor) {
                boundPort_ = acceptor.local_endpoint().port();
                listener_ = acceptor.native_handle();
            });
        if (config_.host.find(':') != std::string::npos)
            settings.protocol(restinio::asio_ns::ip::tcp::v6());
        configureTls(settings);
        server_ = std::make_unique<restinio::http_server_t<Traits>>(restinio::external_io_context(io_),
                                                                    std::move(settings));
        try {
            server_->open_sync();
        } catch (const std::exception&) {
            throw std::runtime_error("Cannot listen on " + config_.host + ":" + std::to_string(config_.port));
        }
        return std::string(config_.tlsCert.empty() ? "http" : "https") + "://" + hostForUrl(config_.host) +
               ":" + std::to_string(boundPort_) + "/";
    }

    bool run() override {
        running_ = true;
        std::thread watchdog([this] { watch(); });
        std::vector<std::thread> extra;
        for (int i = 1; i < config_.ioThreads; ++i)
            extra.emplace_back([this] { runIo(); });
        runIo();
        for (auto& thread : extra)
            thread.join();
        {
            std::lock_guard lock(watchMutex_);
            watchEnds_ = true;
        }
        watchWake_.notify_all();
        watchdog.join();
        running_ = false;
        return !acceptorDead_;
    }

    bool stop() override {
        if (!running_)
            return false;
        if (stopping_.exchange(true))
            return true;
        // No new connections; the requests in flight are answered and written, then the I/O
        // threads end (idle keep-alive connections are simply closed).
        std::promise<void> closed;
        restinio::asio_ns::post(io_, [this, &closed] {
            try {
                server_->close_sync();
            } catch (...) {
            }
            closed.set_value();
        });
        closed.get_future().wait();
        workers_.waitIdle();
        {
            std::unique_lock lock(inFlightMutex_);
            inFlightDone_.wait_for(lock, std::chrono::seconds(10), [this] { return inFlight_ == 0; });
        }
        io_.stop();
        return true;
    }

private:
    // As many connections as asked for, but no more than the descriptor limit leaves room for: an
    // accept that fails for want of a descriptor is never tried again by the HTTP library. The soft
    // limit is raised to the hard one first. Connections over the cap are accepted and closed at
    // once, so a few descriptors beyond it are in use for a moment.
    std::size_t connectionCap() const {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return config_.maxConnections;
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised{limit.rlim_max, limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        // Storage connections (SQLite: the database, its journal and its shared memory each), the
        // listening socket, logs, and slack for the libraries.
        const std::size_t reserve = 64 + 4 * static_cast<std::size_t>(std::clamp(config_.threads, 2, 16));
        const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
        std::size_t room = descriptors > reserve ? descriptors - reserve : 0;
        // A TLS connection holds a second descriptor while its handshake is under way.
        if (!config_.tlsCert.empty())
            room /= 2;
        if (room < 16)
            throw std::runtime_error("The descriptor limit (" + std::to_string(descriptors) +
                                     ") leaves too few for connections; raise it (LimitNOFILE)");
        if (room >= config_.maxConnections)
            return config_.maxConnections;
        ServerLog::warning("--max-connections lowered to " + std::to_string(room) +
                           ": the descriptor limit is " + std::to_string(descriptors));
        return room;
    }

    // Once a second: ends overdue TLS handshakes, and checks that connections waiting to be accepted
    // are accepted while there is room for them. When they are not, the HTTP library's accept loop
    // has ended, and the server stops with a failure so that its supervisor starts it again.
    void watch() {
        constexpr int STALLED_SECONDS = 15;
        std::uint64_t lastAccepted = gate_->acceptedSoFar();
        int stalled = 0;
        std::unique_lock lock(watchMutex_);
        while (!watchWake_.wait_for(lock, std::chrono::seconds(1), [this] { return watchEnds_; })) {
            lock.unlock();
            gate_->expireHandshakes();
            const std::uint64_t accepted = gate_->acceptedSoFar();
            std::size_t busy = gate_->openConnections();
            {
                std::lock_guard inFlight(inFlightMutex_);
                busy += inFlight_;
            }
            tcp_info info{};
            socklen_t size = sizeof info;
            const bool waiting = listener_ >= 0 &&
                                 ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                                 info.tcpi_unacked > 0; // a listening socket's accept queue
            stalled = waiting && accepted == lastAccepted && busy < maxConnections_ ? stalled + 1 : 0;
            lastAccepted = accepted;
            if (stalled >= STALLED_SECONDS && !stopping_) {
                ServerLog::warning(
                    "connections are no longer accepted; stopping so that the server is restarted");
                acceptorDead_ = true;
                stop();
            }
            lock.lock();
        }
    }

    // The address the limits count: the peer, or, when the peer is a trusted
    // proxy, the nearest address in its X-Forwarded-For that is not a proxy too.
    // Entries left of that were written by the client and prove nothing.
    std::string clientAddressOf(const restinio::request_t& req) const {
        const std::string peer = req.remote_endpoint().address().to_string();
        const auto& proxies = config_.trustedProxies;
        const auto trusted = [&](const std::string& a) {
            return std::find(proxies.begin(), proxies.end(), a) != proxies.end();
        };
        if (!trusted(peer))
            return peer;
        const std::string forwarded = req.header().get_field_or("X-Forwarded-For", "");
        std::size_t end = forwarded.size();
        while (end > 0) {
            const std::size_t comma = forwarded.rfind(',', end - 1);
            const std::size_t begin = comma == std::string::npos ? 0 : comma + 1;
            std::string entry = forwarded.substr(begin, end - begin);
            entry.erase(0, entry.find_first_not_of(" \t"));
            entry.erase(entry.find_last_not_of(" \t") + 1);
            asio::error_code invalid;
            const auto address = asio::ip::make_address(entry, invalid);
            if (invalid)
                return peer;
            if (!trusted(address.to_string()))
                return address.to_string();
            if (comma == std::string::npos)
                break;
            end = comma;
        }
        return peer;
    }

    void runIo() {
        while (true) {
            try {
                io_.run();
                return;
            } catch (const std::exception& error) {
                ServerLog::warning(std::string("I/O error: ") + error.what());
            }
        }
    }

    void configureTls(restinio::server_settings_t<Traits>& settings);

    // Holds one unit of "requests in flight", and the request's bytes against the budget, until its
    // reply is written or dropped.
    std::shared_ptr<void> ticket(std::shared_ptr<void> bytes) {
        {
            std::lock_guard lock(inFlightMutex_);
            ++inFlight_;
        }
        return std::shared_ptr<void>(nullptr, [this, bytes = std::move(bytes)](void*) {
            std::lock_guard lock(inFlightMutex_);
            if (--inFlight_ == 0)
                inFlightDone_.notify_all();
        });
    }

    void send(const Request& req, Reply reply, bool keepAlive, std::shared_ptr<void> held) {
        const unsigned status = reply.status.status_code().raw_code();
        if (status >= 400) {
            // Only the method, the path (never the query) and the status reach the log.
            ServerLog::info(std::string(req->header().method().c_str()) + " " +
                            decodeComponent(req->header().path(), false) + " " + std::to_string(status) +
                            " from " + req->remote_endpoint().address().to_string());
        }
        auto response = req->create_response(reply.status);
        response.append_header(restinio::http_field::content_type, reply.contentType);
        if (reply.gzipped)
            response.append_header(restinio::http_field::content_encoding, "gzip");
        if (reply.varies)
            response.append_header(restinio::http_field::vary, "Accept-Encoding");
        if (reply.retryAfter > 0)
            response.append_header(restinio::http_field::retry_after, std::to_string(reply.retryAfter));
        if (keepAlive)
            response.connection_keep_alive();
        else
            response.connection_close();
        response.set_body(restinio::writable_item_t(std::move(reply.body)));
        response.done([held = std::move(held)](const auto&) {});
    }

    restinio::request_handling_status_t handle(Request req) {
        auto held = ticket(gate_->handOver(req->remote_endpoint()));
        const auto& header = req->header();
        const bool keepAlive = header.should_keep_alive() &&
                               gate_->countRequest(req->connection_id()) < config_.keepAliveRequests;
        const std::string decodedPath = decodeComponent(header.path(), false);
        const std::string_view path = decodedPath;
        const auto method = header.method();

        if (path == "/healthz" && method == restinio::http_method_get()) {
            send(req, Reply{restinio::status_ok(), shared("ok\n"), "text/plain"}, keepAlive, std::move(held));
            return restinio::request_handling_status_t::accepted;
        }
        if (path.substr(0, UPLOAD_PREFIX.size()) == UPLOAD_PREFIX && method == restinio::http_method_get())
            return dispatch(
                req, keepAlive, std::move(held), "files " + decodedPath.substr(UPLOAD_PREFIX.size(), 36),
                true,
                [this, req, rest = decodedPath.substr(UPLOAD_PREFIX.size())] { return download(rest); });
        if (path.substr(0, API_PREFIX.size()) != API_PREFIX) {
            send(req, apiError(restinio::status_not_found(), ErrorCode::UnknownRequest), keepAlive,
                 std::move(held));
            return restinio::request_handling_status_t::accepted;
        }

        ApiRequest request;
        request.operation = std::string(path.substr(API_PREFIX.size()));
        const bool post = method == restinio::http_method_post();
        if ((!post && method != restinio::http_method_get()) || !isLetters(request.operation) ||
            !ApiService::isOperation(request.operation, post)) {
            send(req, apiError(restinio::status_not_found(), ErrorCode::UnknownRequest), keepAlive,
                 std::move(held));
            return restinio::request_handling_status_t::accepted;
        }
        if (post && request.operation != "dataFileUpload" && req->body().size() > config_.maxBody) {
            send(req, apiError(restinio::status_payload_too_large(), ErrorCode::TooLarge), keepAlive,
                 std::move(held));
            return restinio::request_handling_status_t::accepted;
        }
        request.clientAddress = clientAddressOf(*req);
        std::size_t signs = 0;
        header.for_each_field([&](const restinio::http_header_field_t& field) {
            if (restinio::impl::is_equal_caseless(field.name(), "SIGN")) {
                ++signs;
                request.sign = field.value();
            }
        });
        if (signs != 1)
            request.sign.reset();
        if (post && req->body().size() > LARGE_FORM_BYTES) {
            // A large form is read on a worker, in its client address's turn, and then waits for its
            // account's turn like any other request.
            const std::string lane = "address " + request.clientAddress;
            const bool posted = workers_.tryPost(
                lane, true, [this, req, keepAlive, held, request = std::move(request)]() mutable {
                    if (!readForm(*req, request)) {
                        send(req, apiError(restinio::status_ok(), ErrorCode::BadRequest), keepAlive,
                             std::move(held));
                        return;
                    }
                    serve(req, keepAlive, std::move(held), std::move(request));
                });
            if (!posted)
                sendBusy(req, std::move(held));
            return restinio::request_handling_status_t::accepted;
        }
        if (post) {
            if (!readForm(*req, request)) {
                send(req, apiError(restinio::status_ok(), ErrorCode::BadRequest), keepAlive, std::move(held));
                return restinio::request_handling_status_t::accepted;
            }
            return serve(req, keepAlive, std::move(held), std::move(request));
        }
        if (!readQuery(*req, request)) {
            send(req, apiError(restinio::status_ok(), ErrorCode::BadRequest), keepAlive, std::move(held));
            return restinio::request_handling_status_t::accepted;
        }
        request.acceptsGzip =
            acceptsGzip(header.get_field_or(restinio::http_field::accept_encoding, std::string()));
        return serve(req, keepAlive, std::move(held), std::move(request));
    }

    // Hands a request whose fields are read to the service, in its account's turn.
    restinio::request_handling_status_t serve(const Request& req, bool keepAlive, std::shared_ptr<void> held,
                                              ApiRequest request) {
        // Jobs queue per account: the address as the service compares it.
        std::string lane;
        for (const auto& [name, value] : request.fields) {
            if (name == "email")
                lane = Credentials::emailKey(value).value_or(value);
        }
        const bool heavy = request.operation == "data" || request.operation == "dataClassUpload" ||
                           request.operation == "dataItemUpload" || request.operation == "dataFileUpload" ||
                           request.operation == "userUpgradeBegin" ||
                           request.operation == "userUpgradeCommit";
        return dispatch(
            req, keepAlive, std::move(held), "account " + lane, heavy, [this, request = std::move(request)] {
                const ApiReply answer = service_.handle(request);
                Reply reply{answer.busy ? restinio::status_service_unavailable() : restinio::status_ok(),
                            answer.body};
                if (answer.busy)
                    reply.retryAfter = 1;
                reply.gzipped = answer.gzipped;
                reply.varies = request.operation == "dataBase";
                return reply;
            });
    }

    void sendBusy(const Request& req, std::shared_ptr<void> held) {
        Reply busy = apiError(restinio::status_service_unavailable(), ErrorCode::Busy);
        busy.retryAfter = 1;
        send(req, std::move(busy), false, std::move(held));
    }

    template <typename Job>
    restinio::request_handling_status_t dispatch(const Request& req, bool keepAlive,
                                                 std::shared_ptr<void> held, const std::string& lane,
                                                 bool heavy, Job job) {
        const bool posted =
            workers_.tryPost(lane, heavy, [this, req, keepAlive, held, job = std::move(job)]() mutable {
                Reply reply;
                try {
                    reply = job();
                } catch (const std::exception& error) {
                    ServerLog::warning(std::string(req->header().path()) + " failed: " + error.what());
                    reply = apiError(restinio::status_internal_server_error(), ErrorCode::Internal);
                }
                const bool large =
                    req->body().size() > TRIM_AFTER_BYTES || reply.body->size() > TRIM_AFTER_BYTES;
                send(req, std::move(reply), keepAlive, std::move(held));
                if (large)
                    ::malloc_trim(0);
            });
        if (!posted)
            sendBusy(req, std::move(held));
        return restinio::request_handling_status_t::accepted;
    }

    static bool readQuery(const restinio::request_t& req, ApiRequest& request) {
        auto fields = parseQuery(req.header().query());
        if (!fields)
            return false;
        request.fields = std::move(*fields);
        return true;
    }

    // A multipart form: named fields, and at most one file part.
    static bool readForm(const restinio::request_t& req, ApiRequest& request) {
        const auto contentType = req.header().opt_value_of(restinio::http_field::content_type);
        auto input = parseForm(contentType ? std::optional<std::string_view>(*contentType) : std::nullopt,
                               req.body(), request.operation == "dataFileUpload");
        if (!input)
            return false;
        request.fields = std::move(input->fields);
        request.file = std::move(input->file);
        return true;
    }

    Reply download(std::string_view rest) {
        const auto slash = rest.find('/');
        const std::string userGuid(rest.substr(0, slash));
        const std::string name(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
        Reply notFound{restinio::status_not_found(), shared("Not found\n"), "text/plain"};
        // Only well-formed names reach the store; everything else is simply not there.
        if (slash == std::string_view::npos || !protocol::isGuid(userGuid) ||
            !protocol::parseAttachmentFileName(name))
            return notFound;
        auto content = storage_.getFile(userGuid, name);
        if (!content)
            return notFound;
        return Reply{restinio::status_ok(), shared(std::move(*content)), "application/octet-stream"};
    }

    const ServerConfig& config_;
    ApiService& service_;
    Storage& storage_;
    std::shared_ptr<ConnectionGate> gate_;
    WorkerPool workers_;
    IoContext io_;
    // Keeps the I/O threads running once the last connection has gone, until stop() has finished
    // with this object: run() returning lets the owner destroy it.
    restinio::asio_ns::executor_work_guard<restinio::asio_ns::io_context::executor_type> keepRunning_{
        io_.get_executor()};
    std::unique_ptr<restinio::http_server_t<Traits>> server_;
    std::uint16_t boundPort_ = 0;
    int listener_ = -1;
    std::size_t maxConnections_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> acceptorDead_{false};
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool watchEnds_ = false;
    std::mutex inFlightMutex_;
    std::condition_variable inFlightDone_;
    std::size_t inFlight_ = 0;
};

template <> void RestServer<PlainTraits>::configureTls(restinio::server_settings_t<PlainTraits>&) {}

template <> void RestServer<TlsTraits>::configureTls(restinio::server_settings_t<TlsTraits>& settings) {
    namespace ssl = restinio::asio_ns::ssl;
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1)
        throw std::runtime_error("The TLS cipher suites cannot be set");
    try {
        context.use_certificate_chain_file(config_.tlsCert);
        context.use_private_key_file(config_.tlsKey, ssl::context::pem);
    } catch (const std::exception&) {
        throw std::runtime_error("The TLS certificate or key cannot be used");
    }
    settings.tls_context(std::move(context));
}

} // namespace

HttpFront::HttpFront(const ServerConfig& config, ApiService& service, Storage& storage) {
    if (!config.tlsCert.empty())
        impl_ = std::make_unique<RestServer<TlsTraits>>(config, service, storage);
    else
        impl_ = std::make_unique<RestServer<PlainTraits>>(config, service, storage);
}

HttpFront::~HttpFront() = default;

std::string HttpFront::bind() {
    return impl_->bind();
}

bool HttpFront::run() {
    return impl_->run();
}

bool HttpFront::stop() {
    return impl_->stop();
}

} // namespace sorvel::server
