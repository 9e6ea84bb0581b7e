// Times PasswordStrength::estimate per call on passwords as people type them
// (the common-password set already built), and the one-time cost of building
// that set from the list compiled into the program.
//
// Prints one final "RESULT" line.

#include "CommonPasswords.h"
#include "PasswordStrength.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>

using namespace sorvel::passwords;

namespace {

constexpr int BUILD_RUNS = 9;
constexpr int ESTIMATE_RUNS = 7;
constexpr int CALLS_PER_RUN = 200000;

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// A mix of what the editor sees: short and common ones, typed ones, generated
// ones, each prefix of a password as it is typed, and a few non-ASCII ones.
QList<QString> typicalPasswords() {
    QList<QString> passwords = {
        QStringLiteral("123456"),          QStringLiteral("password"),        QStringLiteral("dragon"),
        QStringLiteral("Summer2024!"),     QStringLiteral("correct-horse"),   QStringLiteral("blue_sky_day"),
        QStringLiteral("Tr0ub4dor&3"),     QStringLiteral("k9#Vx!2mQp$7zR"),  QStringLiteral("zqxjvkwm"),
        QStringLiteral("Passw\u00f6rter"), QStringLiteral("\u5bc6\u7801123"), QStringLiteral("qazwsxedcrfv"),
    };
    QRandomGenerator random(42);
    const QString alphabet =
        QStringLiteral("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&*");
    for (int i = 0; i < 20; ++i) {
        QString generated;
        const int length = 12 + random.bounded(12);
        for (int j = 0; j < length; ++j)
            generated += alphabet.at(random.bounded(static_cast<int>(alphabet.size())));
        passwords.append(generated);
    }
    const QString typed = QStringLiteral("MyDog&Garden2019");
    for (int n = 1; n <= typed.size(); ++n)
        passwords.append(typed.left(n));
    return passwords;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    // The first build is the one a user pays for; later ones show the spread.
    QList<double> buildMs;
    double firstBuildMs = 0;
    for (int i = 0; i < BUILD_RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        const CommonPasswords list;
        const double ms = timer.nsecsElapsed() / 1e6;
        if (list.size() != 10000) {
            std::fprintf(stderr, "common password list has %lld entries\n",
                         static_cast<long long>(list.size()));
            return 1;
        }
        if (i == 0)
            firstBuildMs = ms;
        buildMs.append(ms);
    }
    std::printf("build: first %.2f ms, median of %d %.2f ms\n", firstBuildMs, BUILD_RUNS, median(buildMs));

    (void)CommonPasswords::instance();
    const QList<QString> passwords = typicalPasswords();
    volatile double sink = 0;
    QList<double> perCallUs;
    for (int run = 0; run < ESTIMATE_RUNS; ++run) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < CALLS_PER_RUN; ++i)
            sink = sink + PasswordStrength::estimate(passwords.at(i % passwords.size()));
        perCallUs.append(timer.nsecsElapsed() / 1e3 / CALLS_PER_RUN);
    }
    const double estimateUs = median(perCallUs);
    std::printf("estimate: %lld passwords, median of %d runs of %d calls: %.3f us per call\n",
                static_cast<long long>(passwords.size()), ESTIMATE_RUNS, CALLS_PER_RUN, estimateUs);
    std::printf("RESULT estimate_us=%.3f build_ms=%.2f\n", estimateUs, firstBuildMs);
    return 0;
}
