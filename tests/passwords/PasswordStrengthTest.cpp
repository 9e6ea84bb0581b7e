/*
 * Tests the strength estimate of a password, a number from 0 up to but not including 1, and the
 * colour and bar width made from it. Each password goes through the estimate, and that result, not
 * the rounded figure in the table, goes on to the display, so the two steps are tested as a chain.
 * A second table tests the display alone at its limits. The last test looks into the list of
 * common passwords, whose entries the first table expects to score 0.
 */
#include "PasswordStrength.h"
#include "CommonPasswords.h"

#include <QTest>

using namespace sorvel::passwords;
using namespace Qt::StringLiterals;

namespace {
QString colourName(quint32 argb) {
    switch (argb) {
    case PasswordStrength::RED:
        return QStringLiteral("red");
    case PasswordStrength::YELLOW:
        return QStringLiteral("yellow");
    case PasswordStrength::GREEN:
        return QStringLiteral("green");
    }
    // An unknown colour comes back as hex digits, so a failed comparison shows the value that was
    // returned.
    return QString::number(argb, 16);
}
} // namespace

class PasswordStrengthTest : public QObject {
    Q_OBJECT
private slots:
    void estimate_data();
    void estimate();
    void display_data();
    void display();
    void listIsCompleteAndCaseSensitive();
};

// Each class just below and at the lengths where the bar turns yellow and
// green, then the special cases: empty, common entries, letter case, texts
// that only look like a class, and characters outside the BMP.
void PasswordStrengthTest::estimate_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<double>("strength");
    QTest::addColumn<QString>("colour");
    const auto row = [](const char* name, const QString& password, double strength, const char* colour) {
        QTest::newRow(name) << password << strength << QString::fromLatin1(colour);
    };
    // The figures for n characters fit 1 / (1 + e^(4 - k*n)), where k depends on the kinds of
    // character used. For digits k is 4/15, so 12 digits give 1 / (1 + e^0.8) = 0.3100.
    row("digits 11", u"97531086429"_s, 0.2560, "red");
    row("digits 12", u"975310864297"_s, 0.3100, "yellow");
    row("digits 18", u"975310864297531086"_s, 0.6900, "yellow");
    row("digits 19", u"9753108642975310864"_s, 0.7440, "green");
    row("six digits", u"729104"_s, 0.0832, "red");
    // Lower case alone fits k = 1/3, and lower case with digits k = 0.4.
    row("lower 8", u"zqxjvkwm"_s, 0.2086, "red");
    row("lower 9", u"zqxjvkwmb"_s, 0.2689, "red");
    row("lower 10", u"zqxjvkwmbf"_s, 0.3392, "yellow");
    row("lower 14", u"zqxjvkwmbfzqxj"_s, 0.6608, "yellow");
    row("lower 15", u"zqxjvkwmbfzqxjv"_s, 0.7311, "green");
    row("lower digits 7", u"zq7xj3v"_s, 0.2315, "red");
    row("lower digits 8", u"zq7xj3vk"_s, 0.3100, "yellow");
    row("lower digits 12", u"zq7xj3vk9wzq"_s, 0.6900, "yellow");
    row("lower digits 13", u"zq7xj3vk9wzq7"_s, 0.7685, "green");
    row("letters 7", u"ZqXjVkW"_s, 0.2755, "red");
    row("letters 8", u"ZqXjVkWm"_s, 0.3697, "yellow");
    row("letters 11", u"ZqXjVkWmBfY"_s, 0.6828, "yellow");
    row("letters 12", u"ZqXjVkWmBfYt"_s, 0.7685, "green");
    // Capitals alone score the same as eight letters of mixed case, k = 13/30.
    row("capitals only", u"ABCDEFGH"_s, 0.3697, "yellow");
    row("lower marks 7", u"zq-xj_v"_s, 0.2755, "red");
    row("lower marks 8", u"zq-xj_vk"_s, 0.3697, "yellow");
    row("lower marks 11", u"zq-xj_vk!w?"_s, 0.6828, "yellow");
    row("lower marks 12", u"zq-xj_vk!w?m"_s, 0.7685, "green");
    // Marks without letters stay on the scale of lower case with marks.
    row("marks only", u"!?-_"_s, 0.0939, "red");
    row("alnum 6", u"Zq7Xj3"_s, 0.2689, "red");
    row("alnum 7", u"Zq7Xj3V"_s, 0.3775, "yellow");
    row("alnum 9", u"Zq7Xj3Vk9"_s, 0.6225, "yellow");
    row("alnum 10", u"Zq7Xj3Vk9W"_s, 0.7311, "green");
    // Mixing all kinds fits the steepest curve, k = 0.6, so six characters are enough for yellow.
    row("any 5", u"Zq7#j"_s, 0.2689, "red");
    row("any 6", u"Zq7#j3"_s, 0.4013, "yellow");
    row("any 8", u"Zq7#j3V@"_s, 0.6900, "yellow");
    row("any 9", u"Zq7#j3V@9"_s, 0.8022, "green");
    // A space is not one of the marks: 0.0323 is the k = 0.6 figure for one character.
    row("one space", u" "_s, 0.0323, "red");
    // The curve would give 0.018 for no characters, so 0 is a case of its own.
    row("empty", QString(), 0.0, "red");
    row("common", u"password"_s, 0.0, "red");
    row("common capitalised entry", u"Password"_s, 0.0, "red");
    // By length alone these twelve letters would score 0.5 and show yellow; being in the list
    // overrides that.
    row("common twelve letters", u"qazwsxedcrfv"_s, 0.0, "red");
    row("common in another case", u"dRaGoN"_s, 0.1978, "red");
    // The anchors match only at the very end, so a trailing newline is not a digit.
    row("digits and newline", u"123456\n"_s, 0.5498, "yellow");
    // Only ASCII digits count as digits.
    row("arabic-indic digits", u"\u0661\u0662\u0663\u0664\u0665\u0666"_s, 0.4013, "yellow");
    // Four clefs are eight code units: counted as eight, not four.
    row("outside the BMP", u"\U0001D11E\U0001D11E\U0001D11E\U0001D11E"_s, 0.6900, "yellow");
}

