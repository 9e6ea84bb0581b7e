#include "ApiClient.h"

#include "protocol/JsonText.h"

#include "AppEvents.h"
#include "Translations.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace sorvel::service {

namespace {

QString failureKey(int code) {
    switch (code) {
    case -2:
        return QStringLiteral("network_timeout");
    case -3:
        return QStringLiteral("response_null");
    case -4:
        return QStringLiteral("response_error");
    case -5:
        return QStringLiteral("network_other_error");
    default:
        return {};
    }
}

// The largest reply the contract allows for a request: a few kilobytes for the account operations,
// the whole account for a manifest, and for a row download a generous allowance per row asked for.
// A service that sends more is cut off: a hostile one cannot fill this computer's memory.
constexpr qint64 SMALL_REPLY_BYTES = 256 << 10;
constexpr qint64 MANIFEST_REPLY_BYTES = 64LL << 20;
constexpr qint64 BYTES_PER_ROW = 1LL << 20;
constexpr qint64 ROWS_REPLY_BYTES = 512LL << 20;
// An attachment file: above the service's own file limit.
constexpr qint64 FILE_BYTES = 64LL << 20;
// The failure code of a reply cut off at its cap; its text is shown as it is.
constexpr int REPLY_TOO_LARGE = -8;

qint64 replyCap(const QString& path, const Fields& fields) {
    if (path.endsWith(QLatin1String("/dataBase")))
        return MANIFEST_REPLY_BYTES;
    if (!path.endsWith(QLatin1String("/data")))
        return SMALL_REPLY_BYTES;
    qint64 rows = 0;
    for (const auto& [key, value] : fields) {
        if ((key == "classes" || key == "items") && !value.empty())
            rows += 1 + static_cast<qint64>(std::count(value.begin(), value.end(), ','));
    }
    return std::min(ROWS_REPLY_BYTES, SMALL_REPLY_BYTES + rows * BYTES_PER_ROW);
}

// Aborts the reply once it holds more than `cap` bytes; true then in *cut.
void capReply(QNetworkReply* reply, qint64 cap, std::shared_ptr<bool> cut) {
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, cut] {
        if (reply->bytesAvailable() > cap && !*cut) {
            *cut = true;
            reply->abort();
        }
    });
}

QString tooLargeText(qint64 cap) {
    return QStringLiteral("The service sent more than the %1 MiB this request allows; it was not read.")
        .arg(QString::number(static_cast<double>(cap) / (1 << 20), 'f', cap < (1 << 20) ? 2 : 0));
}

QHttpPart textPart(const std::string& name, const std::string& value) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(QString::fromStdString(name)));
    part.setBody(QByteArray::fromStdString(value));
    return part;
}

std::optional<std::string> fieldValue(const Fields& fields, std::string_view key) {
    for (const auto& [k, v] : fields)
        if (k == key)
            return v;
    return std::nullopt;
}

int httpStatus(QNetworkReply* reply) {
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
}

// How long to wait before sending a request again that the service answered
// "busy" (HTTP 503: another upload of the account under way, or every worker
// taken; nothing was written), or nothing when it has been tried often enough.
// The waits grow and are spread a little, so that computers refused together
// do not come back together; the service's Retry-After caps them.
std::optional<std::chrono::milliseconds> busyWait(QNetworkReply* reply, int attempt) {
    if (httpStatus(reply) != 503 || attempt >= ApiClient::kBusyRetries)
        return std::nullopt;
    qint64 ms = 150LL * (attempt + 1) + QRandomGenerator::global()->bounded(100);
    bool numeric = false;
    const qint64 retryAfter = reply->rawHeader("Retry-After").trimmed().toLongLong(&numeric);
    if (numeric && retryAfter >= 0)
        ms = std::min(ms, retryAfter * 1000);
    return std::chrono::milliseconds(ms);
}
} // namespace

ApiClient& ApiClient::instance() {
    static auto* client = new ApiClient;
    return *client;
}

