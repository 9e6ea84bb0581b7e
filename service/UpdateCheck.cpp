#include "UpdateCheck.h"

#include "ApiClient.h"
#include "DeviceIdentity.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

namespace sorvel::service {

namespace {
Q_LOGGING_CATEGORY(lcUpdate, "sorvel.service")

std::optional<double> decimalNumber(const QString& text) {
    static const QRegularExpression shape(QStringLiteral(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)"));
    const QString trimmed = text.trimmed();
    if (!shape.match(trimmed).hasMatch())
        return std::nullopt;
    return trimmed.toDouble();
}

// Reads one member; a value of another type throws and so ends the check.
template <typename T> std::optional<T> member(const Json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null())
        return std::nullopt;
    if constexpr (std::is_same_v<T, QString>) {
        if (!it->is_string())
            throw std::runtime_error(std::string("versionInfo: ") + key + " is not a string");
        return QString::fromStdString(it->get<std::string>());
    } else {
        if (!it->is_number_integer())
            throw std::runtime_error(std::string("versionInfo: ") + key + " is not an integer");
        return it->get<qint64>();
    }
}
} // namespace

bool UpdateCheck::isNewer(const QString& version, const QString& own) {
    const auto theirs = decimalNumber(version);
    const auto ours = decimalNumber(own);
    return theirs && ours && *theirs > *ours;
}

bool UpdateCheck::isWebUrl(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && !parsed.host().isEmpty() &&
           (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

QCoro::Task<std::optional<app::VersionInfo>> UpdateCheck::checkForUpdate() {
    const DeviceIdentity& device = DeviceIdentity::current();
    Fields fields{{"name", "sorvel_mac"},
                  {"device_id", device.systemGuid.toStdString()},
                  {"device", device.computerName.toStdString()},
                  {"device_type", "MacOs"},
                  {"device_version", device.osRelease.toStdString()}};
    const ApiResult result =
        co_await ApiClient::instance().sendRequest(QStringLiteral("v2/api/apps/versionInfo"), fields, true);
    if (!result.ok) {
        qCDebug(lcUpdate) << "update check failed with code" << result.code;
        co_return std::nullopt;
    }
    app::VersionInfo info;
    try {
        const ApiResponse envelope = readEnvelope(result.body);
        const Json data = envelope.data.value_or(Json::object());
        info.version = member<QString>(data, "version");
        info.upgradeUrl = member<QString>(data, "upgrade_url");
        info.helpUrl = member<QString>(data, "help_url");
        info.force = member<qint64>(data, "force");
        // Checked for their types, not kept.
        member<QString>(data, "contact_url");
        member<QString>(data, "driver_url");
        member<QString>(data, "config");
        member<qint64>(data, "status");
        member<QString>(data, "message");
    } catch (const std::exception& e) {
        qCDebug(lcUpdate) << "update check reply unreadable:" << e.what();
        co_return std::nullopt;
    }
    app::SessionState::instance().updateInfo = info;
    qCDebug(lcUpdate).noquote() << "upgrade url" << info.upgradeUrl.value_or(QString());
    if (!info.version || !isNewer(*info.version))
        co_return std::nullopt;
    co_return info;
}

} // namespace sorvel::service
