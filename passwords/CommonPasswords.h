#pragma once

#include <QSet>
#include <QString>

namespace sorvel::passwords {

// The 10,000 most common passwords, compared exactly (case matters: "Password"
// and "password" are separate entries). Built from the list compiled into the
// program the first time it is asked for, then kept for the life of the
// process. Qt Core only, so that programs without widgets can use it.
class CommonPasswords {
public:
    // The process-wide set, built on first use (thread-safe).
    static const CommonPasswords& instance();

    // Reads the list afresh; instance() is the one to use, this one is for
    // measuring what building the set costs.
    CommonPasswords();

    bool contains(const QString& password) const { return entries_.contains(password); }
    qsizetype size() const { return entries_.size(); }

private:
    QSet<QString> entries_;
};

} // namespace sorvel::passwords
