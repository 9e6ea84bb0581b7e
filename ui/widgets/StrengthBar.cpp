#include "StrengthBar.h"

#include "PasswordStrength.h"
#include "Translations.h"

#include <QEvent>
#include <QPainter>

namespace sorvel::ui {

StrengthBar::StrengthBar(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("strength_bar"));
    setFixedSize(passwords::PasswordStrength::TRACK_WIDTH, passwords::PasswordStrength::TRACK_HEIGHT);
    updateAccessibleTexts();
}

void StrengthBar::setStrength(double strength) {
    if (strength == strength_)
        return;
    strength_ = strength;
    updateAccessibleTexts();
    update();
}

double StrengthBar::filledWidth() const {
    return passwords::PasswordStrength::display(strength_).barWidth;
}

QColor StrengthBar::fillColor() const {
    return QColor::fromRgba(passwords::PasswordStrength::display(strength_).argb);
}

QSize StrengthBar::sizeHint() const {
    return {passwords::PasswordStrength::TRACK_WIDTH, passwords::PasswordStrength::TRACK_HEIGHT};
}

void StrengthBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The border is one pixel inside the 202 x 8 track, so the 200-wide bar
    // fills exactly what lies between its left and right edges.
    p.fillRect(QRectF(1, 1, filledWidth(), height() - 2), fillColor());
    p.setPen(QPen(QColor::fromRgba(passwords::PasswordStrength::TRACK_BORDER), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
}

void StrengthBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        updateAccessibleTexts();
    QWidget::changeEvent(event);
}

// A screen reader hears the name and the strength in percent, as the bar's
// length says it to the eye.
void StrengthBar::updateAccessibleTexts() {
    setAccessibleName(app::tr("password_strength"));
    // The colour's class too, which the eye takes from the bar at once.
    const quint32 colour = passwords::PasswordStrength::display(strength_).argb;
    const char* kind = colour == passwords::PasswordStrength::GREEN    ? "strength_strong"
                       : colour == passwords::PasswordStrength::YELLOW ? "strength_fair"
                                                                       : "strength_weak";
    setAccessibleDescription(QStringLiteral("%1% (%2)").arg(qRound(strength_ * 100)).arg(app::tr(kind)));
}

} // namespace sorvel::ui
