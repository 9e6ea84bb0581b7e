#pragma once

#include "server/ApiService.h"
#include "server/ServerConfig.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace sorvel::server {

// The HTTP(S) side: routes, transports (query or multipart form), limits, and the file downloads.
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

private:
    void installRoutes();

    const ServerConfig& config_;
    ApiService& service_;
    Storage& storage_;
    std::unique_ptr<httplib::Server> server_;
};

} // namespace sorvel::server
