#pragma once

#include "ApiClient.h"
#include "SessionPrefs.h"

#include <memory>

namespace sorvel::test {

// A network that is always there, so requests are never held back.
class AlwaysOnline : public service::Reachability {
public:
    bool hasConnection() override { return true; }
};

// Points the service client at a test service, online, with the credential
// store off (no keyring in tests; the token stays in memory).
inline void pointClientAt(const QString& baseUrl, const QByteArray& secret) {
    service::ServiceConfig config;
    config.serviceBaseUrl = QUrl(baseUrl);
    config.signingSecret = secret;
    service::ApiClient::instance().setConfig(config);
    service::ApiClient::instance().setReachability(std::make_shared<AlwaysOnline>());
    service::SessionPrefs::setCredentialStoreEnabled(false);
}

} // namespace sorvel::test
