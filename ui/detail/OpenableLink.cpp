#include "OpenableLink.h"

#include <QRegularExpression>

namespace sorvel::ui {

namespace {
// A host name of at least two labels or an IPv4 address, an optional port, then
// nothing or a path, query or fragment.
const QRegularExpression& hostLikeLink() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?::[0-9]{1,5})?(?:[/?#]\S*)?$)"));
    return pattern;
}

const QRegularExpression& schemePrefix() {
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z][A-Za-z0-9+.\-]*:)"));
    return pattern;
}
} // namespace

std::optional<QUrl> openableLink(const QString& link) {
    const QString text = link.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // "example.com:8080/x" also starts like a scheme; the host-name reading wins.
    if (hostLikeLink().match(text).hasMatch()) {
        QUrl url(QStringLiteral("https://") + text, QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty())
            return url;
        return std::nullopt;
    }
    if (!schemePrefix().match(text).hasMatch())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http" || scheme == u"https" || scheme == u"ftp")
        return url.host().isEmpty() ? std::nullopt : std::optional<QUrl>(url);
    if (scheme == u"mailto")
        return url.path().isEmpty() ? std::nullopt : std::optional<QUrl>(url);
    return std::nullopt;
}

} // namespace sorvel::ui
