/*
 * Wraps the drawing canvas in menus and buttons, and converts between picture files, the canvas
 * and PNG bytes. The canvas holds the current tool, colour, width and shapes; the menus and label
 * here mirror that state and keep no copy of their own. A menu choice goes through setTool,
 * setColor or setStrokeWidth, which update the canvas, then the check marks, then the remaining
 * controls. Undo and clear go straight to the canvas, whose shapesChanged signal brings the result
 * back to updateControls.
 */
#include "AnnotationEditor.h"

#include "AnnotationCanvas.h"

#include <QActionGroup>
#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcAnnotation, "sorvel.ui")

constexpr std::array kTools = {AnnotationTool::None,     AnnotationTool::Line,   AnnotationTool::Rectangle,
                               AnnotationTool::Drawing,  AnnotationTool::Circle, AnnotationTool::Arrow,
                               AnnotationTool::DashLine, AnnotationTool::Text};

// One entry of the colour menu: the name is the visible text and is read as Latin-1, so it must
// stay within that range.
struct NamedColor {
    QRgb rgb;
    const char* name;
};
constexpr std::array kColors = {
    NamedColor{0xFF4CAF50, "Green"},  NamedColor{0xFFF44336, "Red"},    NamedColor{0xFF2196F3, "Blue"},
    NamedColor{0xFFFFEB3B, "Yellow"}, NamedColor{0xFFFF9800, "Orange"}, NamedColor{0xFF9C27B0, "Purple"},
    NamedColor{0xFF000000, "Black"},  NamedColor{0xFFFFFFFF, "White"},
};
// Includes the canvas's starting width of 2, so the menu opens with that entry checked.
constexpr std::array kWidths = {1, 2, 4, 6, 8, 12};

QIcon swatch(const QColor& color) {
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The grey outline keeps the white swatch visible on a light menu.
    painter.setPen(QPen(QColor(0x75, 0x75, 0x75), 1));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(1.5, 1.5, 15, 15));
    return QIcon(pixmap);
}

// The line is drawn at its true width: the widest, 12, covers rows 3 to 15 of the 18 available, so
// a larger width would need a taller pixmap.
QIcon strokeSample(int width) {
    QPixmap pixmap(36, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(4, 9), QPointF(32, 9));
    return QIcon(pixmap);
}

// A push button, not a tool button: it keeps room for its menu arrow.
QPushButton* menuButton(const QString& objectName, const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    // In a dialog, an auto-default button can be pressed by Enter, which the canvas's text box
    // uses to finish typing.
    button->setAutoDefault(false);
    // setMenu does not take ownership, so the button is made the menu's parent to free it.
    button->setMenu(new QMenu(button));
    button->menu()->setObjectName(objectName + u"_menu"_s);
    button->menu()->setAccessibleName(text);
    return button;
}
} // namespace

// The canvas must exist before the menus are filled, because the build functions read its tool,
// colour and width to choose the checked entries.
AnnotationEditor::AnnotationEditor(QWidget* parent)
    : QWidget(parent)
    , canvas_(new AnnotationCanvas(this))
    , modeButton_(menuButton(u"annotation_mode"_s, u"Change Mode"_s, this))
    , colorButton_(menuButton(u"annotation_color"_s, u"Change Color"_s, this))
    , sizeButton_(menuButton(u"annotation_size"_s, u"Change Brush Size"_s, this))
    , undoButton_(new QPushButton(u"Undo"_s, this))
    , clearButton_(new QPushButton(u"Clear All Progress"_s, this))
    , current_(new QLabel(this)) {
    setObjectName(u"annotation_editor"_s);
    undoButton_->setObjectName(u"annotation_undo"_s);
    undoButton_->setAccessibleName(undoButton_->text());
    undoButton_->setAutoDefault(false);
    clearButton_->setObjectName(u"annotation_clear"_s);
    clearButton_->setAccessibleName(clearButton_->text());
    clearButton_->setAutoDefault(false);
    current_->setObjectName(u"annotation_current"_s);
    current_->setTextFormat(Qt::PlainText);

    buildModeMenu();
    buildColorMenu();
    buildSizeMenu();

    auto* controls = new QHBoxLayout;
    controls->setSpacing(6);
    controls->addWidget(modeButton_);
    controls->addWidget(colorButton_);
    controls->addWidget(sizeButton_);
    controls->addStretch(1);
    controls->addWidget(undoButton_);
    controls->addWidget(clearButton_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addLayout(controls);
    column->addWidget(current_);
    // The stretch gives the canvas all the spare height, and the controls keep theirs.
    column->addWidget(canvas_, 1);

    connect(undoButton_, &QPushButton::clicked, canvas_, &AnnotationCanvas::undo);
    connect(clearButton_, &QPushButton::clicked, canvas_, &AnnotationCanvas::clearAll);
    connect(canvas_, &AnnotationCanvas::shapesChanged, this, &AnnotationEditor::updateControls);
    // No signal has been sent yet, so the label, icons and disabled buttons need this first call.
    updateControls();
}

// The action group makes the entries exclusive. Each action carries its tool as an int, which
// setTool compares to find the entry to check, so a choice made from code shows up in the menu
// too.
void AnnotationEditor::buildModeMenu() {
    auto* group = new QActionGroup(this);
    for (AnnotationTool tool : kTools) {
        QAction* action = modeButton_->menu()->addAction(annotationToolName(tool));
        action->setCheckable(true);
        action->setChecked(tool == canvas_->tool());
        action->setData(int(tool));
        group->addAction(action);
        // Connected to triggered, which setChecked does not emit; the check marks set in setTool
        // therefore cannot call it again.
        connect(action, &QAction::triggered, this, [this, tool] { setTool(tool); });
    }
}

void AnnotationEditor::buildColorMenu() {
    auto* group = new QActionGroup(this);
    for (const NamedColor& entry : kColors) {
        const QColor colour = QColor::fromRgba(entry.rgb);
        QAction* action = colorButton_->menu()->addAction(swatch(colour), QString::fromLatin1(entry.name));
        action->setCheckable(true);
        // QColor equality also compares the colour model, so the canvas colour has to be an RGB
        // one to match an entry.
        action->setChecked(colour == canvas_->color());
        action->setData(colour);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, colour] { setColor(colour); });
    }
}

