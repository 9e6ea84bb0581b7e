/*
 * Reads the bundled list in one go, cuts it into lines by hand and keeps each non-empty line as a
 * set entry, so that a lookup is one hash probe.
 */
#include "CommonPasswords.h"

#include <QFile>
#include <QLoggingCategory>

namespace sorvel::passwords {

namespace {
Q_LOGGING_CATEGORY(lcStrength, "sorvel.ui")

constexpr auto LIST_PATH = ":/resource/passwords/common-passwords-10k.txt";
// Only a capacity hint that spares rehashing; a longer or shorter list still loads whole.
constexpr qsizetype EXPECTED_SIZE = 10000;
} // namespace

const CommonPasswords& CommonPasswords::instance() {
    static const CommonPasswords passwords;
    return passwords;
}

CommonPasswords::CommonPasswords() {
    QFile file(QString::fromLatin1(LIST_PATH));
    if (!file.open(QIODevice::ReadOnly)) {
        // Only a broken build gets here; the estimate then simply vetoes nothing.
        qCWarning(lcStrength) << "common password list missing:" << file.errorString();
        return;
    }
    const QByteArray bytes = file.readAll();
    entries_.reserve(EXPECTED_SIZE);
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        // A CRLF line "abc\r\n" is stored as "abc"; other white space stays part of the entry.
        qsizetype stop = end;
        if (stop > start && bytes.at(stop - 1) == '\r')
            --stop;
        if (stop > start)
            entries_.insert(QString::fromUtf8(bytes.constData() + start, stop - start));
        start = end + 1;
    }
}

} // namespace sorvel::passwords
