/*
 * Sends this computer's details to the service, reads the version record in the reply and returns
 * it only when its version exceeds the program's own. A failed request, an unreadable reply and an
 * older or equal version all end in none, the first two leaving a debug line. The record is stored
 * in SessionState before the comparison.
 */
#include "UpdateCheck.h"

#include "ApiClient.h"
#include "DeviceIdentity.h"
#include "ReplyFields.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

namespace sorvel::service {

namespace {
Q_LOGGING_CATEGORY(lcUpdate, "sorvel.service")

std::optional<double> decimalNumber(const QString& text) {
    // Takes "1.", ".5" and "1e3" but not "1.0.1", hex, "inf" or "nan".
    static const QRegularExpression shape(QStringLiteral(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)"));
    const QString trimmed = text.trimmed();
    if (!shape.match(trimmed).hasMatch())
        return std::nullopt;
    return trimmed.toDouble();
}

} // namespace

bool UpdateCheck::isNewer(const QString& version, const QString& own) {
    const auto theirs = decimalNumber(version);
    const auto ours = decimalNumber(own);
    // Texts compare as numbers, so "1.9" is newer than "1.10", which reads as 1.1.
    return theirs && ours && *theirs > *ours;
}

bool UpdateCheck::isWebUrl(const QString& url) {
    // Strict parsing rejects malformed text instead of repairing it, and the host test refuses
    // forms such as "https:page".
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
        info.version = optionalText(data, "version");
        info.upgradeUrl = optionalText(data, "upgrade_url");
        info.helpUrl = optionalText(data, "help_url");
        info.force = optionalInt(data, "force");
        // Checked for their types, not kept.
        optionalText(data, "contact_url");
        // These calls matter only for their exception: a status sent as text discards the whole
        // answer.
        optionalText(data, "driver_url");
        optionalText(data, "config");
        optionalInt(data, "status");
        optionalText(data, "message");
    } catch (const std::exception& e) {
        qCDebug(lcUpdate) << "update check reply unreadable:" << e.what();
        co_return std::nullopt;
    }
    // Stored even when nothing is newer, so the help address stays available; failed checks return
    // earlier and leave the previous value.
    app::SessionState::instance().updateInfo = info;
    qCDebug(lcUpdate).noquote() << "upgrade url" << info.upgradeUrl.value_or(QString());
    if (!info.version || !isNewer(*info.version))
        co_return std::nullopt;
    co_return info;
}

} // namespace sorvel::service
