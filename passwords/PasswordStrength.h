#pragma once

#include <QString>
#include <QtGlobal>

namespace sorvel::passwords {

// The bar that shows a strength: its colour (0xAARRGGBB) and the width of its
// filled part.
struct StrengthDisplay {
    quint32 argb;
    double barWidth;

    bool operator==(const StrengthDisplay&) const = default;
};

// A cheap local estimate of how hard a password is to guess, run on every
// keystroke of the editor: a multiplier for the kinds of characters used, a
// logistic curve over the length, and zero for any common password. Qt Core
// only, so that programs without widgets can use it.
class PasswordStrength {
public:
    static constexpr quint32 RED = 0xFFF44336;
    static constexpr quint32 YELLOW = 0xFFFFEB3B;
    static constexpr quint32 GREEN = 0xFF4CAF50;
    static constexpr quint32 TRACK_BORDER = 0xFF9E9E9E;
    static constexpr int TRACK_WIDTH = 202;
    static constexpr int TRACK_HEIGHT = 8;
    static constexpr double FULL_BAR = 200.0;

    // A value in [0, 1); 0 for the empty text and for every common password.
    static double estimate(const QString& password);
    // The multiplier of the first character class that holds every code unit
    // of the password (0 for the empty text).
    static double classMultiplier(const QString& password);
    static StrengthDisplay display(double strength);
};

} // namespace sorvel::passwords
