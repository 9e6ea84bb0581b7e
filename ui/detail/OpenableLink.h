#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace sorvel::ui {

// The address an item's link opens, or none when it must not be opened.
// Only what a browser or mail client handles is opened (http, https, ftp,
// mailto); a link without a scheme that reads as a host name
// ("example.com/login") is taken as https. Anything else (file:, a bare path,
// javascript:, another program's scheme) is refused, so that a stored link
// cannot start a program or open a local file.
std::optional<QUrl> openableLink(const QString& link);

} // namespace sorvel::ui
