/*
 * Reads standard input by line, to its end or as a hidden answer, and tells which standard streams
 * are terminals. The reads share std::cin and its buffer, so what one takes the next does not see.
 */
#include "CliTerminal.h"

#include <QByteArray>

#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace sorvel::cli {

std::optional<QString> StdinLines::next() {
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    // getline drops only the newline; input with CRLF ends would otherwise turn "abc" into
    // "abc\r".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

QByteArray StdinLines::rest() {
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    return QByteArray::fromStdString(all);
}

bool stdinIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool stdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

std::optional<QString> askHidden(const QString& prompt) {
    if (!stdinIsTerminal())
        return std::nullopt;
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    termios before{};
    const bool canHide = tcgetattr(STDIN_FILENO, &before) == 0;
    if (canHide) {
        termios hidden = before;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the final Enter, so later output starts on a new line.
        hidden.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // Restored before the result is checked, so echo returns at end of input too.
    if (canHide)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    if (!got)
        return std::nullopt;
    return QString::fromStdString(line);
}

} // namespace sorvel::cli
