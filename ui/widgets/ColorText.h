#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace sorvel::ui {

// The colour stored for a folder or item when none is.
inline const QString DEFAULT_COLOR_TEXT = QStringLiteral("FFF44336");

// Reads a stored colour text: one leading "#" is dropped, six digits get an
// opaque alpha, anything that is then not eight characters is transparent
// black; the alpha of the text is ignored, the result is opaque.
QColor parseColorText(const QString& text);
// Six upper-case hex digits, red, green, blue, as the vault stores colours.
QString colorToText(const QColor& color);
// The colour of a tile: "#" + text, where an empty or missing text counts as
// the default colour.
QColor tileColor(const std::optional<QString>& text);

} // namespace sorvel::ui
