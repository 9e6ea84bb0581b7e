#include "AnimationOverlay.h"

#include "LottieView.h"
#include "Notices.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace sorvel::ui {

AnimationOverlay::AnimationOverlay(const QString& animationPath, int durationMs, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    , path_(animationPath) {
    setObjectName(QStringLiteral("AnimationOverlay"));
    setAccessibleName(QStringLiteral("animation"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new app::LottieView(animationPath, this);
    view->setFixedSize(100, 100);
    view->setLooping(false);
    column->addWidget(view, 0, Qt::AlignCenter);
    if (parent)
        resize(parent->size());
    else
        resize(100, 100);
    QTimer::singleShot(durationMs, this, [this] {
        closing_ = true;
        done(QDialog::Accepted);
    });
    view->play();
}

void AnimationOverlay::keyPressEvent(QKeyEvent* event) {
    // Escape would reject the dialog; the overlay ends by its timer only.
    event->accept();
}

void AnimationOverlay::reject() {
    if (closing_)
        QDialog::reject();
}

AnimationOverlay* playAnimation(const QString& path, double seconds) {
    QWidget* host = app::noticeHost();
    if (!host)
        host = QApplication::activeWindow();
    auto* overlay = new AnimationOverlay(path, qRound(seconds * 1000), host);
    if (host)
        overlay->move(host->mapToGlobal(QPoint(0, 0)));
    overlay->show();
    return overlay;
}

} // namespace sorvel::ui
