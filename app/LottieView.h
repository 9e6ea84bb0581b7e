#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace rlottie {
class Animation;
}

namespace sorvel::app {

// Plays a vector animation (a Lottie JSON resource) in a widget, rendering
// each frame with rlottie at the widget's device pixel size.
class LottieView : public QWidget {
    Q_OBJECT
public:
    explicit LottieView(const QString& resourcePath, QWidget* parent = nullptr);
    ~LottieView() override;

    bool isLoaded() const { return animation_ != nullptr; }
    void setLooping(bool loop) { loop_ = loop; }
    void play();
    void stop();
    int frameCount() const;
    QSize sizeHint() const override;

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void advance();

    std::unique_ptr<rlottie::Animation> animation_;
    QTimer timer_;
    QImage frame_;
    size_t frameNo_ = 0;
    bool loop_ = true;
};

} // namespace sorvel::app
