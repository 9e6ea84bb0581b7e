/*
 * Shows a picture scaled into a widget and turns mouse input on it into shapes stored in picture
 * pixels, so zooming and panning change the view but not what was drawn. A press starts pending_,
 * moves extend it and the release appends it to shapes_; the text tool goes through openTextBox
 * and finishText instead. Painting and input share one mapping, toWidget and toPicture, built from
 * the fitted scale, zoom_ and pan_, and keepPictureInView limits pan_ after a zoom, drag or
 * resize. rendered() paints the finished shapes onto a copy of the picture, and shapesChanged
 * tells listeners that the list was altered.
 */
#include "AnnotationCanvas.h"

#include <QAction>
#include <QGestureEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QPushButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {
// Halved copies are made down to about this size.
constexpr int kSmallestLevel = 1024;
// Text is typed at this many screen pixels plus a few per stroke width step.
qreal textScreenSize(qreal strokeWidth) {
    return 16 + 3 * strokeWidth;
}
} // namespace

// The starting colour equals the first entry of the editor's colour menu, which is how that menu
// finds the entry to check.
AnnotationCanvas::AnnotationCanvas(QWidget* parent)
    : QWidget(parent)
    , color_(QColor::fromRgba(0xFF4CAF50)) {
    setObjectName(u"annotation_canvas"_s);
    setAccessibleName(u"Picture"_s);
    setFocusPolicy(Qt::StrongFocus);
    // Moves then arrive only while a button is held, so mouseMoveEvent sees drags and not plain
    // hovering.
    setMouseTracking(false);
    // Qt no longer clears the background, so paintEvent has to cover the whole exposed area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
    setCursor(Qt::CrossCursor);
}

