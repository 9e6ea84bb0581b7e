/*
 * Builds the service settings from an INI file, lets environment variables override each value,
 * and then judges the result. load() itself reports nothing: a missing or faulty value stays in
 * the returned object. problem() turns the first fault it finds into a message, so a loaded
 * configuration still has to pass it.
 */
#include "ServiceConfig.h"

#include <QHostAddress>
#include <QSettings>
#include <QStandardPaths>

namespace sorvel::service {

QString ServiceConfig::configFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/sorvel.ini");
}

ServiceConfig ServiceConfig::load() {
    return load(configFilePath());
}

ServiceConfig ServiceConfig::load(const QString& filePath) {
    ServiceConfig config;
    QSettings file(filePath, QSettings::IniFormat);
    QString url = file.value(QStringLiteral("serviceBaseUrl")).toString();
    QByteArray secret = file.value(QStringLiteral("signingSecret")).toString().toUtf8();
    config.caCertificateFile = file.value(QStringLiteral("caCertificateFile")).toString();
    // A variable that is set but empty still wins, so it blanks the value from the file.
    if (qEnvironmentVariableIsSet("SORVEL_SERVICE_URL"))
        url = qEnvironmentVariable("SORVEL_SERVICE_URL");
    if (qEnvironmentVariableIsSet("SORVEL_SIGNING_SECRET"))
        secret = qgetenv("SORVEL_SIGNING_SECRET");
    if (qEnvironmentVariableIsSet("SORVEL_CA_CERTIFICATE_FILE"))
        config.caCertificateFile = qEnvironmentVariable("SORVEL_CA_CERTIFICATE_FILE");
    // An empty address stays empty, so problem() reports it as not configured; without this test
    // it would become "/" and be called invalid.
    if (!url.isEmpty() && !url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    config.serviceBaseUrl = QUrl(url, QUrl::StrictMode);
    config.signingSecret = secret;
    return config;
}

bool ServiceConfig::isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QString ServiceConfig::problem() const {
    if (serviceBaseUrl.isEmpty())
        return QStringLiteral("No service address is configured (serviceBaseUrl in %1).")
            .arg(configFilePath());
    if (!serviceBaseUrl.isValid() || serviceBaseUrl.host().isEmpty())
        return QStringLiteral("The configured service address is not a valid URL.");
    const QString scheme = serviceBaseUrl.scheme().toLower();
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && isLoopbackHost(serviceBaseUrl.host())))
        return QStringLiteral(
            "The service address must start with https:// (http:// only for this computer).");
    if (signingSecret.isEmpty())
        return QStringLiteral("No signing secret is configured (signingSecret in %1).").arg(configFilePath());
    // The two bounds also catch bytes above 0x7F: as signed char they are negative and fail the
    // first, as unsigned char they fail the second.
    for (char c : signingSecret)
        if (c < 0x20 || c > 0x7E)
            return QStringLiteral("The signing secret must be printable ASCII.");
    // The service signs with exactly this length; any other secret would only
    // make every request fail its signature check.
    if (signingSecret.size() != SIGNING_SECRET_LENGTH)
        return QStringLiteral(
                   "The signing secret must be exactly %1 characters long, not %2 (signingSecret in %3).")
            .arg(SIGNING_SECRET_LENGTH)
            .arg(signingSecret.size())
            .arg(configFilePath());
    return {};
}

} // namespace sorvel::service
