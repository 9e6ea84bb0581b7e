#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace sorvel::ui {

// The program's own line symbols, drawn at any size so they stay crisp on
// high-density screens and take any colour.
enum class Symbol {
    Settings,
    Sync,
    Help,
    Account,
    SignOut,
    Add,
    Search,
    Back,
    Lock,
    Close,
    Trash,
    NoFolder,
    More,
    Menu,
    Copy,
    Eye,
    EyeOff,
    OpenLink,
    Link,
    Play,
    Stop,
    Restore,
    Edit,
    Title,
    Key,
    Note,
    Mic,
    Image,
    List,
    Save,
    Cancel,
    Folder,
    ArrowUp,
    ArrowDown,
};

QIcon symbolIcon(Symbol symbol, const QColor& color, int logicalSize = 20);
// Draws the symbol into box (for painters that draw list rows).
void paintSymbol(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& color);

} // namespace sorvel::ui
