/*
 * Loads a Lottie JSON resource once, steps through its frames on a timer and draws the current one
 * on each paint. The timer calls advance(), which moves frameNo_ and asks for a repaint;
 * paintEvent() renders that frame into an image it reuses. If loading fails, animation_ stays null
 * and nothing is drawn.
 */
#include "LottieView.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPainter>

#include <rlottie.h>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcLottie, "sorvel.ui")
}

LottieView::LottieView(const QString& resourcePath, QWidget* parent)
    : QWidget(parent) {
    QFile file(resourcePath);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray json = file.readAll();
        animation_ = rlottie::Animation::loadFromData(json.toStdString(), resourcePath.toStdString());
    }
    if (!animation_)
        qCWarning(lcLottie) << "cannot load animation" << resourcePath;
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&timer_, &QTimer::timeout, this, &LottieView::advance);
    if (animation_) {
        const double rate = animation_->frameRate();
        // Cut to whole milliseconds: 60 frames a second gives 16 ms, and a rate of zero falls back
        // to 33 ms.
        timer_.setInterval(rate > 0 ? int(1000.0 / rate) : 33);
    }
}

// Defined here because unique_ptr needs the complete rlottie::Animation to delete it, and the
// header only declares it.
LottieView::~LottieView() = default;

int LottieView::frameCount() const {
    return animation_ ? int(animation_->totalFrame()) : 0;
}

QSize LottieView::sizeHint() const {
    if (!animation_)
        return {30, 30};
    size_t w = 0, h = 0;
    animation_->size(w, h);
    return {int(w), int(h)};
}

void LottieView::play() {
    frameNo_ = 0;
    if (animation_)
        timer_.start();
    update();
}

void LottieView::stop() {
    timer_.stop();
}

void LottieView::advance() {
    const size_t total = animation_ ? animation_->totalFrame() : 0;
    if (total == 0)
        return;
    // With 3 frames, frame 2 is the last: a looping view goes back to 0, otherwise frame 2 stays
    // and finished() is emitted.
    if (frameNo_ + 1 >= total) {
        if (!loop_) {
            timer_.stop();
            emit finished();
            return;
        }
        frameNo_ = 0;
    } else {
        ++frameNo_;
    }
    update();
}

void LottieView::paintEvent(QPaintEvent*) {
    if (!animation_ || width() <= 0 || height() <= 0)
        return;
    // A 30 x 30 widget at ratio 2 renders 60 x 60 pixels; the image then carries the ratio, so it
    // is drawn at 30 x 30 again.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = size() * ratio;
    if (frame_.size() != pixels)
        frame_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    frame_.fill(Qt::transparent);
    rlottie::Surface surface(reinterpret_cast<uint32_t*>(frame_.bits()), size_t(frame_.width()),
                             size_t(frame_.height()), size_t(frame_.bytesPerLine()));
    animation_->renderSync(frameNo_, surface);
    frame_.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), frame_);
}

} // namespace sorvel::app