void PasswordStrengthTest::estimate() {
    QFETCH(QString, password);
    QFETCH(double, strength);
    QFETCH(QString, colour);
    const double actual = PasswordStrength::estimate(password);
    // The table is rounded to four decimals, so half a unit of the fourth is the most a right
    // result can differ.
    QVERIFY2(qAbs(actual - strength) < 0.00005, qPrintable(QString::number(actual, 'f', 6)));
    QVERIFY(actual >= 0.0 && actual < 1.0);
    const StrengthDisplay shown = PasswordStrength::display(actual);
    QCOMPARE(colourName(shown.argb), colour);
    // A full bar is 200 wide; 0.31 gives 62.
    QCOMPARE(shown.barWidth, actual * 200.0);
}

void PasswordStrengthTest::display_data() {
    QTest::addColumn<double>("strength");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<double>("width");
    QTest::newRow("zero") << 0.0 << "red" << 0.0;
    QTest::newRow("just below 0.3") << 0.2999 << "red" << 59.98;
    // The limits belong to the upper colour: exactly 0.3 is yellow and exactly 0.7 is green.
    QTest::newRow("0.3") << 0.3 << "yellow" << 60.0;
    QTest::newRow("just below 0.7") << 0.6999 << "yellow" << 139.98;
    QTest::newRow("0.7") << 0.7 << "green" << 140.0;
    QTest::newRow("almost full") << 0.9999 << "green" << 199.98;
}

void PasswordStrengthTest::display() {
    QFETCH(double, strength);
    QFETCH(QString, colour);
    QFETCH(double, width);
    const StrengthDisplay shown = PasswordStrength::display(strength);
    QCOMPARE(colourName(shown.argb), colour);
    // The bound is absolute because the widths are decimal fractions that a double cannot hold
    // exactly, and one of them is 0.
    QVERIFY(qAbs(shown.barWidth - width) < 1e-9);
}

// The first and the last line of the list must both be in (a list without a
// final newline loses its last entry to a careless reader), and case matters.
void PasswordStrengthTest::listIsCompleteAndCaseSensitive() {
    const CommonPasswords& list = CommonPasswords::instance();
    QCOMPARE(list.size(), 10000);
    QVERIFY(list.contains(u"123456"_s));
    QVERIFY(list.contains(u"brady"_s));
    // The list holds this entry in capitals but not the next one, so a lookup that ignored case
    // would fail on the next line.
    QVERIFY(list.contains(u"PASSWORD"_s));
    QVERIFY(!list.contains(u"BRADY"_s));
    // A reader that splits at the newline only would leave the carriage return on each entry of a
    // file with CRLF line ends.
    QVERIFY(!list.contains(u"brady\r"_s));
}

QTEST_GUILESS_MAIN(PasswordStrengthTest)
#include "PasswordStrengthTest.moc"
