#pragma once

#include "AnnotationShape.h"

#include <QImage>
#include <QList>
#include <QWidget>

#include <optional>

class QLineEdit;
class QPushButton;

namespace sorvel::ui {

// The drawing surface of the annotation editor: shows the picture fitted to
// the widget, lets the user zoom (wheel, pinch) and pan, and records each
// stroke as an AnnotationShape in picture coordinates.
class AnnotationCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal MaxZoom = 16; // relative to the fitted picture

    // A picture ready to be drawn on, with halved copies of a large one, so
    // that a zoomed-out view is drawn from a copy close to its size rather
    // than sampled from the original. Made without touching any widget, so
    // that the work can be done away from the window.
    struct Prepared {
        QImage picture;
        QList<QImage> levels;
    };
    static Prepared prepare(QImage picture);

    explicit AnnotationCanvas(QWidget* parent = nullptr);

    void setPicture(QImage picture) { setPrepared(prepare(std::move(picture))); }
    void setPrepared(Prepared prepared);
    const QImage& picture() const { return picture_; }

    void setTool(AnnotationTool tool);
    AnnotationTool tool() const { return tool_; }
    void setColor(const QColor& color) { color_ = color; }
    QColor color() const { return color_; }
    // Screen pixels; converted to picture pixels when a shape is begun.
    void setStrokeWidth(qreal width) { strokeWidth_ = width; }
    qreal strokeWidth() const { return strokeWidth_; }

    const QList<AnnotationShape>& shapes() const { return shapes_; }
    void undo();
    void clearAll();

    // 1 shows the whole picture; MaxZoom is the closest view.
    qreal zoom() const { return zoom_; }
    // Zooms keeping the picture point under anchor (widget coordinates) in place.
    void setZoom(qreal zoom, std::optional<QPointF> anchor = std::nullopt);

    QPointF toPicture(const QPointF& widgetPoint) const;
    QPointF toWidget(const QPointF& picturePoint) const;

    // The typing box of the text tool while it is open, else null.
    QLineEdit* textBox() const { return textBox_; }

    // The picture with every shape drawn in at its own resolution.
    QImage rendered() const;

signals:
    void shapesChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    bool event(QEvent*) override;

private:
    qreal scale() const { return fitScale() * zoom_; }
    qreal fitScale() const;
    void keepPictureInView();
    void openTextBox(const QPointF& picturePoint);
    void finishText();
    void closeTextBox();

    QImage picture_;
    QList<QImage> levels_;
    QList<AnnotationShape> shapes_;
    std::optional<AnnotationShape> pending_; // the shape under the mouse
    AnnotationTool tool_ = AnnotationTool::Line;
    QColor color_;
    qreal strokeWidth_ = 2;
    qreal zoom_ = 1;
    QPointF pan_; // offset of the picture's centre from the widget's centre
    std::optional<QPointF> dragFrom_;
    QWidget* textFrame_ = nullptr;
    QLineEdit* textBox_ = nullptr;
    QPointF textAt_;
};

} // namespace sorvel::ui
