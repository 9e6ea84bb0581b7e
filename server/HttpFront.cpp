#include "server/HttpFront.h"

#include "protocol/WireObjects.h"
#include "server/ServerLog.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace sorvel::server {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

void reply(httplib::Response& res, const std::string& body) {
    res.status = 200;
    res.set_content(body, JSON_TYPE);
}

// Streams a shared body (a cached manifest) without copying it.
void reply(httplib::Response& res, const ApiReply& answer) {
    res.status = 200;
    if (answer.gzipped)
        res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Accept-Encoding");
    const auto body = answer.body;
    const size_t size = body->size();
    res.set_content_provider(size, JSON_TYPE, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
    });
}

// True when the Accept-Encoding header lists gzip without refusing it by q=0.
bool acceptsGzip(const httplib::Request& req) {
    const std::string header = req.get_header_value("Accept-Encoding");
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos)
            end = header.size();
        std::string token = header.substr(start, end - start);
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

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

HttpFront::HttpFront(const ServerConfig& config, ApiService& service, Storage& storage)
    : config_(config)
    , service_(service)
    , storage_(storage) {
    if (!config.tlsCert.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(config.tlsCert.c_str(), config.tlsKey.c_str());
        if (!tls->is_valid())
            throw std::runtime_error("The TLS certificate or key cannot be used");
        server_ = std::move(tls);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    const int threads = config.threads;
    server_->new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<size_t>(threads));
    };
    server_->set_payload_max_length(config.maxBody);
    server_->set_keep_alive_timeout(config.keepAliveSeconds);
    server_->set_keep_alive_max_count(100000);
    // Headers and body leave in separate writes; without this, small replies wait for a delayed ACK.
    server_->set_tcp_nodelay(true);
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(30, 0);
    installRoutes();
}

HttpFront::~HttpFront() = default;

void HttpFront::installRoutes() {
    httplib::Server& svr = *server_;

    svr.Get("/healthz",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });

    svr.Get(R"(/v2/api/apps/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
        ApiRequest request;
        request.operation = req.matches[1];
        if (!ApiService::isOperation(request.operation, false)) {
            res.status = 404;
            return;
        }
        request.clientAddress = req.remote_addr;
        if (req.get_header_value_count("SIGN") == 1)
            request.sign = req.get_header_value("SIGN");
        for (auto it = req.params.begin(); it != req.params.end(); ++it) {
            // The same name twice would let the signed value differ from the one acted on.
            if (std::next(it) != req.params.end() && std::next(it)->first == it->first)
                return reply(
                    res, ApiService::errorBody(ErrorCode::BadRequest, defaultMessage(ErrorCode::BadRequest)));
            request.fields.emplace_back(it->first, it->second);
        }
        request.acceptsGzip = acceptsGzip(req);
        reply(res, service_.handle(request));
    });

    svr.Post(R"(/v2/api/apps/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
        ApiRequest request;
        request.operation = req.matches[1];
        if (!ApiService::isOperation(request.operation, true)) {
            res.status = 404;
            return;
        }
        const auto bad = [&] {
            reply(res, ApiService::errorBody(ErrorCode::BadRequest, defaultMessage(ErrorCode::BadRequest)));
        };
        if (!req.is_multipart_form_data())
            return bad();
        request.clientAddress = req.remote_addr;
        if (req.get_header_value_count("SIGN") == 1)
            request.sign = req.get_header_value("SIGN");
        const bool fileUpload = request.operation == "dataFileUpload";
        for (auto it = req.files.begin(); it != req.files.end(); ++it) {
            const auto& part = it->second;
            if (std::next(it) != req.files.end() && std::next(it)->first == it->first)
                return bad();
            if ((fileUpload && part.name == "f") || !part.filename.empty()) {
                if (request.file)
                    return bad();
                request.file = FilePart{part.name, part.filename, part.content};
            } else {
                request.fields.emplace_back(part.name, part.content);
            }
        }
        reply(res, service_.handle(request));
    });

    svr.Get(R"(/upload/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string userGuid = req.matches[1];
        const std::string name = req.matches[2];
        // Only well-formed names reach the store; everything else is simply not there.
        if (!protocol::isGuid(userGuid) || !protocol::parseAttachmentFileName(name)) {
            res.status = 404;
            return;
        }
        auto content = storage_.getFile(userGuid, name);
        if (!content) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(*content), "application/octet-stream");
    });

    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        ErrorCode code = ErrorCode::BadRequest;
        if (res.status == 404)
            code = ErrorCode::UnknownRequest;
        else if (res.status == 413)
            code = ErrorCode::TooLarge;
        else if (res.status >= 500)
            code = ErrorCode::Internal;
        if (req.path.rfind("/upload/", 0) == 0 && res.status == 404)
            res.set_content("Not found\n", "text/plain");
        else
            res.set_content(ApiService::errorBody(code, defaultMessage(code)), JSON_TYPE);
    });

    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        ServerLog::warning(req.method + " " + req.path + " failed: " + what);
        res.status = 500;
        res.set_content(ApiService::errorBody(ErrorCode::Internal, defaultMessage(ErrorCode::Internal)),
                        JSON_TYPE);
    });

    // Only the method, the path (never the query) and the status reach the log.
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        if (res.status >= 400)
            ServerLog::info(req.method + " " + req.path + " " + std::to_string(res.status) + " from " +
                            req.remote_addr);
    });
}

std::string HttpFront::bind() {
    int port = config_.port;
    if (port == 0) {
        port = server_->bind_to_any_port(config_.host);
        if (port < 0)
            throw std::runtime_error("Cannot listen on " + config_.host);
    } else if (!server_->bind_to_port(config_.host, port)) {
        throw std::runtime_error("Cannot listen on " + config_.host + ":" + std::to_string(port));
    }
    return std::string(config_.tlsCert.empty() ? "http" : "https") + "://" + hostForUrl(config_.host) + ":" +
           std::to_string(port) + "/";
}

bool HttpFront::run() {
    return server_->listen_after_bind();
}

bool HttpFront::stop() {
    if (!server_->is_running())
        return false;
    server_->stop();
    return true;
}

} // namespace sorvel::server
