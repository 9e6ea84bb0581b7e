#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorvel::server {

// The bytes of requests read off connections and not yet answered, in all and per client address.
// A request is held in memory whole before any check can look at it, so these caps are what keep
// clients without credentials from filling the server's memory.
class RequestBudget {
public:
    RequestBudget(std::size_t total, std::size_t perAddress)
        : total_(total)
        , perAddress_(perAddress) {}

    // Counts n more bytes for address; false, with nothing counted, when that would pass a cap.
    // An address that is not capped (a trusted proxy) counts against the total only.
    bool take(const std::string& address, bool capped, std::size_t n);
    void give(const std::string& address, bool capped, std::size_t n) noexcept;

    std::size_t held() const;

private:
    const std::size_t total_;
    const std::size_t perAddress_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::unordered_map<std::string, std::size_t> byAddress_;
};

// One connection's request as it is read: what it may grow to, which depends on its request line,
// and the bytes it holds against the budget. Used from its connection's I/O turn only; the hold it
// hands over may be dropped anywhere.
class RequestMeter {
public:
    struct Limits {
        std::size_t request = 0; // any request, its head included
        std::size_t upload = 0;  // a request whose line is uploadLine
        std::string uploadLine;  // "POST /path"
    };
    enum class Verdict { Go, TooLarge, Busy };

    RequestMeter(std::shared_ptr<RequestBudget> budget, std::string address, bool capped, Limits limits)
        : budget_(std::move(budget))
        , address_(std::move(address))
        , capped_(capped)
        , limits_(std::move(limits)) {}
    ~RequestMeter();

    RequestMeter(const RequestMeter&) = delete;
    RequestMeter& operator=(const RequestMeter&) = delete;

    // Bytes just read from the connection; anything but Go means the request is to be refused and
    // the connection closed.
    Verdict received(std::string_view bytes);

    // The request read so far has reached its handler: its bytes stay counted until the returned
    // hold is dropped, and the next bytes read start the next request.
    std::shared_ptr<void> handOver();

    // The most a refused request may still send, to be read and dropped, before the connection is
    // reset instead.
    std::size_t drainLimit() const { return limits_.upload; }

private:
    std::size_t limit() const;

    std::shared_ptr<RequestBudget> budget_;
    const std::string address_;
    const bool capped_;
    const Limits limits_;
    std::size_t held_ = 0;
    // The start of the request line, kept until it tells whether this is an upload.
    std::string line_;
    enum class Kind { Unknown, Upload, Other } kind_ = Kind::Unknown;
};

} // namespace sorvel::server
