#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace sorvel::passwords {

// Where the generator's randomness comes from. below() is uniform: draws that
// would favour the low values of a range are thrown away rather than folded
// in with a remainder.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // 32 random bits.
    virtual quint32 next32() = 0;
    // A value in [0, bound), bound > 0.
    quint32 below(quint32 bound);
};

// The operating system's randomness (OpenSSL's RAND_bytes).
class SystemRandom final : public RandomSource {
public:
    quint32 next32() override;
};

struct CharacterRules {
    static constexpr int MIN_LENGTH = 8;
    static constexpr int MAX_LENGTH = 128;
    int length = 20;
    bool upper = true;
    bool lower = true;
    bool digits = true;
    bool symbols = true;
    // Leaves out 0, O, 1, l, I and |, which read alike in many fonts.
    bool avoidLookAlikes = false;

    bool operator==(const CharacterRules&) const = default;
};

struct PassphraseRules {
    static constexpr int MIN_WORDS = 4;
    static constexpr int MAX_WORDS = 12;
    int words = 5;
    QString separator = QStringLiteral("-");

    bool operator==(const PassphraseRules&) const = default;
};

class PasswordGenerator {
public:
    // The characters of each class as the rules allow them.
    static QString upperCase(bool avoidLookAlikes);
    static QString lowerCase(bool avoidLookAlikes);
    static QString digitCharacters(bool avoidLookAlikes);
    static QString symbolCharacters(bool avoidLookAlikes);

    // A password of rules.length characters (clamped to 8-128) drawn uniformly
    // from the chosen classes, with every chosen class present: a draw that
    // misses one is drawn again whole, so that every such password is as
    // likely as any other. No class chosen gives the empty text.
    static QString password(const CharacterRules& rules, RandomSource& random);
    // rules.words (clamped to 4-12) words of the list, joined by the separator.
    static QString passphrase(const PassphraseRules& rules, const QStringList& words, RandomSource& random);
    // The passphrase word list compiled into the program (7,776 words).
    static const QStringList& wordList();
};

} // namespace sorvel::passwords
