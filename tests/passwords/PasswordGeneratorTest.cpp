/*
 * Tests the password and passphrase generator by choosing the random source handed to it. The
 * system source serves where a rule must hold whatever is drawn, a scripted one shows exactly
 * which draws are thrown away, and a seeded one makes the frequency test repeatable. The character
 * sets are asked of the generator itself, so a password is held against those sets and not against
 * a copy kept here. Passphrases are checked by splitting them at their separator again.
 */
#include "PasswordGenerator.h"

#include <QHash>
#include <QSet>
#include <QTest>

#include <random>

using namespace sorvel::passwords;

namespace {

// A seeded source, so that the statistics below give the same figure on every run.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(quint32 seed)
        : engine_(seed) {}
    // The engine's result type may be wider than 32 bits, but its values never are, so the cast
    // loses nothing.
    quint32 next32() override { return static_cast<quint32>(engine_()); }

private:
    std::mt19937 engine_;
};

// Hands out the given draws in turn.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(QList<quint32> draws)
        : draws_(std::move(draws)) {}
    // Taking from an empty list is not allowed, so a script must hold every draw that the call
    // under test asks for.
    quint32 next32() override { return draws_.takeFirst(); }
    qsizetype left() const { return draws_.size(); }

private:
    QList<quint32> draws_;
};

// Pearson's statistic of the counts against equal shares of the alphabet.
double chiSquare(const QHash<QChar, int>& counts, const QString& alphabet, int total) {
    const double expected = double(total) / alphabet.size();
    double sum = 0;
    for (const QChar c : alphabet) {
        // A character that never came up counts as 0 and adds the whole expected count to the sum,
        // about 7692 for 26 letters in 200000 characters.
        const double d = counts.value(c) - expected;
        sum += d * d / expected;
    }
    return sum;
}

} // namespace

