/*
 * Shows short messages over the host window. setNoticeHost() hands show() to the relay; show()
 * creates a NoticeBox as a child of the host and calls start(), which places the box and, unless
 * it is a Progress box, sets a timer for its exit. The exit animations end in dismiss(), which
 * takes the box off g_notices and deletes it later. Until it leaves, a box follows the host's
 * resizes.
 */
#include "Notices.h"

#include "LottieView.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>

namespace sorvel::app {

namespace {
constexpr int kEdgeMargin = 50; // kept away from the window's left and right edges
constexpr int kBottomGap = 20;  // bottom notices sit this far above the edge
constexpr int kCornerGap = 5;   // corner notices sit this far from the top and right
// Counted from start(), so it includes the slide-in: a bottom box slides for 1000 ms, rests for
// about 1000 and fades for 400. A corner box appears at once, stays for 2000 ms and slides out for
// 1000.
constexpr int kShownMs = 2000;
constexpr int kMotionMs = 1000;
constexpr int kFadeMs = 400;

QPointer<QWidget> g_host;
// Boxes are children of the host and die with it; the QPointers then turn null, so entries need a
// check before use.
QList<QPointer<NoticeBox>> g_notices;

void show(NoticeKind kind, const QString& text) {
    for (const auto& n : std::as_const(g_notices))
        if (n)
            n->dismiss();
    g_notices.clear();
    if (!g_host)
        return;
    auto* box = new NoticeBox(kind, text, g_host);
    g_notices.append(box);
    box->start();
}
} // namespace

NoticeBox::NoticeBox(NoticeKind kind, const QString& text, QWidget* host)
    : QWidget(host)
    , kind_(kind)
    , text_(text)
    , host_(host) {
    // Clicks go through the box to the page below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 20, 12);
    row->setSpacing(12);
    if (kind == NoticeKind::Progress) {
        auto* anim = new LottieView(QStringLiteral(":/resource/lottie/a_loading.json"), this);
        anim->setFixedSize(30, 30);
        // LottieView loops unless told otherwise, so the animation runs for as long as the box
        // lives.
        anim->play();
        row->addWidget(anim);
    } else {
        auto* picture = new QLabel(this);
        const bool failed = kind == NoticeKind::Failure || kind == NoticeKind::CornerFailure;
        const QString path = failed ? QStringLiteral(":/resource/images/ic_fail.png")
                                    : QStringLiteral(":/resource/images/ic_success.png");
        QPixmap pixmap(path);
        const qreal ratio = host->devicePixelRatioF();
        // Scaled to device pixels, at most 60 x 60 at ratio 2, then marked with the ratio so that
        // the label shows it within 30 x 30.
        pixmap = pixmap.scaled(QSize(30, 30) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        pixmap.setDevicePixelRatio(ratio);
        picture->setPixmap(pixmap);
        picture->setFixedSize(30, 30);
        row->addWidget(picture);
    }
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("noticeText"));
    // Service messages and password hints arrive here as they stand; markup in
    // them must show as typed, not be rendered.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(16);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(pal);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    row->addWidget(label, 1);
    host->installEventFilter(this);
}

void NoticeBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(path, QColor::fromRgba(0x9F000000));
}

// Puts the box back in place when the host changes size, but not once it is leaving, as place()
// would pull it back from its exit slide. The event is passed on, so the host still handles it.
bool NoticeBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host_ && event->type() == QEvent::Resize && !leaving_)
        place();
    return QWidget::eventFilter(watched, event);
}

// In a 1280 x 860 host, a 300 x 54 box of a corner or progress kind rests at (975, 5), and one of
// a bottom kind at (490, 786).
QPoint NoticeBox::restingPosition() const {
    const QSize hs = host_->size();
    if (kind_ == NoticeKind::Progress || kind_ == NoticeKind::Corner || kind_ == NoticeKind::CornerFailure)
        return {hs.width() - width() - kCornerGap, kCornerGap};
    return {(hs.width() - width()) / 2, hs.height() - height() - kBottomGap};
}

// The width is capped at the host's width less both margins, but the cap never drops below 120: a
// 1280 wide host allows 1180, a 200 wide one 120. The text wraps, so the height has to be worked
// out from the width chosen here.
void NoticeBox::place() {
    const int maxWidth = qMax(120, host_->width() - 2 * kEdgeMargin);
    const int w = qMin(sizeHint().width(), maxWidth);
    const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : sizeHint().height();
    resize(w, h);
    move(restingPosition());
}

void NoticeBox::start() {
    // Must come before the slide is set up, which takes the position set here as its end and
    // starts just below the host's bottom edge.
    place();
    raise();
    show();
    switch (kind_) {
    case NoticeKind::Success:
    case NoticeKind::Failure: {
        auto* slide = new QPropertyAnimation(this, "pos", this);
        slide->setDuration(kMotionMs);
        slide->setStartValue(QPoint(pos().x(), host_->height()));
        slide->setEndValue(pos());
        slide->setEasingCurve(QEasingCurve::OutCubic);
        slide->start(QAbstractAnimation::DeleteWhenStopped);
        QTimer::singleShot(kShownMs, this, &NoticeBox::fadeOut);
        break;
    }
    case NoticeKind::Corner:
    case NoticeKind::CornerFailure:
        QTimer::singleShot(kShownMs, this, &NoticeBox::slideOutRight);
        break;
    case NoticeKind::Progress:
        break; // stays until another notice replaces it
    }
}

void NoticeBox::fadeOut() {
    leaving_ = true;
    auto* effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, &NoticeBox::dismiss);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void NoticeBox::slideOutRight() {
    leaving_ = true;
    auto* slide = new QPropertyAnimation(this, "pos", this);
    slide->setDuration(kMotionMs);
    slide->setStartValue(pos());
    slide->setEndValue(QPoint(host_->width(), pos().y()));
    slide->setEasingCurve(QEasingCurve::InCubic);
    connect(slide, &QPropertyAnimation::finished, this, &NoticeBox::dismiss);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

// Deletion is deferred because the call can come from the finished signal of an animation that the
// box itself owns.
void NoticeBox::dismiss() {
    g_notices.removeAll(this);
    hide();
    deleteLater();
}

void setNoticeHost(QWidget* window) {
    g_host = window;
    setNoticeHandler(show, [] {
        // Walks a copy, since dismiss() removes entries from g_notices. Only Progress boxes are
        // ended here; the other kinds leave by their own timers.
        for (const auto& n : QList<QPointer<NoticeBox>>(g_notices))
            if (n && n->kind() == NoticeKind::Progress)
                n->dismiss();
    });
}
QWidget* noticeHost() {
    return g_host;
}

// A box that is destroyed or hidden is left out, and so is one whose host is hidden.
QList<NoticeBox*> visibleNotices() {
    QList<NoticeBox*> list;
    for (const auto& n : std::as_const(g_notices))
        if (n && n->isVisible())
            list.append(n);
    return list;
}

} // namespace sorvel::app
