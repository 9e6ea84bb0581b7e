#pragma once

#include "server/ApiService.h"
#include "server/ServerConfig.h"

#include <memory>
#include <string>

namespace sorvel::server {

// The HTTP(S) side: routes, transports (query or multipart form), limits, and the file downloads.
// Sockets are served asynchronously by a few I/O threads that enforce the limits while a request
// arrives; the operations themselves run on a bounded worker pool.
class HttpFront {
public:
    HttpFront(const ServerConfig& config, ApiService& service, Storage& storage);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds the listening socket; returns "http(s)://HOST:PORT/". Throws when the address is taken.
    std::string bind();
    // Serves until stop(); false when the server could not run.
    bool run();
    // Finishes the requests in flight and makes run() return; false when run() has not started yet.
    bool stop();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sorvel::server
