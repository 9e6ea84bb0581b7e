#pragma once

#include <QFrame>

namespace sorvel::ui {

// The faint horizontal rule between the fields of the item view and the editor.
inline QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 80);"));
    return line;
}

} // namespace sorvel::ui