class PasswordGeneratorTest : public QObject {
    Q_OBJECT

private slots:
    void classesAndLengths_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("upper");
        QTest::addColumn<bool>("lower");
        QTest::addColumn<bool>("digits");
        QTest::addColumn<bool>("symbols");
        QTest::addColumn<bool>("avoid");
        QTest::addColumn<int>("expectedLength");
        QTest::newRow("defaults") << 20 << true << true << true << true << false << 20;
        QTest::newRow("shortest, every class") << 8 << true << true << true << true << false << 8;
        // A length outside 8 to 128 is moved to the nearer end and not refused: 3 gives 8, and 500
        // gives 128.
        QTest::newRow("below the shortest") << 3 << true << true << true << true << false << 8;
        QTest::newRow("longest") << 128 << true << true << true << true << false << 128;
        QTest::newRow("above the longest") << 500 << true << true << true << true << false << 128;
        QTest::newRow("digits only") << 12 << false << false << true << false << false << 12;
        QTest::newRow("letters only") << 16 << true << true << false << false << false << 16;
        QTest::newRow("symbols and digits") << 10 << false << false << true << true << false << 10;
        QTest::newRow("no look-alikes") << 64 << true << true << true << true << true << 64;
        // With no set to draw from, the password is empty whatever length was asked for.
        QTest::newRow("no class") << 20 << false << false << false << false << false << 0;
    }
    void classesAndLengths() {
        QFETCH(int, length);
        QFETCH(bool, upper);
        QFETCH(bool, lower);
        QFETCH(bool, digits);
        QFETCH(bool, symbols);
        QFETCH(bool, avoid);
        QFETCH(int, expectedLength);
        const CharacterRules rules{length, upper, lower, digits, symbols, avoid};
        const std::pair<bool, QString> classes[] = {{upper, PasswordGenerator::upperCase(avoid)},
                                                    {lower, PasswordGenerator::lowerCase(avoid)},
                                                    {digits, PasswordGenerator::digitCharacters(avoid)},
                                                    {symbols, PasswordGenerator::symbolCharacters(avoid)}};
        SystemRandom random;
        // One run could pass by luck: 8 independent draws from 91 characters miss all ten digits
        // about 39 % of the time, (81/91)^8. Over 200 runs, a generator that leaves a chosen class
        // to chance is found out.
        for (int run = 0; run < 200; ++run) {
            const QString password = PasswordGenerator::password(rules, random);
            QCOMPARE(password.size(), expectedLength);
            for (const auto& [chosen, set] : classes) {
                const bool present =
                    std::any_of(password.cbegin(), password.cend(), [&](QChar c) { return set.contains(c); });
                // The equality works both ways: a chosen class must appear and a class left out
                // must not.
                QVERIFY2(present == chosen, qPrintable(password));
            }
            // The look-alikes are spelled out because the sets above come from the generator and
            // would share its mistake.
            if (avoid)
                for (const QChar c : QStringLiteral("0O1lI|"))
                    QVERIFY2(!password.contains(c), qPrintable(password));
        }
    }

    void drawsAboveTheLastWholeRangeAreThrownAway() {
        // 2^32 leaves a remainder of 6 over 10: the top six draws would favour 0-5.
        ScriptedRandom random({0xFFFFFFFFu, 0xFFFFFFFAu, 0xFFFFFFF9u});
        // 0xFFFFFFFA is the lowest draw refused and 0xFFFFFFF9 the highest kept, so the script
        // pins the limit from both sides. A plain remainder of the first draw would give 5.
        QCOMPARE(random.below(10), 9u); // 4294967289 % 10, after two draws thrown away
        QCOMPARE(random.left(), 0);
        ScriptedRandom one({});
        QCOMPARE(one.below(1), 0u); // no draw needed
    }

    void charactersAreEquallyLikely_data() {
        QTest::addColumn<bool>("everyClass");
        QTest::newRow("lower case") << false;
        QTest::newRow("every class, 128 long") << true;
    }
    void charactersAreEquallyLikely() {
        QFETCH(bool, everyClass);
        constexpr int TOTAL = 200000;
        const CharacterRules rules = everyClass ? CharacterRules{128, true, true, true, true, false}
                                                : CharacterRules{100, false, true, false, false, false};
        const QString alphabet =
            everyClass ? PasswordGenerator::upperCase(false) + PasswordGenerator::lowerCase(false) +
                             PasswordGenerator::digitCharacters(false) + PasswordGenerator::symbolCharacters(false)
                       : PasswordGenerator::lowerCase(false);
        SeededRandom random(20261217);
        QHash<QChar, int> counts;
        int total = 0;
        // Only whole passwords are counted, so the total can pass TOTAL: 1563 passwords of 128
        // make 200064. The statistic therefore takes the real total.
        while (total < TOTAL) {
            for (const QChar c : PasswordGenerator::password(rules, random))
                ++counts[c];
            total += rules.length;
        }
        // A fair source gives about the degrees of freedom (25 and 90); the bound is
        // far above that, so no seed is lucky to pass, while a grossly uneven source
        // (a range cut short, a stuck bit) is far above the bound.
        const double statistic = chiSquare(counts, alphabet, total);
        // This gives 82.5 for 26 characters and 245 for 91.
        const double bound = 2.5 * (alphabet.size() - 1) + 20;
        QVERIFY2(statistic < bound, qPrintable(QStringLiteral("chi-square %1, bound %2").arg(statistic).arg(bound)));
        // Equal sizes alone would miss a foreign character standing in for a missing one, but the
        // missing one would already have pushed the statistic over the bound.
        QCOMPARE(counts.size(), alphabet.size());
    }

    void passphrases() {
        const QStringList& words = PasswordGenerator::wordList();
        QCOMPARE(words.size(), 7776);
        // The set drops duplicates; a word listed twice would be drawn twice as often.
        QCOMPARE(QSet<QString>(words.cbegin(), words.cend()).size(), 7776);
        SystemRandom random;
        const QString phrase = PasswordGenerator::passphrase(PassphraseRules{}, words, random);
        const QStringList parts = phrase.split(u'-');
        QVERIFY2(parts.size() >= 5, qPrintable(phrase)); // a few words hold a hyphen of their own
        const QString spaced = PasswordGenerator::passphrase(PassphraseRules{7, QStringLiteral(" ")}, words, random);
        QCOMPARE(spaced.split(u' ').size(), 7);
        for (const QString& word : spaced.split(u' '))
            QVERIFY(words.contains(word));
        // The word count is held to 4 to 12: asking for 1 gives three separators, and asking for
        // 40 gives eleven.
        QCOMPARE(PasswordGenerator::passphrase(PassphraseRules{1, QStringLiteral(".")}, words, random).count(u'.'), 3);
        QCOMPARE(PasswordGenerator::passphrase(PassphraseRules{40, QStringLiteral(".")}, words, random).count(u'.'), 11);
        // An empty word list yields an empty phrase and no draw from nothing.
        QCOMPARE(PasswordGenerator::passphrase(PassphraseRules{}, {}, random), QString());
    }
};

QTEST_APPLESS_MAIN(PasswordGeneratorTest)
#include "PasswordGeneratorTest.moc"