void AnnotationEditor::buildSizeMenu() {
    auto* group = new QActionGroup(this);
    for (int width : kWidths) {
        QAction* action = sizeButton_->menu()->addAction(strokeSample(width), QString::number(width));
        action->setCheckable(true);
        action->setChecked(width == canvas_->strokeWidth());
        action->setData(width);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, width] { setStrokeWidth(width); });
    }
}

void AnnotationEditor::setTool(AnnotationTool tool) {
    canvas_->setTool(tool);
    for (QAction* action : modeButton_->menu()->actions())
        action->setChecked(action->data().toInt() == int(tool));
    // Changing the tool may finish open text and emit shapesChanged while the canvas still has the
    // old tool, so the label is refreshed again here.
    updateControls();
}

// A colour outside the menu is accepted: no entry is checked then, but the button's swatch still
// shows it.
void AnnotationEditor::setColor(const QColor& color) {
    canvas_->setColor(color);
    for (QAction* action : colorButton_->menu()->actions())
        action->setChecked(action->data().value<QColor>() == color);
    updateControls();
}

// Affects shapes begun afterwards; finished ones keep the width they were stored with. A width
// missing from the menu, such as 3, leaves all entries unchecked.
void AnnotationEditor::setStrokeWidth(int width) {
    canvas_->setStrokeWidth(width);
    for (QAction* action : sizeButton_->menu()->actions())
        action->setChecked(action->data().toInt() == width);
    updateControls();
}

// Rebuilds the controls from the canvas state, so it can be called at any time and repeated
// without harm. The label reads, for instance, the tool name followed by "· 2 px".
void AnnotationEditor::updateControls() {
    colorButton_->setIcon(swatch(canvas_->color()));
    sizeButton_->setIcon(strokeSample(int(canvas_->strokeWidth())));
    const QString shown = annotationToolName(canvas_->tool()) + u" · "_s +
                          QString::number(int(canvas_->strokeWidth())) + u" px"_s;
    current_->setText(shown);
    current_->setAccessibleName(shown);
    // Only finished shapes count; a stroke still under the mouse enables the buttons once its
    // release adds it to the list.
    undoButton_->setEnabled(!canvas_->shapes().isEmpty());
    clearButton_->setEnabled(!canvas_->shapes().isEmpty());
}

QImage AnnotationEditor::readPicture(const QString& path) {
    QImageReader reader(path);
    // Applies the orientation stored in the file, so a photo taken sideways is upright before
    // shapes are placed on it.
    reader.setAutoTransform(true);
    QImage picture = reader.read();
    if (picture.isNull())
        qCWarning(lcAnnotation) << "the picture cannot be read:" << reader.errorString();
    return picture;
}

// A null image is turned away before any writer is set up. A failed write is logged and returns
// nothing, so a partly filled buffer never reaches the caller.
std::optional<QByteArray> AnnotationEditor::encodePng(const QImage& image) {
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // The fastest zlib level: a 4000 x 3000 photo is written in a fraction of
    // the time the default takes, for about a tenth more bytes.
    writer.setQuality(80);
    if (!writer.write(image)) {
        qCWarning(lcAnnotation) << "the picture cannot be written:" << writer.errorString();
        return std::nullopt;
    }
    return bytes;
}

// A failed read still goes to the canvas as a null image, which removes the previous picture
// together with its shapes.
bool AnnotationEditor::loadPicture(const QString& path) {
    canvas_->setPicture(readPicture(path));
    return !canvas_->picture().isNull();
}

// With no picture, rendered() gives a null image and encodePng turns that into an empty result, so
// no separate check is needed.
std::optional<QByteArray> AnnotationEditor::exportPng() const {
    return encodePng(canvas_->rendered());
}

} // namespace sorvel::ui
