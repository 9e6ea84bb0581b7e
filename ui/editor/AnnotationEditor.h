#pragma once

#include "AnnotationShape.h"

#include <QByteArray>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace sorvel::ui {

class AnnotationCanvas;

// A small picture annotation editor: a row of controls (tool, colour and
// stroke width menus, undo, clear) over the drawing canvas. Starts with the
// line tool, stroke width 2 and green.
class AnnotationEditor : public QWidget {
    Q_OBJECT
public:
    explicit AnnotationEditor(QWidget* parent = nullptr);

    // Shows the picture in the file; false (and an empty canvas) when it
    // cannot be read as a picture.
    bool loadPicture(const QString& path);
    // The annotated picture at its original size as PNG bytes, or nothing
    // when no picture is shown.
    std::optional<QByteArray> exportPng() const;

    // The two slow halves of loading and exporting, free of any widget so
    // that they can run away from the window: a null image when the file is
    // no picture; nothing for a null image.
    static QImage readPicture(const QString& path);
    static std::optional<QByteArray> encodePng(const QImage& image);

    AnnotationCanvas* canvas() const { return canvas_; }
    void setTool(AnnotationTool tool);
    void setColor(const QColor& color);
    void setStrokeWidth(int width);

private:
    void buildModeMenu();
    void buildColorMenu();
    void buildSizeMenu();
    void updateControls();

    AnnotationCanvas* canvas_;
    QPushButton* modeButton_;
    QPushButton* colorButton_;
    QPushButton* sizeButton_;
    QPushButton* undoButton_;
    QPushButton* clearButton_;
    QLabel* current_;
};

} // namespace sorvel::ui
