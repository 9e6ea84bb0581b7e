/*
 * Shows the logo, the start button and the slogan, and uses its first showing to start background
 * chores. A click on the button is passed on as startUsing, which StartPage answers by opening
 * sign-in. The first showEvent() queues the log clean-up and, if one is registered, the update
 * check through runDetached(). Button text is set in retranslate(), both at construction and on
 * each LanguageChange.
 */
#include "WelcomePage.h"

#include "AppLog.h"
#include "Translations.h"

#include <QEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace sorvel::app {

namespace {
Q_LOGGING_CATEGORY(lcWelcome, "sorvel.ui")

std::function<void()>& updateCheck() {
    static std::function<void()> check;
    return check;
}

// Work started here runs after the page is up and nobody waits for it; a
// failure is printed and the program goes on.
void runDetached(QObject* context, std::function<void()> work, const char* what) {
    // The work runs on the page's own thread, so long work would hold up the window. If the page
    // is destroyed first, the work is dropped. Only the pointer in what is kept, so it must
    // outlive the wait, as a string literal does.
    QTimer::singleShot(0, context, [work = std::move(work), what] {
        try {
            work();
        } catch (const std::exception& e) {
            qCWarning(lcWelcome) << what << "failed:" << e.what();
        }
    });
}

// A white arrow drawn for the blue button; the style's own arrow is coloured
// for plain buttons and clashes with the brand blue.
QIcon arrowIcon() {
    QPixmap pixmap(QSize(54, 54));
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawLine(QPointF(10, 27), QPointF(43, 27));
    p.drawPolyline(QPolygonF({QPointF(30, 14), QPointF(43, 27), QPointF(30, 40)}));
    // 54 pixels at ratio 3 make an 18 x 18 icon, the size the button asks for, and the 6 pixel pen
    // becomes a 2 pixel line. The ratio is set after drawing, so the coordinates above are plain
    // pixels.
    pixmap.setDevicePixelRatio(3);
    return QIcon(pixmap);
}
} // namespace

// Scales the picture to the width in device pixels, with the height in proportion: width 200 at
// ratio 1.5 gives 300 pixels, still shown 200 wide. A resource that does not load gives a null
// pixmap.
QPixmap pictureAtWidth(const QString& resource, int width, qreal ratio) {
    QPixmap source(resource);
    if (source.isNull())
        return {};
    QPixmap scaled = source.scaledToWidth(qRound(width * ratio), Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    return scaled;
}

void WelcomePage::setUpdateCheck(std::function<void()> check) {
    updateCheck() = std::move(check);
}

WelcomePage::WelcomePage(QWidget* parent)
    : QWidget(parent)
    , start_(new QPushButton(this)) {
    const qreal ratio = devicePixelRatioF();
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(pictureAtWidth(QStringLiteral(":/resource/images/img-logo.png"), 200, ratio));
    logo->setAlignment(Qt::AlignCenter);

    auto* slogan = new QLabel(this);
    slogan->setObjectName(QStringLiteral("slogan"));
    slogan->setPixmap(pictureAtWidth(QStringLiteral(":/resource/images/img_sorvel_slogan.png"), 200, ratio));
    slogan->setAlignment(Qt::AlignCenter);

    start_->setObjectName(QStringLiteral("start_using"));
    start_->setIcon(arrowIcon());
    start_->setLayoutDirection(Qt::RightToLeft); // the arrow follows the text
    start_->setIconSize(QSize(18, 18));
    start_->setMinimumSize(200, 44);
    start_->setCursor(Qt::PointingHandCursor);
    start_->setDefault(true);
    // The colours are fixed and do not follow the light or dark palette; the blue equals
    // SorvelApp::kSeedColor, so change both together. The radius of 22 is half the minimum height
    // of 44, which makes the ends round.
    start_->setStyleSheet(QStringLiteral(
        "QPushButton { background: #1A40CB; color: white; border: none; border-radius: 22px;"
        " padding: 0 28px; font-size: 16px; font-weight: 600; }"
        "QPushButton:hover { background: #2A52E0; } QPushButton:pressed { background: #1434A8; }"));
    connect(start_, &QPushButton::clicked, this, &WelcomePage::startUsing);

    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(48);
    column->addWidget(start_, 0, Qt::AlignHCenter);
    column->addSpacing(48);
    column->addWidget(slogan, 0, Qt::AlignHCenter);
    column->addStretch(1);
    retranslate();
}

void WelcomePage::retranslate() {
    start_->setText(sorvel::app::tr("start_using"));
}

void WelcomePage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

void WelcomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page can be shown more than once, for instance when its window is hidden and shown again;
    // the chores run only the first time.
    if (shownOnce_)
        return;
    shownOnce_ = true;
    runDetached(
        this, [] { AppLog::purgeOldLogs(); }, "log clean-up");
    // Looked up at the first showing, so a check registered after that is not run by this page.
    if (updateCheck())
        runDetached(this, updateCheck(), "update check");
}

} // namespace sorvel::app