const ServiceConfig& ApiClient::config() {
    if (!config_)
        config_ = ServiceConfig::load();
    return *config_;
}

void ApiClient::setConfig(const ServiceConfig& config) {
    config_ = config;
}

void ApiClient::setReachability(std::shared_ptr<Reachability> source) {
    reachability_ = std::move(source);
}

bool ApiClient::reachable() {
    if (!reachability_)
        reachability_ = std::make_shared<PlatformReachability>();
    return reachability_->hasConnection();
}

QNetworkAccessManager& ApiClient::serviceClient() {
    if (!service_)
        service_ = new QNetworkAccessManager(this);
    return *service_;
}

QNetworkAccessManager& ApiClient::downloadClient() {
    if (!download_)
        download_ = new QNetworkAccessManager(this);
    return *download_;
}

void ApiClient::prepare(QNetworkRequest& request) {
    request.setTransferTimeout(kTransferTimeoutMs);
    const QString caFile = config().caCertificateFile;
    if (!caFile.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(caFile));
        request.setSslConfiguration(tls);
    }
}

ApiResult ApiClient::fail(int code, const QString& description, Failures failures) {
    const QString key = failureKey(code);
    const QString text = key.isEmpty() ? description : app::tr(key);
    if (failures == Failures::Report)
        app::AppEvents::instance().fireServiceError(code, text);
    ApiResult result;
    result.ok = false;
    result.code = code;
    result.text = text;
    return result;
}

ApiResult ApiClient::failReply(QNetworkReply* reply, const QUrl& url, Failures failures) {
    const int status = httpStatus(reply);
    int code = (status != 0 && (status < 200 || status > 299)) ? -4 : -5;
    if (status == 0)
        code = -3;
    // The client's description may quote the URL; its query can hold a
    // password digest or a token, which must never be shown or logged.
    QString description = reply->errorString();
    description.replace(url.toString(), url.toString(QUrl::RemoveQuery));
    description.replace(url.toString(QUrl::FullyEncoded), url.toString(QUrl::RemoveQuery));
    if (description.contains(QLatin1String("Connection refused")) ||
        description.contains(QLatin1String("Connection reset")))
        code = -7;
    return fail(code, description, failures);
}

ApiResult ApiClient::classify(QNetworkReply* reply, Failures failures) {
    const int status = httpStatus(reply);
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299)
        return failReply(reply, reply->request().url(), failures);
    ApiResult result;
    // A hostile service must not be able to nest its reply deep enough to exhaust the stack.
    result.body = protocol::parseJsonOrDiscarded(reply->readAll().toStdString());
    int contentTypes = 0;
    for (const auto& header : reply->rawHeaderPairs())
        if (header.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            ++contentTypes;
    result.ok = contentTypes <= 1;
    result.code = result.ok ? 200 : status;
    return result;
}

QCoro::Task<ApiResult> ApiClient::sendRequest(QString path, Fields fields, bool asForm, Failures failures) {
    const ServiceConfig& cfg = config();
    if (const QString problem = cfg.problem(); !problem.isEmpty())
        co_return fail(-6, problem, failures);

    protocol::addTimestamp(fields);
    const std::string sign = protocol::signFields(fields, cfg.signingSecret.toStdString());
    QUrl url(cfg.serviceBaseUrl.toString() + path);
    if (!asForm)
        url.setQuery(QString::fromStdString(protocol::encodeQuery(fields)), QUrl::StrictMode);

    if (!reachable())
        co_return fail(-2, QStringLiteral("no network connection"), failures);

    QNetworkRequest request(url);
    prepare(request);
    request.setRawHeader("SIGN", QByteArray::fromStdString(sign));
    if (!asForm)
        request.setRawHeader("Content-Type", QByteArray(protocol::REQUEST_CONTENT_TYPE.data(),
                                                        qsizetype(protocol::REQUEST_CONTENT_TYPE.size())));
    const qint64 cap = replyCap(path, fields);
    for (int attempt = 0;; ++attempt) {
        QNetworkReply* reply = nullptr;
        if (asForm) {
            auto* body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
            for (const auto& [key, value] : fields)
                body->append(textPart(key, value));
            reply = serviceClient().post(request, body);
            body->setParent(reply);
        } else {
            reply = serviceClient().get(request);
        }
        const auto cut = std::make_shared<bool>(false);
        capReply(reply, cap, cut);
        co_await reply;
        reply->deleteLater();
        if (*cut)
            co_return fail(REPLY_TOO_LARGE, tooLargeText(cap), failures);
        if (const auto wait = busyWait(reply, attempt)) {
            co_await QCoro::sleepFor(*wait);
            continue;
        }
        co_return classify(reply, failures);
    }
}

