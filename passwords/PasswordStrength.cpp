#include "PasswordStrength.h"

#include "CommonPasswords.h"

#include <array>
#include <cmath>

namespace sorvel::passwords {

namespace {
// The kinds of characters the classes are made of. Anything else (a space, a
// digit of another script, a newline) is Other and lands in the last class.
enum Kind : unsigned { Digit = 1, Lower = 2, Upper = 4, Mark = 8, Other = 16 };

unsigned kindOf(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return Digit;
    if (c >= u'a' && c <= u'z')
        return Lower;
    if (c >= u'A' && c <= u'Z')
        return Upper;
    if (c == u'-' || c == u'_' || c == u'!' || c == u'?')
        return Mark;
    return Other;
}

struct CharClass {
    unsigned allowed;
    double multiplier;
};

// In order: the first class whose characters cover the whole password wins,
// which is what matching the anchored patterns one after another gives,
// without running a regular expression per keystroke.
constexpr std::array<CharClass, 6> CLASSES{{
    {Digit, 0.8},
    {Lower, 1.0},
    {Lower | Digit, 1.2},
    {Lower | Upper, 1.3},
    {Lower | Mark, 1.3},
    {Lower | Upper | Digit, 1.5},
}};
constexpr double ANY_MULTIPLIER = 1.8;
} // namespace

double PasswordStrength::classMultiplier(const QString& password) {
    if (password.isEmpty())
        return 0.0;
    unsigned used = 0;
    for (const QChar c : password)
        used |= kindOf(c.unicode());
    for (const CharClass& cls : CLASSES)
        if ((used & ~cls.allowed) == 0)
            return cls.multiplier;
    return ANY_MULTIPLIER;
}

double PasswordStrength::estimate(const QString& password) {
    if (password.isEmpty())
        return 0.0;
    // Length in UTF-16 code units, as the list and the classes count it.
    const double length = static_cast<double>(password.size());
    const double x = length * classMultiplier(password) / 3.0 - 4.0;
    const double score = 1.0 / (1.0 + std::exp(-x));
    return CommonPasswords::instance().contains(password) ? 0.0 : score;
}

StrengthDisplay PasswordStrength::display(double strength) {
    const quint32 colour = strength < 0.3 ? RED : strength < 0.7 ? YELLOW : GREEN;
    return {colour, strength * FULL_BAR};
}

} // namespace sorvel::passwords
