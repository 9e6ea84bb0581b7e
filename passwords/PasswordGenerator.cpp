/*
 * Builds passwords and passphrases from a RandomSource the caller passes in. Each character or
 * word is picked by an index from below(), which turns the raw 32-bit draws of next32() into an
 * even choice. SystemRandom supplies those draws from OpenSSL, and another source can take its
 * place without changes to the generator. wordList() offers the bundled words, but passphrase()
 * works with whatever list it is given.
 */
#include "PasswordGenerator.h"

#include <QFile>

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace sorvel::passwords {

namespace {

const QString LOOK_ALIKES = QStringLiteral("0O1lI|");

QString without(QString characters, bool avoidLookAlikes) {
    if (avoidLookAlikes)
        characters.removeIf([](QChar c) { return LOOK_ALIKES.contains(c); });
    return characters;
}

} // namespace

// A bound of 0 also gives 0, which is no valid index into an empty list; the callers here return
// early when they have nothing to choose from.
quint32 RandomSource::below(quint32 bound) {
    if (bound <= 1)
        return 0;
    // The largest multiple of bound that 32 bits hold: draws at or above it are
    // thrown away, so that every remainder is equally likely.
    const quint64 span = Q_UINT64_C(1) << 32;
    // For a bound of 10 the limit is 4294967290, so the top six draws are discarded. A power of
    // two gives 2^32 itself, which is why the limit needs 64 bits.
    const quint64 limit = span - span % bound;
    for (;;) {
        const quint32 draw = next32();
        if (draw < limit)
            return draw % bound;
    }
}

quint32 SystemRandom::next32() {
    unsigned char bytes[4];
    // Throwing keeps unfilled bytes from being used as randomness; the exception passes through
    // below() and the generator to the caller.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("The system's random source failed");
    // Each byte is widened first, since shifting a promoted int by 24 could reach its sign bit.
    return (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | quint32(bytes[3]);
}

QString PasswordGenerator::upperCase(bool avoidLookAlikes) {
    return without(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), avoidLookAlikes);
}

QString PasswordGenerator::lowerCase(bool avoidLookAlikes) {
    return without(QStringLiteral("abcdefghijklmnopqrstuvwxyz"), avoidLookAlikes);
}

QString PasswordGenerator::digitCharacters(bool avoidLookAlikes) {
    return without(QStringLiteral("0123456789"), avoidLookAlikes);
}

QString PasswordGenerator::symbolCharacters(bool avoidLookAlikes) {
    // No quotes, backslash, back quote or space: sign-in forms and shells
    // treat those apart.
    return without(QStringLiteral("!#$%&()*+,-./:;<=>?@[]^_{|}~"), avoidLookAlikes);
}

QString PasswordGenerator::password(const CharacterRules& rules, RandomSource& random) {
    QStringList classes;
    if (rules.upper)
        classes << upperCase(rules.avoidLookAlikes);
    if (rules.lower)
        classes << lowerCase(rules.avoidLookAlikes);
    if (rules.digits)
        classes << digitCharacters(rules.avoidLookAlikes);
    if (rules.symbols)
        classes << symbolCharacters(rules.avoidLookAlikes);
    if (classes.isEmpty())
        return QString();
    // The classes share no characters, so each character occurs once here and has the same chance.
    const QString all = classes.join(QString());
    // The minimum of 8 exceeds the four possible classes, so a draw that holds them all exists and
    // the loop below can end.
    const int length = std::clamp(rules.length, CharacterRules::MIN_LENGTH, CharacterRules::MAX_LENGTH);
    QString out(length, Qt::Uninitialized);
    for (;;) {
        for (int i = 0; i < length; ++i)
            out[i] = all.at(static_cast<qsizetype>(random.below(static_cast<quint32>(all.size()))));
        const bool everyClass = std::all_of(classes.cbegin(), classes.cend(), [&out](const QString& set) {
            return std::any_of(out.cbegin(), out.cend(), [&set](QChar c) { return set.contains(c); });
        });
        if (everyClass)
            return out;
    }
}

QString PasswordGenerator::passphrase(const PassphraseRules& rules, const QStringList& words,
                                      RandomSource& random) {
    if (words.isEmpty())
        return QString();
    const int count = std::clamp(rules.words, PassphraseRules::MIN_WORDS, PassphraseRules::MAX_WORDS);
    QStringList chosen;
    // Words are drawn independently, so one may occur twice.
    for (int i = 0; i < count; ++i)
        chosen << words.at(static_cast<qsizetype>(random.below(static_cast<quint32>(words.size()))));
    return chosen.join(rules.separator);
}

const QStringList& PasswordGenerator::wordList() {
    // Runs once, on first use. If the resource cannot be opened, the list stays empty for the rest
    // of the process, and passphrase() given it returns an empty text.
    static const QStringList words = [] {
        QStringList list;
        QFile file(QStringLiteral(":/resource/passwords/words_en.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return list;
        // Lines of dice numbers and a word, separated by a tab.
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Without a tab lastIndexOf gives -1, so mid(0) takes the whole line. Trimming also
            // removes a carriage return.
            const QByteArray word = line.mid(line.lastIndexOf('\t') + 1).trimmed();
            if (!word.isEmpty())
                list << QString::fromUtf8(word);
        }
        return list;
    }();
    return words;
}

} // namespace sorvel::passwords
