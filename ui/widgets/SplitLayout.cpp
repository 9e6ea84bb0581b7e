/*
 * Arranges two widgets by hand, without a QLayout: decide() picks the wide or narrow mode from the
 * window's width, and place() turns that mode and drawerShown_ into geometry. Resizes of the
 * window reach decide() through an event filter, while this widget's own resize and show events
 * call it directly. In narrow mode openDrawer() and closeDrawer() start an animation that moves
 * drawerShown_ and calls place() on each new value.
 */
#include "SplitLayout.h"

#include "Icons.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVariantAnimation>

namespace sorvel::ui {

namespace {
// The half-point black line between the two sides.
class SeparatorLine : public QWidget {
public:
    explicit SeparatorLine(QWidget* parent)
        : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 0.5));
        // Centred on 0.25, the half-wide pen covers 0 to 0.5, the left half of a widget one pixel
        // wide.
        p.drawLine(QPointF(0.25, 0), QPointF(0.25, height()));
    }
};

// Darkens the right side while the drawer is open; a click on it closes the drawer.
class Scrim : public QWidget {
public:
    Scrim(QWidget* parent, std::function<void()> onClick)
        : QWidget(parent)
        , onClick_(std::move(onClick)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 80));
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Accepting the press keeps it from going on to the parent widget.
        event->accept();
        onClick_();
    }

private:
    std::function<void()> onClick_;
};

constexpr int kSlideMs = 200;
} // namespace

SplitLayout::SplitLayout(QWidget* left, int leftWidth, QWidget* right, QWidget* parent)
    : QWidget(parent)
    , left_(left)
    , right_(right)
    , leftWidth_(leftWidth) {
    right_->setParent(this);
    left_->setParent(this);
    line_ = new SeparatorLine(this);
    scrim_ = new Scrim(this, [this] { closeDrawer(); });
    scrim_->hide();
    drawerButton_ = new QToolButton;
    drawerButton_->setIcon(symbolIcon(Symbol::Menu, palette().color(QPalette::WindowText), 20));
    drawerButton_->setIconSize(QSize(20, 20));
    drawerButton_->setAutoRaise(true);
    drawerButton_->setCursor(Qt::PointingHandCursor);
    drawerButton_->hide();
    connect(drawerButton_, &QToolButton::clicked, this, [this] {
        if (drawerOpen_)
            closeDrawer();
        else
            openDrawer();
    });
    // The button lives wherever the owner puts it; it must not outlive this layout.
    connect(this, &QObject::destroyed, drawerButton_, [b = drawerButton_] {
        // A button that was given a parent is deleted by that parent instead.
        if (!b->parent())
            delete b;
    });
    slide_ = new QVariantAnimation(this);
    slide_->setDuration(kSlideMs);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        drawerShown_ = v.toDouble();
        place();
    });
    connect(slide_, &QVariantAnimation::finished, this, [this] {
        // The left side stays visible until the slide out has ended. Stopping a slide midway does
        // not emit finished, so a drawer reopened in time is not hidden.
        if (!drawerOpen_ && narrow_)
            left_->hide();
    });
    left_->setFixedWidth(leftWidth_);
}

void SplitLayout::openDrawer() {
    if (!narrow_ || drawerOpen_)
        return;
    drawerOpen_ = true;
    left_->show();
    left_->raise();
    scrim_->show();
    scrim_->raise();
    // Raised again after the scrim, so the stacking ends as right side, scrim, drawer, and clicks
    // on the drawer do not land on the scrim.
    left_->raise();
    slide_->stop();
    // Starting from the present position avoids a jump: a drawer reopened at 0.4 slides from 0.4
    // to 1.
    slide_->setStartValue(drawerShown_);
    slide_->setEndValue(1.0);
    slide_->start();
}

void SplitLayout::closeDrawer() {
    if (!drawerOpen_)
        return;
    drawerOpen_ = false;
    scrim_->hide();
    slide_->stop();
    slide_->setStartValue(drawerShown_);
    slide_->setEndValue(0.0);
    slide_->start();
}

void SplitLayout::watchWindow() {
    QWidget* w = window();
    if (w == watchedWindow_)
        return;
    if (watchedWindow_)
        watchedWindow_->removeEventFilter(this);
    watchedWindow_ = w;
    // When this widget is itself the window, its own resizeEvent() does the work and no filter is
    // needed.
    if (w && w != this)
        w->installEventFilter(this);
}

bool SplitLayout::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize)
        decide();
    return QWidget::eventFilter(watched, event);
}

void SplitLayout::showEvent(QShowEvent* event) {
    watchWindow();
    decide();
    QWidget::showEvent(event);
}

void SplitLayout::resizeEvent(QResizeEvent* event) {
    watchWindow();
    // decide() places the children only when the mode changes, so place() must still follow for a
    // resize within one mode.
    decide();
    place();
    QWidget::resizeEvent(event);
}

void SplitLayout::decide() {
    // kNarrowBelow is 1030, so a window 1029 wide is narrow and one 1030 wide is not.
    const bool narrow = window()->width() < kNarrowBelow;
    if (narrow == narrow_)
        return;
    narrow_ = narrow;
    // A change of mode drops a running slide and resets the drawer to closed at once. The signal
    // goes out last, when flags and geometry already agree.
    slide_->stop();
    drawerOpen_ = false;
    drawerShown_ = 0.0;
    scrim_->hide();
    left_->setVisible(!narrow_);
    line_->setVisible(!narrow_);
    drawerButton_->setVisible(narrow_);
    place();
    emit narrowChanged(narrow_);
}

void SplitLayout::place() {
    const int w = width();
    const int h = height();
    if (!narrow_) {
        left_->setGeometry(0, 0, leftWidth_, h);
        line_->setGeometry(leftWidth_, 0, 1, h);
        // With a left width of 240 and w at 1100, the right side starts at 241 and is 859 wide;
        // qMax keeps the width from going negative.
        right_->setGeometry(leftWidth_ + 1, 0, qMax(0, w - leftWidth_ - 1), h);
        return;
    }
    right_->setGeometry(0, 0, w, h);
    scrim_->setGeometry(0, 0, w, h);
    // For a 240-wide drawer, drawerShown_ at 0.25 gives x = -180, at 0 it lies just outside the
    // left edge and at 1 it is 0.
    const int x = qRound(-leftWidth_ * (1.0 - drawerShown_));
    left_->setGeometry(x, 0, leftWidth_, h);
}

} // namespace sorvel::ui