// The first level shares its pixels with the picture, and each further one halves the level before
// it until the longer side is at most 2048. A 5000 x 3000 picture gives 5000, 2500 and 1250 wide
// levels; one of 2000 x 1500 gives just itself. A null picture gives an empty result, which
// setPrepared takes as clearing the canvas.
AnnotationCanvas::Prepared AnnotationCanvas::prepare(QImage picture) {
    Prepared prepared;
    if (picture.isNull())
        return prepared;
    // Drawing on a palette picture (the blank canvas is one) needs true colour.
    prepared.picture = picture.convertToFormat(picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                         : QImage::Format_RGB32);
    prepared.levels.append(prepared.picture);
    while (std::max(prepared.levels.back().width(), prepared.levels.back().height()) > 2 * kSmallestLevel) {
        const QImage& last = prepared.levels.back();
        // The floor of 1 keeps a very narrow picture from being scaled to a zero side, which would
        // give a null image.
        prepared.levels.append(last.scaled(std::max(1, last.width() / 2), std::max(1, last.height() / 2),
                                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    return prepared;
}

// Replaces the picture and everything tied to the old one: text being typed, the unfinished shape,
// the finished shapes and the view. Their coordinates are pixels of the old picture and would mean
// nothing on the new one.
void AnnotationCanvas::setPrepared(Prepared prepared) {
    closeTextBox();
    pending_.reset();
    shapes_.clear();
    picture_ = std::move(prepared.picture);
    levels_ = std::move(prepared.levels);
    // paintEvent takes levels_.front() without a check, so a picture must come with at least one
    // level.
    if (levels_.isEmpty() && !picture_.isNull())
        levels_.append(picture_);
    zoom_ = 1;
    pan_ = {};
    update();
    emit shapesChanged();
}

void AnnotationCanvas::setTool(AnnotationTool tool) {
    if (tool_ == tool)
        return;
    // Typed text is kept rather than lost when the user picks another tool.
    finishText();
    tool_ = tool;
    setCursor(tool == AnnotationTool::None   ? Qt::OpenHandCursor
              : tool == AnnotationTool::Text ? Qt::IBeamCursor
                                             : Qt::CrossCursor);
}

// Text being typed counts as the latest step: undo drops it and leaves the finished shapes alone.
void AnnotationCanvas::undo() {
    if (textFrame_) {
        closeTextBox();
        return;
    }
    if (shapes_.isEmpty())
        return;
    shapes_.removeLast();
    update();
    emit shapesChanged();
}

void AnnotationCanvas::clearAll() {
    closeTextBox();
    pending_.reset();
    if (shapes_.isEmpty())
        return;
    shapes_.clear();
    update();
    emit shapesChanged();
}

// Screen pixels per picture pixel at zoom 1, taken from the tighter side: 1600 x 1200 in an 800 x
// 800 widget gives min(0.5, 0.67) = 0.5. The fallback of 1 keeps the divisions by scale() valid
// while there is no picture or no room.
qreal AnnotationCanvas::fitScale() const {
    if (picture_.isNull() || width() <= 0 || height() <= 0)
        return 1;
    return std::min(qreal(width()) / picture_.width(), qreal(height()) / picture_.height());
}

void AnnotationCanvas::setZoom(qreal zoom, std::optional<QPointF> anchor) {
    zoom = std::clamp(zoom, 1.0, MaxZoom);
    const QPointF at = anchor.value_or(QRectF(rect()).center());
    // Must be read before zoom_ changes, because toPicture uses the current scale.
    const QPointF held = toPicture(at);
    zoom_ = zoom;
    // Put the held picture point back under the anchor.
    const QPointF centre = QRectF(rect()).center();
    const QPointF pictureCentre(picture_.width() / 2.0, picture_.height() / 2.0);
    // Solves toWidget(held) == at for pan_. With 1600 x 1200 in 800 x 600, going from zoom 1 to 2
    // at x = 600 holds picture x = 1200; the new scale is 1, so pan x is 600 - 400 - (1200 - 800)
    // = -200.
    pan_ = at - centre - (held - pictureCentre) * scale();
    keepPictureInView();
    update();
}

// Half of what overhangs the widget is the furthest the centre may move on each axis. A picture
// 1600 wide in an 800 wide widget can shift by 400 either way; an axis that fits has no spare and
// is centred.
void AnnotationCanvas::keepPictureInView() {
    const qreal shownWidth = picture_.width() * scale();
    const qreal shownHeight = picture_.height() * scale();
    const qreal spareX = std::max(0.0, (shownWidth - width()) / 2);
    const qreal spareY = std::max(0.0, (shownHeight - height()) / 2);
    pan_.setX(std::clamp(pan_.x(), -spareX, spareX));
    pan_.setY(std::clamp(pan_.y(), -spareY, spareY));
    // The text box is anchored to a picture point, so it has to follow when the view moves.
    if (textFrame_)
        textFrame_->move(toWidget(textAt_).toPoint());
}

// The exact inverse of toWidget; a change to one needs the same change in the other, or strokes
// land away from the pointer.
QPointF AnnotationCanvas::toPicture(const QPointF& widgetPoint) const {
    const QPointF centre = QRectF(rect()).center();
    const QPointF pictureCentre(picture_.width() / 2.0, picture_.height() / 2.0);
    return pictureCentre + (widgetPoint - centre - pan_) / scale();
}

QPointF AnnotationCanvas::toWidget(const QPointF& picturePoint) const {
    const QPointF centre = QRectF(rect()).center();
    const QPointF pictureCentre(picture_.width() / 2.0, picture_.height() / 2.0);
    return centre + pan_ + (picturePoint - pictureCentre) * scale();
}

// The painter is left unscaled because shapes are already in picture pixels. An unfinished stroke
// or text still in its box is not included.
QImage AnnotationCanvas::rendered() const {
    if (picture_.isNull())
        return {};
    QImage out = picture_.copy();
    QPainter painter(&out);
    painter.setRenderHint(QPainter::TextAntialiasing);
    for (const AnnotationShape& shape : shapes_)
        paintAnnotation(painter, shape);
    return out;
}

void AnnotationCanvas::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor(0x9E, 0x9E, 0x9E));
    if (picture_.isNull())
        return;
    const QRectF target(toWidget({0, 0}), QSizeF(picture_.size()) * scale());
    // The smallest copy still at least as large as the view, so the picture is
    // only ever sampled down by less than half.
    const QImage* source = &levels_.front();
    // Levels run from large to small, so the last match is the smallest that suffices. At scale
    // 0.25 on a screen with pixel ratio 2, a half-size level just meets the needed 0.5, and the
    // small tolerance keeps rounding from rejecting it. When zoomed in past all levels, the full
    // picture stays chosen.
    for (const QImage& level : levels_) {
        if (qreal(level.width()) / picture_.width() + 1e-9 >= scale() * devicePixelRatioF())
            source = &level;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Set before the painter is transformed, so it is in widget coordinates. It also cuts off
    // strokes that run past the picture's edge, as rendered() does.
    painter.setClipRect(target.intersected(QRectF(event->rect())));
    painter.drawImage(target, *source);

    painter.translate(target.topLeft());
    painter.scale(scale(), scale());
    for (const AnnotationShape& shape : shapes_)
        paintAnnotation(painter, shape);
    if (pending_)
        paintAnnotation(painter, *pending_);
}

void AnnotationCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    keepPictureInView();
}

// Panning may start anywhere in the widget, while shapes must start on the picture. With the text
// tool a click first finishes the open text, so a click beside the picture just commits it.
void AnnotationCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || picture_.isNull())
        return;
    const QPointF at = event->position();
    const QPointF point = toPicture(at);
    const bool onPicture = QRectF(QPointF(0, 0), QSizeF(picture_.size())).contains(point);
    switch (tool_) {
    case AnnotationTool::None:
        dragFrom_ = at;
        setCursor(Qt::ClosedHandCursor);
        return;
    case AnnotationTool::Text:
        finishText();
        if (onPicture)
            openTextBox(point);
        return;
    default:
        break;
    }
    if (!onPicture)
        return;
    AnnotationShape shape;
    shape.tool = tool_;
    shape.color = color_;
    // What the user sees is what is saved: the width is that of the screen
    // stroke at the zoom the shape was drawn at.
    shape.width = strokeWidth_ / scale();
    // A pen stroke begins with one point and grows; other figures keep exactly two, the start and
    // the end that follows the mouse.
    shape.points = {point};
    if (tool_ != AnnotationTool::Drawing)
        shape.points.append(point);
    pending_ = shape;
    update();
}

void AnnotationCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    if (dragFrom_) {
        pan_ += at - *dragFrom_;
        // Advanced on each move, so that pan_ gains just the latest step and not the whole
        // distance again.
        dragFrom_ = at;
        keepPictureInView();
        update();
        return;
    }
    if (!pending_)
        return;
    const QPointF point = toPicture(at);
    if (pending_->tool == AnnotationTool::Drawing) {
        // Points closer than half a screen pixel add nothing one could see.
        if (QLineF(pending_->points.back(), point).length() * scale() >= 0.5)
            pending_->points.append(point);
    } else {
        pending_->points.back() = point;
    }
    update();
}

void AnnotationCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    if (dragFrom_) {
        dragFrom_.reset();
        setCursor(Qt::OpenHandCursor);
        return;
    }
    if (!pending_)
        return;
    // Takes the release position as the last point, in case no move event reported it.
    mouseMoveEvent(event);
    AnnotationShape shape = std::move(*pending_);
    pending_.reset();
    // A click without a drag makes a dot with the pen, but no empty figure.
    const bool degenerate = shape.tool != AnnotationTool::Drawing &&
                            QLineF(shape.points.front(), shape.points.back()).length() * scale() < 1;
    // The length is measured on screen: two points 1.5 picture pixels apart at scale 0.5 are 0.75
    // pixels apart and are dropped.
    if (!degenerate) {
        shapes_.append(std::move(shape));
        emit shapesChanged();
    }
    // Needed for a dropped figure too, to erase its preview.
    update();
}

