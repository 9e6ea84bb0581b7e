#include "AnimationOverlay.h"

#include "LottieView.h"
#include "Notices.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace sorvel::ui {

AnimationOverlay::AnimationOverlay(const QString& animationPath, int durationMs, QWidget* host)
    : QWidget(host)
    , path_(animationPath)
    , host_(host) {
    setObjectName(QStringLiteral("AnimationOverlay"));
    setAccessibleName(QStringLiteral("animation"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Nothing of its own is painted: the window shows through around the animation.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new app::LottieView(animationPath, this);
    view->setFixedSize(100, 100);
    view->setLooping(false);
    column->addWidget(view, 0, Qt::AlignCenter);
    if (host) {
        setGeometry(host->rect());
        host->installEventFilter(this);
        focusBefore_ = host->focusWidget();
    } else {
        resize(100, 100);
    }
    QTimer::singleShot(durationMs, this, &AnimationOverlay::finish);
    view->play();
}

void AnimationOverlay::finish() {
    // Typing goes on where it was before the animation.
    if (focusBefore_ && window()->focusWidget() == this)
        focusBefore_->setFocus();
    close();
}

bool AnimationOverlay::eventFilter(QObject* watched, QEvent* event) {
    // The layer keeps covering the window when the window changes size.
    if (watched == host_ && event->type() == QEvent::Resize)
        setGeometry(host_->rect());
    return QWidget::eventFilter(watched, event);
}

// While it shows, nothing under it is pressed or typed into, and Tab does not
// lead the keys out of it.
bool AnimationOverlay::focusNextPrevChild(bool) {
    return true;
}

bool AnimationOverlay::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

AnimationOverlay* playAnimation(const QString& path, double seconds) {
    QWidget* host = app::noticeHost();
    if (!host)
        host = QApplication::activeWindow();
    auto* overlay = new AnimationOverlay(path, qRound(seconds * 1000), host);
    overlay->show();
    overlay->raise();
    overlay->setFocus();
    return overlay;
}

} // namespace sorvel::ui
