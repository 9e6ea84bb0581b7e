/*
 * Shows a frameless modal dialog with the path of a finished export and copies that path on
 * request. The constructor builds everything and shortens the path for display with
 * elideToLines(); present() then has to be called to size, place and show the window. The mask set
 * on resize and the card drawn on paint come from one shared outline, so the cut edge and the
 * border agree. The dialog deletes itself when closed, so a pointer to it must not be used after
 * that.
 */
#include "ExportDoneDialog.h"

#include "Icons.h"
#include "Notices.h"
#include "ScreenFit.h"
#include "Translations.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
constexpr int kBodyWidth = 400;
constexpr int kBodyHeight = 150;
} // namespace

// Lines before the last allowed one are taken as laid out; the last one takes all the remaining
// text and lets the font metrics cut it. With maxLines 3 and text that needs five lines, lines one
// and two are whole and the third starts at the third line's first character and ends in an
// ellipsis. Shorter text ends the loop early, at the first invalid line, and is returned uncut.
// maxLines must be at least 1, since the cut happens at line maxLines - 1.
QString ExportDoneDialog::elideToLines(const QString& text, const QFont& font, int width, int maxLines) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width decides how much text this line takes. It has to be set before textLength() is
        // read and before the next createLine(), which starts where this line ended.
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            // The last line we show holds the rest, cut to fit.
            const QString rest = text.mid(line.textStart());
            lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines.join(u'\n');
}

ExportDoneDialog::ExportDoneDialog(const QString& path, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("ExportDoneDialog"));
    // accept() counts as closing here too, so the close button also frees the dialog.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setAccessibleName(app::tr(QStringLiteral("export_items")));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 22);
    column->setSpacing(14);
    auto* title = new QLabel(app::tr(QStringLiteral("export_items")), this);
    title->setObjectName(QStringLiteral("title"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);

    auto* body = new QWidget(this);
    // A fixed width lets the path be broken into lines right here in the constructor, before any
    // layout has run.
    body->setFixedSize(kBodyWidth, kBodyHeight);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    auto* info = new QLabel(app::tr(QStringLiteral("export_items_info")), body);
    info->setObjectName(QStringLiteral("info"));
    info->setWordWrap(true);
    info->setTextFormat(Qt::PlainText);
    bodyColumn->addWidget(info);
    auto* pathRow = new QHBoxLayout;
    auto* pathLabel = new QLabel(body);
    pathLabel->setObjectName(QStringLiteral("path"));
    // Plain text keeps the line breaks put in by elideToLines() and shows characters such as < or
    // & in a path as they are.
    pathLabel->setTextFormat(Qt::PlainText);
    // The visible text may be cut, so a screen reader gets the whole path.
    pathLabel->setAccessibleName(path);
    QFont pathFont = pathLabel->font();
    pathFont.setPixelSize(13);
    pathLabel->setFont(pathFont);
    // The label does not wrap by itself; the line breaks are already in the text. The width is 400
    // - 48 = 352 pixels, which leaves room beside the label for the copy button.
    pathLabel->setText(
        elideToLines(QStringLiteral(" ") + path + QStringLiteral(" "), pathFont, kBodyWidth - 48, 3));
    pathRow->addWidget(pathLabel, 1);
    auto* copy = new QToolButton(body);
    copy->setObjectName(QStringLiteral("copyPath"));
    copy->setIcon(symbolIcon(Symbol::Copy, QColor::fromRgba(0xFF2196F3), 20));
    copy->setIconSize(QSize(20, 20));
    copy->setAutoRaise(true);
    copy->setCursor(Qt::PointingHandCursor);
    copy->setAccessibleName(app::tr(QStringLiteral("copy")));
    copy->setToolTip(app::tr(QStringLiteral("copy")));
    // The lambda holds its own copy of the full path, so the clipboard gets neither the ellipsis
    // nor the padding spaces of the label.
    connect(copy, &QToolButton::clicked, this, [path] {
        QApplication::clipboard()->setText(path);
        app::showSuccessNotice(QStringLiteral("File path copied."));
    });
    pathRow->addWidget(copy, 0, Qt::AlignTop);
    bodyColumn->addLayout(pathRow);
    bodyColumn->addStretch(1);
    column->addWidget(body);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(app::tr(QStringLiteral("close")), this);
    close->setObjectName(QStringLiteral("close"));
    close->setMinimumHeight(34);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    column->addLayout(buttons);
}

// adjustSize() comes first because the centring below works with the final size. The host is the
// top-level window around the parent, not the parent itself; without a parent the dialog is
// centred in the available area.
void ExportDoneDialog::present() {
    adjustSize();
    QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    // Wholly on the screen, whatever the window's size and place.
    const QRect room = app::availableArea(host ? host : this);
    QRect wanted(QPoint(), size());
    wanted.moveCenter(host ? host->mapToGlobal(host->rect().center()) : room.center());
    setGeometry(app::fitInto(wanted, room));
    show();
}

namespace {
// The inset of half a pixel keeps a border one pixel wide, drawn centred on the path, inside the
// widget: for a width of 400 the outline runs from 0.5 to 399.5.
QPainterPath cardPath(const QRect& rect) {
    QPainterPath card;
    card.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    return card;
}
} // namespace

void ExportDoneDialog::resizeEvent(QResizeEvent* event) {
    // Round corners without a compositor: the window itself is cut to the card.
    setMask(QRegion(cardPath(rect()).toFillPolygon().toPolygon()));
    QDialog::resizeEvent(event);
}

void ExportDoneDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath card = cardPath(rect());
    // The fill goes first so that it does not cover the inner half of the border. Both colours are
    // read from the palette at each paint, so a new palette needs no more than a repaint.
    p.fillPath(card, palette().color(QPalette::Window));
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawPath(card);
}

} // namespace sorvel::ui
