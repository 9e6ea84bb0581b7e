#include "EmailPattern.h"

#include <QRegularExpression>

namespace sorvel::app {

bool isWellFormedEmail(const QString& address) {
    // Written in the ECMAScript form every computer of the account checks with;
    // PCRE reads this pattern the same way. Unicode properties make \s match
    // Unicode white space as ECMAScript does.
    static const QRegularExpression pattern(
        QStringLiteral(
            R"re(^(([^<>()[\]\\.,;:\s@"]+(\.[^<>()[\]\\.,;:\s@"]+)*)|(".+"))@)re"
            R"re(((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|(([a-zA-Z\-0-9]+\.)+[a-zA-Z]{2,}))$)re"),
        QRegularExpression::UseUnicodePropertiesOption);
    // PCRE's "$" also matches before a final line feed; ECMAScript's does not.
    const QRegularExpressionMatch m = pattern.match(address);
    return m.hasMatch() && m.capturedLength(0) == address.size();
}

} // namespace sorvel::app