QCoro::Task<ApiResult> ApiClient::sendFileUpload(QUrl url, Fields fields, QString folder) {
    const std::optional<std::string> fileField = fieldValue(fields, "file");
    const QString name = fileField ? QString::fromStdString(*fileField) : QString();
    // Only a plain file name inside the user's folder may be sent.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name == QLatin1String(".") || name == QLatin1String(".."))
        throw std::invalid_argument("file upload needs a plain file name");

    if (!reachable())
        co_return fail(-2, QStringLiteral("no network connection"));

    QNetworkRequest request(url);
    prepare(request);
    for (int attempt = 0;; ++attempt) {
        auto* file = new QFile(QDir(folder).filePath(name));
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            throw std::runtime_error("The attachment file to upload cannot be read.");
        }
        auto* body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto& [key, value] : fields)
            body->append(textPart(key, value));
        QHttpPart filePart;
        filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"f\"; filename=\"%1\"").arg(name));
        filePart.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        filePart.setBodyDevice(file);
        file->setParent(body);
        body->append(filePart);

        QNetworkReply* reply = serviceClient().post(request, body);
        body->setParent(reply);
        co_await reply;
        reply->deleteLater();
        if (const auto wait = busyWait(reply, attempt)) {
            co_await QCoro::sleepFor(*wait);
            continue;
        }
        co_return classify(reply);
    }
}

QCoro::Task<ApiResult> ApiClient::downloadFile(QUrl url, QString targetPath) {
    QDir().mkpath(QFileInfo(targetPath).absolutePath());
    // Written beside the target and renamed on completion, so a broken
    // transfer never leaves a half file where a whole one is expected.
    QSaveFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly))
        co_return fail(-5, file.errorString());

    QNetworkRequest request(url);
    prepare(request);
    QNetworkReply* reply = downloadClient().get(request);
    // Written as it arrives, never held whole; cut off past the file limit.
    qint64 written = 0;
    bool cut = false;
    connect(reply, &QNetworkReply::readyRead, reply, [reply, &file, &written, &cut] {
        const QByteArray chunk = reply->readAll();
        written += chunk.size();
        if (written > FILE_BYTES) {
            cut = true;
            reply->abort();
            return;
        }
        file.write(chunk);
    });
    co_await reply;
    QObject::disconnect(reply, &QNetworkReply::readyRead, nullptr, nullptr);
    reply->deleteLater();
    if (cut) {
        file.cancelWriting();
        co_return fail(REPLY_TOO_LARGE, tooLargeText(FILE_BYTES));
    }
    const int status = httpStatus(reply);
    if (reply->error() != QNetworkReply::NoError || (status != 0 && (status < 200 || status > 299))) {
        file.cancelWriting();
        co_return failReply(reply, url);
    }
    const QByteArray rest = reply->readAll();
    if (written + rest.size() > FILE_BYTES) {
        file.cancelWriting();
        co_return fail(REPLY_TOO_LARGE, tooLargeText(FILE_BYTES));
    }
    file.write(rest);
    if (!file.commit())
        co_return fail(-5, file.errorString());
    ApiResult result;
    result.ok = true;
    result.code = 0;
    result.body = 1;
    co_return result;
}

} // namespace sorvel::service