// One wheel notch is 120 units and zooms by 1.25, so two notches in give 1.5625 and one out gives
// 0.8. Devices that report just pixels count 40 of them as a notch, and purely sideways scrolling
// does nothing.
void AnnotationCanvas::wheelEvent(QWheelEvent* event) {
    if (picture_.isNull())
        return;
    const qreal steps =
        event->angleDelta().y() != 0 ? event->angleDelta().y() / 120.0 : event->pixelDelta().y() / 40.0;
    if (steps == 0)
        return;
    setZoom(zoom_ * std::pow(1.25, steps), event->position());
    event->accept();
}

bool AnnotationCanvas::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        // A trackpad pinch.
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            setZoom(zoom_ * (1 + gesture->value()), mapFromGlobal(gesture->globalPosition()));
            return true;
        }
    } else if (event->type() == QEvent::Gesture) {
        // A pinch on a touch screen.
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
            // The factor is relative to the previous step, so it is applied only when it changed;
            // a pinch that merely moves would otherwise repeat it.
            if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
                setZoom(zoom_ * pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
            return true;
        }
    }
    return QWidget::event(event);
}

// Expects no box to be open, since textFrame_ is overwritten; mousePressEvent calls finishText
// first. Colour and font size are fixed in the box here, and finishText reads them back from it.
void AnnotationCanvas::openTextBox(const QPointF& picturePoint) {
    textAt_ = picturePoint;
    textFrame_ = new QWidget(this);
    textFrame_->setObjectName(u"annotation_text_entry"_s);
    auto* row = new QHBoxLayout(textFrame_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    textBox_ = new QLineEdit(textFrame_);
    textBox_->setObjectName(u"annotation_text"_s);
    textBox_->setAccessibleName(annotationToolName(AnnotationTool::Text));
    QFont font = textBox_->font();
    font.setPixelSize(int(std::lround(textScreenSize(strokeWidth_))));
    textBox_->setFont(font);
    QPalette colours = textBox_->palette();
    colours.setColor(QPalette::Text, color_);
    textBox_->setPalette(colours);
    textBox_->setMinimumWidth(160);
    auto* done = new QPushButton(u"Done"_s, textFrame_);
    done->setObjectName(u"annotation_text_done"_s);
    done->setAccessibleName(u"Done"_s);
    row->addWidget(textBox_);
    row->addWidget(done);
    connect(done, &QPushButton::clicked, this, &AnnotationCanvas::finishText);
    connect(textBox_, &QLineEdit::returnPressed, this, &AnnotationCanvas::finishText);
    // Escape drops the text being typed, and only that.
    auto* drop = new QAction(textBox_);
    drop->setShortcut(Qt::Key_Escape);
    drop->setShortcutContext(Qt::WidgetShortcut);
    textBox_->addAction(drop);
    connect(drop, &QAction::triggered, this, &AnnotationCanvas::closeTextBox);
    textFrame_->adjustSize();
    textFrame_->move(toWidget(textAt_).toPoint());
    textFrame_->show();
    textBox_->setFocus();
}

void AnnotationCanvas::finishText() {
    if (!textFrame_)
        return;
    // Everything needed from the box is read before closeTextBox clears textBox_.
    const QString text = textBox_->text();
    const int pixelSize = textBox_->font().pixelSize();
    const QColor colour = textBox_->palette().color(QPalette::Text);
    closeTextBox();
    if (text.trimmed().isEmpty())
        return;
    AnnotationShape shape;
    shape.tool = AnnotationTool::Text;
    shape.color = colour;
    // Uses the scale at the moment of finishing, so the text keeps its screen size even if the
    // view was zoomed while typing: 22 pixels at scale 0.5 become 44 picture pixels.
    shape.textSize = pixelSize / scale();
    shape.width = strokeWidth_ / scale();
    shape.points = {textAt_};
    shape.text = text;
    shapes_.append(std::move(shape));
    update();
    emit shapesChanged();
}

void AnnotationCanvas::closeTextBox() {
    if (!textFrame_)
        return;
    textFrame_->hide();
    // Deletion is deferred because this can run inside a signal of the button, line edit or action
    // that the frame owns. The pointers are cleared at once, so later calls already see the box as
    // closed.
    textFrame_->deleteLater();
    textFrame_ = nullptr;
    textBox_ = nullptr;
    setFocus();
}

} // namespace sorvel::ui
