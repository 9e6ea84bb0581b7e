#pragma once

#include <QString>

#include <optional>

namespace sorvel::cli {

// Lines of standard input, handed out in order: the master password first
// when it comes from there, then an item's password.
class StdinLines {
public:
    // The next line without its line end, or none at the end of input.
    std::optional<QString> next();
    // Everything left, as bytes.
    QByteArray rest();
};

bool stdinIsTerminal();
bool stdoutIsTerminal();
bool stderrIsTerminal();

// Asks on the terminal with echo off; none when standard input is no terminal
// or the input ended.
std::optional<QString> askHidden(const QString& prompt);

} // namespace sorvel::cli
