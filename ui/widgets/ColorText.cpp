#include "ColorText.h"

namespace sorvel::ui {

QColor parseColorText(const QString& text) {
    QString hex = text.startsWith(u'#') ? text.mid(1) : text;
    if (hex.size() == 6)
        hex.prepend(QStringLiteral("ff"));
    if (hex.size() != 8)
        return QColor(0, 0, 0, 0);
    bool ok = false;
    const quint32 value = hex.toUInt(&ok, 16);
    // A text that is not hexadecimal reads as 0, as a number parser would give.
    return QColor::fromRgb(0xFF000000u | ((ok ? value : 0u) & 0x00FFFFFFu));
}

QString colorToText(const QColor& color) {
    return QStringLiteral("%1").arg(color.rgba(), 8, 16, QLatin1Char('0')).toUpper().mid(2);
}

QColor tileColor(const std::optional<QString>& text) {
    const QString stored = text && !text->isEmpty() ? *text : DEFAULT_COLOR_TEXT;
    return parseColorText(QStringLiteral("#") + stored);
}

} // namespace sorvel::ui
