#pragma once

#include "Reachability.h"
#include "ServiceConfig.h"

#include <QObject>
#include <QUrl>

#include <QCoroTask>

#include "protocol/Envelope.h"
#include "protocol/Signing.h"

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace sorvel::service {

using protocol::ApiResponse;
using protocol::Fields;
using protocol::Json;
using protocol::readEnvelope;

// The outcome of one service request.
struct ApiResult {
    bool ok = false;
    // 200 answered, 0 download completed, otherwise a failure code (-2 ... -7; -8 a reply larger than
    // the request allows, cut off).
    int code = 0;
    // The decoded reply body when answered (discarded when it was not JSON).
    Json body;
    // On failure: the text that was shown to the user.
    QString text;
};

// The only way the program talks to the service: signs, checks reachability,
// classifies replies and reports every transport failure once as ServiceError.
class ApiClient : public QObject {
    Q_OBJECT
public:
    static ApiClient& instance();

    static constexpr int kTransferTimeoutMs = 30000;
    // A request answered "busy" (HTTP 503) is sent again this often, after a
    // short wait, before the failure is reported.
    static constexpr int kBusyRetries = 3;

    const ServiceConfig& config();
    void setConfig(const ServiceConfig& config);
    void setReachability(std::shared_ptr<Reachability> source);

    // Whether a failure is reported to the user (a ServiceError) or only
    // returned, for requests the service may not know.
    enum class Failures { Report, Quiet };
    // A failure code that means the service was not reached (no network, timeout, no answer,
    // refused or reset), as opposed to an answer from it.
    static bool isUnreachable(int code) { return code == -2 || code == -3 || code == -7; }

    // Adds "ts", signs and sends; GET with the fields in the query, or a
    // multipart form when asForm.
    QCoro::Task<ApiResult> sendRequest(QString path, Fields fields, bool asForm = false,
                                       Failures failures = Failures::Report);
    // Unsigned multipart upload of fields plus the file named by "file" in
    // `folder`, sent last as part "f".
    QCoro::Task<ApiResult> sendFileUpload(QUrl url, Fields fields, QString folder);
    // Plain GET whose body is streamed into targetPath (folders created).
    QCoro::Task<ApiResult> downloadFile(QUrl url, QString targetPath);

private:
    ApiClient() = default;
    QNetworkAccessManager& serviceClient();
    QNetworkAccessManager& downloadClient();
    bool reachable();
    void prepare(QNetworkRequest& request);
    ApiResult classify(QNetworkReply* reply, Failures failures = Failures::Report);
    ApiResult fail(int code, const QString& description, Failures failures = Failures::Report);
    ApiResult failReply(QNetworkReply* reply, const QUrl& url, Failures failures = Failures::Report);

    std::optional<ServiceConfig> config_;
    std::shared_ptr<Reachability> reachability_;
    QNetworkAccessManager* service_ = nullptr;
    QNetworkAccessManager* download_ = nullptr;
};

} // namespace sorvel::service
